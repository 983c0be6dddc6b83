// SimBackend.cpp - the simulated USB bus: devices built from the device models,
// bus-time pacing, and the UsbSimPlug / UsbSimUnplug control calls.
//
// Locks, outermost first (never taken in the other order):
//   gActiveMu      the process-wide active bus pointer (UsbSimPlug/Unplug)
//   SimBus::mu_    the present devices; held while reporting to the HotplugSink
//                  so that arrivals and removals keep their order
//   SimDevice::mu_ open state, pending asynchronous transfers, waiter wake-ups;
//                  AsyncTransfer::Complete runs under it (except inline in Submit)
//   model locks    inside the model's data-plane calls only (leaf)
//   SimDevice::busMu_  the bus clock of a paced device (leaf)
// A model calls the device's change listener outside its own lock but possibly
// with SimDevice::mu_ held by the same thread (while draining pending
// transfers); the listener detects that through tlDraining.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Backend.h"
#include "Model.h"
#include "Models.h"
#include "UsbSim.h"

namespace brelk::platform {
namespace {

using sim::DeviceSpec;
using sim::EndpointKey;
using sim::kEndpointKeys;
using sim::Model;
using sim::Result;
using sim::Speed;
using sim::WithModelNamed;

// A transfer may start this much before "now" on the bus clock, so that the
// latency of the caller between transfers (timer oversleep, run-loop delivery)
// does not accumulate into a lower rate.
constexpr double kCatchUpSlackUs = 2000;
// A paced synchronous transfer sleeps only when its end lies at least this far
// ahead; otherwise it returns and the bus clock carries the difference. Short
// sleeps would cost a timer's minimum latency each and fall behind the bus.
constexpr int64_t kMinSleepUs = 1000;

class SimDevice;
// The device whose pending transfers this thread is draining, with that
// device's mu_ held.
thread_local SimDevice *tlDraining = nullptr;

void SleepUntilUs(int64_t whenUs) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(whenUs / 1000000);
  ts.tv_nsec = static_cast<long>((whenUs % 1000000) * 1000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

IOReturn StatusOf(Result r) {
  switch (r) {
    case Result::Ok:
      return kIOReturnSuccess;
    case Result::Stall:
      return kIOUSBPipeStalled;
    case Result::NoEndpoint:
      return kIOReturnBadArgument;
    case Result::NotReady:
      break;
  }
  return kIOReturnNotReady;
}

// Everything of a simulated device but its synchronous transfer, which
// SimDeviceOf<model> makes with the model's data plane called directly.
//
// Order on an endpoint, as on USB: transfers complete in the order they were
// submitted, synchronous and asynchronous alike. Each endpoint has one queue
// (Endpoint::pending) of the transfers that wait for the model; only its first
// transfer moves bytes, under mu_. A synchronous transfer that finds the queue
// empty moves its bytes in one model call without mu_ (the fast path: an IN
// call, or an all-or-nothing OUT call that the model refuses while OUT
// transfers are queued, see Model::SetOutQueued); otherwise it joins the queue
// and its thread waits until its turn has come and gone.
class SimDevice : public BackendDevice {
 public:
  SimDevice(uint32_t locationID, std::unique_ptr<Model> model)
      : locationID_(locationID),
        model_(std::move(model)),
        name_("Brelk " + model_->Spec().model),
        bytesPerUs_(model_->Spec().speed == Speed::Full   ? 1.216
                    : model_->Spec().speed == Speed::High ? 53.248
                                                          : 0.0),
        paced_(bytesPerUs_ != 0.0) {
    if (!model_->Spec().noConfig) configs_.push_back(model_->ConfigDescriptor());
    std::fill(std::begin(index_), std::end(index_), -1);
    const std::vector<uint8_t> &addresses = model_->Endpoints();
    endpointCount_ = std::min<size_t>(addresses.size(), kMaxEndpoints);
    for (size_t i = 0; i < endpointCount_; ++i) {
      endpoints_[i].address = addresses[i];
      if (const int key = EndpointKey(addresses[i]); key >= 0) index_[key] = static_cast<int8_t>(i);
    }
    model_->SetChangeListener([this] { OnModelChanged(); });
  }

  uint32_t LocationID() const override { return locationID_; }
  uint16_t Vendor() const override { return model_->Spec().vid; }
  uint16_t Product() const override { return model_->Spec().pid; }
  std::string Name() const override { return name_; }
  const std::vector<uint8_t> &DeviceDescriptor() const override {
    return model_->DeviceDescriptor();
  }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override { return configs_; }

  IOReturn Open() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return kIOReturnNoDevice;
    if (open_) return kIOReturnExclusiveAccess;
    open_ = true;
    return kIOReturnSuccess;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return;
    open_ = false;
    for (size_t i = 0; i < endpointCount_; ++i) EndAllLocked(&endpoints_[i], kIOReturnAborted);
  }

  IOReturn SetConfiguration(uint8_t value) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
    // The device comes up configured (as Linux leaves it); selecting the one
    // configuration again is harmless, anything else does not exist.
    if (model_->Spec().noConfig || value != 1) return kIOReturnBadArgument;
    return kIOReturnSuccess;
  }

  IOReturn ClaimInterface(uint8_t number) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
    if (model_->Spec().noConfig || model_->Spec().noInterface || number != 0)
      return kIOReturnBadArgument;
    return kIOReturnSuccess;
  }

  // Transfers do not need a claimed interface (usbdevfs claims on demand), so
  // there is no claim state to drop.
  void ReleaseInterface(uint8_t) override {}

  IOReturn Submit(AsyncTransfer *transfer) override;

  IOReturn Abort(uint8_t endpoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
    Endpoint *e = Find(endpoint);
    if (e == nullptr) return kIOReturnBadArgument;
    EndAllLocked(e, kIOReturnAborted);
    return kIOReturnSuccess;
  }

  IOReturn ClearHalt(uint8_t endpoint) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
    }
    if (Find(endpoint) == nullptr) return kIOReturnBadArgument;
    model_->ClearHalt(endpoint);
    return kIOReturnSuccess;
  }

  IOReturn Reset() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
      for (size_t i = 0; i < endpointCount_; ++i) EndAllLocked(&endpoints_[i], kIOReturnAborted);
    }
    // Outside mu_: the model's listener may drain pending transfers.
    model_->Reset();
    return kIOReturnSuccess;
  }

  // Called by the bus (with its lock held): ends every waiting transfer with
  // kIOReturnNoDevice; every later call fails with it.
  void MarkUnplugged() {
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_) return;
    unplugged_ = true;
    for (size_t i = 0; i < endpointCount_; ++i) EndAllLocked(&endpoints_[i], kIOReturnNoDevice);
  }

  // Transfers waiting in the endpoint's queue (SimQueuedTransfers).
  uint32_t Queued(uint8_t endpoint) {
    Endpoint *e = Find(endpoint);
    return e == nullptr ? 0 : e->queued.load();
  }

 protected:
  // A synchronous transfer on `model`, the device's own model_.
  template <typename M>
  IOReturn TransferOn(M &model, uint8_t endpoint, void *buffer, uint32_t *length,
                      uint32_t timeoutMs);
  Model &ModelOf() { return *model_; }

 public:
  uint32_t Divergences() const { return model_->Divergences(); }

 protected:
 private:
  static constexpr size_t kMaxEndpoints = 8;

  struct Pending {
    AsyncTransfer *transfer;
    sim::Progress progress;
    int64_t notBefore;  // bus time at which the bytes moved so far are through
  };
  struct Endpoint {
    uint8_t address = 0;
    // Bumped (under mu_) by Abort, Close, Reset: a synchronous transfer that
    // saw another value when it started ends with kIOReturnAborted before it
    // joins the queue.
    std::atomic<uint32_t> aborts{0};
    std::vector<Pending> pending;  // under mu_, in submission order
    // pending.size(), stored under mu_ and read without it: the fast path
    // is taken only while nothing waits.
    std::atomic<uint32_t> queued{0};
  };

  // A synchronous transfer's place in its endpoint's queue; lives on the
  // waiting thread's stack. Complete runs under mu_, like every completion of
  // a queued transfer, and wakes the thread.
  struct SyncWait final : AsyncTransfer {
    explicit SyncWait(std::condition_variable *wake) : wake_(wake) {}
    void Complete(IOReturn s, uint32_t a, int64_t nb) override {
      status = s;
      actual = a;
      notBefore = nb;
      finished = true;
      wake_->notify_all();
    }
    IOReturn status = kIOReturnSuccess;
    uint32_t actual = 0;
    int64_t notBefore = 0;
    bool finished = false;  // under mu_

   private:
    std::condition_variable *wake_;
  };

  // Why a synchronous transfer cannot start (TransferOn found that it cannot).
  __attribute__((noinline, cold)) IOReturn CannotStart(uint32_t want, const uint8_t *data) const;
  // Everything but the fast path: the result `first` of the fast path's model
  // call (NotReady also when it was not made), pacing, failures, waiting.
  __attribute__((noinline)) IOReturn TransferRest(Endpoint *e, uint32_t aborts, uint32_t timeoutMs,
                                                  Result first, uint32_t moved, uint32_t reported,
                                                  uint8_t *data, uint32_t want, uint32_t *length);
  // Through the endpoint's queue: joins it, moves bytes when first, and
  // waits until done, the deadline passes, or it is aborted or the device leaves.
  __attribute__((noinline)) IOReturn TransferQueued(Endpoint *e, uint32_t aborts,
                                                    uint32_t timeoutMs, uint8_t *data,
                                                    uint32_t want, uint32_t *length);

  Endpoint *Find(uint8_t address) {
    const int key = EndpointKey(address);
    if (key < 0) return FindReserved(address);
    const int8_t i = index_[key];
    return i < 0 ? nullptr : &endpoints_[static_cast<size_t>(i)];
  }
  // An address with reserved bits (a replayed capture may hold one): the last
  // endpoint with it, as the table gives for the others.
  __attribute__((noinline, cold)) Endpoint *FindReserved(uint8_t address) {
    for (size_t i = endpointCount_; i > 0; --i) {
      if (endpoints_[i - 1].address == address) return &endpoints_[i - 1];
    }
    return nullptr;
  }

  IOReturn UsableLocked() const {
    if (unplugged_) return kIOReturnNoDevice;
    if (!open_) return kIOReturnNotOpen;
    return kIOReturnSuccess;
  }

  // Bus time for `bytes` moved now: returns the end time (g_get_monotonic_time
  // scale), 0 for an unpaced device.
  int64_t ReserveBus(uint32_t bytes) {
    if (!paced_ || bytes == 0) return 0;
    const double now = static_cast<double>(g_get_monotonic_time());
    std::lock_guard<std::mutex> lock(busMu_);
    busFreeUs_ = std::max(now - kCatchUpSlackUs, busFreeUs_) + bytes / bytesPerUs_;
    return static_cast<int64_t>(busFreeUs_ + 0.999);
  }

  // The model's change listener: runs on the thread of the data-plane call
  // that made room or data, outside the model's lock.
  // The model calls it only while somebody watches: every queued transfer
  // watches from before its first look at the model until it leaves the
  // queue, so a change that it missed finds it queued (see Enqueue).
  void OnModelChanged() {
    if (tlDraining == this) {  // this thread holds mu_ and drains already
      dirty_ = true;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (pendingCount_ > 0) DrainLocked();
  }

  // Puts `transfer` at the end of the endpoint's queue, watching the model.
  // An OUT endpoint's queue closes the model's gate before its first
  // transfer looks at the model (Model::SetOutQueued). mu_ held.
  void EnqueueLocked(Endpoint *e, AsyncTransfer *transfer) {
    model_->AddWatcher();
    if (e->pending.empty() && (e->address & 0x80) == 0) model_->SetOutQueued(e->address, true);
    e->pending.push_back(Pending{transfer, {}, 0});
    e->queued.store(static_cast<uint32_t>(e->pending.size()), std::memory_order_relaxed);
    ++pendingCount_;
  }

  // Takes entry `i` off the endpoint's queue. mu_ held.
  Pending TakeLocked(Endpoint *e, size_t i) {
    Pending p = e->pending[i];
    e->pending.erase(e->pending.begin() + static_cast<std::ptrdiff_t>(i));
    e->queued.store(static_cast<uint32_t>(e->pending.size()), std::memory_order_relaxed);
    --pendingCount_;
    if (e->pending.empty() && (e->address & 0x80) == 0) model_->SetOutQueued(e->address, false);
    model_->RemoveWatcher();
    return p;
  }

  // One attempt at the first transfer of an endpoint's queue against the
  // model (Model::Step), with the bus time of what it moved. True when it is
  // finished (*status, *actual set); false when it must wait for a change.
  bool StepLocked(const Endpoint &e, Pending *p, IOReturn *status, uint32_t *actual) {
    AsyncTransfer *t = p->transfer;
    const Result r = model_->Step(e.address, t->buffer, t->length, &p->progress);
    if (p->progress.movedNow != 0) {
      if (const int64_t end = ReserveBus(p->progress.movedNow); end != 0) p->notBefore = end;
    }
    if (r == Result::NotReady) return false;
    *status = StatusOf(r);
    *actual = p->progress.reported;
    return true;
  }

  // Completes every queued transfer that can go on now, in submission order
  // per endpoint, until the model stops changing. mu_ held.
  void DrainLocked() {
    SimDevice *outer = tlDraining;
    tlDraining = this;
    do {
      dirty_ = false;
      for (size_t i = 0; i < endpointCount_ && pendingCount_ > 0; ++i) {
        Endpoint &e = endpoints_[i];
        while (!e.pending.empty()) {
          IOReturn status = kIOReturnSuccess;
          uint32_t actual = 0;
          if (!StepLocked(e, &e.pending.front(), &status, &actual)) break;
          Pending done = TakeLocked(&e, 0);
          done.transfer->Complete(status, actual, done.notBefore);
        }
      }
    } while (dirty_ && pendingCount_ > 0);
    tlDraining = outer;
  }

  // Ends the endpoint's waiting transfers with `status`, each with what it
  // moved so far, and synchronous ones about to join the queue through the
  // abort count. mu_ held.
  void EndAllLocked(Endpoint *e, IOReturn status) {
    e->aborts.fetch_add(1);
    while (!e->pending.empty()) {
      Pending p = TakeLocked(e, 0);
      model_->Ended(e->address);
      p.transfer->Complete(status, p.progress.done, 0);
    }
  }

  const uint32_t locationID_;
  const std::unique_ptr<Model> model_;
  const std::string name_;
  const double bytesPerUs_;  // 0: unpaced
  const bool paced_;
  std::vector<std::vector<uint8_t>> configs_;
  Endpoint endpoints_[kMaxEndpoints];
  size_t endpointCount_ = 0;
  int8_t index_[kEndpointKeys];  // EndpointKey -> endpoints_ index, -1 none

  std::mutex mu_;
  std::condition_variable cv_;          // queued synchronous transfers, with mu_
  std::atomic<bool> open_{false};       // written under mu_, read anywhere
  std::atomic<bool> unplugged_{false};  // written under mu_, read anywhere
  uint32_t pendingCount_ = 0;           // under mu_: queued transfers of all endpoints
  bool dirty_ = false;                  // under mu_: the model changed during a drain

  std::mutex busMu_;
  double busFreeUs_ = 0;  // under busMu_: when the bus is next free
};

template <typename M>
IOReturn SimDevice::TransferOn(M &model, uint8_t endpoint, void *buffer, uint32_t *length,
                               uint32_t timeoutMs) {
  if (length == nullptr) return kIOReturnBadArgument;
  const uint32_t want = *length;
  uint8_t *data = static_cast<uint8_t *>(buffer);
  Endpoint *e = Find(endpoint);
  if ((want > 0 && data == nullptr) || unplugged_.load() || !open_.load() || e == nullptr) {
    *length = 0;
    return CannotStart(want, data);
  }
  const uint32_t aborts = e->aborts.load();

  // The common case: nothing queued on the endpoint, and the model takes or
  // gives everything at once, on an unpaced device. The model is called
  // without mu_, and M is final, so its data plane is called (and inlined)
  // without a virtual call.
  uint32_t moved = 0, reported = 0;
  const bool in = (endpoint & 0x80) != 0;
  Result r = Result::NotReady;
  if (e->queued.load(std::memory_order_relaxed) == 0) {
    r = in ? model.In(endpoint, data, want, &moved, &reported)
           : model.OutWhole(endpoint, data, want, &moved);
    if (r == Result::Ok && !paced_) {
      *length = in ? reported : moved;
      return kIOReturnSuccess;
    }
  }
  return TransferRest(e, aborts, timeoutMs, r, moved, reported, data, want, length);
}

// A simulated device with model M.
template <typename M>
class SimDeviceOf final : public SimDevice {
 public:
  SimDeviceOf(uint32_t locationID, const DeviceSpec &spec)
      : SimDevice(locationID, std::make_unique<M>(spec)), model_(static_cast<M &>(ModelOf())) {}

  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs) override {
    (void)type;  // the models answer every type alike on their endpoints
    return TransferOn(model_, endpoint, buffer, length, timeoutMs);
  }

 private:
  M &model_;
};

IOReturn SimDevice::CannotStart(uint32_t want, const uint8_t *data) const {
  if (want > 0 && data == nullptr) return kIOReturnBadArgument;
  if (unplugged_.load()) return kIOReturnNoDevice;
  if (!open_.load()) return kIOReturnNotOpen;
  return kIOReturnBadArgument;  // no such endpoint
}

IOReturn SimDevice::TransferRest(Endpoint *e, uint32_t aborts, uint32_t timeoutMs, Result first,
                                 uint32_t moved, uint32_t reported, uint8_t *data, uint32_t want,
                                 uint32_t *length) {
  if (first == Result::NotReady) return TransferQueued(e, aborts, timeoutMs, data, want, length);
  // The fast path's call ended the transfer (all or nothing): a failure, or
  // a paced device that now takes its bus time.
  const int64_t endUs = first == Result::Ok ? ReserveBus(moved) : 0;
  *length = first != Result::Ok ? 0 : (e->address & 0x80) ? reported : moved;
  if (endUs != 0 && endUs - g_get_monotonic_time() >= kMinSleepUs) SleepUntilUs(endUs);
  return StatusOf(first);
}

IOReturn SimDevice::TransferQueued(Endpoint *e, uint32_t aborts, uint32_t timeoutMs, uint8_t *data,
                                   uint32_t want, uint32_t *length) {
  std::chrono::steady_clock::time_point deadline;
  const bool hasDeadline = timeoutMs != kNoTimeout && timeoutMs != 0;
  if (hasDeadline)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SyncWait wait(&cv_);
  wait.endpoint = e->address;
  wait.buffer = data;
  wait.length = want;
  std::unique_lock<std::mutex> lock(mu_);
  IOReturn status = UsableLocked();
  if (status == kIOReturnNotOpen || e->aborts.load() != aborts) status = kIOReturnAborted;
  if (status != kIOReturnSuccess) {
    *length = 0;
    return status;
  }
  EnqueueLocked(e, &wait);
  if (e->pending.size() == 1) {
    // First in the queue: try at once (the model may have changed since the
    // fast path looked), and let what this moved go on to other endpoints.
    SimDevice *outer = tlDraining;
    tlDraining = this;
    dirty_ = false;
    IOReturn s = kIOReturnSuccess;
    uint32_t actual = 0;
    if (StepLocked(*e, &e->pending.front(), &s, &actual)) {
      const Pending p = TakeLocked(e, 0);
      wait.Complete(s, actual, p.notBefore);
    }
    if (dirty_ && pendingCount_ > 0) DrainLocked();
    tlDraining = outer;
  }
  while (!wait.finished) {
    bool expired = timeoutMs == 0;
    if (!expired && !hasDeadline) {
      cv_.wait(lock);
    } else if (!expired) {
      expired = cv_.wait_until(lock, deadline) == std::cv_status::timeout && !wait.finished;
    }
    if (!expired || wait.finished) continue;
    // Out of time: leave the queue with what moved so far; who waited behind
    // may go on now.
    for (size_t i = 0; i < e->pending.size(); ++i) {
      if (e->pending[i].transfer != &wait) continue;
      const Pending p = TakeLocked(e, i);
      model_->Ended(e->address);
      wait.Complete(kIOReturnTimeout, p.progress.done, p.notBefore);
      break;
    }
    if (pendingCount_ > 0) DrainLocked();
  }
  lock.unlock();
  // A transfer that ends without success reports what did move.
  *length = wait.actual;
  if (wait.notBefore != 0 && wait.notBefore - g_get_monotonic_time() >= kMinSleepUs)
    SleepUntilUs(wait.notBefore);
  return wait.status;
}

IOReturn SimDevice::Submit(AsyncTransfer *transfer) {
  if (transfer == nullptr || (transfer->length > 0 && transfer->buffer == nullptr))
    return kIOReturnBadArgument;
  Endpoint *e = Find(transfer->endpoint);
  std::unique_lock<std::mutex> lock(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  if (e == nullptr) return kIOReturnBadArgument;
  EnqueueLocked(e, transfer);
  if (e->pending.size() > 1) return kIOReturnSuccess;  // behind others: keep the order
  SimDevice *outer = tlDraining;
  tlDraining = this;
  dirty_ = false;
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
  const bool done = StepLocked(*e, &e->pending.front(), &status, &actual);
  int64_t notBefore = 0;
  if (done) notBefore = TakeLocked(e, 0).notBefore;
  // This attempt may have made room or data for other queued transfers.
  if (dirty_ && pendingCount_ > 0) DrainLocked();
  tlDraining = outer;
  if (!done) return kIOReturnSuccess;
  lock.unlock();
  // Off the queue, so nothing else can reach it: complete without the lock.
  transfer->Complete(status, actual, notBefore);
  return kIOReturnSuccess;
}

// ------------------------------------------------------------------ the bus

// Text from a description as a message shows it: control bytes (and the
// backslash) as \xNN, so that one message is one line whatever was given.
std::string Printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
  }
  return out;
}

// The one message of a refused description, on standard error.
void Refuse(const char *who, const std::string &text, const std::string &why) {
  std::fprintf(stderr, "%s: cannot plug \"%s\": %s\n", who, Printable(text).c_str(),
               Printable(why).c_str());
}

class SimBus;
std::mutex gActiveMu;
SimBus *gActive = nullptr;  // under gActiveMu

// Automatic location IDs, as a tree of 15-port hubs would give them: the
// usual form (bus in the top byte, then one nibble per port level, the root
// hub's port first), on the root ports of bus 1, then of bus 2, ... 255.
// A device plugged alone takes the first free root port. A rig (model*N)
// takes, one after another, the first free root ports, each carrying a tree
// of `levels` hub levels below it: just as many as 15 root ports need to hold
// the rig (none up to 15 devices, one up to 225, two up to 3,375, ...), and
// fills each port's tree in port order before it takes the next free root
// port. A root port is free while no present device's ID lies on it, so an
// automatic ID never meets one in use, whoever gave it.
//
// Root ports are counted in a table and looked for in a bit set of the free
// ones: plugging and unplugging cost the same whatever is present.
class RootPorts {
 public:
  static constexpr uint32_t kPorts = 255 * 15;  // buses 1-255, ports 1-15

  RootPorts() {
    users_.assign(kPorts, 0);
    for (uint32_t slot = 0; slot < kPorts; ++slot) free_[slot / 64] |= uint64_t{1} << (slot % 64);
  }

  // The root port an ID lies on, or -1 (bus 0, or no root port nibble).
  static int SlotOf(uint32_t id) {
    const uint32_t bus = id >> 24, port = (id >> 20) & 0xF;
    if (bus == 0 || port == 0) return -1;
    return static_cast<int>((bus - 1) * 15 + port - 1);
  }
  // The ID of a root port with `below` (the nibbles under it) added.
  static uint32_t IdOf(int slot, uint32_t below) {
    const uint32_t s = static_cast<uint32_t>(slot);
    return (s / 15 + 1) << 24 | (s % 15 + 1) << 20 | below;
  }

  // The first free root port, or -1 when every one is taken.
  int FirstFree() const {
    for (size_t w = 0; w < std::size(free_); ++w) {
      if (free_[w] != 0)
        return static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(free_[w])));
    }
    return -1;
  }

  void Use(uint32_t id) {
    const int slot = SlotOf(id);
    if (slot < 0) return;
    if (users_[static_cast<size_t>(slot)]++ == 0) Flip(slot);
  }
  void Release(uint32_t id) {
    const int slot = SlotOf(id);
    if (slot < 0) return;
    if (--users_[static_cast<size_t>(slot)] == 0) Flip(slot);
  }

 private:
  void Flip(int slot) { free_[slot / 64] ^= uint64_t{1} << (slot % 64); }

  std::vector<uint32_t> users_;             // present devices on each root port
  uint64_t free_[(kPorts + 63) / 64] = {};  // bit set: root ports with no user
};

// Hub levels below each root port for a rig of `count` devices: the fewest
// with which 15 root ports hold it.
uint32_t RigLevels(uint32_t count) {
  uint32_t levels = 0;
  for (uint64_t perPort = 1; perPort * 15 < count; perPort *= 15) ++levels;
  return levels;
}

// The nibbles below the root port of device `index` of a port's tree with
// `levels` hub levels: its base-15 digits, each plus one, highest level first.
uint32_t TreeNibbles(uint32_t index, uint32_t levels) {
  uint32_t below = 0;
  for (uint32_t level = levels; level > 0; --level) {
    below |= (index % 15 + 1) << (20 - 4 * level);
    index /= 15;
  }
  return below;
}

class SimBus final : public Backend {
 public:
  explicit SimBus(const char *description) {
    // A rig of thousands is plugged without the table growing step by step.
    byLocation_.reserve(4096);
    const std::string all = description ? description : "";
    if (all.find_first_not_of(" \t\r\n") != std::string::npos) {
      size_t begin = 0;
      for (;;) {
        size_t comma = all.find(',', begin);
        Plug(all.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
             "BRELK_SIM", true);
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    }
    std::lock_guard<std::mutex> lock(gActiveMu);
    gActive = this;
  }

  ~SimBus() override {
    {
      std::lock_guard<std::mutex> lock(gActiveMu);
      if (gActive == this) gActive = nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &d : devices_) d->MarkUnplugged();
    devices_.clear();
    byLocation_.clear();
  }

  void Start(HotplugSink *sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink == nullptr || sink_ != nullptr) return;
    sink_ = sink;
    for (auto &d : devices_) sink_->Arrived(d);
  }

  // Returns the location ID (of a rig's first device), or 0 after a message on
  // stderr. Never throws: a device that cannot be had (its FIFOs too large for
  // the memory there is) is refused like a description that cannot be read.
  // `rigs`: the *count form is accepted.
  uint32_t Plug(const std::string &text, const char *who, bool rigs) {
    try {
      return PlugOrThrow(text, who, rigs);
    } catch (const std::bad_alloc &) {
      Refuse(who, text, "not enough memory for the device");
      return 0;
    }
  }

  // How often a replayed device departed from its recording; -1: no such device.
  int64_t Divergences(uint32_t location) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = byLocation_.find(location);
    return found == byLocation_.end() ? -1 : int64_t{(*found->second)->Divergences()};
  }

  int Unplug(uint32_t location) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = byLocation_.find(location);
    if (found == byLocation_.end()) return -1;
    std::shared_ptr<SimDevice> device = std::move(*found->second);
    devices_.erase(found->second);
    byLocation_.erase(found);
    roots_.Release(location);
    device->MarkUnplugged();
    if (sink_ != nullptr) sink_->Left(device.get());
    return 0;
  }

 private:
  using DeviceList = std::list<std::shared_ptr<SimDevice>>;

  uint32_t PlugOrThrow(const std::string &text, const char *who, bool rigs) {
    DeviceSpec spec;
    std::string error;
    if (!sim::ParseDeviceSpec(text, &spec, &error)) {
      Refuse(who, text, error);
      return 0;
    }
    if (spec.countGiven && !rigs) {
      Refuse(who, text, "plugs one device: a rig (*N) is for BRELK_SIM");
      return 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (spec.locationID != 0) {
      if (byLocation_.count(spec.locationID) != 0) {
        char why[48];
        std::snprintf(why, sizeof why, "location ID 0x%08X is in use", spec.locationID);
        Refuse(who, text, why);
        return 0;
      }
      return AddLocked(spec, spec.locationID) ? spec.locationID : 0;
    }
    const uint32_t levels = spec.countGiven ? RigLevels(spec.count) : 0;
    uint32_t perPort = 1;  // devices in one root port's tree
    for (uint32_t level = 0; level < levels; ++level) perPort *= 15;
    uint32_t first = 0;
    int slot = -1;
    for (uint32_t i = 0; i < spec.count; ++i) {
      if (i % perPort == 0) slot = roots_.FirstFree();
      if (slot < 0) {
        char why[64];
        std::snprintf(why, sizeof why, "no free location ID (%u of %u plugged)", i, spec.count);
        Refuse(who, text, spec.countGiven ? why : "no free location ID");
        break;
      }
      const uint32_t id = RootPorts::IdOf(slot, TreeNibbles(i % perPort, levels));
      if (!AddLocked(spec, id)) break;
      if (first == 0) first = id;
    }
    return first;
  }

  // Makes the device at `id` (free) present and tells the sink. False only
  // for a model the parser would not have taken.
  bool AddLocked(const DeviceSpec &spec, uint32_t id) {
    std::shared_ptr<SimDevice> device;
    WithModelNamed(spec.model, [&](auto type) {
      device = std::make_shared<SimDeviceOf<typename decltype(type)::type>>(id, spec);
    });
    if (!device) return false;
    auto placed = byLocation_.emplace(id, devices_.end()).first;
    try {
      devices_.push_back(device);
    } catch (const std::bad_alloc &) {
      byLocation_.erase(placed);
      throw;
    }
    placed->second = std::prev(devices_.end());
    roots_.Use(id);
    if (sink_ != nullptr) {
      try {
        sink_->Arrived(device);
      } catch (const std::bad_alloc &) {  // the platform could not take it: not plugged
        roots_.Release(id);
        byLocation_.erase(id);
        devices_.pop_back();
        device->MarkUnplugged();
        throw;
      }
    }
    return true;
  }

  std::mutex mu_;
  DeviceList devices_;                                             // under mu_, in arrival order
  std::unordered_map<uint32_t, DeviceList::iterator> byLocation_;  // under mu_
  RootPorts roots_;                                                // under mu_
  HotplugSink *sink_ = nullptr;                                    // under mu_; set by Start
};

}  // namespace

std::unique_ptr<Backend> MakeSimBackend(const char *description) {
  return std::make_unique<SimBus>(description);
}

uint32_t SimQueuedTransfers(BackendDevice &device, uint8_t endpoint) {
  auto *sim = dynamic_cast<SimDevice *>(&device);
  return sim == nullptr ? 0 : sim->Queued(endpoint);
}

}  // namespace brelk::platform

using brelk::platform::gActive;
using brelk::platform::gActiveMu;

extern "C" USBSIM_API uint32_t UsbSimPlug(const char *device) try {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) {
    std::fprintf(stderr, "UsbSimPlug: the simulated USB bus is not active (BRELK_SIM unset)\n");
    return 0;
  }
  if (device == nullptr) {
    std::fprintf(stderr, "UsbSimPlug: no device description\n");
    return 0;
  }
  return gActive->Plug(device, "UsbSimPlug", false);
} catch (const std::bad_alloc &) {  // no exception leaves a C call
  std::fprintf(stderr, "UsbSimPlug: cannot plug a device: not enough memory\n");
  return 0;
}

extern "C" USBSIM_API int32_t UsbSimDivergences(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) return -1;
  int64_t n = gActive->Divergences(locationID);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

extern "C" USBSIM_API int UsbSimUnplug(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) return -1;
  return gActive->Unplug(locationID);
}
