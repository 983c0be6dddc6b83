// The simulated bus through the backend contract: plugging and location IDs,
// the UsbSim control calls, open/configure/claim, synchronous and asynchronous
// transfers with timeouts, abort, unplug and pacing.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "UsbSim.h"

namespace brelk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Sink final : public HotplugSink {
 public:
  void Arrived(std::shared_ptr<BackendDevice> device) override {
    std::lock_guard<std::mutex> lock(mu_);
    arrived_.push_back(std::move(device));
    arrivedOn_.push_back(std::this_thread::get_id());
  }
  void Left(const BackendDevice *device) override {
    std::lock_guard<std::mutex> lock(mu_);
    left_.push_back(device);
  }
  std::vector<std::shared_ptr<BackendDevice>> Arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }
  std::vector<std::thread::id> ArrivalThreads() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivedOn_;
  }
  std::vector<const BackendDevice *> Departures() {
    std::lock_guard<std::mutex> lock(mu_);
    return left_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<BackendDevice>> arrived_;
  std::vector<std::thread::id> arrivedOn_;
  std::vector<const BackendDevice *> left_;
};

// An asynchronous transfer that records its one completion.
class Xfer final : public AsyncTransfer {
 public:
  Xfer(uint8_t ep, uint32_t len) : bytes(len) {
    endpoint = ep;
    buffer = len ? bytes.data() : nullptr;
    length = len;
  }
  void Complete(IOReturn s, uint32_t a, int64_t nb) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    status_ = s;
    actual_ = a;
    notBefore_ = nb;
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return calls_ > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  IOReturn Status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  uint32_t Actual() {
    std::lock_guard<std::mutex> lock(mu_);
    return actual_;
  }
  int64_t NotBefore() {
    std::lock_guard<std::mutex> lock(mu_);
    return notBefore_;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_;
  }
  std::vector<uint8_t> bytes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  IOReturn status_ = 0;
  uint32_t actual_ = 0;
  int64_t notBefore_ = 0;
  std::thread::id thread_;
};

struct Bus {
  explicit Bus(const char *description) : backend(MakeSimBackend(description)) {
    backend->Start(&sink);
  }
  std::shared_ptr<BackendDevice> Device(size_t i) {
    auto all = sink.Arrivals();
    return i < all.size() ? all[i] : nullptr;
  }
  std::shared_ptr<BackendDevice> Opened(size_t i) {
    auto d = Device(i);
    EXPECT_NE(d, nullptr);
    if (d) {
      EXPECT_EQ(d->Open(), kIOReturnSuccess);
    }
    return d;
  }
  Sink sink;  // outlives the backend
  std::unique_ptr<Backend> backend;
};

IOReturn Write(BackendDevice &d, uint8_t ep, const std::string &data, uint32_t *len,
               uint32_t timeout = kNoTimeout) {
  *len = static_cast<uint32_t>(data.size());
  return d.Transfer(ep, TransferType::Bulk, const_cast<char *>(data.data()), len, timeout);
}

std::string Read(BackendDevice &d, uint8_t ep, uint32_t room, IOReturn *status,
                 uint32_t timeout = kNoTimeout) {
  std::string out(room, '\0');
  uint32_t len = room;
  *status = d.Transfer(ep, TransferType::Bulk, out.data(), &len, timeout);
  out.resize(std::min(len, room));
  return out;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// ------------------------------------------------------- the bus and UsbSim

TEST(SimBus, ReportsTheDescribedDevicesInArrivalOrder) {
  Bus bus("loopback, sourcesink@0x01200000:vid=1234:pid=5678 ,trio,loopback:config=none");
  auto all = bus.sink.Arrivals();
  ASSERT_EQ(all.size(), 4u);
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
  auto all = bus.sink.Arrivals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->LocationID(), 0x01100000u);
  EXPECT_EQ(all[1]->LocationID(), 0x01200000u);
  EXPECT_EQ(all[1]->Name(), "Brelk sourcesink");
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
      EXPECT_TRUE(bus.sink.Arrivals().empty());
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
    auto all = bus.sink.Arrivals();
    if (all.size() != 2 || all[1]->LocationID() != 0x01200000u) std::exit(4);
    if (UsbSimPlug("loopback:fifo=67108864") != 0) std::exit(5);
    if (UsbSimPlug("sourcesink") != 0x01300000u) std::exit(6);
    auto d = bus.Opened(0);
    uint32_t len = 0;
    IOReturn st;
    if (Write(*d, 0x02, "still here", &len) != kIOReturnSuccess) std::exit(7);
    if (Read(*d, 0x82, 64, &st) != "still here") std::exit(8);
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
    EXPECT_TRUE(bus.sink.Arrivals().empty());
    EXPECT_EQ(UsbSimPlug("loopback"), 0x01100000u);
    EXPECT_EQ(UsbSimPlug("trio@0x81200000"), 0x81200000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UsbSimPlug("sourcesink@81200000"), 0u);
    EXPECT_EQ(UsbSimPlug("loopback:speed=warp"), 0u);
    EXPECT_EQ(UsbSimPlug(nullptr), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x81200000 is in use"), std::string::npos) << err;
    EXPECT_NE(err.find("speed=warp"), std::string::npos) << err;

    auto all = bus.sink.Arrivals();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->LocationID(), 0x81200000u);
    EXPECT_EQ(bus.sink.ArrivalThreads()[1], std::this_thread::get_id());

    EXPECT_EQ(UsbSimUnplug(0x81200000), 0);
    EXPECT_EQ(UsbSimUnplug(0x81200000), -1);
    EXPECT_EQ(UsbSimUnplug(0x12345678), -1);
    ASSERT_EQ(bus.sink.Departures().size(), 1u);
    EXPECT_EQ(bus.sink.Departures()[0], all[1].get());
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

// A rig (model*N at load) sits behind the first free root ports, each with a
// tree of 15-port hubs just deep enough for 15 such ports to hold it, filled
// in port order; the keys apply to each device; devices plugged alone take
// the next free root port; a root port is free again once nothing is on it.
TEST(SimBus, RigsSitInHubTreesBehindTheFirstFreeRootPorts) {
  Bus bus("loopback*3:vid=2e4d,trio,sourcesink*20:speed=high,loopback@0x01B00000");
  auto all = bus.sink.Arrivals();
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
    auto all = bus.sink.Arrivals();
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
  std::vector<std::shared_ptr<BackendDevice>> devices = bus.sink.Arrivals();
  ASSERT_EQ(devices.size(), 200u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto &d : devices) ASSERT_EQ(d->Open(), kIOReturnSuccess);
    // Fill both FIFOs of every device before reading any back.
    for (size_t i = 0; i < devices.size(); ++i) {
      for (uint8_t ep : {uint8_t{1}, uint8_t{2}}) {
        const std::string data(8192, static_cast<char>('A' + (i * 2 + ep + round) % 50));
        uint32_t len = 0;
        ASSERT_EQ(Write(*devices[i], ep, data, &len, 0), kIOReturnSuccess) << i;
      }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      for (uint8_t ep : {uint8_t{1}, uint8_t{2}}) {
        IOReturn st;
        const std::string want(8192, static_cast<char>('A' + (i * 2 + ep + round) % 50));
        ASSERT_EQ(Read(*devices[i], static_cast<uint8_t>(0x80 | ep), 8192, &st, 0), want) << i;
      }
    }
    // Every other device out, new ones in: their FIFOs come from the old ones.
    for (size_t i = 0; i < devices.size(); i += 2) {
      ASSERT_EQ(UsbSimUnplug(devices[i]->LocationID()), 0);
      const uint32_t id = UsbSimPlug("loopback");
      ASSERT_NE(id, 0u);
      devices[i] = bus.sink.Arrivals().back();
      ASSERT_EQ(devices[i]->LocationID(), id);
    }
    for (auto &d : devices) d->Close();
  }
}

// ------------------------------------------------------------- device state

TEST(SimDevice, OpenIsExclusiveAndEverythingElseNeedsIt) {
  Bus bus("loopback");
  auto d = bus.Device(0);
  uint8_t buf[8] = {};
  uint32_t len = 8;
  Xfer x(0x82, 8);
  EXPECT_EQ(d->Transfer(0x82, TransferType::Bulk, buf, &len, 0), kIOReturnNotOpen);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(d->Submit(&x), kIOReturnNotOpen);
  EXPECT_EQ(d->SetConfiguration(1), kIOReturnNotOpen);
  EXPECT_EQ(d->ClaimInterface(0), kIOReturnNotOpen);
  EXPECT_EQ(d->Abort(0x82), kIOReturnNotOpen);
  EXPECT_EQ(d->ClearHalt(0x82), kIOReturnNotOpen);
  EXPECT_EQ(d->Reset(), kIOReturnNotOpen);
  EXPECT_EQ(x.Calls(), 0);  // a refused Submit never completes

  EXPECT_EQ(d->Open(), kIOReturnSuccess);
  EXPECT_EQ(d->Open(), kIOReturnExclusiveAccess);
  d->Close();
  d->Close();
  EXPECT_EQ(d->Open(), kIOReturnSuccess);

  // Bad arguments on an open device.
  EXPECT_EQ(d->Transfer(0x82, TransferType::Bulk, buf, nullptr, 0), kIOReturnBadArgument);
  len = 4;
  EXPECT_EQ(d->Transfer(0x02, TransferType::Bulk, nullptr, &len, 0), kIOReturnBadArgument);
  for (uint8_t ep : std::initializer_list<uint8_t>{0x00, 0x83, 0x03, 0x92}) {
    len = 4;
    EXPECT_EQ(d->Transfer(ep, TransferType::Bulk, buf, &len, 0), kIOReturnBadArgument) << int(ep);
    EXPECT_EQ(d->Abort(ep), kIOReturnBadArgument);
    EXPECT_EQ(d->ClearHalt(ep), kIOReturnBadArgument);
  }
  Xfer wrong(0x83, 8);
  EXPECT_EQ(d->Submit(&wrong), kIOReturnBadArgument);
  EXPECT_EQ(d->Submit(nullptr), kIOReturnBadArgument);
  EXPECT_EQ(wrong.Calls(), 0);
}

TEST(SimDevice, ConfigurationAndInterfaceFollowTheDescriptors) {
  struct Case {
    const char *description;
    IOReturn set1, claim0;
  };
  const Case cases[] = {
      {"loopback", kIOReturnSuccess, kIOReturnSuccess},
      {"trio:desc=short", kIOReturnSuccess, kIOReturnSuccess},
      {"loopback:iface=none", kIOReturnSuccess, kIOReturnBadArgument},
      {"sourcesink:config=none", kIOReturnBadArgument, kIOReturnBadArgument},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    Bus bus(c.description);
    auto d = bus.Opened(0);
    EXPECT_EQ(d->SetConfiguration(1), c.set1);
    EXPECT_EQ(d->SetConfiguration(0), kIOReturnBadArgument);
    EXPECT_EQ(d->SetConfiguration(2), kIOReturnBadArgument);
    EXPECT_EQ(d->ClaimInterface(0), c.claim0);
    EXPECT_EQ(d->ClaimInterface(1), kIOReturnBadArgument);
    d->ReleaseInterface(0);
  }
}

// ------------------------------------------------------ synchronous transfers

TEST(SimDevice, LoopbackEchoesEachEndpointInOrder) {
  Bus bus("loopback");
  auto d = bus.Opened(0);
  uint32_t len = 0;
  IOReturn st;
  EXPECT_EQ(Write(*d, 0x02, "first-", &len), kIOReturnSuccess);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(Write(*d, 0x01, "other", &len), kIOReturnSuccess);
  EXPECT_EQ(Write(*d, 0x02, "second", &len), kIOReturnSuccess);
  EXPECT_EQ(Read(*d, 0x82, 4, &st), "firs");
  EXPECT_EQ(st, kIOReturnSuccess);
  EXPECT_EQ(Read(*d, 0x82, 100, &st), "t-second");
  EXPECT_EQ(Read(*d, 0x81, 100, &st), "other");
  EXPECT_EQ(Write(*d, 0x02, "", &len), kIOReturnSuccess);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Read(*d, 0x82, 0, &st, 0), "");  // a 0-byte read is done at once
  EXPECT_EQ(st, kIOReturnSuccess);
}

TEST(SimDevice, TimeoutsEndWaitsWithWhatMoved) {
  Bus bus("loopback:fifo=100");
  auto d = bus.Opened(0);
  IOReturn st;

  auto start = Clock::now();
  EXPECT_EQ(Read(*d, 0x82, 64, &st, 50), "");
  EXPECT_EQ(st, kIOReturnTimeout);
  EXPECT_GE(MsSince(start), 50);
  EXPECT_LT(MsSince(start), 2000);

  EXPECT_EQ(Read(*d, 0x82, 64, &st, 0), "");
  EXPECT_EQ(st, kIOReturnTimeout);

  // A full FIFO is a device that NAKs: the write times out with what it took.
  const std::string block(150, 'w');
  uint32_t len = 0;
  start = Clock::now();
  EXPECT_EQ(Write(*d, 0x02, block, &len, 50), kIOReturnTimeout);
  EXPECT_EQ(len, 100u);
  EXPECT_GE(MsSince(start), 50);
  EXPECT_EQ(Write(*d, 0x02, "x", &len, 0), kIOReturnTimeout);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Read(*d, 0x82, 1000, &st), std::string(100, 'w'));
}

TEST(SimDevice, DataFlowsBetweenThreadsThroughASmallFifo) {
  Bus bus("loopback:fifo=64");
  auto d = bus.Opened(0);
  constexpr uint32_t kTotal = 50000;
  std::vector<uint8_t> sent(kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);

  std::thread writer([&] {
    std::mt19937 rng(1);
    uint32_t at = 0;
    while (at < kTotal) {
      uint32_t len = std::min<uint32_t>(kTotal - at, static_cast<uint32_t>(rng() % 300 + 1));
      ASSERT_EQ(d->Transfer(0x02, TransferType::Bulk, sent.data() + at, &len, kNoTimeout),
                kIOReturnSuccess);
      at += len;
    }
  });
  std::vector<uint8_t> got;
  std::mt19937 rng(2);
  while (got.size() < kTotal) {
    uint8_t buf[300];
    uint32_t len = static_cast<uint32_t>(rng() % 300 + 1);
    ASSERT_EQ(d->Transfer(0x82, TransferType::Bulk, buf, &len, kNoTimeout), kIOReturnSuccess);
    ASSERT_GT(len, 0u);
    got.insert(got.end(), buf, buf + len);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(SimDevice, TrioDeliversPacketsOnceArmed) {
  Bus bus("trio");
  auto d = bus.Opened(0);
  IOReturn st;
  EXPECT_EQ(Read(*d, 0x81, 512, &st, 0), "");
  EXPECT_EQ(st, kIOReturnTimeout);
  Xfer pending(0x83, 4096);
  ASSERT_EQ(d->Submit(&pending), kIOReturnSuccess);
  EXPECT_EQ(pending.Calls(), 0);

  uint32_t len = 0;
  EXPECT_EQ(Write(*d, 0x04, "!", &len), kIOReturnSuccess);
  EXPECT_EQ(pending.Calls(), 1);  // completed by the write, on this thread
  EXPECT_EQ(pending.Status(), kIOReturnSuccess);
  EXPECT_EQ(pending.Actual(), 512u);
  for (uint8_t ep : std::initializer_list<uint8_t>{0x81, 0x82, 0x83}) {
    EXPECT_EQ(Read(*d, ep, 4096, &st, 0).size(), 512u);
    EXPECT_EQ(st, kIOReturnSuccess);
  }
  ASSERT_EQ(d->Reset(), kIOReturnSuccess);
  EXPECT_EQ(Read(*d, 0x82, 512, &st, 0), "");
  EXPECT_EQ(st, kIOReturnTimeout);
}

TEST(SimDevice, SourceSinkPatternContinuesAcrossSyncAndAsyncReads) {
  Bus bus("sourcesink");
  auto d = bus.Opened(0);
  uint32_t len = 0;
  EXPECT_EQ(Write(*d, 0x02, std::string(10000, 'z'), &len, 0), kIOReturnSuccess);
  EXPECT_EQ(len, 10000u);
  uint64_t k = 0;
  for (uint32_t room : {4096u, 1u, 100u, 64u, 5000u}) {
    std::vector<uint8_t> got;
    if (room == 64) {
      Xfer x(0x82, room);
      ASSERT_EQ(d->Submit(&x), kIOReturnSuccess);
      ASSERT_EQ(x.Calls(), 1);  // inside Submit
      EXPECT_EQ(x.Thread(), std::this_thread::get_id());
      EXPECT_EQ(x.Status(), kIOReturnSuccess);
      EXPECT_EQ(x.Actual(), room);
      EXPECT_EQ(x.NotBefore(), 0);
      got = x.bytes;
    } else {
      got.resize(room);
      len = room;
      ASSERT_EQ(d->Transfer(0x82, TransferType::Bulk, got.data(), &len, 0), kIOReturnSuccess);
      ASSERT_EQ(len, room);
    }
    for (uint32_t i = 0; i < room; ++i, ++k) ASSERT_EQ(got[i], k % 63) << k;
  }
}

TEST(SimDevice, KnobsReachTheCaller) {
  Bus bus("loopback:stall=0x82,sourcesink:short=10:over=5,trio:stall=4");
  auto stalled = bus.Opened(0);
  auto liar = bus.Opened(1);
  auto trio = bus.Opened(2);
  IOReturn st;
  uint32_t len = 0;

  EXPECT_EQ(Write(*stalled, 0x02, "abc", &len), kIOReturnSuccess);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Read(*stalled, 0x82, 10, &st), "");
    EXPECT_EQ(st, kIOUSBPipeStalled);
    EXPECT_EQ(stalled->ClearHalt(0x82), kIOReturnSuccess);  // and it stays broken
  }
  Xfer x(0x82, 10);
  ASSERT_EQ(stalled->Submit(&x), kIOReturnSuccess);
  EXPECT_EQ(x.Calls(), 1);
  EXPECT_EQ(x.Status(), kIOUSBPipeStalled);
  EXPECT_EQ(x.Actual(), 0u);
  EXPECT_EQ(Write(*trio, 0x04, "!", &len), kIOUSBPipeStalled);
  EXPECT_EQ(len, 0u);

  // The backend passes the device's claim through; clamping is the caller's.
  std::vector<uint8_t> buf(100);
  len = 100;
  EXPECT_EQ(liar->Transfer(0x82, TransferType::Bulk, buf.data(), &len, 0), kIOReturnSuccess);
  EXPECT_EQ(len, 15u);
  Xfer y(0x81, 100);
  ASSERT_EQ(liar->Submit(&y), kIOReturnSuccess);
  EXPECT_EQ(y.Actual(), 15u);
}

// ------------------------------------------------------ asynchronous transfers

TEST(SimDevice, PendingTransfersCompleteInOrderWhenTheModelChanges) {
  Bus bus("loopback:fifo=8");
  auto d = bus.Opened(0);
  Xfer r1(0x82, 64), r2(0x82, 64);
  ASSERT_EQ(d->Submit(&r1), kIOReturnSuccess);
  ASSERT_EQ(d->Submit(&r2), kIOReturnSuccess);
  EXPECT_EQ(r1.Calls() + r2.Calls(), 0);

  uint32_t len = 0;
  // From another thread: the writer's thread completes the read.
  std::thread writer([&] { EXPECT_EQ(Write(*d, 0x02, "hello", &len), kIOReturnSuccess); });
  writer.join();
  ASSERT_TRUE(r1.WaitDone());
  EXPECT_EQ(r1.Status(), kIOReturnSuccess);
  EXPECT_EQ(r1.Actual(), 5u);
  EXPECT_EQ(std::string(r1.bytes.begin(), r1.bytes.begin() + 5), "hello");
  EXPECT_EQ(r2.Calls(), 0);
  EXPECT_EQ(Write(*d, 0x02, "world", &len), kIOReturnSuccess);
  EXPECT_EQ(r2.Calls(), 1);
  EXPECT_EQ(std::string(r2.bytes.begin(), r2.bytes.begin() + 5), "world");

  // A write larger than the FIFO goes in as reads make room.
  Xfer w(0x02, 20);
  for (uint32_t i = 0; i < 20; ++i) w.bytes[i] = static_cast<uint8_t>('a' + i);
  ASSERT_EQ(d->Submit(&w), kIOReturnSuccess);
  EXPECT_EQ(w.Calls(), 0);
  std::string got;
  IOReturn st;
  while (got.size() < 20) {
    got += Read(*d, 0x82, 3, &st, 0);
    ASSERT_EQ(st, kIOReturnSuccess);
  }
  EXPECT_EQ(got, "abcdefghijklmnopqrst");
  EXPECT_EQ(w.Calls(), 1);
  EXPECT_EQ(w.Status(), kIOReturnSuccess);
  EXPECT_EQ(w.Actual(), 20u);

  Xfer emptyOut(0x01, 0), emptyIn(0x81, 0);
  ASSERT_EQ(d->Submit(&emptyOut), kIOReturnSuccess);
  ASSERT_EQ(d->Submit(&emptyIn), kIOReturnSuccess);
  EXPECT_EQ(emptyOut.Calls(), 1);
  EXPECT_EQ(emptyIn.Calls(), 1);
  EXPECT_EQ(emptyIn.Status(), kIOReturnSuccess);
}

// Waits until `count` transfers are queued on the endpoint.
bool QueuedOn(BackendDevice &d, uint8_t ep, uint32_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (SimQueuedTransfers(d, ep) != count && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  return SimQueuedTransfers(d, ep) == count;
}

// As on USB, transfers on one endpoint complete in the order they were
// submitted, synchronous and asynchronous alike: a waiting synchronous read is
// not overtaken by reads submitted after it, nor does a later synchronous read
// overtake waiting ones; a later write never lands inside a waiting one, and a
// timed-out transfer lets the ones behind it go on.
TEST(SimDevice, TransfersOnAnEndpointCompleteInSubmissionOrder) {
  struct Case {
    const char *what;
    // Reads on 0x82 in submission order: 'a' asynchronous, 's' synchronous
    // (each on a thread of its own).
    std::string order;
  };
  const Case cases[] = {{"sync first", "saa"}, {"async first", "asa"}, {"syncs between", "assa"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bus bus("loopback");
    auto d = bus.Opened(0);
    std::vector<std::unique_ptr<Xfer>> asyncs;
    std::vector<std::thread> threads;
    std::vector<std::string> got(c.order.size());
    for (size_t i = 0; i < c.order.size(); ++i) {
      if (c.order[i] == 'a') {
        asyncs.push_back(std::make_unique<Xfer>(0x82, 64));
        ASSERT_EQ(d->Submit(asyncs.back().get()), kIOReturnSuccess);
      } else {
        threads.emplace_back([&d, &got, i] {
          IOReturn st;
          got[i] = Read(*d, 0x82, 64, &st);
          EXPECT_EQ(st, kIOReturnSuccess);
        });
      }
      ASSERT_TRUE(QueuedOn(*d, 0x82, static_cast<uint32_t>(i + 1)));
    }
    // Nothing ready: a read that must not wait gives up without taking a turn.
    IOReturn st;
    EXPECT_EQ(Read(*d, 0x82, 64, &st, 0), "");
    EXPECT_EQ(st, kIOReturnTimeout);
    // One byte at a time: each goes to the oldest waiting read.
    for (size_t i = 0; i < c.order.size(); ++i) {
      uint32_t len = 0;
      ASSERT_EQ(Write(*d, 0x02, std::string(1, static_cast<char>('0' + i)), &len),
                kIOReturnSuccess);
      ASSERT_TRUE(QueuedOn(*d, 0x82, static_cast<uint32_t>(c.order.size() - i - 1)));
    }
    for (auto &t : threads) t.join();
    size_t a = 0;
    for (size_t i = 0; i < c.order.size(); ++i) {
      if (c.order[i] == 'a') {
        Xfer &x = *asyncs[a++];
        ASSERT_TRUE(x.WaitDone());
        got[i] = std::string(x.bytes.begin(), x.bytes.begin() + x.Actual());
      }
      EXPECT_EQ(got[i], std::string(1, static_cast<char>('0' + i))) << "read " << i;
    }
  }

  // Writes into an 8-byte FIFO: a synchronous 20-byte write waits for room
  // with 8 bytes in; an asynchronous write and another synchronous one come
  // after it, in that order, whatever room the reader makes meanwhile.
  Bus bus("loopback:fifo=8");
  auto d = bus.Opened(0);
  const std::string first(20, 'A'), second = "BBBB", third = "CC";
  std::thread big([&] {
    uint32_t len = 0;
    EXPECT_EQ(Write(*d, 0x02, first, &len), kIOReturnSuccess);
    EXPECT_EQ(len, 20u);
  });
  ASSERT_TRUE(QueuedOn(*d, 0x02, 1));
  Xfer w(0x02, 4);
  std::copy(second.begin(), second.end(), w.bytes.begin());
  ASSERT_EQ(d->Submit(&w), kIOReturnSuccess);
  ASSERT_TRUE(QueuedOn(*d, 0x02, 2));
  std::thread small([&] {
    uint32_t len = 0;
    EXPECT_EQ(Write(*d, 0x02, third, &len), kIOReturnSuccess);
  });
  ASSERT_TRUE(QueuedOn(*d, 0x02, 3));
  // A timed write behind them gives up and leaves the queue as it was.
  uint32_t len = 0;
  EXPECT_EQ(Write(*d, 0x02, "late", &len, 20), kIOReturnTimeout);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(SimQueuedTransfers(*d, 0x02), 3u);
  std::string echoed;
  while (echoed.size() < 26) {
    IOReturn st;
    echoed += Read(*d, 0x82, 3, &st);  // small reads: room comes a little at a time
    ASSERT_EQ(st, kIOReturnSuccess);
  }
  big.join();
  small.join();
  EXPECT_EQ(echoed, first + second + third);
  EXPECT_EQ(w.Status(), kIOReturnSuccess);
  EXPECT_EQ(SimQueuedTransfers(*d, 0x02), 0u);

  // A waiting write that times out lets the one behind it go on.
  Xfer fill(0x02, 8);
  ASSERT_EQ(d->Submit(&fill), kIOReturnSuccess);  // the FIFO is full now
  std::thread timed([&] {
    uint32_t n = 0;
    EXPECT_EQ(Write(*d, 0x02, "xyz", &n, 50), kIOReturnTimeout);
    EXPECT_EQ(n, 0u);
  });
  ASSERT_TRUE(QueuedOn(*d, 0x02, 1));
  Xfer behind(0x02, 0);  // a zero-length write: done as soon as it is first
  ASSERT_EQ(d->Submit(&behind), kIOReturnSuccess);
  timed.join();
  ASSERT_TRUE(behind.WaitDone());
  EXPECT_EQ(behind.Status(), kIOReturnSuccess);
}

TEST(SimDevice, AbortEndsWaitingTransfersOfThatEndpointOnly) {
  Bus bus("loopback:fifo=10");
  auto d = bus.Opened(0);

  std::atomic<bool> done{false};
  IOReturn syncStatus = kIOReturnSuccess;
  std::string syncData = "untouched";
  std::thread reader([&] {
    syncData = Read(*d, 0x82, 64, &syncStatus);
    done = true;
  });
  // The reader may not be waiting yet when an Abort comes: abort until it ends.
  while (!done) {
    EXPECT_EQ(d->Abort(0x82), kIOReturnSuccess);
    std::this_thread::sleep_for(milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(syncStatus, kIOReturnAborted);
  EXPECT_EQ(syncData, "");

  Xfer in82(0x82, 64), in81(0x81, 64), out02(0x02, 25);
  ASSERT_EQ(d->Submit(&in81), kIOReturnSuccess);
  ASSERT_EQ(d->Submit(&out02), kIOReturnSuccess);  // 10 go in, then the FIFO is full
  ASSERT_EQ(d->Abort(0x02), kIOReturnSuccess);
  EXPECT_EQ(out02.Calls(), 1);
  EXPECT_EQ(out02.Status(), kIOReturnAborted);
  EXPECT_EQ(out02.Actual(), 10u);
  ASSERT_EQ(d->Submit(&in82), kIOReturnSuccess);  // takes the 10 at once
  EXPECT_EQ(in82.Actual(), 10u);

  Xfer again(0x82, 64);
  ASSERT_EQ(d->Submit(&again), kIOReturnSuccess);
  std::thread aborter([&] {
    ASSERT_EQ(d->Abort(0x82), kIOReturnSuccess);
    EXPECT_EQ(again.Calls(), 1);  // before Abort returned
  });
  aborter.join();
  EXPECT_EQ(again.Status(), kIOReturnAborted);
  EXPECT_EQ(again.Actual(), 0u);
  EXPECT_EQ(in81.Calls(), 0);

  // The endpoint works on after an abort.
  uint32_t len = 0;
  IOReturn st;
  EXPECT_EQ(Write(*d, 0x01, "ok", &len), kIOReturnSuccess);
  EXPECT_EQ(in81.Calls(), 1);
  EXPECT_EQ(Write(*d, 0x02, "fine", &len), kIOReturnSuccess);
  EXPECT_EQ(Read(*d, 0x82, 64, &st), "fine");

  // Close ends what is still pending.
  Xfer last(0x81, 8);
  ASSERT_EQ(d->Submit(&last), kIOReturnSuccess);
  d->Close();
  EXPECT_EQ(last.Calls(), 1);
  EXPECT_EQ(last.Status(), kIOReturnAborted);
}

TEST(SimDevice, UnplugEndsWaitersAndFailsLaterCalls) {
  Bus bus("loopback");
  auto d = bus.Opened(0);
  Xfer pending(0x81, 64);
  ASSERT_EQ(d->Submit(&pending), kIOReturnSuccess);
  IOReturn syncStatus = kIOReturnSuccess;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started = true;
    Read(*d, 0x82, 64, &syncStatus);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(UsbSimUnplug(d->LocationID()), 0);
  reader.join();  // whether it was waiting yet or not, it ends
  EXPECT_EQ(syncStatus, kIOReturnNoDevice);
  EXPECT_EQ(pending.Calls(), 1);
  EXPECT_EQ(pending.Status(), kIOReturnNoDevice);
  ASSERT_EQ(bus.sink.Departures().size(), 1u);
  EXPECT_EQ(bus.sink.Departures()[0], d.get());

  uint32_t len = 0;
  EXPECT_EQ(Write(*d, 0x02, "x", &len), kIOReturnNoDevice);
  Xfer later(0x82, 8);
  EXPECT_EQ(d->Submit(&later), kIOReturnNoDevice);
  EXPECT_EQ(later.Calls(), 0);
  EXPECT_EQ(d->Abort(0x82), kIOReturnNoDevice);
  EXPECT_EQ(d->SetConfiguration(1), kIOReturnNoDevice);
  d->Close();
  EXPECT_EQ(d->Open(), kIOReturnNoDevice);
}

TEST(SimDevice, AsyncReadsAndSyncTrafficFromSeveralThreads) {
  Bus bus("loopback:fifo=64");
  auto d = bus.Opened(0);
  constexpr uint32_t kTotal = 20000;
  std::vector<uint8_t> sent(kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>(i % 251);

  std::thread writer([&] {
    uint32_t at = 0;
    while (at < kTotal) {
      uint32_t len = std::min<uint32_t>(kTotal - at, 97);
      ASSERT_EQ(d->Transfer(0x02, TransferType::Bulk, sent.data() + at, &len, kNoTimeout),
                kIOReturnSuccess);
      at += len;
    }
  });
  // Meanwhile the other pair echoes and its endpoint gets aborted now and then.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    uint8_t buf[32] = {1, 2, 3};
    while (!stop) {
      uint32_t len = 32;
      IOReturn r = d->Transfer(0x01, TransferType::Bulk, buf, &len, kNoTimeout);
      ASSERT_TRUE(r == kIOReturnSuccess || r == kIOReturnAborted);
      len = 32;
      r = d->Transfer(0x81, TransferType::Bulk, buf, &len, kNoTimeout);
      ASSERT_TRUE(r == kIOReturnSuccess || r == kIOReturnAborted);
      d->Abort(0x01);
    }
  });
  std::vector<uint8_t> got;
  while (got.size() < kTotal) {
    Xfer x(0x82, 64);
    ASSERT_EQ(d->Submit(&x), kIOReturnSuccess);
    ASSERT_TRUE(x.WaitDone());
    ASSERT_EQ(x.Status(), kIOReturnSuccess);
    got.insert(got.end(), x.bytes.begin(), x.bytes.begin() + x.Actual());
  }
  writer.join();
  stop = true;
  d->Abort(0x81);
  other.join();
  EXPECT_EQ(got, sent);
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
    Xfer x(0x82, 4096);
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
}  // namespace brelk::platform
