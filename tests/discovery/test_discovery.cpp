// The device list, discovery and hot-plug, seen through the exported interface
// by a host that prepares the simulated bus, loads the library and runs its
// run loop.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BrelkHost.h"
#include "Statuses.h"

namespace brelk::test {
namespace {

// What the notify routine saw, and what the library showed it meanwhile.
struct Seen {
  std::vector<int32_t> calls;
  std::vector<std::vector<uint32_t>> lists;  // BrelkGetDeviceLocation inside the routine
  std::vector<int32_t> openResults;          // BrelkOpenDevice inside the routine, on arrival
  bool openOnArrival = false;
  const BrelkApi *api = nullptr;
};
Seen gSeen;

void Routine(int32_t location) {
  gSeen.calls.push_back(location);
  uint32_t *array = nullptr;
  int32_t count = gSeen.api->GetDeviceLocation(&array);
  gSeen.lists.emplace_back(array, array + count);
  free(array);
  if (gSeen.openOnArrival && location > 0) {
    gSeen.openResults.push_back(gSeen.api->OpenDevice(static_cast<uint32_t>(location)));
  }
}

class Discovery : public BrelkHost {
 protected:
  void SetUp() override { gSeen = Seen{}; }
  void Install() {
    gSeen.api = &api_;
    EXPECT_EQ(api_.SetDeviceNotify(Routine), 1u);
  }
};

TEST_F(Discovery, EmptyBusListsNothingAndEveryDeviceCallFails) {
  const BrelkApi &api = Load();
  EXPECT_EQ(api.GetVersion(), 1u);
  uint32_t *array = reinterpret_cast<uint32_t *>(0x1);
  EXPECT_EQ(api.GetDeviceLocation(&array), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(api.GetDeviceLocation(nullptr), 0);

  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t count = 8;
  const uint32_t id = 0x01100000;
  EXPECT_EQ(api.OpenDevice(id), -1);
  api.CloseDevice(id);
  EXPECT_EQ(api.SetTimeout(id, 1, 1), 0u);
  EXPECT_EQ(api.WriteData(id, buffer, &count), 0u);
  EXPECT_EQ(api.ReadData(id, buffer, &count), 0u);
  EXPECT_EQ(api.WriteAuxData(id, buffer, &count), 0u);
  EXPECT_EQ(api.ReadInter(id, buffer, &count), 0u);
  for (auto call : {api.AbortWrite, api.AbortRead, api.AbortInter, api.ResetWrite, api.ResetRead,
                    api.ResetInter, api.ResetAux, api.ResetDevice, api.GetUsbID}) {
    EXPECT_EQ(call(id), 0u);
  }
  EXPECT_EQ(api.SetBufUpload(id, 1), 0u);
  EXPECT_EQ(api.SetBufDownload(id, 1), 0u);
  EXPECT_EQ(api.QueryBufUpload(id), 0xFFFFFFFFu);
  EXPECT_EQ(api.QueryBufDownload(id), 0xFFFFFFFFu);
  EXPECT_EQ(api.GetDeviceDscr(id, buffer, &count), 0u);
  EXPECT_EQ(api.GetConfigDscr(id, buffer, &count), 0u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(buffer[0], 1);
}

TEST_F(Discovery, PresentAtLoadFirstVendorFirstAndNoRoutineCall) {
  // Plugged in the other order: the initialiser drains vendor 0x5A17 first.
  uint32_t second = Plug("loopback@0x01300000:vid=2E4D");
  uint32_t first = Plug("sourcesink@0x01400000");
  Load();
  Install();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{first, second}));
  RunLoop();
  EXPECT_TRUE(gSeen.calls.empty());
}

TEST_F(Discovery, OnlyTheMatchedIdsAreListed) {
  Plug("loopback:vid=1234");
  Plug("loopback:pid=1111");
  Plug("loopback:vid=2E4E");
  uint32_t matched = Plug("loopback:vid=2e4d");
  Load();
  Install();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{matched}));
  Plug("sourcesink:vid=5A17:pid=6C2C");
  RunLoop();
  EXPECT_TRUE(gSeen.calls.empty());
  EXPECT_EQ(Locations().size(), 1u);
}

TEST_F(Discovery, ArrivalsWaitForTheRunLoopAndKeepArrivalOrder) {
  Load();
  Install();
  uint32_t a = Plug("loopback");
  uint32_t b = Plug("sourcesink");
  uint32_t c = Plug("trio");
  EXPECT_TRUE(Locations().empty()) << "listed before the run loop ran";
  EXPECT_TRUE(gSeen.calls.empty());
  RunLoop();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{a, b, c}));
  EXPECT_EQ(gSeen.calls, (std::vector<int32_t>{static_cast<int32_t>(a), static_cast<int32_t>(b),
                                               static_cast<int32_t>(c)}));
  Unplug(b);
  RunLoop();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{a, c}));
}

TEST_F(Discovery, RoutineSeesTheDeviceListedOnArrivalAndStillListedOnRemoval) {
  Load();
  Install();
  // The top bit set: negative on arrival, positive on removal.
  uint32_t id = Plug("loopback@0x81200000");
  RunLoop();
  Unplug(id);
  RunLoop();
  ASSERT_EQ(gSeen.calls.size(), 2u);
  EXPECT_EQ(gSeen.calls[0], static_cast<int32_t>(0x81200000u));
  EXPECT_LT(gSeen.calls[0], 0);
  EXPECT_GT(gSeen.calls[1], 0);
  EXPECT_EQ(static_cast<uint32_t>(gSeen.calls[0]) + static_cast<uint32_t>(gSeen.calls[1]), 0u);
  EXPECT_EQ(gSeen.lists[0], (std::vector<uint32_t>{id}));
  EXPECT_EQ(gSeen.lists[1], (std::vector<uint32_t>{id}));
  EXPECT_TRUE(Locations().empty());
}

TEST_F(Discovery, RoutineMayOpenTheArrivingDevice) {
  Load();
  Install();
  gSeen.openOnArrival = true;
  uint32_t id = Plug("loopback");
  RunLoop();
  ASSERT_EQ(gSeen.openResults, (std::vector<int32_t>{0}));
  EXPECT_EQ(api_.GetUsbID(id), 0x5A176C2Bu) << "open when the routine returned";
  // Unplugging the open device frees it; every later call fails.
  Unplug(id);
  RunLoop();
  uint8_t byte = 0;
  uint32_t count = 1;
  EXPECT_EQ(api_.WriteData(id, &byte, &count), 0u);
  EXPECT_EQ(api_.GetUsbID(id), 0u);
  EXPECT_EQ(api_.OpenDevice(id), -1);
}

TEST_F(Discovery, ReplacingAndRemovingTheRoutine) {
  Load();
  Install();
  uint32_t a = Plug("loopback");
  RunLoop();
  EXPECT_EQ(api_.SetDeviceNotify(nullptr), 1u);
  Unplug(a);
  Plug("sourcesink");
  RunLoop();
  EXPECT_EQ(gSeen.calls, (std::vector<int32_t>{static_cast<int32_t>(a)}));
}

TEST_F(Discovery, ReplugIntoTheSamePortComesBackUnderTheSameId) {
  Load();
  Install();
  uint32_t id = Plug("loopback@0x01500000");
  RunLoop();
  Unplug(id);
  uint32_t again = Plug("loopback@0x01500000");
  EXPECT_EQ(again, id);
  RunLoop();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{id}));
  EXPECT_EQ(gSeen.calls, (std::vector<int32_t>{static_cast<int32_t>(id), -static_cast<int32_t>(id),
                                               static_cast<int32_t>(id)}));
  EXPECT_EQ(api_.OpenDevice(id), 0);
}

// Lookups by location ID stay exact through many arrivals and removals in
// random order, replugs into the same place included: every listed device is
// found (it opens and closes), no gone one is, and the list keeps arrival order.
TEST_F(Discovery, LookupsStayExactThroughChurn) {
  Load();
  std::vector<uint32_t> listed;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<uint32_t> gone;
  for (int step = 0; step < 300; ++step) {
    uint32_t r = next() >> 8;
    if (listed.empty() || r % 3 != 0) {
      uint32_t location;
      if (!gone.empty() && r % 2 == 0) {  // back into a port used before
        char description[32];
        std::snprintf(description, sizeof description, "loopback@0x%08X", gone.back());
        location = Plug(description);
        gone.pop_back();
      } else {
        location = Plug("loopback");  // may take a place used before
        gone.erase(std::remove(gone.begin(), gone.end(), location), gone.end());
      }
      listed.push_back(location);
    } else {
      size_t k = (r / 3) % listed.size();
      Unplug(listed[k]);
      gone.push_back(listed[k]);
      listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(k));
    }
    RunLoop(1);
    ASSERT_EQ(Locations(), listed) << "step " << step;
    if (listed.empty()) continue;
    for (uint32_t location : {listed.front(), listed.back()}) {
      ASSERT_EQ(api_.OpenDevice(location), 0) << "step " << step;
      api_.CloseDevice(location);
    }
    if (!gone.empty()) {
      ASSERT_EQ(api_.OpenDevice(gone.back()), -1) << "step " << step;
    }
  }
}

// More devices than the library's location index starts out with room for
// (it grows while they arrive): each is found by its ID, in the list's order,
// and after half of them leave, exactly the other half still are.
TEST_F(Discovery, LookupsStayExactInARigLargerThanTheIndexStartsWith) {
  Load();
  constexpr int kDevices = 4500;
  std::vector<uint32_t> plugged;
  for (uint32_t bus = 1; plugged.size() < kDevices; ++bus) {
    for (uint32_t port = 1; port <= 15 && plugged.size() < kDevices; ++port) {
      for (uint32_t below = 1; below <= 15 && plugged.size() < kDevices; ++below) {
        char description[32];
        std::snprintf(description, sizeof description, "loopback@0x%08X",
                      bus << 24 | port << 20 | below << 16);
        plugged.push_back(Plug(description));
      }
    }
  }
  RunLoop();
  ASSERT_EQ(Locations(), plugged);
  std::vector<uint32_t> kept, gone;
  for (size_t i = 0; i < plugged.size(); ++i) (i % 2 == 0 ? gone : kept).push_back(plugged[i]);
  for (uint32_t location : gone) Unplug(location);
  RunLoop();
  ASSERT_EQ(Locations(), kept);
  for (uint32_t location : kept) {
    ASSERT_EQ(api_.OpenDevice(location), 0) << std::hex << location;
    api_.CloseDevice(location);
  }
  for (uint32_t location : gone) ASSERT_EQ(api_.OpenDevice(location), -1) << std::hex << location;
}

TEST_F(Discovery, DeviceGoneBeforeTheLoopRanIsNeverListed) {
  Load();
  Install();
  uint32_t id = Plug("loopback");
  Unplug(id);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
  EXPECT_TRUE(gSeen.calls.empty());
}

TEST_F(Discovery, NoMatchingDictionaryMeansAnEmptyUsableLibrary) {
  Plug("loopback");
  UsbSimFail("IOServiceMatching", kIOReturnError, 1);
  testing::internal::CaptureStderr();
  Load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "IOServiceMatching returned NULL.\n");
  Install();
  EXPECT_TRUE(Locations().empty());
  Plug("sourcesink");
  RunLoop();
  EXPECT_TRUE(gSeen.calls.empty());
}

// A failing step of the arrival: its message on its stream, and the device
// after it is still handled.
struct ArrivalFault {
  const char *operation;
  int32_t status;
  const char *message;
  bool toStdout;  // else standard error
  bool listed;    // the failing device stays listed
};

class ArrivalFaults : public Discovery, public testing::WithParamInterface<ArrivalFault> {};

TEST_P(ArrivalFaults, MessageAndTheNextDeviceStillHandled) {
  const ArrivalFault &fault = GetParam();
  uint32_t first = Plug("loopback");
  uint32_t second = Plug("sourcesink");
  UsbSimFail(fault.operation, fault.status, 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Load();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fault.toStdout ? out : err, fault.message);
  EXPECT_EQ(fault.toStdout ? err : out, "");
  std::vector<uint32_t> expected = {first, second};
  if (!fault.listed) expected = {second};
  EXPECT_EQ(Locations(), expected);

  // The same at a hot-plug arrival, with the routine installed: it is told of
  // a listed device only.
  Install();
  UsbSimFail(fault.operation, fault.status, 1);
  uint32_t third = Plug("trio");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  RunLoop();
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fault.toStdout ? out : err, fault.message);
  if (fault.listed) {
    EXPECT_EQ(gSeen.calls, (std::vector<int32_t>{static_cast<int32_t>(third)}));
    // Its removal is never handled: it stays listed.
    Unplug(third);
    RunLoop();
    EXPECT_EQ(gSeen.calls.size(), 1u);
    EXPECT_EQ(Locations().back(), third);
  } else {
    EXPECT_TRUE(gSeen.calls.empty());
    EXPECT_EQ(Locations(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ArrivalFaults,
    testing::Values(ArrivalFault{"IOCreatePlugInInterfaceForService", kIOReturnNoResources,
                                 "IOCreatePlugInInterfaceForService returned 0xe00002be.\n", false,
                                 false},
                    ArrivalFault{"QueryInterface", E_NOINTERFACE,
                                 "QueryInterface returned -2147483644.\n", false, false},
                    ArrivalFault{"GetLocationID", kIOReturnNoDevice,
                                 "GetLocationID returned 0xe00002c0.\n", false, false},
                    ArrivalFault{"IOServiceAddInterestNotification", kIOReturnNoMemory,
                                 "IOServiceAddInterestNotification returned 0xe00002bd.\n", true,
                                 true}),
    [](const testing::TestParamInfo<ArrivalFault> &p) { return std::string(p.param.operation); });

TEST_F(Discovery, UnreadableNameOrNoStringStillListsTheDevice) {
  uint32_t id = Plug("loopback");
  UsbSimFail("IORegistryEntryGetName", kIOReturnError, 1);
  UsbSimFail("CFStringCreateWithCString", kIOReturnError, 1);
  Load();
  EXPECT_EQ(Locations(), (std::vector<uint32_t>{id}));
  EXPECT_EQ(api_.OpenDevice(id), 0);
}

// Unloading while the host keeps running its loop: nothing of the library may
// be called afterwards, also not for transfers that were in flight.
TEST_F(Discovery, UnloadTakesTheLibraryOffTheRunLoop) {
  uint32_t id = Plug("loopback");
  const BrelkApi &api = Load();
  ASSERT_EQ(api.OpenDevice(id), 0);
  ASSERT_EQ(api.SetBufUpload(id, 1), 1u);  // a read in flight, waiting for data
  ASSERT_EQ(api.SetBufDownload(id, 1), 1u);
  uint8_t bytes[100] = {};
  uint32_t count = sizeof bytes;
  ASSERT_EQ(api.WriteData(id, bytes, &count), 1u);
  ASSERT_EQ(dlclose(handle_), 0);
  handle_ = nullptr;
  Plug("sourcesink");
  Unplug(id);
  RunLoop();  // would run unloaded code if anything of the library were left
  SUCCEED();
}

}  // namespace
}  // namespace brelk::test
