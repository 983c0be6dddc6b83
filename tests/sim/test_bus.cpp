// The simulated bus as a bus: devices from BRELK_SIM descriptions and their
// location IDs, the UsbSim control calls, and bus-time pacing. What a device
// of the bus does through the backend contract is the behaviour suite's
// (tests/backend_contract), run there on both backends.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "Rig.h"
#include "Statuses.h"
#include "UsbSim.h"

namespace brelk::test {
namespace {

using platform::BackendDevice;
using platform::kNoTimeout;
using platform::TransferType;
using Clock = std::chrono::steady_clock;

// A simulated bus made from a BRELK_SIM description, started on a recording sink.
struct Bus {
  explicit Bus(const char *description) : backend(platform::MakeSimBackend(description)) {
    backend->Start(&sink);
  }
  std::shared_ptr<BackendDevice> Opened(size_t i) {
    auto d = sink.Device(i);
    EXPECT_NE(d, nullptr);
    if (d) {
      EXPECT_EQ(d->Open(), kIOReturnSuccess);
    }
    return d;
  }
  RecordingSink sink;  // outlives the backend
  std::unique_ptr<platform::Backend> backend;
};

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ------------------------------------------------------- the bus and UsbSim

TEST(SimBus, ReportsTheDescribedDevicesInArrivalOrder) {
  Bus bus("loopback, sourcesink@0x01200000:vid=1234:pid=5678 ,trio,loopback:config=none");
  ASSERT_EQ(bus.sink.Arrivals(), 4u);
  std::vector<std::shared_ptr<BackendDevice>> all;
  for (size_t i = 0; i < 4; ++i) all.push_back(bus.sink.Device(i));
  const uint32_t locations[] = {0x01100000, 0x01200000, 0x01300000, 0x01400000};
  const char *names[] = {"Brelk loopback", "Brelk sourcesink", "Brelk trio", "Brelk loopback"};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->LocationID(), locations[i]);
    EXPECT_EQ(all[i]->Name(), names[i]);
    EXPECT_EQ(all[i]->DeviceDescriptor().size(), 18u);
  }
  EXPECT_EQ(all[0]->Vendor(), 0x5A17);
  EXPECT_EQ(all[0]->Product(), 0x6C2B);
  EXPECT_EQ(all[1]->Vendor(), 0x1234);
  EXPECT_EQ(all[1]->Product(), 0x5678);
  ASSERT_EQ(all[2]->ConfigDescriptors().size(), 1u);
  EXPECT_EQ(all[2]->ConfigDescriptors()[0].size(), 9u + 9u + 4u * 7u);
  EXPECT_TRUE(all[3]->ConfigDescriptors().empty());
}

TEST(SimBus, SkipsDescriptionsItCannotUseWithOneLineEach) {
  testing::internal::CaptureStderr();
  Bus bus("loopback,bogus,,trio@0x01100000,sourcesink");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(bus.sink.Arrivals(), 2u);
  EXPECT_EQ(bus.sink.Device(0)->LocationID(), 0x01100000u);
  EXPECT_EQ(bus.sink.Device(1)->LocationID(), 0x01200000u);
  EXPECT_EQ(bus.sink.Device(1)->Name(), "Brelk sourcesink");
  EXPECT_NE(err.find("\"bogus\""), std::string::npos) << err;
  EXPECT_NE(err.find("empty"), std::string::npos) << err;
  EXPECT_NE(err.find("0x01100000 is in use"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST(UsbSim, PlugAndUnplugActOnTheActiveBus) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UsbSimPlug("loopback"), 0u);  // no simulated bus yet
  EXPECT_EQ(UsbSimUnplug(0x01100000), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not active"), std::string::npos);
  {
    Bus bus(nullptr);
    EXPECT_EQ(bus.sink.Arrivals(), 0u);
    EXPECT_EQ(UsbSimPlug("loopback"), 0x01100000u);
    EXPECT_EQ(UsbSimPlug("trio@0x81200000"), 0x81200000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UsbSimPlug("sourcesink@81200000"), 0u);
    EXPECT_EQ(UsbSimPlug("loopback:speed=warp"), 0u);
    EXPECT_EQ(UsbSimPlug(nullptr), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x81200000 is in use"), std::string::npos) << err;
    EXPECT_NE(err.find("speed=warp"), std::string::npos) << err;

    ASSERT_EQ(bus.sink.Arrivals(), 2u);
    auto trio = bus.sink.Device(1);
    EXPECT_EQ(trio->LocationID(), 0x81200000u);
    EXPECT_EQ(bus.sink.ArrivalThread(1), std::this_thread::get_id());

    EXPECT_EQ(UsbSimUnplug(0x81200000), 0);
    EXPECT_EQ(UsbSimUnplug(0x81200000), -1);
    EXPECT_EQ(UsbSimUnplug(0x12345678), -1);
    ASSERT_EQ(bus.sink.Removals(), 1u);
    EXPECT_EQ(bus.sink.Removed(0), trio.get());
    EXPECT_EQ(UsbSimPlug("trio@0x81200000"), 0x81200000u);  // free again
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(UsbSimPlug("loopback"), 0u);  // the bus is gone with its backend
  testing::internal::GetCapturedStderr();
}

TEST(UsbSim, AutomaticLocationIdsFillPortsThenTheNextBus) {
  Bus bus("");
  std::vector<uint32_t> got;
  for (int i = 0; i < 16; ++i) got.push_back(UsbSimPlug("sourcesink"));
  for (uint32_t port = 1; port <= 15; ++port) EXPECT_EQ(got[port - 1], 0x01000000u | port << 20);
  EXPECT_EQ(got[15], 0x02100000u);
  // The first free port is taken again; IDs given explicitly are skipped.
  EXPECT_EQ(UsbSimUnplug(0x01300000), 0);
  EXPECT_EQ(UsbSimPlug("loopback"), 0x01300000u);
  EXPECT_EQ(UsbSimPlug("loopback@2200000"), 0x02200000u);
  EXPECT_EQ(UsbSimPlug("loopback"), 0x02300000u);
}

// ------------------------------------------------------------------- pacing

TEST(SimDevice, PacedDevicesTakeTheirBusTime) {
  Bus bus("sourcesink:speed=full,sourcesink:speed=high");
  auto full = bus.Opened(0);
  auto high = bus.Opened(1);
  std::vector<uint8_t> block(65536);
  uint32_t len = 65536;
  auto start = Clock::now();
  ASSERT_EQ(full->Transfer(0x02, TransferType::Bulk, block.data(), &len, kNoTimeout),
            kIOReturnSuccess);
  EXPECT_GE(MsSince(start), 50);  // 65536 B at 1,216,000 B/s is 54 ms
  EXPECT_LT(MsSince(start), 2000);

  // Asynchronous transfers complete at once, each no earlier than its end on
  // the bus, which follows the previous one.
  int64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    RecordedTransfer x(0x82, 4096);
    const int64_t now = g_get_monotonic_time();
    ASSERT_EQ(high->Submit(&x), kIOReturnSuccess);
    ASSERT_EQ(x.Calls(), 1);
    EXPECT_GE(x.NotBefore(), now - 2000 + 76);  // 4096 B at 53,248,000 B/s is 77 us
    if (previous != 0) {
      EXPECT_GE(x.NotBefore() - previous, 76);
    }
    previous = x.NotBefore();
  }
}

}  // namespace
}  // namespace brelk::test
