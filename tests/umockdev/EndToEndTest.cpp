// EndToEndTest.cpp - libBrelkLib as a host sees it, over libusb's real Linux
// code path on a umockdev bus.
//
// The library reaches USB through libBrelkPlatform, which picks its backend
// and starts libusb when it loads; libusb must find the fake bus already there.
// So this program links neither library: each test (one process per test, the
// library's initialiser runs once per load) builds its bus and devices first,
// then dlopens libBrelkLib with BRELK_SIM unset, then runs the main thread's
// default GLib context, which is the loading thread's run loop: arrivals,
// removals and buffered completions come only from there.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BrelkApi.h"
#include "BrelkLib.h"
#include "StdoutCapture.h"
#include "UmockdevBus.h"
#include "Waiting.h"

#ifndef BRELK_LIB_PATH
#error "BRELK_LIB_PATH must name the libBrelkLib file under test"
#endif

namespace brelk {
namespace {

using test::Captured;
using test::CountIterations;
using test::Iterations;
using test::MockDevice;
using test::Pattern;
using test::RunFor;
using test::RunUntil;
using test::UmockdevBus;
using test::WaitFor;

constexpr uint32_t kPort2 = 0x01200000;  // bus 1, port 2
constexpr uint32_t kUsbID = 0x5A176C2B;

using brelk::BrelkApi;

// What the notify routine was told, in order, and on which thread. The
// routine runs on the loading (main) thread only.
std::vector<int32_t> gEvents;
// For each call: the library's list as the routine saw it, asked from inside
// the routine (the library calls it without its lock held).
std::vector<std::vector<uint32_t>> gListedAtCall;
decltype(&::BrelkGetDeviceLocation) gGetDeviceLocation = nullptr;
std::atomic<bool> gRoutineOffThread{false};
std::thread::id gMainThread;

void RecordEvent(int32_t location) {
  if (std::this_thread::get_id() != gMainThread) gRoutineOffThread = true;
  gEvents.push_back(location);
  uint32_t *array = nullptr;
  const int32_t count = gGetDeviceLocation(&array);
  gListedAtCall.emplace_back(array, array + (count > 0 ? count : 0));
  std::free(array);
}

int32_t Removal(uint32_t location) { return static_cast<int32_t>(0u - location); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform picks libusb only without BRELK_SIM.
    unsetenv("BRELK_SIM");
    gMainThread = std::this_thread::get_id();
    gEvents.clear();
    gListedAtCall.clear();
  }

  void TearDown() override {
    // The library goes first: its finaliser aborts and closes what is still
    // open while the bus still answers.
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    bus_.reset();
    EXPECT_FALSE(gRoutineOffThread) << "notify routine ran off the loading thread";
  }

  void StartBus() {
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->Ok());
  }

  MockDevice *Plug(const std::string &description, const std::string &port = "2") {
    MockDevice *device = bus_->Plug(description, port);
    EXPECT_NE(nullptr, device) << description;
    return device;
  }

  // Loads the library: its initialiser lists what is plugged now.
  bool Load() {
    // libBrelkPlatform picked its backend and made its libusb context at its
    // first load, over the testbed of that time; it is not made again.
    static bool loadedBefore = false;
    if (loadedBefore) {
      ADD_FAILURE() << "the library was loaded before in this process: run one test per "
                       "process (ctest does, or use --gtest_filter)";
      return false;
    }
    loadedBefore = true;
    handle_ = dlopen(BRELK_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return false;
    }
    bool ok = ResolveBrelkApi(handle_, &api_);
    gGetDeviceLocation = api_.GetDeviceLocation;
    EXPECT_TRUE(ok) << "a Brelk function is missing";
    return ok;
  }

  std::vector<uint32_t> Locations() {
    uint32_t *array = nullptr;
    const int32_t count = api_.GetDeviceLocation(&array);
    std::vector<uint32_t> out(array, array + (count > 0 ? count : 0));
    std::free(array);
    return out;
  }

  // Plugs a loopback at port 2, loads the library and opens the device.
  bool LoadAndOpen(const std::string &description = "loopback") {
    if (bus_ == nullptr) StartBus();
    device_ = Plug(description);
    if (device_ == nullptr || !Load()) return false;
    api_.SetDeviceNotify(RecordEvent);
    return api_.OpenDevice(kPort2) == 0;
  }

  // Writes `sent` to pipe 2 and reads it back from pipe 1, in as many reads
  // as it takes; the bytes that came back.
  std::vector<uint8_t> Echo(const std::vector<uint8_t> &sent, uint32_t location = kPort2) {
    std::vector<uint8_t> data = sent;
    uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_EQ(1u, api_.WriteData(location, data.data(), &length));
    EXPECT_EQ(sent.size(), length);
    std::vector<uint8_t> got;
    std::vector<uint8_t> chunk(sent.size() + 64);
    while (got.size() < sent.size()) {
      length = static_cast<uint32_t>(chunk.size());
      if (api_.ReadData(location, chunk.data(), &length) == 0) break;
      got.insert(got.end(), chunk.begin(), chunk.begin() + length);
    }
    return got;
  }

  std::unique_ptr<UmockdevBus> bus_;
  MockDevice *device_ = nullptr;
  void *handle_ = nullptr;
  BrelkApi api_{};
};

// ---------------------------------------------------------------- discovery

// Devices present at load are listed by the initialiser, first vendor first;
// other vendors are not. Nothing is announced for them afterwards.
TEST_F(EndToEnd, DevicesPresentAtLoadAreListedWithoutARoutineCall) {
  StartBus();
  ASSERT_NE(nullptr, Plug("loopback", "2"));
  ASSERT_NE(nullptr, Plug("loopback:vid=2e4d", "3"));
  ASSERT_NE(nullptr, Plug("loopback:vid=1234", "4"));
  ASSERT_TRUE(Load());
  EXPECT_EQ(1u, api_.GetVersion());
  EXPECT_EQ((std::vector<uint32_t>{kPort2, 0x01300000}), Locations());
  EXPECT_EQ(1u, api_.SetDeviceNotify(RecordEvent));
  RunFor(100);
  EXPECT_TRUE(gEvents.empty());
  EXPECT_EQ((std::vector<uint32_t>{kPort2, 0x01300000}), Locations());
}

// Ports above 15 (root hubs with many ports) and a seventh hub level: each
// device has its own location ID (the hashed form, LocationID.h), in port
// order, and each ID reaches its own device, all of them open at once.
TEST_F(EndToEnd, HighPortsAndDeepHubsAreEachListedAndReachable) {
  struct Case {
    const char *port;
    uint32_t location;
  };
  const Case cases[] = {
      {"1.1.1.1.1.1.1", 0x010CB9DF}, {"15", 0x01F00000}, {"16", 0x010CA7B9}, {"17", 0x010CA61E}};
  StartBus();
  std::vector<MockDevice *> devices;
  for (const Case &c : cases) devices.push_back(Plug("loopback", c.port));
  ASSERT_TRUE(Load());
  std::vector<uint32_t> expected;
  for (const Case &c : cases) expected.push_back(c.location);
  ASSERT_EQ(expected, Locations());
  for (const Case &c : cases) ASSERT_EQ(0, api_.OpenDevice(c.location)) << c.port;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].port);
    const unsigned before = devices[i]->Count(USBDEVFS_SUBMITURB);
    const std::vector<uint8_t> sent = Pattern(100, static_cast<uint8_t>(i * 40));
    EXPECT_EQ(sent, Echo(sent, cases[i].location));
    EXPECT_LE(before + 2, devices[i]->Count(USBDEVFS_SUBMITURB));  // this device moved them
  }
  for (const Case &c : cases) api_.CloseDevice(c.location);
}

// Arrival and removal reach the routine (location, then its negation) only
// while the loading thread's context is iterated, and the routine may ask the
// library for its list meanwhile; the same port twice.
TEST_F(EndToEnd, HotplugReachesTheRoutineOnlyWhileTheContextRuns) {
  StartBus();
  ASSERT_TRUE(Load());
  EXPECT_TRUE(Locations().empty());
  api_.SetDeviceNotify(RecordEvent);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    gEvents.clear();
    gListedAtCall.clear();
    MockDevice *device = Plug("loopback");
    ASSERT_NE(nullptr, device);
    g_usleep(50000);
    EXPECT_TRUE(gEvents.empty());  // nobody ran the loop yet
    EXPECT_TRUE(Locations().empty());
    ASSERT_TRUE(RunUntil([] { return !gEvents.empty(); }));
    EXPECT_EQ(std::vector<int32_t>{int32_t(kPort2)}, gEvents);
    EXPECT_EQ(std::vector<uint32_t>{kPort2}, Locations());

    bus_->Unplug(device);
    g_usleep(50000);
    EXPECT_EQ(1u, gEvents.size());
    EXPECT_EQ(std::vector<uint32_t>{kPort2}, Locations());
    ASSERT_TRUE(RunUntil([] { return gEvents.size() == 2; }));
    EXPECT_EQ(Removal(kPort2), gEvents[1]);
    EXPECT_TRUE(Locations().empty());
    // Listed when its arrival is told, and still listed while its removal is.
    ASSERT_EQ(2u, gListedAtCall.size());
    EXPECT_EQ(std::vector<uint32_t>{kPort2}, gListedAtCall[0]);
    EXPECT_EQ(std::vector<uint32_t>{kPort2}, gListedAtCall[1]);
    RunFor(50);
    EXPECT_EQ(2u, gEvents.size());  // each told once
  }
}

// ------------------------------------------------------------ open and close

TEST_F(EndToEnd, OpenQueriesAndClose) {
  struct Case {
    const char *description;
    uint32_t usbID;
  };
  const Case cases[] = {{"loopback", kUsbID}, {"sourcesink:vid=2e4d", 0x2E4D6C2B}};
  StartBus();
  std::vector<MockDevice *> devices;
  for (size_t i = 0; i < std::size(cases); ++i) {
    devices.push_back(Plug(cases[i].description, std::to_string(i + 2)));
    ASSERT_NE(nullptr, devices.back());
  }
  ASSERT_TRUE(Load());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    const uint32_t location = 0x01000000u | uint32_t(i + 2) << 20;
    MockDevice *device = devices[i];
    // The configuration descriptor of a listed device, open or not.
    uint8_t config[64] = {};
    uint32_t length = sizeof config;
    ASSERT_EQ(1u, api_.GetConfigDscr(location, config, &length));
    ASSERT_EQ(9u, length);
    const std::vector<uint8_t> &model = device->Model().ConfigDescriptor();
    EXPECT_TRUE(std::equal(model.begin(), model.begin() + 9, config));
    EXPECT_EQ(0u, api_.GetUsbID(location));  // not open

    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(0, api_.OpenDevice(location));
      EXPECT_EQ(-1, api_.OpenDevice(location));  // open already
      EXPECT_EQ(1, device->Configuration());
      EXPECT_TRUE(device->Claimed(0));
      EXPECT_EQ(c.usbID, api_.GetUsbID(location));
      length = 5;  // less room than the descriptor
      EXPECT_EQ(1u, api_.GetConfigDscr(location, config, &length));
      EXPECT_EQ(5u, length);
      EXPECT_EQ(0u, api_.GetDeviceDscr(location, config, &length));
      api_.CloseDevice(location);
      EXPECT_FALSE(device->Claimed(0));
      EXPECT_EQ(0u, api_.GetUsbID(location));
      EXPECT_EQ(0u, device->PendingUrbs());
    }
  }
  EXPECT_EQ(-1, api_.OpenDevice(0x01400000));  // nothing there
}

// Another program holds the interface: the kernel refuses the claim with
// EBUSY. The exclusive device open fails, silently as any failed device open,
// and leaves nothing claimed or open; once the other side lets go, the open
// works.
TEST_F(EndToEnd, DeviceHeldElsewhereFailsToOpen) {
  StartBus();
  device_ = Plug("loopback");
  ASSERT_NE(nullptr, device_);
  ASSERT_TRUE(Load());
  device_->FailNext(USBDEVFS_CLAIMINTERFACE, EBUSY);
  int32_t result = 0;
  const std::string printed = Captured([&] { result = api_.OpenDevice(kPort2); });
  EXPECT_EQ(-1, result);
  EXPECT_EQ("", printed);
  EXPECT_FALSE(device_->Claimed(0));
  EXPECT_EQ(0u, api_.GetUsbID(kPort2));
  uint32_t length = 1;
  uint8_t byte = 0;
  EXPECT_EQ(0u, api_.WriteData(kPort2, &byte, &length));
  EXPECT_EQ(0u, api_.SetTimeout(kPort2, 10, 10));

  EXPECT_EQ(0, api_.OpenDevice(kPort2));
  EXPECT_TRUE(device_->Claimed(0));
  EXPECT_EQ(kUsbID, api_.GetUsbID(kPort2));
}

// Devices that cannot be set up, as the kernel and libusb present them, next
// to a working one: the open fails without a word and leaves nothing claimed,
// a second time too; the configuration descriptor copy gives what the device
// sent; the working device opens.
struct BadDevice {
  const char *name;
  const char *description;
  bool listed;
  uint32_t configResult;  // BrelkGetConfigDscr with room for 64 bytes
  uint32_t configCount;   // the count it stores
};

void PrintTo(const BadDevice &d, std::ostream *os) { *os << d.name; }

class OpenBadDevice : public EndToEnd, public ::testing::WithParamInterface<BadDevice> {};

TEST_P(OpenBadDevice, FailsCleanlyBesideAWorkingDevice) {
  const BadDevice &c = GetParam();
  constexpr uint32_t kPort3 = 0x01300000;
  StartBus();
  MockDevice *bad = Plug(c.description, "3");
  device_ = Plug("loopback", "2");
  ASSERT_TRUE(bad != nullptr && device_ != nullptr);
  ASSERT_TRUE(Load());
  const std::vector<uint32_t> listed =
      c.listed ? std::vector<uint32_t>{kPort2, kPort3} : std::vector<uint32_t>{kPort2};
  EXPECT_EQ(listed, Locations());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    int32_t result = 99;
    EXPECT_EQ("", Captured([&] { result = api_.OpenDevice(kPort3); }));
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(bad->Claimed(0));
  }
  EXPECT_EQ(0u, api_.GetUsbID(kPort3));
  std::vector<uint8_t> buffer(64, 0xEE);
  uint32_t count = 64;
  EXPECT_EQ(c.configResult, api_.GetConfigDscr(kPort3, buffer.data(), &count));
  EXPECT_EQ(c.configCount, count);
  const std::vector<uint8_t> &sent = bad->Model().ConfigDescriptor();
  for (uint32_t i = 0; i < 64; ++i) {
    const bool copied = c.configResult == 1 && i < c.configCount;
    ASSERT_EQ(copied ? sent[i] : 0xEE, buffer[i]) << "byte " << i;
  }
  ASSERT_EQ(0, api_.OpenDevice(kPort2));
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  const std::vector<uint8_t> echo = Pattern(30, 8);
  EXPECT_EQ(echo, Echo(echo));
}

const BadDevice kBadDevices[] = {
    {"NoConfiguration", "loopback:config=none", true, 0, 64},
    {"NoInterface", "loopback:iface=none", true, 1, 9},
    // bLength 0xFF on a 46-byte descriptor: no interface is found behind it,
    // and nothing is copied past what was sent.
    {"LongBLength", "loopback:desc=long", true, 1, 46},
    // A configuration cut to four bytes: libusb does not take such a device
    // in (nor would the kernel enumerate it), so the library never lists it;
    // the simulated bus lists it and fails its open with a message.
    {"ShortDescriptor", "loopback:desc=short", false, 0, 64},
};

INSTANTIATE_TEST_SUITE_P(Misbehaving, OpenBadDevice, ::testing::ValuesIn(kBadDevices),
                         [](const ::testing::TestParamInfo<BadDevice> &p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------- synchronous pipes

// Bulk pipe 2 -> 1 and auxiliary pipe 4 -> interrupt pipe 3, each through the
// loopback's FIFO for that endpoint pair; then a USB reset.
TEST_F(EndToEnd, EchoesBothPipePairsSynchronously) {
  ASSERT_TRUE(LoadAndOpen());
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  uint8_t seed = 1;
  for (size_t size : {1u, 63u, 64u, 65u, 512u, 4096u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> sent = Pattern(size, seed++);
    EXPECT_EQ(sent, Echo(sent));

    std::vector<uint8_t> data = Pattern(size, seed++);
    uint32_t length = static_cast<uint32_t>(size);
    ASSERT_EQ(1u, api_.WriteAuxData(kPort2, data.data(), &length));
    std::vector<uint8_t> got(size + 64, 0xEE);
    length = static_cast<uint32_t>(got.size());
    ASSERT_EQ(1u, api_.ReadInter(kPort2, got.data(), &length));
    ASSERT_EQ(size, length);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  }
  EXPECT_EQ(0u, device_->PendingUrbs());
  // A USB reset keeps the device open, configured and claimed.
  EXPECT_EQ(1u, api_.ResetDevice(kPort2));
  EXPECT_EQ(1u, device_->Count(USBDEVFS_RESET));
  EXPECT_TRUE(device_->Claimed(0));
  const std::vector<uint8_t> sent = Pattern(100, 7);
  EXPECT_EQ(sent, Echo(sent));
}

// A timed read of an empty pipe ends after the read timeout (not the write
// timeout) with nothing; the device is still usable afterwards.
TEST_F(EndToEnd, TimedReadOfAnEmptyPipeTimesOut) {
  ASSERT_TRUE(LoadAndOpen());
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 5000, 50));
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  const gint64 start = g_get_monotonic_time();
  EXPECT_EQ(0u, api_.ReadData(kPort2, buffer, &length));
  const gint64 elapsedMs = (g_get_monotonic_time() - start) / 1000;
  EXPECT_EQ(0u, length);
  EXPECT_GE(elapsedMs, 45);
  EXPECT_LT(elapsedMs, 4000);             // the write timeout was not the one applied
  EXPECT_EQ(0u, device_->PendingUrbs());  // the URB was taken back
  const std::vector<uint8_t> sent = Pattern(10, 3);
  EXPECT_EQ(sent, Echo(sent));
}

// An untimed read waiting on another thread is ended by BrelkAbortRead (the
// device stays open) or by BrelkCloseDevice; an abort of another pipe leaves
// it waiting.
TEST_F(EndToEnd, UntimedReadOnAnotherThreadEndsByAbortOrClose) {
  ASSERT_TRUE(LoadAndOpen());
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "BrelkCloseDevice" : "BrelkAbortRead");
    ASSERT_EQ(1u, api_.SetTimeout(kPort2, BRELK_TIMEOUT_NONE, BRELK_TIMEOUT_NONE));
    std::atomic<bool> returned{false};
    uint32_t result = 99;
    uint32_t length = 64;
    uint8_t buffer[64];
    std::thread reader([&] {
      result = api_.ReadData(kPort2, buffer, &length);
      returned = true;
    });
    // No ASSERT while the reader runs: the ender below lets it go in any case.
    EXPECT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
    EXPECT_EQ(1u, api_.AbortInter(kPort2));
    g_usleep(20000);
    EXPECT_FALSE(returned);
    if (close) {
      api_.CloseDevice(kPort2);
    } else {
      EXPECT_EQ(1u, api_.AbortRead(kPort2));
    }
    reader.join();
    EXPECT_EQ(0u, result);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0u, device_->PendingUrbs());
    if (close) {
      EXPECT_FALSE(device_->Claimed(0));
      EXPECT_EQ(0u, api_.AbortRead(kPort2));  // closed now
      ASSERT_EQ(0, api_.OpenDevice(kPort2));
    }
    ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
    const std::vector<uint8_t> sent = Pattern(20, 9);
    EXPECT_EQ(sent, Echo(sent));
  }
}

// A stalled endpoint, answered -EPIPE through usbfs: the call meets it and
// fails, the pipe's reset clears the halt on the device (and succeeds) but
// does not cure it, and the other pipe pair still echoes.
using PipeCall = uint32_t (*)(const BrelkApi &, uint32_t, uint8_t *, uint32_t *);
using PipeReset = uint32_t (*)(const BrelkApi &, uint32_t);

struct StallCase {
  const char *name;
  const char *description;
  PipeCall stalled;
  PipeReset reset;
  uint32_t countAfter;  // the caller's count (64 in) after the stalled call
  bool bulkPair;        // the stalled pipe is one of the bulk pair 2 -> 1
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class Stalls : public EndToEnd, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, TheCallFailsAndTheResetClearsTheHalt) {
  const StallCase &c = GetParam();
  ASSERT_TRUE(LoadAndOpen(c.description));
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  std::vector<uint8_t> buffer = Pattern(64, 3);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    uint32_t count = 64;
    EXPECT_EQ(0u, c.stalled(api_, kPort2, buffer.data(), &count));
    EXPECT_EQ(c.countAfter, count);
    EXPECT_EQ(1u, c.reset(api_, kPort2));
    EXPECT_EQ(unsigned(attempt + 1), device_->Count(USBDEVFS_CLEAR_HALT));
  }
  std::vector<uint8_t> out = Pattern(64, 7), in(64);
  uint32_t count = 64;
  if (c.bulkPair) {
    ASSERT_EQ(1u, api_.WriteAuxData(kPort2, out.data(), &count));
    ASSERT_EQ(1u, api_.ReadInter(kPort2, in.data(), &count));
    EXPECT_EQ(64u, count);
    EXPECT_EQ(out, in);
  } else {
    EXPECT_EQ(out, Echo(out));
  }
}

const StallCase kStallCases[] = {
    {"BulkIn", "loopback:stall=0x82",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.ReadData(l, b, n); },
     [](const BrelkApi &a, uint32_t l) { return a.ResetRead(l); }, 0, true},
    {"BulkOut", "loopback:stall=0x02",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.WriteData(l, b, n); },
     [](const BrelkApi &a, uint32_t l) { return a.ResetWrite(l); }, 64, true},
    {"InterIn", "loopback:stall=0x81",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.ReadInter(l, b, n); },
     [](const BrelkApi &a, uint32_t l) { return a.ResetInter(l); }, 0, false},
    {"AuxOut", "loopback:stall=0x01",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.WriteAuxData(l, b, n); },
     [](const BrelkApi &a, uint32_t l) { return a.ResetAux(l); }, 64, false},
};

INSTANTIATE_TEST_SUITE_P(EachPipe, Stalls, ::testing::ValuesIn(kStallCases),
                         [](const ::testing::TestParamInfo<StallCase> &p) {
                           return std::string(p.param.name);
                         });

// Devices that send less than asked, or claim more than was asked: a read
// never reports more than asked, nor writes past the room given. usbfs ends
// a transfer the device overran as a babble (kIOReturnOverrun), which the
// bulk read still counts as the bytes it got, and the interrupt read, which
// reports the platform's status, as a failure.
TEST_F(EndToEnd, ShortAndOverReportedReadsAreClamped) {
  struct Case {
    const char *description;
    uint32_t most;         // bytes a read delivers at most
    uint32_t interResult;  // BrelkReadInter
  };
  const Case cases[] = {{"sourcesink:short=10", 10, 1},
                        {"sourcesink:over=100", 0xFFFFFFFF, 0},
                        {"sourcesink:over=2147483647", 0xFFFFFFFF, 0}};
  StartBus();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(nullptr, Plug(cases[i].description, std::to_string(i + 2)));
  }
  ASSERT_TRUE(Load());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    const uint32_t location = 0x01000000u | uint32_t(i + 2) << 20;
    ASSERT_EQ(0, api_.OpenDevice(location));
    ASSERT_EQ(1u, api_.SetTimeout(location, 1000, 1000));
    for (uint32_t asked : {1u, 64u, 4096u}) {
      std::vector<uint8_t> buffer(asked + 64, 0xEE);
      uint32_t count = asked;
      EXPECT_EQ(1u, api_.ReadData(location, buffer.data(), &count));
      EXPECT_EQ(std::min(asked, c.most), count);
      EXPECT_EQ(0xEE, buffer[count]) << "written past what was delivered";
    }
    uint8_t inter[64 + 1];
    inter[64] = 0xEE;
    uint32_t count = 64;
    EXPECT_EQ(c.interResult, api_.ReadInter(location, inter, &count));
    EXPECT_EQ(std::min(64u, c.most), count);
    EXPECT_EQ(0xEE, inter[64]);
    api_.CloseDevice(location);
  }
}

// ------------------------------------------------------------ buffered modes

// Upload from a source: the 64-byte reads fill the 4096-byte queue with the
// device's stream (byte k is k % 63) in order, delivered by the context.
TEST_F(EndToEnd, BufferedUploadFillsTheQueueInOrder) {
  ASSERT_TRUE(LoadAndOpen("sourcesink"));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufUpload(kPort2));  // off
  ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 1));
  ASSERT_TRUE(RunUntil([&] { return api_.QueryBufUpload(kPort2) == 4096; }))
      << api_.QueryBufUpload(kPort2);
  std::vector<uint8_t> got(4096);
  uint32_t length = 4096;
  ASSERT_EQ(1u, api_.ReadData(kPort2, got.data(), &length));
  ASSERT_EQ(4096u, length);
  for (size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(k % 63, got[k]) << "byte " << k;
  }
  // The chain goes on as long as the context runs.
  ASSERT_TRUE(RunUntil([&] { return api_.QueryBufUpload(kPort2) >= 64; }));
  ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 0));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufUpload(kPort2));
  RunFor(50);
  EXPECT_EQ(0u, device_->PendingUrbs());
  api_.CloseDevice(kPort2);
}

// A completion reaches the library in the iteration of the run loop that
// handled it: the libusb source and the delivery source are dispatched
// together, so a buffered upload from a source that always has data costs
// one iteration per 64-byte chunk, not one to handle it and one to deliver.
TEST_F(EndToEnd, BufferedChunkCostsOneIterationOfTheLoop) {
  ASSERT_TRUE(LoadAndOpen("sourcesink"));
  ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 1));
  int iterations = 0;
  while (api_.QueryBufUpload(kPort2) < 4096 && iterations < 1000) {
    g_main_context_iteration(nullptr, TRUE);
    ++iterations;
  }
  ASSERT_EQ(4096u, api_.QueryBufUpload(kPort2));
  std::printf("4096 bytes in 64-byte chunks: %d iterations\n", iterations);
  EXPECT_LE(iterations, 64 + 64 / 2);  // two per chunk would be 128
  ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 0));
  api_.CloseDevice(kPort2);
}

// Download to the loopback in pieces larger than a chunk and than the queue;
// what the chain sent comes back in order on a synchronous read.
TEST_F(EndToEnd, BufferedDownloadReachesTheDeviceInOrder) {
  ASSERT_TRUE(LoadAndOpen());
  ASSERT_EQ(1u, api_.SetBufDownload(kPort2, 1));
  EXPECT_EQ(0u, api_.QueryBufDownload(kPort2));
  const std::vector<uint8_t> sent = Pattern(6000, 5);
  size_t queued = 0;
  while (queued < sent.size()) {
    std::vector<uint8_t> piece(sent.begin() + static_cast<std::ptrdiff_t>(queued), sent.end());
    uint32_t length = static_cast<uint32_t>(piece.size());
    ASSERT_EQ(1u, api_.WriteData(kPort2, piece.data(), &length));
    ASSERT_GT(length, 0u);
    ASSERT_LE(length, 4096u);
    queued += length;
    ASSERT_TRUE(RunUntil([&] { return api_.QueryBufDownload(kPort2) == 0; }));
  }
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  std::vector<uint8_t> got;
  std::vector<uint8_t> chunk(8192);
  while (got.size() < sent.size()) {
    RunFor(5);  // the last chunk's completion
    uint32_t length = static_cast<uint32_t>(chunk.size());
    if (api_.ReadData(kPort2, chunk.data(), &length) == 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + length);
  }
  EXPECT_EQ(sent, got);
  ASSERT_EQ(1u, api_.SetBufDownload(kPort2, 0));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufDownload(kPort2));
}

// ------------------------------------------------------------------- unplug

// How the buffered chains stand when the device goes.
enum class InFlight {
  ReadWaitsAtDevice,   // upload read waiting for data; download on, idle
  WriteWaitsAtDevice,  // download write waiting for FIFO room; upload off
  BothUndelivered,     // both done at the device, completions not yet run
};

struct UnplugCase {
  const char *name;
  const char *description;
  InFlight inFlight;
};

void PrintTo(const UnplugCase &c, std::ostream *os) { *os << c.name; }

class UnplugWhileOpen : public EndToEnd, public ::testing::WithParamInterface<UnplugCase> {};

// The device goes while open, with the buffered chains running and an
// untimed interrupt read blocked on another thread: the read ends, the
// routine hears of the removal once, the record is freed only after the
// chains' last completions (ASan watches), every later call fails cleanly,
// and the device plugged in again arrives and works.
TEST_P(UnplugWhileOpen, EndsEverythingAndReplugWorks) {
  ASSERT_TRUE(LoadAndOpen(GetParam().description));
  std::vector<uint8_t> queued = Pattern(256, 1);
  uint32_t length = 0;
  switch (GetParam().inFlight) {
    case InFlight::ReadWaitsAtDevice:
      ASSERT_EQ(1u, api_.SetBufDownload(kPort2, 1));
      ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 1));
      ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
      break;
    case InFlight::WriteWaitsAtDevice:
      // A 64-byte FIFO: the first chunk fills it, the second waits.
      ASSERT_EQ(1u, api_.SetBufDownload(kPort2, 1));
      length = static_cast<uint32_t>(queued.size());
      ASSERT_EQ(1u, api_.WriteData(kPort2, queued.data(), &length));
      ASSERT_EQ(256u, length);
      ASSERT_TRUE(RunUntil([&] { return device_->PendingUrbs() == 1; }));
      break;
    case InFlight::BothUndelivered:
      ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 1));
      ASSERT_EQ(1u, api_.SetBufDownload(kPort2, 1));
      length = 64;
      ASSERT_EQ(1u, api_.WriteData(kPort2, queued.data(), &length));
      ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 0; }));
      break;
  }
  const unsigned buffered = device_->PendingUrbs();

  std::atomic<bool> returned{false};
  uint32_t result = 99;
  uint32_t readLength = 64;
  uint8_t buffer[64];
  std::thread reader([&] {
    result = api_.ReadInter(kPort2, buffer, &readLength);
    returned = true;
  });
  // No ASSERT while the reader runs: the unplug lets it go in any case.
  EXPECT_TRUE(WaitFor([&] { return device_->PendingUrbs() == buffered + 1; }));
  gEvents.clear();
  bus_->Unplug(device_);
  reader.join();
  EXPECT_EQ(0u, result);
  EXPECT_EQ(0u, readLength);
  ASSERT_TRUE(RunUntil([] { return !gEvents.empty(); }));
  RunFor(100);  // late completions of the buffered chains
  EXPECT_EQ(std::vector<int32_t>{Removal(kPort2)}, gEvents);
  EXPECT_TRUE(Locations().empty());

  // The location names nothing now.
  uint8_t byte = 0;
  length = 1;
  EXPECT_EQ(0u, api_.WriteData(kPort2, &byte, &length));
  length = 1;
  EXPECT_EQ(0u, api_.ReadData(kPort2, &byte, &length));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufUpload(kPort2));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufDownload(kPort2));
  EXPECT_EQ(0u, api_.GetUsbID(kPort2));
  EXPECT_EQ(0u, api_.AbortRead(kPort2));
  EXPECT_EQ(-1, api_.OpenDevice(kPort2));
  api_.CloseDevice(kPort2);

  // Plugged in again: announced, opened and echoing.
  gEvents.clear();
  device_ = Plug("loopback");
  ASSERT_NE(nullptr, device_);
  ASSERT_TRUE(RunUntil([] { return !gEvents.empty(); }));
  EXPECT_EQ(std::vector<int32_t>{int32_t(kPort2)}, gEvents);
  ASSERT_EQ(0, api_.OpenDevice(kPort2));
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  const std::vector<uint8_t> sent = Pattern(100, 4);
  EXPECT_EQ(sent, Echo(sent));
  EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufUpload(kPort2));  // modes start off again
  api_.CloseDevice(kPort2);
}

const UnplugCase kUnplugCases[] = {
    {"ReadWaitsAtDevice", "loopback", InFlight::ReadWaitsAtDevice},
    {"WriteWaitsAtDevice", "loopback:fifo=64", InFlight::WriteWaitsAtDevice},
    {"BothUndelivered", "loopback", InFlight::BothUndelivered},
};

INSTANTIATE_TEST_SUITE_P(Chains, UnplugWhileOpen, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase> &p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------- no USB

// No testbed at all: libusb finds no device. The library loads with an empty
// list and every call fails cleanly.
TEST_F(EndToEnd, NoUsbAtAllLoadsEmptyAndEveryCallFails) {
  ASSERT_TRUE(Load());
  EXPECT_EQ(1u, api_.GetVersion());
  uint32_t *array = reinterpret_cast<uint32_t *>(&array);  // not null: must be cleared
  EXPECT_EQ(0, api_.GetDeviceLocation(&array));
  EXPECT_EQ(nullptr, array);
  EXPECT_EQ(0, api_.GetDeviceLocation(nullptr));
  EXPECT_EQ(1u, api_.SetDeviceNotify(RecordEvent));
  RunFor(100);
  EXPECT_TRUE(gEvents.empty());

  for (uint32_t location : {kPort2, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(location);
    uint8_t buffer[64] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(-1, api_.OpenDevice(location));
    api_.CloseDevice(location);
    EXPECT_EQ(0u, api_.SetTimeout(location, 10, 10));
    EXPECT_EQ(0u, api_.WriteData(location, buffer, &length));
    EXPECT_EQ(0u, api_.ReadData(location, buffer, &length));
    EXPECT_EQ(0u, api_.WriteAuxData(location, buffer, &length));
    EXPECT_EQ(0u, api_.ReadInter(location, buffer, &length));
    for (auto call :
         {api_.AbortWrite, api_.AbortRead, api_.AbortInter, api_.ResetWrite, api_.ResetRead,
          api_.ResetInter, api_.ResetAux, api_.ResetDevice, api_.GetUsbID}) {
      EXPECT_EQ(0u, call(location));
    }
    EXPECT_EQ(0u, api_.SetBufUpload(location, 1));
    EXPECT_EQ(0u, api_.SetBufDownload(location, 1));
    EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufUpload(location));
    EXPECT_EQ(0xFFFFFFFFu, api_.QueryBufDownload(location));
    EXPECT_EQ(0u, api_.GetDeviceDscr(location, buffer, &length));
    EXPECT_EQ(0u, api_.GetConfigDscr(location, buffer, &length));
    EXPECT_EQ(sizeof buffer, length);
  }
  EXPECT_EQ(1u, api_.SetDeviceNotify(nullptr));
}

// ------------------------------------------------------------------- idle

// An open device costs the run loop nothing while idle, also with a buffered
// read waiting at the device: in one second the loading thread's context
// wakes only a handful of times (the test's own stop timer included).
TEST_F(EndToEnd, IdleOpenDeviceDoesNotSpinTheLoop) {
  ASSERT_TRUE(LoadAndOpen());
  ASSERT_EQ(1u, api_.SetTimeout(kPort2, 1000, 1000));
  const std::vector<uint8_t> sent = Pattern(64, 2);
  ASSERT_EQ(sent, Echo(sent));
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "buffered read waiting" : "nothing pending");
    if (upload) {
      ASSERT_EQ(1u, api_.SetBufUpload(kPort2, 1));
      ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
    }
    RunFor(50);  // whatever was due
    const Iterations counted = CountIterations(1000);
    const int iterations = counted.all;
    const int dispatches = counted.all - counted.empty;
    RecordProperty(upload ? "IdleIterationsUpload" : "IdleIterations", iterations);
    std::printf("idle (%s): %d iterations, %d dispatching, in 1 s\n",
                upload ? "buffered read waiting" : "nothing pending", iterations, dispatches);
    EXPECT_LE(iterations, 5);
  }
  EXPECT_EQ(1u, api_.SetBufUpload(kPort2, 0));
}

}  // namespace
}  // namespace brelk
