// Opening and closing a device: the state checks, every failing set-up step
// with its message and its undo, misbehaving devices, and what a close leaves
// for the next open.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"

namespace brelk::test {
namespace {

using Open = XferHost;

// Bytes written synchronously to a loopback come back on a synchronous read:
// the device is open and its interface works.
void ExpectEcho(const BrelkApi &api, uint32_t location) {
  std::vector<uint8_t> out = Stream(0, 100), in(100, 0);
  uint32_t count = 100;
  ASSERT_EQ(api.SetTimeout(location, 1000, 1000), 1u);
  EXPECT_EQ(api.WriteData(location, out.data(), &count), 1u);
  count = 100;
  EXPECT_EQ(api.ReadData(location, in.data(), &count), 1u);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(in, out);
}

TEST_F(Open, AbsentLocationFailsAndPrintsNothing) {
  uint32_t location = Plug("loopback");
  Load();
  StdoutCapture out;
  EXPECT_EQ(api_.OpenDevice(location + 0x100000), -1);
  EXPECT_EQ(api_.OpenDevice(0), -1);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(api_.GetUsbID(location), 0u) << "the listed device was opened instead";
}

TEST_F(Open, SecondOpenFailsAndLeavesTheDeviceOpenAsItWas) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 0, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  StdoutCapture out;
  EXPECT_EQ(api_.OpenDevice(location), -1);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(api_.GetUsbID(location), 0x5A176C2Bu);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u) << "buffered download was switched off";
  // The read timeout of 0 is still set: a read of the empty loopback returns at once.
  uint8_t byte = 0;
  uint32_t count = 1;
  EXPECT_EQ(api_.ReadData(location, &byte, &count), 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);
  ExpectEcho(api_, location);
}

// One failing step of the set-up: the platform operation, the status it
// returns and exactly what the library prints for it.
struct OpenFault {
  const char *operation;
  int32_t status;
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const OpenFault &f) { return os << f.operation; }

class OpenFaults : public XferHost, public testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFaults, FailsPrintsTheStepAndUndoesItsSteps) {
  const OpenFault &fault = GetParam();
  uint32_t location = Plug("loopback");
  Load();
  // Armed after the load: discovery uses some of the same operations.
  UsbSimFail(fault.operation, fault.status, 1);
  int32_t result = 0;
  EXPECT_EQ(Captured([&] { result = api_.OpenDevice(location); }), fault.message);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(api_.GetUsbID(location), 0u) << "the failed open left the record open";
  EXPECT_EQ(api_.SetTimeout(location, 1, 1), 0u);
  // The device and interface were closed again: a second open runs every step
  // from the start and succeeds.
  EXPECT_EQ(Captured([&] { result = api_.OpenDevice(location); }), "");
  EXPECT_EQ(result, 0);
  ExpectEcho(api_, location);
  api_.CloseDevice(location);
  EXPECT_EQ(api_.OpenDevice(location), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, OpenFaults,
    testing::Values(
        OpenFault{"USBDeviceOpen", kIOReturnExclusiveAccess, ""},
        OpenFault{"GetNumberOfConfigurations", kIOReturnError, ""},
        OpenFault{"GetConfigurationDescriptorPtr", kIOReturnNoResources,
                  "Couldn\u2019t get configuration descriptor for index 0 (err = e00002be)\n"},
        OpenFault{"SetConfiguration", kIOReturnNotResponding,
                  "Couldn\u2019t set configuration to value 1 (err = e00002ed)\n"},
        OpenFault{"CreateInterfaceIterator", kIOReturnNoMemory, ""},
        OpenFault{"IOIteratorNext", kIOReturnError, ""},
        OpenFault{"IOCreatePlugInInterfaceForService", kIOReturnNoResources,
                  "Unable to create a plug in (E00002BE).\n"},
        OpenFault{"QueryInterface", E_NOINTERFACE,
                  "Couldn\u2019t create a device interface for the interface (80000004)\n"},
        OpenFault{"USBInterfaceOpen", kIOReturnExclusiveAccess,
                  "Unable to open interface (e00002c5)\n"}),
    [](const testing::TestParamInfo<OpenFault> &p) { return std::string(p.param.operation); });

// A device that cannot be set up: its description and what the open prints.
struct BadDevice {
  const char *name;
  const char *description;
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const BadDevice &d) { return os << d.description; }

class OpenBadDevice : public XferHost, public testing::WithParamInterface<BadDevice> {};

TEST_P(OpenBadDevice, FailsEveryTimeAndAWorkingDeviceStillOpens) {
  uint32_t bad = Plug(GetParam().description);
  uint32_t good = Plug("loopback");
  Load();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int32_t result = 0;
    EXPECT_EQ(Captured([&] { result = api_.OpenDevice(bad); }), GetParam().message)
        << "attempt " << attempt;
    EXPECT_EQ(result, -1) << "attempt " << attempt;
  }
  EXPECT_EQ(api_.GetUsbID(bad), 0u);
  uint8_t buffer[64];
  uint32_t count = sizeof buffer;
  EXPECT_EQ(api_.ReadData(bad, buffer, &count), 0u);
  EXPECT_EQ(count, 64u);
  ASSERT_EQ(api_.OpenDevice(good), 0);
  ExpectEcho(api_, good);
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaving, OpenBadDevice,
    testing::Values(
        BadDevice{"NoConfiguration", "loopback:config=none", ""},
        BadDevice{"NoInterface", "loopback:iface=none", ""},
        BadDevice{"NoInterfaceSourceSink", "sourcesink:iface=none", ""},
        // Four bytes instead of nine: no configuration value to set.
        BadDevice{"ShortDescriptor", "loopback:desc=short",
                  "Couldn\u2019t get configuration descriptor for index 0 (err = e00002bc)\n"}),
    [](const testing::TestParamInfo<BadDevice> &p) { return std::string(p.param.name); });

TEST_F(Open, ReopenedDeviceHasBothModesOffAndUntimedTransfers) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetTimeout(location, 0, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  api_.CloseDevice(location);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
  Iterate(4);  // the aborted read's completion

  ASSERT_EQ(api_.OpenDevice(location), 0);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);

  // Untimed read: on the empty loopback it waits until aborted. (With the old
  // timeout of 0 it would return at once, before the first abort.)
  {
    Aborter aborter([&] { api_.AbortRead(location); }, 200);
    uint8_t buffer[64];
    uint32_t count = sizeof buffer;
    EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(aborter.Stop(), 1) << "the read returned without waiting";
  }
  // Untimed write: the 64-byte FIFO is full after the first write, so the
  // second one waits until aborted, and the count is left as it was.
  std::vector<uint8_t> block = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, block.data(), &count), 1u);
  EXPECT_EQ(count, 64u);
  {
    Aborter aborter([&] { api_.AbortWrite(location); }, 200);
    count = 64;
    EXPECT_EQ(api_.WriteData(location, block.data(), &count), 0u);
    EXPECT_EQ(count, 64u);
    EXPECT_GE(aborter.Stop(), 1) << "the write returned without waiting";
  }
}

TEST_F(Open, ClosingTwiceIsClosingOnce) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  StdoutCapture out;
  api_.CloseDevice(location);
  api_.CloseDevice(location);
  Iterate(4);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(api_.GetUsbID(location), 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ExpectEcho(api_, location);
  api_.CloseDevice(location);
  ASSERT_EQ(api_.OpenDevice(location), 0);
}

TEST_F(Open, ClosingAnAbsentOrClosedDeviceChangesNothing) {
  uint32_t open = Plug("loopback");
  uint32_t closed = Plug("loopback");
  Load();
  ASSERT_EQ(api_.OpenDevice(open), 0);
  ASSERT_EQ(api_.SetTimeout(open, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(open, 1), 1u);
  StdoutCapture out;
  api_.CloseDevice(0x7F100000);
  api_.CloseDevice(0);
  api_.CloseDevice(closed);
  Iterate(4);
  EXPECT_EQ(out.Take(), "");
  // The open device keeps its mode and its read chain.
  EXPECT_EQ(api_.GetUsbID(open), 0x5A176C2Bu);
  EXPECT_EQ(api_.QueryBufUpload(open), 0u);
  ASSERT_EQ(api_.SetBufUpload(open, 0), 1u);
  ExpectEcho(api_, open);
  // The closed one opens normally.
  ASSERT_EQ(api_.OpenDevice(closed), 0);
  ExpectEcho(api_, closed);
}

TEST_F(Open, CloseEndsASynchronousReadWaitingOnAnotherThread) {
  uint32_t location = LoadAndOpen("loopback");
  uint32_t result = 2, count = 64;
  std::thread reader([&] {
    uint8_t buffer[64];
    result = api_.ReadData(location, buffer, &count);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  api_.CloseDevice(location);
  reader.join();
  EXPECT_EQ(result, 0u);
  // 0 from the ended read; 64 (untouched) if the close came before the read
  // began, on a machine slow enough to take 100 ms to get there.
  EXPECT_TRUE(count == 0 || count == 64) << count;
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ExpectEcho(api_, location);
}

}  // namespace
}  // namespace brelk::test
