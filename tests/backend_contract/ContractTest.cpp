// ContractTest.cpp - the behaviour cases of the backend contract (Backend.h),
// written once and run on both backends: this file is compiled into one test
// program per rig (test_contract_sim, test_contract_libusb).
//
// The few real differences between the backends are explicit rows: a
// PerTransport value {sim, libusb} where a case expects something else of
// each. They are:
//  - libusb lists only the family's vendor and product IDs, and neither it
//    nor the kernel takes in a device whose configuration is cut short; it
//    reports the devices present at Start by location, the sim in the order
//    they were plugged;
//  - the sim reports arrivals, removals and completions at once on the thread
//    that caused them (a completion possibly inside Submit), libusb only
//    through a thread that handles its events (an iterated context);
//  - an IN transfer from a device that claims more than the room: the sim
//    passes the claim through, libusb ends it with Overrun (a babble);
//  - an endpoint the device lacks: the sim refuses it (BadArgument), the
//    kernel makes libusb say Error (and Abort finds nothing to end there);
//  - the sim moves bytes alike for every transfer type; libusb refuses
//    isochronous transfers;
//  - SetConfiguration(0): the sim has no such configuration, libusb
//    unconfigures as the kernel does.
// Volumes differ too where a case moves many bytes: the umockdev emulation
// answers a few thousand transfers a second.
// The kernel rig (KernelRig.cpp: the libusb backend on a real kernel, in the
// kernel stage's guest) has its own rows where the kernel, QEMU's xHCI or a
// USB gadget show otherwise (Unlike, Rig.h).
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"
#include "Rig.h"
#include "Statuses.h"
#include "Waiting.h"

namespace brelk::test {
namespace {

using platform::BackendDevice;
using platform::kNoTimeout;
using platform::TransferType;
using Clock = std::chrono::steady_clock;

IOReturn Write(BackendDevice &d, uint8_t ep, const std::string &data, uint32_t *len,
               uint32_t timeout = kNoTimeout) {
  *len = static_cast<uint32_t>(data.size());
  return d.Transfer(ep, TransferType::Bulk, const_cast<char *>(data.data()), len, timeout);
}

std::string Read(BackendDevice &d, uint8_t ep, uint32_t room, IOReturn *status,
                 uint32_t timeout = kNoTimeout, TransferType type = TransferType::Bulk) {
  std::string out(room, '\0');
  uint32_t len = room;
  *status = d.Transfer(ep, type, out.data(), &len, timeout);
  out.resize(std::min(len, room));
  return out;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::unique_ptr<sim::Model> ModelOf(const std::string &description) {
  sim::DeviceSpec spec;
  std::string error;
  if (!sim::ParseDeviceSpec(description, &spec, &error)) return nullptr;
  return sim::Model::Create(spec);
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

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = Rig::Make();
    ASSERT_TRUE(rig_->Ok());
  }
  void TearDown() override { rig_.reset(); }

  Rig &R() { return *rig_; }
  // Waits until `count` transfers wait on the endpoint.
  bool WaitingOn(BackendDevice &d, uint8_t ep, unsigned count) {
    return WaitFor([&] { return R().Waiting(d, ep) == count; });
  }
  // Waits for the transfer's completion (iterating the rig's context).
  bool Done(RecordedTransfer &x) {
    return R().Await([&] { return x.Calls() > 0; });
  }
  // Whether the rig's kernel refuses to enumerate a device so described.
  bool KernelRefuses(const std::string &description) {
    const auto model = ModelOf(description);
    return R().Is(Unlike::KernelRefuses) && model != nullptr &&
           (model->Spec().noConfig || model->Spec().descriptor != 0);
  }

  std::unique_ptr<Rig> rig_;
};

// ------------------------------------------------------------ presence

// Start reports the devices present before it returns, on its own thread,
// each with the descriptors its model sends: the sim in the order they were
// plugged, libusb by location (bus, then port path).
TEST_F(Contract, StartReportsThePresentDevicesWithTheirDescriptors) {
  NEED_PORTS(8);
  struct Case {
    const char *description;
    const char *port;
    PerTransport<bool> listed;
  };
  const Case cases[] = {
      {"loopback:vid=2e4d", "5", Same(true)},                // the family's other vendor ID
      {"sourcesink:vid=1234:pid=5678", "3", {true, false}},  // not the family's IDs
      {"trio", "9.3", Same(true)},                           // behind a hub
      {"loopback:config=none", "7", Same(true)},
      {"loopback:desc=short", "8", {true, false}},  // configuration cut to 4 bytes
      {"sourcesink:pid=1111", "6", {true, false}},
      {"trio", "4", Same(true)},
      {"loopback", "2", Same(true)},
  };
  std::vector<size_t> expected;  // indices into cases, in the order reported
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(R().LocationOf(cases[i].port), R().Plug(cases[i].description, cases[i].port))
        << cases[i].description;
    if (R().For(cases[i].listed) && !KernelRefuses(cases[i].description)) expected.push_back(i);
  }
  if (R().Kind() == Transport::Libusb) {
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
      return R().LocationOf(cases[a].port) < R().LocationOf(cases[b].port);
    });
  }
  R().Start();
  ASSERT_EQ(expected.size(), R().Sink().Arrivals());
  for (size_t n = 0; n < expected.size(); ++n) {
    const Case &c = cases[expected[n]];
    SCOPED_TRACE(c.description);
    auto dev = R().Device(n);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(std::this_thread::get_id(), R().Sink().ArrivalThread(n));
    auto model = ModelOf(c.description);
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(R().LocationOf(c.port), dev->LocationID());
    EXPECT_EQ(R().NameOf(model->Spec().model, c.port), dev->Name());
    EXPECT_EQ(model->Spec().vid, dev->Vendor());
    EXPECT_EQ(model->Spec().pid, dev->Product());
    EXPECT_EQ(model->DeviceDescriptor(), dev->DeviceDescriptor());
    if (model->Spec().noConfig) {
      EXPECT_TRUE(dev->ConfigDescriptors().empty());
    } else {
      ASSERT_EQ(1u, dev->ConfigDescriptors().size());
      EXPECT_EQ(model->ConfigDescriptor(), dev->ConfigDescriptors()[0]);
    }
  }
}

// Start(nullptr) starts nothing: the Start with a sink that follows reports
// the present devices, and a Start after that reports nothing again.
TEST_F(Contract, StartWithoutASinkLeavesTheBackendToBeStarted) {
  ASSERT_NE(0u, R().Plug("loopback"));
  R().Start(/*nullSinkFirst=*/true);
  ASSERT_EQ(1u, R().Sink().Arrivals());
  R().Backend().Start(&R().Sink());
  EXPECT_EQ(1u, R().Sink().Arrivals());
}

// Arrivals and removals after Start, twice on the same port: the same
// location each time, the removal names the device that arrived, and the
// device refuses to open once it left.
TEST_F(Contract, HotPlugArrivalAndRemoval) {
  // The sim reports on the plugging thread at once; libusb only through a
  // thread that handles its events (here: the rig's context, iterated below).
  const bool reportedAtOnce = R().For<bool>({true, false});
  R().Start();
  R().Backend().AttachContext(R().Context(),
                              nullptr);  // once per context: a repeat changes nothing
  ASSERT_EQ(0u, R().Sink().Arrivals());
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t location = R().Plug("loopback", "2");
    ASSERT_EQ(R().LocationOf("2"), location);
    if (!reportedAtOnce) g_usleep(50000);
    EXPECT_EQ(round + (reportedAtOnce ? 1 : 0), R().Sink().Arrivals());
    ASSERT_TRUE(R().Await([&] { return R().Sink().Arrivals() == round + 1; }));
    EXPECT_EQ(std::this_thread::get_id(), R().Sink().ArrivalThread(round));
    auto dev = R().Device(round);
    EXPECT_EQ(location, dev->LocationID());
    if (!R().Is(Unlike::Renumbered)) {
      EXPECT_EQ(ModelOf("loopback")->ConfigDescriptor(), dev->ConfigDescriptors().at(0));
    }

    ASSERT_TRUE(R().Unplug(location));
    if (!reportedAtOnce) g_usleep(50000);
    EXPECT_EQ(round + (reportedAtOnce ? 1 : 0), R().Sink().Removals());
    ASSERT_TRUE(R().Await([&] { return R().Sink().Removals() == round + 1; }));
    EXPECT_EQ(dev.get(), R().Sink().Removed(round));
    EXPECT_EQ(kIOReturnNoDevice, dev->Open());
  }
}

// ------------------------------------------------------------ device state

TEST_F(Contract, OpenIsExclusiveAndEverythingElseNeedsIt) {
  ASSERT_NE(0u, R().Plug("loopback"));
  R().Start();
  auto d = R().Device(0);
  ASSERT_NE(nullptr, d);
  uint8_t buf[8] = {};
  uint32_t len = 8;
  RecordedTransfer x(0x82, 8);
  EXPECT_EQ(kIOReturnNotOpen, d->Transfer(0x82, TransferType::Bulk, buf, &len, 0));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(kIOReturnNotOpen, d->Submit(&x));
  EXPECT_EQ(kIOReturnNotOpen, d->SetConfiguration(1));
  EXPECT_EQ(kIOReturnNotOpen, d->ClaimInterface(0));
  EXPECT_EQ(kIOReturnNotOpen, d->Abort(0x82));
  EXPECT_EQ(kIOReturnNotOpen, d->ClearHalt(0x82));
  EXPECT_EQ(kIOReturnNotOpen, d->Reset());
  d->ReleaseInterface(0);  // harmless
  d->Close();              // harmless
  R().Await([] { return false; }, 20);
  EXPECT_EQ(0, x.Calls());  // a refused Submit never completes

  EXPECT_EQ(kIOReturnSuccess, d->Open());
  EXPECT_EQ(kIOReturnExclusiveAccess, d->Open());
  d->Close();
  d->Close();
  ASSERT_EQ(kIOReturnSuccess, d->Open());
  ASSERT_EQ(kIOReturnSuccess, d->ClaimInterface(0));

  // The guards every backend keeps for direct callers.
  EXPECT_EQ(kIOReturnBadArgument, d->Transfer(0x82, TransferType::Bulk, buf, nullptr, 0));
  len = 4;
  EXPECT_EQ(kIOReturnBadArgument, d->Transfer(0x02, TransferType::Bulk, nullptr, &len, 0));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(kIOReturnBadArgument, d->Submit(nullptr));

  // What only the device knows: endpoints it lacks, types it cannot move.
  struct Case {
    uint8_t endpoint;
    PerTransport<IOReturn> transfer, abort, clearHalt;
  };
  const PerTransport<IOReturn> kLacks = {kIOReturnBadArgument, kIOReturnError};
  const PerTransport<IOReturn> kNothingThere = {kIOReturnBadArgument, kIOReturnSuccess};
  const Case cases[] = {{0x00, kLacks, kNothingThere, Same(kIOReturnBadArgument)},
                        {0x83, kLacks, kNothingThere, Same(kIOReturnBadArgument)},
                        {0x03, kLacks, kNothingThere, Same(kIOReturnBadArgument)},
                        {0x92, kLacks, kNothingThere, Same(kIOReturnBadArgument)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.endpoint));
    len = 4;
    EXPECT_EQ(R().For(c.transfer), d->Transfer(c.endpoint, TransferType::Bulk, buf, &len, 10));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(R().For(c.abort), d->Abort(c.endpoint));
    EXPECT_EQ(R().For(c.clearHalt), d->ClearHalt(c.endpoint));
  }
  RecordedTransfer wrong(0x83, 8);
  EXPECT_EQ(R().For(kLacks), d->Submit(&wrong));
  IOReturn st;
  EXPECT_EQ("", Read(*d, 0x82, 8, &st, 10, TransferType::Isochronous));
  EXPECT_EQ(R().For<IOReturn>({kIOReturnTimeout, kIOReturnUnsupported}), st);
  R().Await([] { return false; }, 20);
  EXPECT_EQ(0, wrong.Calls());
  EXPECT_EQ(0, x.Calls());
}

TEST_F(Contract, ConfigurationAndInterfaceFollowTheDescriptors) {
  NEED_PORTS(4);
  struct Case {
    const char *description;
    PerTransport<bool> listed;
    IOReturn set1, claim0;
    PerTransport<IOReturn> set0;
  };
  const PerTransport<IOReturn> kUnconfigures = {kIOReturnBadArgument, kIOReturnSuccess};
  const Case cases[] = {
      {"loopback", Same(true), kIOReturnSuccess, kIOReturnSuccess, kUnconfigures},
      {"trio:desc=short", {true, false}, kIOReturnSuccess, kIOReturnSuccess, kUnconfigures},
      {"loopback:iface=none", Same(true), kIOReturnSuccess, kIOReturnBadArgument, kUnconfigures},
      {"sourcesink:config=none", Same(true), kIOReturnBadArgument, kIOReturnBadArgument,
       kUnconfigures},
  };
  std::vector<uint32_t> locations;
  for (size_t i = 0; i < std::size(cases); ++i) {
    locations.push_back(R().Plug(cases[i].description, std::to_string(i + 2)));
    ASSERT_NE(0u, locations.back());
  }
  R().Start();
  size_t listed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    if (!R().For(c.listed) || KernelRefuses(c.description)) continue;
    auto d = R().Device(listed++);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(kIOReturnSuccess, d->Open());
    EXPECT_EQ(c.set1, d->SetConfiguration(1));
    EXPECT_EQ(kIOReturnBadArgument, d->SetConfiguration(2));
    EXPECT_EQ(c.claim0, d->ClaimInterface(0));
    EXPECT_EQ(kIOReturnBadArgument, d->ClaimInterface(1));
    d->ReleaseInterface(0);
    EXPECT_EQ(R().For(c.set0), d->SetConfiguration(0));
    d->Close();
  }
  EXPECT_EQ(listed, R().Sink().Arrivals());
}

// ------------------------------------------------------ synchronous transfers

// What is written to OUT endpoint n comes back on IN endpoint n, in order; a
// read takes what is there up to its room.
TEST_F(Contract, LoopbackKeepsEachEndpointPairInOrder) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  uint32_t len = 0;
  IOReturn st;
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "first-", &len));
  EXPECT_EQ(6u, len);
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x01, "other", &len));
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "second", &len));
  EXPECT_EQ("firs", Read(*d, 0x82, 4, &st));
  EXPECT_EQ(kIOReturnSuccess, st);
  EXPECT_EQ("t-second", Read(*d, 0x82, 100, &st));
  EXPECT_EQ("other", Read(*d, 0x81, 100, &st, kNoTimeout, TransferType::Interrupt));
  // A zero-length packet goes out and leaves nothing to read.
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "", &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ("", Read(*d, 0x82, 1, &st, 20));
  EXPECT_EQ(kIOReturnTimeout, st);
  EXPECT_EQ("", Read(*d, 0x82, 0, &st, 0));  // a 0-byte read is done at once
  EXPECT_EQ(kIOReturnSuccess, st);
}

TEST_F(Contract, EchoesEverySizeOnBothEndpointPairs) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  struct Case {
    uint8_t out, in;
    TransferType type;
    size_t size;
  };
  const Case cases[] = {{0x02, 0x82, TransferType::Bulk, 1},
                        {0x02, 0x82, TransferType::Bulk, 64},
                        {0x02, 0x82, TransferType::Bulk, 5000},
                        {0x01, 0x81, TransferType::Interrupt, 64},
                        {0x01, 0x81, TransferType::Interrupt, 8192}};  // the whole FIFO
  uint8_t seed = 1;
  for (const Case &c : cases) {
    if (c.type == TransferType::Interrupt && R().Is(Unlike::TypeChecked)) continue;
    SCOPED_TRACE(testing::Message() << "out " << int(c.out) << " size " << c.size);
    std::vector<uint8_t> sent = Pattern(c.size, seed++);
    uint32_t length = static_cast<uint32_t>(c.size);
    ASSERT_EQ(kIOReturnSuccess, d->Transfer(c.out, c.type, sent.data(), &length, 1000));
    EXPECT_EQ(c.size, length);
    std::vector<uint8_t> got(c.size + 100);
    length = static_cast<uint32_t>(got.size());
    ASSERT_EQ(kIOReturnSuccess, d->Transfer(c.in, c.type, got.data(), &length, kNoTimeout));
    ASSERT_EQ(c.size, length);
    got.resize(length);
    EXPECT_EQ(sent, got);
  }
}

// A timed transfer ends with Timeout and the bytes that did move; 0 takes
// only what is ready now. A full FIFO is a device that NAKs.
TEST_F(Contract, TimeoutsEndWaitsWithWhatMoved) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback:fifo=100");
  ASSERT_NE(nullptr, d);
  IOReturn st;
  auto start = Clock::now();
  EXPECT_EQ("", Read(*d, 0x82, 64, &st, 50));
  EXPECT_EQ(kIOReturnTimeout, st);
  EXPECT_GE(MsSince(start), 50);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ("", Read(*d, 0x82, 64, &st, 0));
  EXPECT_EQ(kIOReturnTimeout, st);

  const std::string block(150, 'w');
  uint32_t len = 0;
  start = Clock::now();
  const bool partialOut = !R().Is(Unlike::PartialOut);
  EXPECT_EQ(kIOReturnTimeout, Write(*d, 0x02, block, &len, 50));
  EXPECT_EQ(partialOut ? 100u : 150u, len);
  EXPECT_GE(MsSince(start), 50);
  EXPECT_EQ(kIOReturnTimeout, Write(*d, 0x02, "x", &len, 0));
  EXPECT_EQ(partialOut ? 0u : 1u, len);
  // What is ready comes back with timeout 0.
  EXPECT_EQ(std::string(100, 'w'), Read(*d, 0x82, 1000, &st, 0));
  EXPECT_EQ(kIOReturnSuccess, st);
  EXPECT_EQ(0u, R().Waiting(*d, 0x02));
  EXPECT_EQ(0u, R().Waiting(*d, 0x82));
}

TEST_F(Contract, DataFlowsBetweenThreadsThroughASmallFifo) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback:fifo=64");
  ASSERT_NE(nullptr, d);
  const uint32_t total = R().For<uint32_t>({50000, 8000});
  std::vector<uint8_t> sent(total);
  for (uint32_t i = 0; i < total; ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);

  std::thread writer([&] {
    std::mt19937 rng(1);
    uint32_t at = 0;
    while (at < total) {
      uint32_t len = std::min<uint32_t>(total - at, static_cast<uint32_t>(rng() % 300 + 1));
      ASSERT_EQ(kIOReturnSuccess,
                d->Transfer(0x02, TransferType::Bulk, sent.data() + at, &len, kNoTimeout));
      at += len;
    }
  });
  std::vector<uint8_t> got;
  std::mt19937 rng(2);
  while (got.size() < total) {
    uint8_t buf[300];
    uint32_t len = static_cast<uint32_t>(rng() % 300 + 1);
    ASSERT_EQ(kIOReturnSuccess, d->Transfer(0x82, TransferType::Bulk, buf, &len, kNoTimeout));
    ASSERT_GT(len, 0u);
    got.insert(got.end(), buf, buf + len);
  }
  writer.join();
  EXPECT_EQ(sent, got);
}

// ---------------------------------------------------------- the models' data

TEST_F(Contract, TrioDeliversPacketsOnceArmedUntilReset) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("trio");
  ASSERT_NE(nullptr, d);
  // The sim completes a waiting read inside the call that made its data.
  const bool completedByTheWriter = R().For<bool>({true, false});
  IOReturn st;
  EXPECT_EQ("", Read(*d, 0x81, 512, &st, 0));
  EXPECT_EQ(kIOReturnTimeout, st);
  RecordedTransfer pending(0x83, 4096);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&pending));
  EXPECT_EQ(0, pending.Calls());

  uint32_t len = 0;
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x04, "!", &len));
  if (completedByTheWriter) {
    EXPECT_EQ(1, pending.Calls());
    EXPECT_EQ(std::this_thread::get_id(), pending.Thread());
  }
  ASSERT_TRUE(Done(pending));
  EXPECT_EQ(kIOReturnSuccess, pending.Status());
  EXPECT_EQ(512u, pending.Actual());
  for (uint8_t ep : std::initializer_list<uint8_t>{0x81, 0x82, 0x83}) {
    EXPECT_EQ(512u, Read(*d, ep, 4096, &st, 0).size());
    EXPECT_EQ(kIOReturnSuccess, st);
  }
  // A reset keeps the device open; the trio is unarmed again.
  ASSERT_EQ(kIOReturnSuccess, d->Reset());
  EXPECT_EQ("", Read(*d, 0x82, 512, &st, 0));
  EXPECT_EQ(kIOReturnTimeout, st);
  EXPECT_EQ(1, pending.Calls());
}

TEST_F(Contract, ResetKeepsTheDeviceOpenAndEmptiesTheFifo) {
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  uint32_t len = 0;
  IOReturn st;
  ASSERT_EQ(kIOReturnSuccess, Write(*d, 0x02, "sixteen bytes..!", &len, 1000));
  EXPECT_EQ(kIOReturnSuccess, d->Reset());
  EXPECT_EQ("", Read(*d, 0x82, 64, &st, 20));
  EXPECT_EQ(kIOReturnTimeout, st);
  ASSERT_EQ(kIOReturnSuccess, Write(*d, 0x02, "after", &len, 1000));
  EXPECT_EQ("after", Read(*d, 0x82, 64, &st, 1000));
  EXPECT_EQ(kIOReturnSuccess, st);
}

TEST_F(Contract, SourceSinkPatternContinuesAcrossSyncAndAsyncReads) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("sourcesink");
  ASSERT_NE(nullptr, d);
  // The sim completes a transfer whose data is there inside Submit.
  const bool completedInSubmit = R().For<bool>({true, false});
  uint32_t len = 0;
  // Timeout 0 takes what is ready; a real bus needs time to move it.
  const uint32_t writeTimeout = R().Is(Unlike::InstantBulk) ? 5000 : 0;
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, std::string(10000, 'z'), &len, writeTimeout));
  EXPECT_EQ(10000u, len);
  uint64_t k = 0;
  for (uint32_t room : {4096u, 1u, 100u, 64u, 5000u}) {
    SCOPED_TRACE(room);
    std::vector<uint8_t> got;
    if (room == 64) {
      RecordedTransfer x(0x82, room);
      ASSERT_EQ(kIOReturnSuccess, d->Submit(&x));
      if (completedInSubmit) {
        EXPECT_EQ(1, x.Calls());
      }
      ASSERT_TRUE(Done(x));
      EXPECT_EQ(std::this_thread::get_id(), x.Thread());
      EXPECT_EQ(kIOReturnSuccess, x.Status());
      EXPECT_EQ(room, x.Actual());
      EXPECT_EQ(0, x.NotBefore());
      got = x.bytes;
    } else {
      got.resize(room);
      len = room;
      ASSERT_EQ(kIOReturnSuccess,
                d->Transfer(0x82, TransferType::Bulk, got.data(), &len, writeTimeout));
      ASSERT_EQ(room, len);
    }
    for (uint32_t i = 0; i < room; ++i, ++k) ASSERT_EQ(k % 63, got[i]) << k;
  }
}

// Stalls, short reads and over-reported reads reach the caller as the device
// answered them, synchronous and asynchronous alike; a stall that the device
// keeps survives ClearHalt.
TEST_F(Contract, MisbehavingDevicesReachTheCaller) {
  NEED_PORTS(5);
  struct Case {
    const char *description;
    uint32_t written;  // bytes written to 0x02 before each read
    uint8_t in;
    uint32_t room;
    PerTransport<IOReturn> status;
    PerTransport<uint32_t> actual;
  };
  const Case cases[] = {
      {"loopback:stall=0x82", 10, 0x82, 64, Same(kIOUSBPipeStalled), Same(0u)},
      // Claims 110 bytes with room for 64: passed through, or a babble.
      {"loopback:over=100", 10, 0x82, 64, {kIOReturnSuccess, kIOReturnOverrun}, {110u, 10u}},
      {"loopback:over=20", 10, 0x82, 64, Same(kIOReturnSuccess), Same(30u)},  // within room
      {"loopback:short=4", 10, 0x82, 64, Same(kIOReturnSuccess), Same(4u)},
      {"sourcesink:short=10:over=5", 0, 0x81, 100, Same(kIOReturnSuccess), Same(15u)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(0u, R().Plug(cases[i].description, std::to_string(i + 2)));
  }
  R().Start();
  ASSERT_EQ(std::size(cases), R().Sink().Arrivals());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    auto d = R().Device(i);
    ASSERT_EQ(kIOReturnSuccess, d->Open());
    ASSERT_EQ(kIOReturnSuccess, d->ClaimInterface(0));
    const std::vector<uint8_t> data = Pattern(c.written, 1);
    const uint32_t actual = R().For(c.status) == kIOReturnOverrun && R().Is(Unlike::BabbleDropsAll)
                                ? 0
                                : R().For(c.actual);
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "asynchronous" : "synchronous");
      uint32_t length = c.written;
      if (c.written != 0) {
        ASSERT_EQ(kIOReturnSuccess, d->Transfer(0x02, TransferType::Bulk,
                                                const_cast<uint8_t *>(data.data()), &length, 1000));
      }
      if (async) {
        RecordedTransfer x(c.in, c.room);
        ASSERT_EQ(kIOReturnSuccess, d->Submit(&x));
        ASSERT_TRUE(Done(x));
        EXPECT_EQ(R().For(c.status), x.Status());
        EXPECT_EQ(actual, x.Actual());
      } else {
        std::vector<uint8_t> got(c.room);
        length = c.room;
        EXPECT_EQ(R().For(c.status),
                  d->Transfer(c.in, TransferType::Bulk, got.data(), &length, 1000));
        EXPECT_EQ(actual, length);
      }
      EXPECT_EQ(kIOReturnSuccess, d->ClearHalt(c.in));
    }
    d->Close();
  }
}

TEST_F(Contract, AStalledOutEndpointTakesNothing) {
  auto d = R().StartOpened("trio:stall=4");
  ASSERT_NE(nullptr, d);
  uint32_t len = 0;
  EXPECT_EQ(kIOUSBPipeStalled, Write(*d, 0x04, "!", &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(kIOUSBPipeStalled, Write(*d, 0x04, "", &len));  // a zero-length one too
  EXPECT_EQ(kIOReturnSuccess, d->ClearHalt(0x04));
  EXPECT_EQ(kIOUSBPipeStalled, Write(*d, 0x04, "!", &len));
}

// ------------------------------------------------------ asynchronous transfers

// Each transfer completes exactly once, with its bytes, on the thread that
// handed it over: here this one.
TEST_F(Contract, AsyncTransfersCompleteOnce) {
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  // libusb hands completions over only while some thread handles its events.
  const bool waitForALoop = R().For<bool>({false, true});
  RecordedTransfer read(0x82, 64), write(0x02, 10);
  const std::vector<uint8_t> sent = Pattern(10, 9);
  std::copy(sent.begin(), sent.end(), write.bytes.begin());
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&read));
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&write));
  if (waitForALoop) {
    g_usleep(50000);
    EXPECT_EQ(0, read.Calls() + write.Calls());
  }
  ASSERT_TRUE(R().Await([&] { return read.Calls() == 1 && write.Calls() == 1; }));
  EXPECT_EQ(kIOReturnSuccess, write.Status());
  EXPECT_EQ(10u, write.Actual());
  EXPECT_EQ(kIOReturnSuccess, read.Status());
  ASSERT_EQ(10u, read.Actual());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), read.bytes.begin()));
  EXPECT_EQ(std::this_thread::get_id(), read.Thread());
  RunFor(50, R().Context());
  EXPECT_EQ(1, read.Calls());
  EXPECT_EQ(1, write.Calls());
}

TEST_F(Contract, PendingTransfersCompleteInOrderWhenTheModelChanges) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback:fifo=8");
  ASSERT_NE(nullptr, d);
  RecordedTransfer r1(0x82, 64), r2(0x82, 64);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&r1));
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&r2));
  ASSERT_TRUE(WaitingOn(*d, 0x82, 2));
  EXPECT_EQ(0, r1.Calls() + r2.Calls());

  uint32_t len = 0;
  std::thread writer([&] { EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "hello", &len)); });
  writer.join();
  ASSERT_TRUE(Done(r1));
  EXPECT_EQ(kIOReturnSuccess, r1.Status());
  EXPECT_EQ("hello", r1.Text());
  EXPECT_EQ(0, r2.Calls());
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "world", &len));
  ASSERT_TRUE(Done(r2));
  EXPECT_EQ("world", r2.Text());

  // A write larger than the FIFO goes in as reads make room.
  RecordedTransfer w(0x02, 20);
  w.Fill("abcdefghijklmnopqrst");
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&w));
  ASSERT_TRUE(WaitingOn(*d, 0x02, 1));
  EXPECT_EQ(0, w.Calls());
  std::string got;
  IOReturn st;
  while (got.size() < 20) {
    got += Read(*d, 0x82, 3, &st, 0);
    ASSERT_EQ(kIOReturnSuccess, st);
  }
  EXPECT_EQ("abcdefghijklmnopqrst", got);
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(kIOReturnSuccess, w.Status());
  EXPECT_EQ(20u, w.Actual());

  RecordedTransfer emptyOut(0x01, 0), emptyIn(0x81, 0, TransferType::Interrupt);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&emptyOut));
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&emptyIn));
  ASSERT_TRUE(Done(emptyOut));
  ASSERT_TRUE(Done(emptyIn));
  EXPECT_EQ(kIOReturnSuccess, emptyOut.Status());
  EXPECT_EQ(kIOReturnSuccess, emptyIn.Status());
  EXPECT_EQ(0u, emptyIn.Actual());
}

// As on USB, transfers on one endpoint complete in the order they were
// submitted, synchronous and asynchronous alike: a waiting synchronous read is
// not overtaken by reads submitted after it, nor does a later synchronous read
// overtake waiting ones; a later write never lands inside a waiting one, and a
// timed-out transfer lets the ones behind it go on.
TEST_F(Contract, TransfersOnAnEndpointCompleteInSubmissionOrder) {
  NEED_PORTS(4);
  struct Case {
    const char *what;
    // Reads on 0x82 in submission order: 'a' asynchronous, 's' synchronous
    // (each on a thread of its own).
    std::string order;
  };
  const Case cases[] = {{"sync first", "saa"}, {"async first", "asa"}, {"syncs between", "assa"}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.what);
    ASSERT_NE(0u, R().Plug("loopback", std::to_string(n + 2)));
  }
  ASSERT_NE(0u, R().Plug("loopback:fifo=8", "5"));
  R().Start();
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.what);
    auto d = R().Device(n);
    ASSERT_EQ(kIOReturnSuccess, d->Open());
    ASSERT_EQ(kIOReturnSuccess, d->ClaimInterface(0));
    std::vector<std::unique_ptr<RecordedTransfer>> asyncs;
    std::vector<std::thread> threads;
    std::vector<std::string> got(c.order.size());
    for (size_t i = 0; i < c.order.size(); ++i) {
      if (c.order[i] == 'a') {
        asyncs.push_back(std::make_unique<RecordedTransfer>(0x82, 64));
        ASSERT_EQ(kIOReturnSuccess, d->Submit(asyncs.back().get()));
      } else {
        threads.emplace_back([&d, &got, i] {
          IOReturn st;
          got[i] = Read(*d, 0x82, 64, &st);
          EXPECT_EQ(kIOReturnSuccess, st);
        });
      }
      ASSERT_TRUE(WaitingOn(*d, 0x82, static_cast<unsigned>(i + 1)));
    }
    // Nothing ready: a read that must not wait gives up without taking a turn.
    if (!R().Is(Unlike::StopTakesAll)) {
      IOReturn st;
      EXPECT_EQ("", Read(*d, 0x82, 64, &st, 0));
      EXPECT_EQ(kIOReturnTimeout, st);
    }
    // One byte at a time: each goes to the oldest waiting read.
    for (size_t i = 0; i < c.order.size(); ++i) {
      uint32_t len = 0;
      ASSERT_EQ(kIOReturnSuccess,
                Write(*d, 0x02, std::string(1, static_cast<char>('0' + i)), &len));
      ASSERT_TRUE(WaitingOn(*d, 0x82, static_cast<unsigned>(c.order.size() - i - 1)));
    }
    for (auto &t : threads) t.join();
    size_t a = 0;
    for (size_t i = 0; i < c.order.size(); ++i) {
      if (c.order[i] == 'a') {
        RecordedTransfer &x = *asyncs[a++];
        ASSERT_TRUE(Done(x));
        got[i] = x.Text();
      }
      EXPECT_EQ(std::string(1, static_cast<char>('0' + i)), got[i]) << "read " << i;
    }
  }

  // Writes into an 8-byte FIFO: a synchronous 20-byte write waits for room
  // with 8 bytes in; an asynchronous write and another synchronous one come
  // after it, in that order, whatever room the reader makes meanwhile.
  auto d = R().Device(std::size(cases));
  ASSERT_EQ(kIOReturnSuccess, d->Open());
  ASSERT_EQ(kIOReturnSuccess, d->ClaimInterface(0));
  const std::string first(20, 'A'), second = "BBBB", third = "CC";
  std::thread big([&] {
    uint32_t len = 0;
    EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, first, &len));
    EXPECT_EQ(20u, len);
  });
  ASSERT_TRUE(WaitingOn(*d, 0x02, 1));
  RecordedTransfer w(0x02, 4);
  w.Fill(second);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&w));
  ASSERT_TRUE(WaitingOn(*d, 0x02, 2));
  std::thread small([&] {
    uint32_t len = 0;
    EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, third, &len));
  });
  ASSERT_TRUE(WaitingOn(*d, 0x02, 3));
  // A timed write behind them gives up and leaves the queue as it was.
  if (!R().Is(Unlike::StopTakesAll)) {
    uint32_t len = 0;
    EXPECT_EQ(kIOReturnTimeout, Write(*d, 0x02, "late", &len, 20));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(3u, R().Waiting(*d, 0x02));
  }
  std::string echoed;
  while (echoed.size() < 26) {
    IOReturn st;
    echoed += Read(*d, 0x82, 3, &st);  // small reads: room comes a little at a time
    ASSERT_EQ(kIOReturnSuccess, st);
  }
  big.join();
  small.join();
  EXPECT_EQ(first + second + third, echoed);
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(kIOReturnSuccess, w.Status());
  EXPECT_EQ(0u, R().Waiting(*d, 0x02));

  // A waiting write that times out lets the one behind it go on (where a
  // timeout takes back only its own transfer).
  if (R().Is(Unlike::StopTakesAll)) return;
  RecordedTransfer fill(0x02, 8);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&fill));  // the FIFO is full now
  ASSERT_TRUE(Done(fill));
  // Long enough that the zero-length write is queued behind it before it
  // gives up, also on a loaded machine under a sanitizer.
  std::thread timed([&] {
    uint32_t n = 0;
    EXPECT_EQ(kIOReturnTimeout, Write(*d, 0x02, "xyz", &n, 400));
    EXPECT_EQ(0u, n);
  });
  ASSERT_TRUE(WaitingOn(*d, 0x02, 1));
  RecordedTransfer behind(0x02, 0);  // a zero-length write: done as soon as it is first
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&behind));
  timed.join();
  ASSERT_TRUE(Done(behind));
  EXPECT_EQ(kIOReturnSuccess, behind.Status());
}

// ------------------------------------------------------------------ abort

// Abort ends a synchronous read waiting on another thread, whether that
// thread handles the backend's events itself or a host loop thread does; an
// abort of another endpoint leaves it waiting.
TEST_F(Contract, AbortEndsAWaitingSyncReadOfThatEndpointOnly) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  for (bool hostLoop : {false, true}) {
    SCOPED_TRACE(hostLoop ? "with a host loop thread" : "the reader alone");
    std::unique_ptr<LoopThread> loop;
    if (hostLoop) loop = std::make_unique<LoopThread>(R().Context());
    std::string got = "untouched";
    std::atomic<IOReturn> result{0};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      IOReturn st;
      got = Read(*d, 0x82, 64, &st);
      result = st;
      returned = true;
    });
    ASSERT_TRUE(WaitingOn(*d, 0x82, 1));
    EXPECT_EQ(kIOReturnSuccess, d->Abort(0x81));  // another endpoint: no effect
    g_usleep(20000);
    EXPECT_FALSE(returned);
    EXPECT_EQ(kIOReturnSuccess, d->Abort(0x82));
    reader.join();
    EXPECT_EQ(kIOReturnAborted, result.load());
    EXPECT_EQ("", got);
    EXPECT_EQ(0u, R().Waiting(*d, 0x82));
  }
  // The pipe still works afterwards.
  uint32_t len = 0;
  IOReturn st;
  ASSERT_EQ(kIOReturnSuccess, Write(*d, 0x02, "again", &len, 1000));
  EXPECT_EQ("again", Read(*d, 0x82, 64, &st, 1000));
}

// When Abort returns, the transfers it ended have completed (their buffers
// are the caller's again), with the bytes they moved; Close does the same for
// every endpoint.
TEST_F(Contract, AbortAndCloseCompleteWaitingTransfersBeforeReturning) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback:fifo=10");
  ASSERT_NE(nullptr, d);
  RecordedTransfer in81(0x81, 64, TransferType::Interrupt), out02(0x02, 25);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&in81));
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&out02));  // 10 go in, then the FIFO is full
  ASSERT_TRUE(WaitingOn(*d, 0x02, 1));
  ASSERT_EQ(kIOReturnSuccess, d->Abort(0x02));
  EXPECT_EQ(1, out02.Calls());
  EXPECT_EQ(kIOReturnAborted, out02.Status());
  EXPECT_EQ(R().Is(Unlike::PartialOut) ? 25u : 10u, out02.Actual());
  RecordedTransfer in82(0x82, 64);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&in82));  // takes the 10 at once
  ASSERT_TRUE(Done(in82));
  EXPECT_EQ(10u, in82.Actual());

  // Two reads waiting on 0x82, aborted from another thread.
  RecordedTransfer first(0x82, 64), second(0x82, 64);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&first));
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&second));
  ASSERT_TRUE(WaitingOn(*d, 0x82, 2));
  std::thread aborter([&] {
    EXPECT_EQ(kIOReturnSuccess, d->Abort(0x82));
    EXPECT_EQ(1, first.Calls());  // before Abort returned
    EXPECT_EQ(1, second.Calls());
  });
  aborter.join();
  EXPECT_EQ(kIOReturnAborted, first.Status());
  EXPECT_EQ(kIOReturnAborted, second.Status());
  EXPECT_EQ(0u, first.Actual());
  EXPECT_EQ(0, in81.Calls());
  EXPECT_EQ(1u, R().Waiting(*d, 0x81));

  // The endpoints work on after an abort.
  uint32_t len = 0;
  IOReturn st;
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x01, "ok", &len));
  ASSERT_TRUE(Done(in81));
  EXPECT_EQ("ok", in81.Text());
  EXPECT_EQ(kIOReturnSuccess, Write(*d, 0x02, "fine", &len));
  EXPECT_EQ("fine", Read(*d, 0x82, 64, &st));

  // Close ends what is still waiting.
  RecordedTransfer last(0x81, 8, TransferType::Interrupt);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&last));
  ASSERT_TRUE(WaitingOn(*d, 0x81, 1));
  d->Close();
  EXPECT_EQ(1, last.Calls());
  EXPECT_EQ(kIOReturnAborted, last.Status());
  EXPECT_EQ(0u, R().Waiting(*d, 0x81));
}

// ------------------------------------------------------------------ unplug

TEST_F(Contract, UnplugEndsTransfersInFlightAndFailsLaterCalls) {
  NEED_TRANSFERS();
  auto d = R().StartOpened("loopback");
  ASSERT_NE(nullptr, d);
  const uint32_t location = d->LocationID();
  RecordedTransfer pending(0x81, 64, TransferType::Interrupt);
  ASSERT_EQ(kIOReturnSuccess, d->Submit(&pending));
  std::string got = "untouched";
  IOReturn syncStatus = kIOReturnSuccess;
  std::thread reader([&] { got = Read(*d, 0x82, 64, &syncStatus); });
  ASSERT_TRUE(WaitingOn(*d, 0x82, 1));
  ASSERT_TRUE(R().Unplug(location));
  reader.join();
  EXPECT_EQ(kIOReturnNoDevice, syncStatus);
  EXPECT_EQ("", got);
  ASSERT_TRUE(R().Await([&] { return pending.Calls() == 1 && R().Sink().Removals() == 1; }));
  EXPECT_EQ(kIOReturnNoDevice, pending.Status());
  EXPECT_EQ(d.get(), R().Sink().Removed(0));

  // Every later call fails cleanly.
  uint32_t len = 0;
  EXPECT_EQ(kIOReturnNoDevice, Write(*d, 0x02, "x", &len, 10));
  EXPECT_EQ(0u, len);
  RecordedTransfer later(0x82, 8);
  EXPECT_EQ(kIOReturnNoDevice, d->Submit(&later));
  EXPECT_EQ(kIOReturnNoDevice, d->Abort(0x82));
  EXPECT_EQ(kIOReturnNoDevice, d->SetConfiguration(1));
  EXPECT_EQ(kIOReturnNoDevice, d->ClaimInterface(0));
  EXPECT_EQ(kIOReturnNoDevice, d->ClearHalt(0x82));
  EXPECT_EQ(kIOReturnNoDevice, d->Reset());
  d->ReleaseInterface(0);
  d->Close();
  EXPECT_EQ(kIOReturnNoDevice, d->Open());
  R().Await([] { return false; }, 20);
  EXPECT_EQ(0, later.Calls());
  EXPECT_EQ(1, pending.Calls());
  EXPECT_EQ(location, d->LocationID());  // identity stays readable

  // Plugged in again on the same port: a new device, same location, working.
  d.reset();
  ASSERT_EQ(location, R().Plug("loopback", "2"));
  ASSERT_TRUE(R().Await([&] { return R().Sink().Arrivals() == 2; }));
  auto fresh = R().Device(1);
  EXPECT_EQ(location, fresh->LocationID());
  ASSERT_EQ(kIOReturnSuccess, fresh->Open());
  ASSERT_EQ(kIOReturnSuccess, fresh->SetConfiguration(1));
  ASSERT_EQ(kIOReturnSuccess, fresh->ClaimInterface(0));
  const std::string sent(33, 's');
  ASSERT_EQ(kIOReturnSuccess, Write(*fresh, 0x02, sent, &len, 1000));
  IOReturn st;
  EXPECT_EQ(sent, Read(*fresh, 0x82, 64, &st, 1000));
}

// ----------------------------------------------------------------- threads

TEST_F(Contract, AsyncReadsAndSyncTrafficFromSeveralThreads) {
  auto d = R().StartOpened("loopback:fifo=64");
  ASSERT_NE(nullptr, d);
  const uint32_t total = R().For<uint32_t>({20000, 4000});
  std::vector<uint8_t> sent(total);
  for (uint32_t i = 0; i < total; ++i) sent[i] = static_cast<uint8_t>(i % 251);

  std::thread writer([&] {
    uint32_t at = 0;
    while (at < total) {
      uint32_t len = std::min<uint32_t>(total - at, 97);
      ASSERT_EQ(kIOReturnSuccess,
                d->Transfer(0x02, TransferType::Bulk, sent.data() + at, &len, kNoTimeout));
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
      ASSERT_TRUE(r == kIOReturnSuccess || r == kIOReturnAborted) << r;
      len = 32;
      r = d->Transfer(0x81, TransferType::Interrupt, buf, &len, kNoTimeout);
      ASSERT_TRUE(r == kIOReturnSuccess || r == kIOReturnAborted) << r;
      d->Abort(0x01);
    }
  });
  std::vector<uint8_t> got;
  while (got.size() < total) {
    RecordedTransfer x(0x82, 64);
    ASSERT_EQ(kIOReturnSuccess, d->Submit(&x));
    ASSERT_TRUE(Done(x));
    ASSERT_EQ(kIOReturnSuccess, x.Status());
    got.insert(got.end(), x.bytes.begin(), x.bytes.begin() + x.Actual());
  }
  writer.join();
  stop = true;
  d->Abort(0x81);
  other.join();
  EXPECT_EQ(sent, got);
}

}  // namespace
}  // namespace brelk::test
