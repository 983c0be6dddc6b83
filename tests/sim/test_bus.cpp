// The simulated bus as a bus: devices from BRELK_SIM descriptions and their
// location IDs, the UsbSim control calls, and bus-time pacing. What a device
// of the bus does through the backend contract is the behaviour suite's
// (tests/backend_contract), run there on both backends.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Rig.h"
#include "SimBus.h"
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

// Every device the bus reported, in arrival order.
std::vector<std::shared_ptr<BackendDevice>> AllArrived(Bus &bus) {
  std::vector<std::shared_ptr<BackendDevice>> all;
  for (size_t i = 0; i < bus.sink.Arrivals(); ++i) all.push_back(bus.sink.Device(i));
  return all;
}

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

// A refusal is one line however the description was made: control bytes
// (and the backslash) show as \xNN, in the description and in the reason that
// quotes it; at load and from UsbSimPlug alike.
TEST(SimBus, RefusalsShowControlBytesEscapedOnOneLine) {
  struct Case {
    std::string description;
    std::string shown;  // in the message
  };
  const Case cases[] = {
      {"loop\nback", "\"loop\\x0Aback\": unknown model 'loop\\x0Aback'"},
      {"loopback:vid=1\r\n2", "\"loopback:vid=1\\x0D\\x0A2\": vid=1\\x0D\\x0A2: expected"},
      {"trio:speed=\x1b[31mfast", "speed=\\x1B[31mfast"},
      {"loopback:\x7f=1", "unknown key '\\x7F'"},
      {"sourcesink:stall=\\", "stall=\\x5C:"},
      {"loopback:pid=1\t2", "pid=1\\x092:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    testing::internal::CaptureStderr();
    {
      Bus bus(c.description.c_str());
      EXPECT_EQ(bus.sink.Arrivals(), 0u);
      EXPECT_EQ(UsbSimPlug(c.description.c_str()), 0u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    for (const char *who : {"BRELK_SIM: cannot plug ", "UsbSimPlug: cannot plug "}) {
      const size_t line = err.find(who);
      ASSERT_NE(line, std::string::npos) << err;
      EXPECT_NE(err.find(c.shown, line), std::string::npos) << err;
    }
    for (unsigned char ch : err) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7F)) << err;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Limits the address space to 48 MiB more than it is (the 2 x 16 MiB FIFOs of
// the first device fit, the 2 x 64 MiB of the second do not), then plugs;
// exits 0 after "end" when all went as expected.
[[noreturn]] void PlugUnderAMemoryLimit() {
  long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{48} << 20);
  const rlimit rl{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) std::exit(3);
  {
    Bus bus("loopback:fifo=16777216,loopback:fifo=67108864,trio");
    if (bus.sink.Arrivals() != 2 || bus.sink.Device(1)->LocationID() != 0x01200000u) std::exit(4);
    if (UsbSimPlug("loopback:fifo=67108864") != 0) std::exit(5);
    if (UsbSimPlug("sourcesink") != 0x01300000u) std::exit(6);
    auto d = bus.Opened(0);
    char text[] = "still here", back[64];
    uint32_t len = 10, got = sizeof back;
    if (d->Transfer(0x02, TransferType::Bulk, text, &len, kNoTimeout) != kIOReturnSuccess)
      std::exit(7);
    if (d->Transfer(0x82, TransferType::Bulk, back, &got, 1000) != kIOReturnSuccess ||
        std::string(back, got) != "still here")
      std::exit(8);
  }
  std::fprintf(stderr, "end\n");
  std::exit(0);
}
#endif

// A device whose FIFOs cannot be had is refused with the usual message, at
// load and from UsbSimPlug; the bus and the devices before and after it work.
// The sanitizers' allocators report a failed allocation instead of throwing,
// so only the plain build runs this.
TEST(SimBus, ADeviceThatCannotBeAllocatedIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not throw std::bad_alloc";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PlugUnderAMemoryLimit(), testing::ExitedWithCode(0),
              "BRELK_SIM: cannot plug \"loopback:fifo=67108864\": not enough memory for the "
              "device\n"
              "UsbSimPlug: cannot plug \"loopback:fifo=67108864\": not enough memory for the "
              "device\n"
              "end\n");
#endif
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

// A rig (model*N at load) sits behind the first free root ports, each with a
// tree of 15-port hubs just deep enough for 15 such ports to hold it, filled
// in port order; the keys apply to each device; devices plugged alone take
// the next free root port; a root port is free again once nothing is on it.
TEST(SimBus, RigsSitInHubTreesBehindTheFirstFreeRootPorts) {
  Bus bus("loopback*3:vid=2e4d,trio,sourcesink*20:speed=high,loopback@0x01B00000");
  auto all = AllArrived(bus);
  std::vector<uint32_t> want = {0x01100000, 0x01200000, 0x01300000, 0x01400000};
  for (uint32_t port : {5u, 6u}) {
    for (uint32_t hub = 1; hub <= 15 && want.size() < 24; ++hub)
      want.push_back(0x01000000u | port << 20 | hub << 16);
  }
  want.push_back(0x01B00000);
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->LocationID(), want[i]) << i;
  EXPECT_EQ(all[0]->Vendor(), 0x2E4D);
  EXPECT_EQ(all[2]->Vendor(), 0x2E4D);
  EXPECT_EQ(all[3]->Name(), "Brelk trio");
  EXPECT_EQ(all[23]->Name(), "Brelk sourcesink");
  // Root ports 7 on: 0x01B00000 sits on port 11, so the 5th single lands on 12.
  for (uint32_t port : {7u, 8u, 9u, 10u, 12u})
    EXPECT_EQ(UsbSimPlug("loopback"), 0x01000000u | port << 20);
  // Port 5's tree emptied: it is free again, the first free root port.
  for (uint32_t hub = 1; hub <= 15; ++hub) EXPECT_EQ(UsbSimUnplug(0x01500000u | hub << 16), 0);
  EXPECT_EQ(UsbSimPlug("loopback"), 0x01500000u);
  // UsbSimPlug plugs one device: no rigs there.
  testing::internal::CaptureStderr();
  EXPECT_EQ(UsbSimPlug("loopback*2"), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("one device"), std::string::npos);
}

// Larger rigs take deeper trees, and when a bus's root ports are all taken
// the rig goes on at the next bus; every ID is in the usual form and distinct.
TEST(SimBus, LargeRigsTakeDeeperTreesAndTheNextBus) {
  struct Case {
    const char *description;
    size_t count;
    std::vector<std::pair<size_t, uint32_t>> ids;  // index in arrival order, location ID
  };
  const Case cases[] = {
      {"loopback*225",
       225,
       {{0, 0x01110000}, {14, 0x011F0000}, {15, 0x01210000}, {224, 0x01FF0000}}},
      {"loopback*1024",
       1024,
       {{0, 0x01111000}, {224, 0x011FF000}, {225, 0x01211000}, {1023, 0x01594000}}},
      {"sourcesink*14,loopback*30",
       44,
       {{13, 0x01E00000}, {14, 0x01F10000}, {28, 0x01FF0000}, {29, 0x02110000}, {43, 0x021F0000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    Bus bus(c.description);
    auto all = AllArrived(bus);
    ASSERT_EQ(all.size(), c.count);
    for (const auto &[index, id] : c.ids) EXPECT_EQ(all[index]->LocationID(), id) << index;
    std::vector<uint32_t> ids;
    for (auto &d : all) {
      const uint32_t id = d->LocationID();
      ids.push_back(id);
      // The usual form: no zero nibble above a nonzero one.
      bool ended = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const bool zero = ((id >> shift) & 0xF) == 0;
        EXPECT_FALSE(ended && !zero) << std::hex << id;
        ended = ended || zero;
      }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
}

// Loopbacks' FIFOs are cut from shared blocks and reused after an unplug:
// every device present keeps FIFOs of its own, round after round.
TEST(SimBus, ManyLoopbacksKeepFifosOfTheirOwn) {
  Bus bus("loopback*200");
  std::vector<std::shared_ptr<BackendDevice>> devices = AllArrived(bus);
  ASSERT_EQ(devices.size(), 200u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto &d : devices) ASSERT_EQ(d->Open(), kIOReturnSuccess);
    // Fill both FIFOs of every device before reading any back.
    for (size_t i = 0; i < devices.size(); ++i) {
      for (uint8_t ep : {uint8_t{1}, uint8_t{2}}) {
        const std::string data(8192, static_cast<char>('A' + (i * 2 + ep + round) % 50));
        std::string copy = data;
        uint32_t len = static_cast<uint32_t>(copy.size());
        ASSERT_EQ(devices[i]->Transfer(ep, TransferType::Bulk, copy.data(), &len, 0),
                  kIOReturnSuccess)
            << i;
      }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      for (uint8_t ep : {uint8_t{1}, uint8_t{2}}) {
        const std::string want(8192, static_cast<char>('A' + (i * 2 + ep + round) % 50));
        std::string got(8192, '\0');
        uint32_t len = 8192;
        ASSERT_EQ(devices[i]->Transfer(static_cast<uint8_t>(0x80 | ep), TransferType::Bulk,
                                       got.data(), &len, 0),
                  kIOReturnSuccess)
            << i;
        got.resize(len);
        ASSERT_EQ(got, want) << i;
      }
    }
    // Every other device out, new ones in: their FIFOs come from the old ones.
    for (size_t i = 0; i < devices.size(); i += 2) {
      ASSERT_EQ(UsbSimUnplug(devices[i]->LocationID()), 0);
      const uint32_t id = UsbSimPlug("loopback");
      ASSERT_NE(id, 0u);
      devices[i] = AllArrived(bus).back();
      ASSERT_EQ(devices[i]->LocationID(), id);
    }
    for (auto &d : devices) d->Close();
  }
}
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
