// LibusbBackendTest.cpp - what only the libusb backend has, on libusb's real
// Linux code path over a umockdev bus: location IDs from port paths, devices
// held by another process, a device the kernel left unconfigured, what the
// kernel sees of a reset, an idle device's cost, a device let go inside
// libusb's removal callback, and no USB at all. Everything both backends do
// is the behaviour suite's (tests/backend_contract), which runs there on this
// bus too.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "Statuses.h"
#include "UmockdevRig.h"
#include "Waiting.h"
#include "libusb/LibusbBackend.h"
#include "libusb/LocationID.h"

namespace brelk::test {
namespace {

using platform::BackendDevice;
using platform::TransferType;

class LibusbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<UmockdevRig>();
    ASSERT_TRUE(rig_->Ok());
  }
  void TearDown() override { rig_.reset(); }
  // Plugs a loopback at port 2, starts the backend and opens the device as
  // the platform does.
  std::shared_ptr<BackendDevice> OpenLoopback() {
    auto dev = rig_->StartOpened("loopback");
    device_ = rig_->Mock(0x01200000);
    return dev;
  }

  std::unique_ptr<UmockdevRig> rig_;
  MockDevice *device_ = nullptr;
};

// ------------------------------------------------------------- location IDs

// The pinned hashed values were computed apart from this code (FNV-1a-32 over
// bus, depth and ports, folded to 20 bits): they must never change, or a
// device on such a port changes its ID between versions.
TEST(LocationIDs, UsualFormUpToFifteenPortsAndSixLevelsHashedFormBeyond) {
  struct Case {
    uint8_t bus;
    std::vector<uint8_t> ports;
    uint32_t location;
  };
  const Case cases[] = {
      {1, {2}, 0x01200000},                    // usual form: bus 1, port 2
      {1, {6, 3}, 0x01630000},                 // behind a hub
      {1, {15}, 0x01F00000},                   // the highest port the usual form holds
      {0xAB, {1, 2, 3, 4, 5, 6}, 0xAB123456},  // six levels: still the usual form
      {1, {15, 15, 15, 15, 15, 15}, 0x01FFFFFF},
      {1, {}, 0x01000000},    // no port (a root hub): the bus alone
      {1, {16}, 0x010CA7B9},  // hashed: port above 15
      {1, {17}, 0x010CA61E},
      {2, {16}, 0x020BF633},                   // the bus is part of the hash
      {1, {2, 16}, 0x01020F4B},                // a high port deeper down
      {1, {0}, 0x010CBDC9},                    // port 0 would read as "no port"
      {1, {1, 1, 1, 1, 1, 1, 1}, 0x010CB9DF},  // seven levels
      {3, {1, 2, 3, 4, 5, 6, 7}, 0x03079E2B},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "bus " << int(c.bus) << " depth " << c.ports.size());
    const int depth = static_cast<int>(c.ports.size());
    EXPECT_EQ(c.location, platform::PortLocation(c.bus, c.ports.data(), depth));
    EXPECT_EQ(c.location, platform::AssignLocation(c.bus, c.ports.data(), depth,
                                                   [](uint32_t) { return false; }));
  }
}

// A taken ID moves the newcomer to the next free hashed value of its bus,
// wrapping past 0xFFFFF to 1: never into the usual form's space, never to 0.
TEST(LocationIDs, ATakenIDProbesToTheNextFreeHashedValue) {
  struct Case {
    const char *what;
    std::vector<uint8_t> ports;  // on bus 1
    std::vector<uint32_t> taken;
    uint32_t location;
  };
  const Case cases[] = {
      {"hashed, free", {16}, {0x01200000, 0x010CA7BA}, 0x010CA7B9},
      {"hashed, taken", {16}, {0x010CA7B9}, 0x010CA7BA},
      {"hashed, a run taken", {16}, {0x010CA7B9, 0x010CA7BA, 0x010CA7BB}, 0x010CA7BC},
      {"the same bits on another bus", {16}, {0x020CA7B9}, 0x010CA7B9},
      {"usual form taken: the path's hash", {2}, {0x01200000}, 0x010CB953},
      {"usual form and its hash taken", {2}, {0x01200000, 0x010CB953}, 0x010CB954},
      {"hash at the top: wraps to 1", {6, 53, 142}, {0x010FFFFF}, 0x01000001},
      {"wraps past what is taken", {6, 53, 142}, {0x010FFFFF, 0x01000001}, 0x01000002},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto taken = [&c](uint32_t id) {
      return std::find(c.taken.begin(), c.taken.end(), id) != c.taken.end();
    };
    EXPECT_EQ(c.location,
              platform::AssignLocation(1, c.ports.data(), static_cast<int>(c.ports.size()), taken));
  }
}

// Devices on root ports 15, 16 and 17, one seven levels deep, one six levels
// deep, and two whose paths hash alike (1-24.30 and 1-53.64): every one listed
// with its own ID, every one reachable; the first of the colliding pair in
// port order keeps the hash, the second takes the next value. A device
// unplugged and plugged into the same port gets its ID back.
TEST_F(LibusbUmockdev, HighPortsAndDeepHubsGetDistinctWorkingIDs) {
  struct Case {
    const char *port;
    uint32_t location;
  };
  const Case cases[] = {
      {"15", 0x01F00000},          {"16", 0x010CA7B9},
      {"17", 0x010CA61E},          {"1.1.1.1.1.1.1", 0x010CB9DF},
      {"1.1.1.1.1.2", 0x01111112}, {"53.64", 0x010AD06D},
      {"24.30", 0x010AD06C},
  };
  for (const Case &c : cases) ASSERT_NE(0u, rig_->Plug("loopback", c.port)) << c.port;
  rig_->Start();
  ASSERT_EQ(std::size(cases), rig_->Sink().Arrivals());
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto dev = rig_->Sink().Device(i);
    seen.push_back(dev->LocationID());
    auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case &k) {
      return dev->Name() == std::string("USB device 1-") + k.port;
    });
    ASSERT_NE(std::end(cases), c) << dev->Name();
    SCOPED_TRACE(c->port);
    EXPECT_EQ(c->location, dev->LocationID());
    // Reachable: an echo through this device's own model.
    ASSERT_EQ(kIOReturnSuccess, dev->Open());
    ASSERT_EQ(kIOReturnSuccess, dev->ClaimInterface(0));
    std::vector<uint8_t> sent = Pattern(20, static_cast<uint8_t>(i));
    uint32_t length = 20;
    ASSERT_EQ(kIOReturnSuccess,
              dev->Transfer(0x02, TransferType::Bulk, sent.data(), &length, 1000));
    std::vector<uint8_t> got(64);
    length = 64;
    ASSERT_EQ(kIOReturnSuccess, dev->Transfer(0x82, TransferType::Bulk, got.data(), &length, 1000));
    got.resize(length);
    EXPECT_EQ(sent, got);
    dev->Close();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));

  // Out and in again: ports 16 and 24.30 (whose hash is free again once it left).
  for (size_t index : {size_t{1}, size_t{6}}) {
    SCOPED_TRACE(cases[index].port);
    const size_t removals = rig_->Sink().Removals(), arrivals = rig_->Sink().Arrivals();
    ASSERT_TRUE(rig_->UnplugPort(cases[index].port));
    ASSERT_TRUE(rig_->Await([&] { return rig_->Sink().Removals() == removals + 1; }));
    ASSERT_NE(0u, rig_->Plug("loopback", cases[index].port));
    ASSERT_TRUE(rig_->Await([&] { return rig_->Sink().Arrivals() == arrivals + 1; }));
    EXPECT_EQ(cases[index].location, rig_->Sink().Device(arrivals)->LocationID());
  }
}

// Without a testbed there is no USB here at all: nothing is listed, nothing
// arrives, and the backend is still usable.
TEST(LibusbNoBus, StartReportsNothing) {
  RecordingSink sink;
  auto backend = platform::MakeLibusbBackend();
  backend->Start(&sink);
  EXPECT_EQ(0u, sink.Arrivals());
  GMainContext *context = g_main_context_new();
  backend->AttachContext(context, nullptr);
  RunFor(100, context);
  EXPECT_EQ(0u, sink.Arrivals());
  backend.reset();
  g_main_context_unref(context);
}

TEST_F(LibusbUmockdev, DeviceHeldElsewhereIsExclusiveAccess) {
  device_ = rig_->Mock(rig_->Plug("loopback"));
  ASSERT_NE(nullptr, device_);
  rig_->Start();
  auto dev = rig_->Sink().Device(0);
  ASSERT_TRUE(dev);
  // Another process holds the interface: the kernel answers EBUSY to the claim
  // the exclusive open makes, and the open fails as a whole.
  device_->FailNext(USBDEVFS_CLAIMINTERFACE, EBUSY);
  EXPECT_EQ(kIOReturnExclusiveAccess, dev->Open());
  EXPECT_FALSE(device_->Claimed(0));
  // Released by the other side: the open works and holds the interface.
  ASSERT_EQ(kIOReturnSuccess, dev->Open());
  EXPECT_TRUE(device_->Claimed(0));
  EXPECT_EQ(kIOReturnExclusiveAccess, dev->Open());  // open here already
  ASSERT_EQ(kIOReturnSuccess, dev->SetConfiguration(1));
  EXPECT_EQ(kIOReturnSuccess, dev->ClaimInterface(0));
  EXPECT_TRUE(device_->Claimed(0));
  // A configuration change while interfaces are claimed by others: busy too.
  dev->ReleaseInterface(0);
  device_->FailNext(USBDEVFS_SETCONFIGURATION, EBUSY);
  EXPECT_EQ(kIOReturnSuccess, dev->SetConfiguration(1));  // already active: no request
  EXPECT_EQ(0u, device_->Count(USBDEVFS_SETCONFIGURATION));
}

TEST_F(LibusbUmockdev, SetConfigurationOnAnUnconfiguredDevice) {
  device_ = rig_->Mock(rig_->PlugUnconfigured("loopback", "2"));
  ASSERT_NE(nullptr, device_);
  rig_->Start();
  auto dev = rig_->Sink().Device(0);
  ASSERT_TRUE(dev);
  ASSERT_EQ(kIOReturnSuccess, dev->Open());
  EXPECT_EQ(kIOReturnBadArgument, dev->ClaimInterface(0));    // no configuration yet
  EXPECT_EQ(kIOReturnBadArgument, dev->SetConfiguration(7));  // no such one
  EXPECT_EQ(kIOReturnSuccess, dev->SetConfiguration(1));
  EXPECT_EQ(1, device_->Configuration());
  EXPECT_EQ(kIOReturnSuccess, dev->SetConfiguration(1));  // now active: skipped
  EXPECT_EQ(2u, device_->Count(USBDEVFS_SETCONFIGURATION));
  EXPECT_EQ(kIOReturnSuccess, dev->ClaimInterface(0));
}

// What the kernel sees of a reset (the behaviour is the suite's): one
// USBDEVFS_RESET, and libusb claims the interface again afterwards.
TEST_F(LibusbUmockdev, ResetIsOneRequestAndTheInterfaceIsClaimedAgain) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  std::vector<uint8_t> data = Pattern(16, 2);
  uint32_t length = 16;
  ASSERT_EQ(kIOReturnSuccess, dev->Transfer(0x02, TransferType::Bulk, data.data(), &length, 1000));
  EXPECT_EQ(kIOReturnSuccess, dev->Reset());
  EXPECT_EQ(1u, device_->Count(USBDEVFS_RESET));
  EXPECT_TRUE(device_->Claimed(0));  // claimed again after the reset
  // The reset emptied the loopback FIFO.
  length = 64;
  data.resize(64);
  EXPECT_EQ(kIOReturnTimeout, dev->Transfer(0x82, TransferType::Bulk, data.data(), &length, 20));
  EXPECT_EQ(0u, length);
}

// An open device with nothing pending costs nothing: iterating its context
// for a second wakes up only for the test's own timer.
TEST_F(LibusbUmockdev, IdleDeviceCostsNoDispatches) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  // One transfer first, so that the source has seen the device's fd busy.
  RecordedTransfer read(0x82, 8);
  ASSERT_EQ(kIOReturnSuccess, dev->Submit(&read));
  uint8_t byte = 1;
  uint32_t length = 1;
  ASSERT_EQ(kIOReturnSuccess, dev->Transfer(0x02, TransferType::Bulk, &byte, &length, 1000));
  ASSERT_TRUE(rig_->Await([&] { return read.Calls() == 1; }));

  const int iterations = CountIterations(1000, rig_->Context()).all;
  RecordProperty("IdleIterations", iterations);
  std::printf("idle: %d context iterations in 1 s\n", iterations);
  EXPECT_LE(iterations, 5);
}

// A completion wakes the context once: the iteration that dispatches it, and
// no second wake-up for nothing after it (GLib wakes the context when a
// source that may not recurse gets its fds back after its dispatch). Each
// round completes one read through the context, then lets it wait for a
// short timer: the iterations that dispatched nothing are counted.
TEST_F(LibusbUmockdev, EachCompletionWakesTheContextOnce) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  constexpr int kRounds = 10;
  int empty = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto byte = static_cast<uint8_t>(round);
    uint32_t length = 1;
    ASSERT_EQ(kIOReturnSuccess, dev->Transfer(0x02, TransferType::Bulk, &byte, &length, 1000));
    RecordedTransfer read(0x82, 8);
    ASSERT_EQ(kIOReturnSuccess, dev->Submit(&read));
    for (int i = 0; i < 100 && read.Calls() == 0; ++i) {
      if (!g_main_context_iteration(rig_->Context(), TRUE)) ++empty;
    }
    ASSERT_EQ(1, read.Calls());
    EXPECT_EQ(std::string(1, static_cast<char>(round)), read.Text());
    empty += CountIterations(5, rig_->Context()).empty;
  }
  std::printf("%d rounds: %d context iterations dispatched nothing\n", kRounds, empty);
  // A signal may end a poll early now and then; a wake-up per completion
  // would be one per round.
  EXPECT_LE(empty, 3);
}

// The platform may let go of an unplugged device inside the removal callback,
// where nothing can wait, with a transfer still pending: the transfer ends,
// the close completes afterwards, and the buffer is never touched again.
TEST_F(LibusbUmockdev, LastReferenceDroppedInsideTheRemovalCallback) {
  device_ = rig_->Mock(rig_->Plug("loopback"));
  ASSERT_NE(nullptr, device_);
  rig_->Start();
  rig_->Sink().DropOnLeft();
  auto read = std::make_unique<RecordedTransfer>(0x82, 64);
  {
    auto dev = rig_->Sink().Device(0);
    ASSERT_EQ(kIOReturnSuccess, dev->Open());
    ASSERT_EQ(kIOReturnSuccess, dev->ClaimInterface(0));
    ASSERT_EQ(kIOReturnSuccess, dev->Submit(read.get()));
  }
  ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
  ASSERT_TRUE(rig_->Unplug(0x01200000));
  ASSERT_TRUE(rig_->Await([&] { return rig_->Sink().Removals() == 1 && read->Calls() == 1; }));
  EXPECT_EQ(nullptr, rig_->Sink().Device(0));  // dropped in the callback
  EXPECT_EQ(kIOReturnNoDevice, read->Status());
  rig_->Await([] { return false; }, 50);  // the deferred close runs here
  EXPECT_EQ(1, read->Calls());
  read.reset();

  // The bus goes on working.
  ASSERT_NE(0u, rig_->Plug("loopback"));
  ASSERT_TRUE(rig_->Await([&] { return rig_->Sink().Arrivals() == 2; }));
  auto fresh = rig_->Sink().Device(1);
  EXPECT_EQ(kIOReturnSuccess, fresh->Open());
}

}  // namespace
}  // namespace brelk::test
