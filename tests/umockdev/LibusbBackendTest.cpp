// LibusbBackendTest.cpp - the libusb backend against the Backend contract,
// through libusb's real Linux code path on a umockdev bus.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "UmockdevBus.h"
#include "libusb/LocationID.h"

namespace brelk {
namespace {

using platform::AsyncTransfer;
using platform::BackendDevice;
using platform::IOReturn;
using platform::TransferType;
using test::MockDevice;
using test::UmockdevBus;

// Records arrivals and removals; called from whichever thread handles events.
class Sink final : public platform::HotplugSink {
 public:
  void Arrived(std::shared_ptr<BackendDevice> device) override {
    std::lock_guard<std::mutex> lock(mu_);
    arrived_.push_back(std::move(device));
  }
  void Left(const BackendDevice *device) override {
    std::shared_ptr<BackendDevice> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mu_);
    left_.push_back(device);
    if (dropOnLeft_) {
      // Like a registry that forgets the device at once: this may be the
      // last reference, released inside libusb's hot-plug callback.
      for (auto &d : arrived_) {
        if (d.get() == device) dropped = std::move(d);
      }
    }
  }
  void DropOnLeft() {
    std::lock_guard<std::mutex> lock(mu_);
    dropOnLeft_ = true;
  }
  size_t Arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_.size();
  }
  size_t Removals() {
    std::lock_guard<std::mutex> lock(mu_);
    return left_.size();
  }
  std::shared_ptr<BackendDevice> Device(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < arrived_.size() ? arrived_[i] : nullptr;
  }
  const BackendDevice *Removed(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < left_.size() ? left_[i] : nullptr;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    arrived_.clear();
    left_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<BackendDevice>> arrived_;
  std::vector<const BackendDevice *> left_;
  bool dropOnLeft_ = false;
};

// One asynchronous transfer over a buffer of its own.
class Async final : public AsyncTransfer {
 public:
  Async(uint8_t ep, uint32_t size, TransferType kind = TransferType::Bulk) : data(size) {
    endpoint = ep;
    type = kind;
    buffer = data.data();
    length = size;
  }
  void Complete(IOReturn s, uint32_t a, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    status = s;
    actual = a;
    thread = std::this_thread::get_id();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  std::vector<uint8_t> data;
  std::mutex mu;
  int calls = 0;
  IOReturn status = 0;
  uint32_t actual = 0;
  std::thread::id thread;
};

// Iterates `context` on this thread until `done` holds or `ms` pass.
bool Iterate(GMainContext *context, const std::function<bool()> &done, int ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  GSource *tick = g_timeout_source_new(10);  // bounds each blocking iteration
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  return done();
}

// Waits (without iterating anything) until `done` holds or `ms` pass.
bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_usleep(1000);
  return done();
}

// A thread running a GMainLoop on a context, like a host's main loop.
class LoopThread {
 public:
  explicit LoopThread(GMainContext *context)
      : context_(g_main_context_ref(context)), loop_(g_main_loop_new(context, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!g_main_loop_is_running(loop_)) g_usleep(100);
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class LibusbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->Ok());
    context_ = g_main_context_new();
  }
  void TearDown() override {
    sink_.Clear();  // the last references: devices close here
    backend_.reset();
    bus_.reset();
    g_main_context_unref(context_);
  }
  void StartBackend() {
    backend_ = platform::MakeLibusbBackend();
    backend_->Start(&sink_);
  }
  // Plugs a loopback, starts the backend and opens it as the platform does.
  std::shared_ptr<BackendDevice> OpenLoopback(const std::string &description = "loopback") {
    device_ = bus_->Plug(description);
    if (device_ == nullptr) return nullptr;
    StartBackend();
    auto dev = sink_.Device(0);
    if (!dev) return nullptr;
    EXPECT_EQ(platform::kIOReturnSuccess, dev->Open());
    EXPECT_EQ(platform::kIOReturnSuccess, dev->SetConfiguration(1));
    EXPECT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
    return dev;
  }

  Sink sink_;
  std::unique_ptr<UmockdevBus> bus_;
  std::unique_ptr<platform::Backend> backend_;
  GMainContext *context_ = nullptr;
  MockDevice *device_ = nullptr;
};

TEST_F(LibusbUmockdev, ListsPresentDevicesInLocationOrderWithTheirDescriptors) {
  struct Case {
    const char *description;
    const char *port;
    bool listed;
    uint32_t location;
    const char *name;
  };
  const Case cases[] = {
      {"loopback:vid=2e4d", "4", true, 0x01400000, "USB device 1-4"},
      {"loopback:vid=1234", "3", false, 0, nullptr},          // another vendor
      {"sourcesink:pid=1111", "5", false, 0, nullptr},        // another product
      {"trio", "6.3", true, 0x01630000, "USB device 1-6.3"},  // behind a hub
      {"loopback", "2", true, 0x01200000, "USB device 1-2"},
  };
  std::vector<MockDevice *> mocks;
  for (const Case &c : cases) {
    mocks.push_back(bus_->Plug(c.description, c.port));
    ASSERT_NE(nullptr, mocks.back()) << c.description;
  }
  StartBackend();
  // Reported before Start returns, by location ID.
  ASSERT_EQ(3u, sink_.Arrivals());
  const size_t order[] = {4, 0, 3};
  for (size_t i = 0; i < 3; ++i) {
    const Case &c = cases[order[i]];
    auto dev = sink_.Device(i);
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.location, dev->LocationID());
    EXPECT_EQ(c.name, dev->Name());
    EXPECT_EQ(mocks[order[i]]->Model().Spec().vid, dev->Vendor());
    EXPECT_EQ(0x6C2B, dev->Product());
    EXPECT_EQ(mocks[order[i]]->Model().DeviceDescriptor(), dev->DeviceDescriptor());
    ASSERT_EQ(1u, dev->ConfigDescriptors().size());
    EXPECT_EQ(mocks[order[i]]->Model().ConfigDescriptor(), dev->ConfigDescriptors()[0]);
  }
}

TEST_F(LibusbUmockdev, EchoesBothWaysOnLoopback) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  struct Case {
    uint8_t out, in;
    TransferType type;
    size_t size;
  };
  const Case cases[] = {{0x02, 0x82, TransferType::Bulk, 1},
                        {0x02, 0x82, TransferType::Bulk, 64},
                        {0x02, 0x82, TransferType::Bulk, 5000},
                        {0x01, 0x81, TransferType::Interrupt, 64},
                        {0x01, 0x81, TransferType::Interrupt, 8192}};
  uint8_t seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "out " << int(c.out) << " size " << c.size);
    std::vector<uint8_t> sent = Pattern(c.size, seed++);
    uint32_t length = static_cast<uint32_t>(c.size);
    ASSERT_EQ(platform::kIOReturnSuccess, dev->Transfer(c.out, c.type, sent.data(), &length, 1000));
    EXPECT_EQ(c.size, length);
    std::vector<uint8_t> got(c.size + 100);
    length = static_cast<uint32_t>(got.size());
    ASSERT_EQ(platform::kIOReturnSuccess,
              dev->Transfer(c.in, c.type, got.data(), &length, platform::kNoTimeout));
    ASSERT_EQ(c.size, length);
    got.resize(length);
    EXPECT_EQ(sent, got);
  }
  // A zero-length packet goes out and leaves nothing to read.
  uint32_t length = 0;
  EXPECT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x02, TransferType::Bulk, nullptr, &length, 1000));
  EXPECT_EQ(0u, length);
  uint8_t byte = 0;
  length = 1;
  EXPECT_EQ(platform::kIOReturnTimeout,
            dev->Transfer(0x82, TransferType::Bulk, &byte, &length, 20));
  EXPECT_EQ(0u, length);
}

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
  std::vector<MockDevice *> mocks;
  for (const Case &c : cases) {
    mocks.push_back(bus_->Plug("loopback", c.port));
    ASSERT_NE(nullptr, mocks.back()) << c.port;
  }
  StartBackend();
  backend_->AttachContext(context_);
  ASSERT_EQ(std::size(cases), sink_.Arrivals());
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto dev = sink_.Device(i);
    seen.push_back(dev->LocationID());
    auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case &k) {
      return dev->Name() == std::string("USB device 1-") + k.port;
    });
    ASSERT_NE(std::end(cases), c) << dev->Name();
    SCOPED_TRACE(c->port);
    EXPECT_EQ(c->location, dev->LocationID());
    // Reachable: an echo through this device's own model.
    ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
    ASSERT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
    std::vector<uint8_t> sent = Pattern(20, static_cast<uint8_t>(i));
    uint32_t length = 20;
    ASSERT_EQ(platform::kIOReturnSuccess,
              dev->Transfer(0x02, TransferType::Bulk, sent.data(), &length, 1000));
    std::vector<uint8_t> got(64);
    length = 64;
    ASSERT_EQ(platform::kIOReturnSuccess,
              dev->Transfer(0x82, TransferType::Bulk, got.data(), &length, 1000));
    got.resize(length);
    EXPECT_EQ(sent, got);
    dev->Close();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));

  // Out and in again: ports 16 and 24.30 (whose hash is free again once it left).
  for (size_t index : {size_t{1}, size_t{6}}) {
    SCOPED_TRACE(cases[index].port);
    const size_t removals = sink_.Removals(), arrivals = sink_.Arrivals();
    bus_->Unplug(mocks[index]);
    ASSERT_TRUE(Iterate(context_, [&] { return sink_.Removals() == removals + 1; }));
    ASSERT_NE(nullptr, bus_->Plug("loopback", cases[index].port));
    ASSERT_TRUE(Iterate(context_, [&] { return sink_.Arrivals() == arrivals + 1; }));
    EXPECT_EQ(cases[index].location, sink_.Device(arrivals)->LocationID());
  }
}

// Without a testbed there is no USB here at all: nothing is listed, nothing
// arrives, and the backend is still usable.
TEST(LibusbNoBus, StartReportsNothing) {
  Sink sink;
  auto backend = platform::MakeLibusbBackend();
  backend->Start(&sink);
  EXPECT_EQ(0u, sink.Arrivals());
  GMainContext *context = g_main_context_new();
  backend->AttachContext(context);
  Iterate(
      context, [] { return false; }, 100);
  EXPECT_EQ(0u, sink.Arrivals());
  backend.reset();
  g_main_context_unref(context);
}

TEST_F(LibusbUmockdev, HotplugIsDeliveredOnlyThroughTheAttachedContext) {
  StartBackend();
  backend_->AttachContext(context_);
  backend_->AttachContext(context_);  // once per context
  ASSERT_EQ(0u, sink_.Arrivals());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MockDevice *mock = bus_->Plug("loopback", "2");
    ASSERT_NE(nullptr, mock);
    // No thread of the backend's own: nothing arrives until the context runs.
    g_usleep(50000);
    EXPECT_EQ(size_t(round), sink_.Arrivals());
    ASSERT_TRUE(Iterate(context_, [&] { return sink_.Arrivals() == size_t(round) + 1; }));
    auto dev = sink_.Device(size_t(round));
    EXPECT_EQ(0x01200000u, dev->LocationID());  // same port, same ID
    EXPECT_EQ(mock->Model().ConfigDescriptor(), dev->ConfigDescriptors().at(0));

    bus_->Unplug(mock);
    g_usleep(50000);
    EXPECT_EQ(size_t(round), sink_.Removals());
    ASSERT_TRUE(Iterate(context_, [&] { return sink_.Removals() == size_t(round) + 1; }));
    EXPECT_EQ(dev.get(), sink_.Removed(size_t(round)));
    EXPECT_EQ(platform::kIOReturnNoDevice, dev->Open());
  }
}

TEST_F(LibusbUmockdev, TimeoutsReturnWhatMoved) {
  // A 64-byte FIFO: a larger write fills it and then waits, as on a device
  // that NAKs.
  auto dev = OpenLoopback("loopback:fifo=64");
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buffer(200);
  uint32_t length = 64;
  // Nothing to read: a timed read times out with nothing, so does "ready now" (0).
  for (uint32_t timeout : {30u, 0u}) {
    length = 64;
    EXPECT_EQ(platform::kIOReturnTimeout,
              dev->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, timeout));
    EXPECT_EQ(0u, length);
  }
  // A write larger than the FIFO moves 64 bytes, then times out.
  std::vector<uint8_t> sent = Pattern(200, 3);
  length = 200;
  EXPECT_EQ(platform::kIOReturnTimeout,
            dev->Transfer(0x02, TransferType::Bulk, sent.data(), &length, 30));
  EXPECT_EQ(64u, length);
  // What is ready comes back with timeout 0.
  length = 200;
  EXPECT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, 0));
  ASSERT_EQ(64u, length);
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 64, buffer.begin()));
  EXPECT_EQ(0u, device_->PendingUrbs());
}

TEST_F(LibusbUmockdev, AsyncTransfersCompleteOnTheContextThread) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  backend_->AttachContext(context_);
  Async read(0x82, 64);
  Async write(0x02, 10);
  const std::vector<uint8_t> sent = Pattern(10, 9);
  std::copy(sent.begin(), sent.end(), write.data.begin());
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&read));
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&write));
  g_usleep(50000);
  EXPECT_EQ(0, read.Calls() + write.Calls());  // nobody handled events yet
  ASSERT_TRUE(Iterate(context_, [&] { return read.Calls() == 1 && write.Calls() == 1; }));
  EXPECT_EQ(platform::kIOReturnSuccess, write.status);
  EXPECT_EQ(10u, write.actual);
  EXPECT_EQ(platform::kIOReturnSuccess, read.status);
  ASSERT_EQ(10u, read.actual);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), read.data.begin()));
  EXPECT_EQ(std::this_thread::get_id(), read.thread);
  // Each completes once: more iterations call nothing again.
  Iterate(
      context_, [] { return false; }, 50);
  EXPECT_EQ(1, read.Calls());
  EXPECT_EQ(1, write.Calls());
}

// Abort ends a synchronous read waiting on another thread, whether that thread
// handles libusb events itself or a host loop thread does.
TEST_F(LibusbUmockdev, AbortEndsAWaitingSyncRead) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  for (bool hostLoop : {false, true}) {
    SCOPED_TRACE(hostLoop ? "with a host loop thread" : "reader handles events");
    std::unique_ptr<LoopThread> loop;
    if (hostLoop) {
      backend_->AttachContext(context_);
      loop = std::make_unique<LoopThread>(context_);
    }
    std::vector<uint8_t> buffer(64);
    uint32_t length = 64;
    std::atomic<IOReturn> result{0};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      result =
          dev->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, platform::kNoTimeout);
      returned = true;
    });
    ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
    EXPECT_EQ(platform::kIOReturnSuccess, dev->Abort(0x81));  // another endpoint: no effect
    g_usleep(20000);
    EXPECT_FALSE(returned);
    EXPECT_EQ(platform::kIOReturnSuccess, dev->Abort(0x82));
    reader.join();
    EXPECT_EQ(platform::kIOReturnAborted, result.load());
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0u, device_->PendingUrbs());
  }
  // The pipe still works afterwards.
  std::vector<uint8_t> sent = Pattern(5, 1), got(64);
  uint32_t length = 5;
  ASSERT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x02, TransferType::Bulk, sent.data(), &length, 1000));
  length = 64;
  ASSERT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x82, TransferType::Bulk, got.data(), &length, 1000));
  EXPECT_EQ(5u, length);
}

TEST_F(LibusbUmockdev, AbortCompletesPendingAsyncReadsBeforeReturning) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  backend_->AttachContext(context_);  // attached, but nobody iterates it
  Async first(0x82, 64), second(0x82, 64), other(0x81, 8, TransferType::Interrupt);
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&first));
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&second));
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&other));
  ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 3; }));
  EXPECT_EQ(platform::kIOReturnSuccess, dev->Abort(0x82));
  // Completed by the time Abort returned: the buffers are the caller's again.
  EXPECT_EQ(1, first.Calls());
  EXPECT_EQ(1, second.Calls());
  EXPECT_EQ(platform::kIOReturnAborted, first.status);
  EXPECT_EQ(platform::kIOReturnAborted, second.status);
  EXPECT_EQ(0, other.Calls());
  EXPECT_EQ(1u, device_->PendingUrbs());
  dev->Close();  // ends the last one too
  EXPECT_EQ(1, other.Calls());
  EXPECT_EQ(platform::kIOReturnAborted, other.status);
  EXPECT_EQ(0u, device_->PendingUrbs());
}

TEST_F(LibusbUmockdev, DeviceHeldElsewhereIsExclusiveAccess) {
  device_ = bus_->Plug("loopback");
  ASSERT_NE(nullptr, device_);
  StartBackend();
  auto dev = sink_.Device(0);
  ASSERT_TRUE(dev);
  // Another process holds the interface: the kernel answers EBUSY to the claim
  // the exclusive open makes, and the open fails as a whole.
  device_->FailNext(USBDEVFS_CLAIMINTERFACE, EBUSY);
  EXPECT_EQ(platform::kIOReturnExclusiveAccess, dev->Open());
  EXPECT_FALSE(device_->Claimed(0));
  // Released by the other side: the open works and holds the interface.
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
  EXPECT_TRUE(device_->Claimed(0));
  EXPECT_EQ(platform::kIOReturnExclusiveAccess, dev->Open());  // open here already
  ASSERT_EQ(platform::kIOReturnSuccess, dev->SetConfiguration(1));
  EXPECT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
  EXPECT_TRUE(device_->Claimed(0));
  // A configuration change while interfaces are claimed by others: busy too.
  dev->ReleaseInterface(0);
  device_->FailNext(USBDEVFS_SETCONFIGURATION, EBUSY);
  EXPECT_EQ(platform::kIOReturnSuccess, dev->SetConfiguration(1));  // already active: no request
  EXPECT_EQ(0u, device_->Count(USBDEVFS_SETCONFIGURATION));
}

TEST_F(LibusbUmockdev, SetConfigurationOnAnUnconfiguredDevice) {
  device_ = bus_->Plug("loopback", "2", /*configured=*/false);
  ASSERT_NE(nullptr, device_);
  StartBackend();
  auto dev = sink_.Device(0);
  ASSERT_TRUE(dev);
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
  EXPECT_EQ(platform::kIOReturnBadArgument, dev->ClaimInterface(0));    // no configuration yet
  EXPECT_EQ(platform::kIOReturnBadArgument, dev->SetConfiguration(7));  // no such one
  EXPECT_EQ(platform::kIOReturnSuccess, dev->SetConfiguration(1));
  EXPECT_EQ(1, device_->Configuration());
  EXPECT_EQ(platform::kIOReturnSuccess, dev->SetConfiguration(1));  // now active: skipped
  EXPECT_EQ(2u, device_->Count(USBDEVFS_SETCONFIGURATION));
  EXPECT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
}

TEST_F(LibusbUmockdev, UnplugEndsWaitingTransfersAndReplugWorks) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  backend_->AttachContext(context_);
  Async async(0x81, 8, TransferType::Interrupt);
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&async));
  std::vector<uint8_t> buffer(64);
  uint32_t length = 64;
  std::atomic<IOReturn> result{0};
  std::thread reader([&] {
    result = dev->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, platform::kNoTimeout);
  });
  ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 2; }));
  bus_->Unplug(device_);
  reader.join();  // the reader handles events itself
  EXPECT_EQ(platform::kIOReturnNoDevice, result.load());
  EXPECT_EQ(0u, length);
  ASSERT_TRUE(Iterate(context_, [&] { return async.Calls() == 1 && sink_.Removals() == 1; }));
  EXPECT_EQ(platform::kIOReturnNoDevice, async.status);
  EXPECT_EQ(dev.get(), sink_.Removed(0));
  // Every later call fails cleanly.
  length = 64;
  EXPECT_EQ(platform::kIOReturnNoDevice,
            dev->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, 10));
  Async late(0x82, 64);
  EXPECT_EQ(platform::kIOReturnNoDevice, dev->Submit(&late));
  EXPECT_EQ(0, late.Calls());
  EXPECT_EQ(platform::kIOReturnNoDevice, dev->ClaimInterface(0));
  EXPECT_EQ(platform::kIOReturnNoDevice, dev->ClearHalt(0x82));
  EXPECT_EQ(platform::kIOReturnNoDevice, dev->Reset());
  EXPECT_EQ(platform::kIOReturnNoDevice, dev->Abort(0x82));
  dev->ReleaseInterface(0);
  dev->Close();
  dev.reset();
  sink_.Clear();

  // Plugged in again on the same port: a new device, same location, working.
  MockDevice *again = bus_->Plug("loopback", "2");
  ASSERT_NE(nullptr, again);
  ASSERT_TRUE(Iterate(context_, [&] { return sink_.Arrivals() == 1; }));
  auto fresh = sink_.Device(0);
  EXPECT_EQ(0x01200000u, fresh->LocationID());
  ASSERT_EQ(platform::kIOReturnSuccess, fresh->Open());
  ASSERT_EQ(platform::kIOReturnSuccess, fresh->SetConfiguration(1));
  ASSERT_EQ(platform::kIOReturnSuccess, fresh->ClaimInterface(0));
  std::vector<uint8_t> sent = Pattern(33, 5);
  length = 33;
  ASSERT_EQ(platform::kIOReturnSuccess,
            fresh->Transfer(0x02, TransferType::Bulk, sent.data(), &length, 1000));
  length = 64;
  ASSERT_EQ(platform::kIOReturnSuccess,
            fresh->Transfer(0x82, TransferType::Bulk, buffer.data(), &length, 1000));
  EXPECT_EQ(33u, length);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
}

TEST_F(LibusbUmockdev, MisbehavingDevicesMapToStatusCodes) {
  struct Case {
    const char *description;
    IOReturn status;
    uint32_t actual;
  };
  // Each writes 10 bytes to 0x02, then reads 0x82 with room for 64.
  const Case cases[] = {
      {"loopback:stall=0x82", platform::kIOUSBPipeStalled, 0},
      {"loopback:over=100", platform::kIOReturnOverrun, 10},  // babble
      {"loopback:over=20", platform::kIOReturnSuccess, 30},   // claims more than it sent
      {"loopback:short=4", platform::kIOReturnSuccess, 4},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    MockDevice *mock = bus_->Plug(c.description, std::to_string(i + 2));
    ASSERT_NE(nullptr, mock);
  }
  StartBackend();
  ASSERT_EQ(std::size(cases), sink_.Arrivals());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    auto dev = sink_.Device(i);
    ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
    ASSERT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
    std::vector<uint8_t> data = Pattern(64, 1);
    uint32_t length = 10;
    ASSERT_EQ(platform::kIOReturnSuccess,
              dev->Transfer(0x02, TransferType::Bulk, data.data(), &length, 1000));
    length = 64;
    EXPECT_EQ(c.status, dev->Transfer(0x82, TransferType::Bulk, data.data(), &length, 1000));
    EXPECT_EQ(c.actual, length);
    EXPECT_EQ(platform::kIOReturnSuccess, dev->ClearHalt(0x82));
    EXPECT_EQ(platform::kIOReturnBadArgument, dev->ClearHalt(0x83));  // no such endpoint
    dev->Close();
  }
}

TEST_F(LibusbUmockdev, ResetKeepsTheDeviceUsable) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  std::vector<uint8_t> data = Pattern(16, 2);
  uint32_t length = 16;
  ASSERT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x02, TransferType::Bulk, data.data(), &length, 1000));
  EXPECT_EQ(platform::kIOReturnSuccess, dev->Reset());
  EXPECT_EQ(1u, device_->Count(USBDEVFS_RESET));
  EXPECT_TRUE(device_->Claimed(0));  // claimed again after the reset
  // The reset emptied the loopback FIFO.
  length = 64;
  data.resize(64);
  EXPECT_EQ(platform::kIOReturnTimeout,
            dev->Transfer(0x82, TransferType::Bulk, data.data(), &length, 20));
  EXPECT_EQ(0u, length);
}

TEST_F(LibusbUmockdev, CallsOnAClosedDeviceOrWithBadArgumentsFailCleanly) {
  device_ = bus_->Plug("loopback");
  ASSERT_NE(nullptr, device_);
  StartBackend();
  auto dev = sink_.Device(0);
  ASSERT_TRUE(dev);
  uint8_t byte = 0;
  uint32_t length = 1;
  Async async(0x82, 8);
  EXPECT_EQ(platform::kIOReturnNotOpen,
            dev->Transfer(0x82, TransferType::Bulk, &byte, &length, 10));
  EXPECT_EQ(platform::kIOReturnNotOpen, dev->Submit(&async));
  EXPECT_EQ(platform::kIOReturnNotOpen, dev->SetConfiguration(1));
  EXPECT_EQ(platform::kIOReturnNotOpen, dev->ClaimInterface(0));
  EXPECT_EQ(platform::kIOReturnNotOpen, dev->Abort(0x82));
  EXPECT_EQ(platform::kIOReturnNotOpen, dev->Reset());
  dev->Close();  // harmless
  dev->ReleaseInterface(0);
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
  ASSERT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
  EXPECT_EQ(platform::kIOReturnBadArgument,
            dev->Transfer(0x82, TransferType::Bulk, &byte, nullptr, 10));
  length = 1;
  EXPECT_EQ(platform::kIOReturnBadArgument,
            dev->Transfer(0x82, TransferType::Bulk, nullptr, &length, 10));
  length = 1;
  EXPECT_EQ(platform::kIOReturnUnsupported,
            dev->Transfer(0x82, TransferType::Isochronous, &byte, &length, 10));
  EXPECT_EQ(platform::kIOReturnBadArgument, dev->Submit(nullptr));
  length = 1;
  EXPECT_EQ(platform::kIOReturnError,  // the kernel refuses an endpoint the device lacks
            dev->Transfer(0x85, TransferType::Bulk, &byte, &length, 10));
  EXPECT_EQ(0, async.Calls());
}

// An open device with nothing pending costs nothing: iterating its context
// for a second wakes up only for the test's own timer.
TEST_F(LibusbUmockdev, IdleDeviceCostsNoDispatches) {
  auto dev = OpenLoopback();
  ASSERT_TRUE(dev);
  backend_->AttachContext(context_);
  // One transfer first, so that the source has seen the device's fd busy.
  Async read(0x82, 8);
  ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(&read));
  uint8_t byte = 1;
  uint32_t length = 1;
  ASSERT_EQ(platform::kIOReturnSuccess,
            dev->Transfer(0x02, TransferType::Bulk, &byte, &length, 1000));
  ASSERT_TRUE(Iterate(context_, [&] { return read.Calls() == 1; }));

  bool over = false;
  GSource *stop = g_timeout_source_new(1000);
  g_source_set_callback(
      stop,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  g_source_attach(stop, context_);
  int iterations = 0;
  while (!over) {
    g_main_context_iteration(context_, TRUE);
    ++iterations;
  }
  g_source_unref(stop);
  RecordProperty("IdleIterations", iterations);
  std::printf("idle: %d context iterations in 1 s\n", iterations);
  EXPECT_LE(iterations, 5);
}

// The platform may let go of an unplugged device inside the removal callback,
// where nothing can wait, with a transfer still pending: the transfer ends,
// the close completes afterwards, and the buffer is never touched again.
TEST_F(LibusbUmockdev, LastReferenceDroppedInsideTheRemovalCallback) {
  device_ = bus_->Plug("loopback");
  ASSERT_NE(nullptr, device_);
  StartBackend();
  backend_->AttachContext(context_);
  sink_.DropOnLeft();
  auto read = std::make_unique<Async>(0x82, 64);
  {
    auto dev = sink_.Device(0);
    ASSERT_EQ(platform::kIOReturnSuccess, dev->Open());
    ASSERT_EQ(platform::kIOReturnSuccess, dev->ClaimInterface(0));
    ASSERT_EQ(platform::kIOReturnSuccess, dev->Submit(read.get()));
  }
  ASSERT_TRUE(WaitFor([&] { return device_->PendingUrbs() == 1; }));
  bus_->Unplug(device_);
  ASSERT_TRUE(Iterate(context_, [&] { return sink_.Removals() == 1 && read->Calls() == 1; }));
  EXPECT_EQ(nullptr, sink_.Device(0));  // dropped in the callback
  EXPECT_EQ(platform::kIOReturnNoDevice, read->status);
  Iterate(
      context_, [] { return false; }, 50);  // the deferred close runs here
  EXPECT_EQ(1, read->Calls());
  read.reset();

  // The bus goes on working.
  device_ = bus_->Plug("loopback");
  ASSERT_NE(nullptr, device_);
  ASSERT_TRUE(Iterate(context_, [&] { return sink_.Arrivals() == 2; }));
  auto fresh = sink_.Device(1);
  EXPECT_EQ(platform::kIOReturnSuccess, fresh->Open());
}

}  // namespace
}  // namespace brelk
