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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "Model.h"
#include "Models.h"
#include "UsbSim.h"

namespace brelk::platform {
namespace {

using sim::DeviceSpec;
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
      endpoints_[i].pending.reserve(4);
      index_[addresses[i]] = static_cast<int8_t>(i);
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

 protected:
  // A synchronous transfer on `model`, the device's own model_.
  template <typename M>
  IOReturn TransferOn(M &model, uint8_t endpoint, void *buffer, uint32_t *length,
                      uint32_t timeoutMs);
  Model &ModelOf() { return *model_; }

 private:
  static constexpr size_t kMaxEndpoints = 8;

  struct Pending {
    AsyncTransfer *transfer;
    uint32_t done;      // OUT: bytes accepted so far
    int64_t notBefore;  // bus time at which the bytes moved so far are through
  };
  struct Endpoint {
    uint8_t address = 0;
    // Bumped (under mu_) by Abort, Close, Reset: a synchronous transfer that
    // saw another value when it started ends with kIOReturnAborted.
    std::atomic<uint32_t> aborts{0};
    std::vector<Pending> pending;  // under mu_, in submission order
  };

  // A synchronous transfer so far.
  struct SyncProgress {
    uint8_t endpoint = 0;
    uint8_t *data = nullptr;
    uint32_t want = 0;
    uint32_t moved = 0;
    uint32_t reported = 0;
    int64_t endUs = 0;  // bus time at which the bytes moved are through, 0: unpaced
  };
  // Takes on the result of one model call that moved `moved` bytes (an IN
  // call: and claimed `reported`): *x counts them and their bus time. An OUT
  // call that took nothing of what is left is NotReady.
  Result TakeOn(SyncProgress *x, Result r, uint32_t moved, uint32_t reported);
  // One try against the model, going on from *x.
  Result Attempt(SyncProgress *x);
  // Why a synchronous transfer cannot start (TransferOn found that it cannot).
  __attribute__((noinline, cold)) IOReturn CannotStart(uint32_t want,
                                                       const uint8_t *data) const;
  // Everything but the fast path: the first model call's result `first`
  // (with what it moved and reported) taken on, the rest of an OUT, waits,
  // pacing, failures.
  __attribute__((noinline)) IOReturn TransferRest(const Endpoint &e, uint32_t aborts,
                                                  uint32_t timeoutMs, Result first,
                                                  uint32_t moved, uint32_t reported,
                                                  SyncProgress *x, uint32_t *length);
  // After a NotReady: waits for changes and tries again until the transfer
  // ends, the deadline passes, or it is aborted or the device leaves.
  __attribute__((noinline)) IOReturn TransferWaiting(const Endpoint &e, uint32_t aborts,
                                                     uint32_t timeoutMs, SyncProgress *x);

  Endpoint *Find(uint8_t address) {
    int8_t i = index_[address];
    return i < 0 ? nullptr : &endpoints_[static_cast<size_t>(i)];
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

  void WakeWaitersLocked() {
    ++changes_;
    if (syncWaiters_ > 0) cv_.notify_all();
  }

  // The model's change listener: runs on the thread of the data-plane call
  // that made room or data, outside the model's lock.
  // The model calls it only while somebody watches: waiters add themselves
  // before they look at the model, so a change that they missed sees them
  // (see TransferWaiting and Submit).
  void OnModelChanged() {
    if (tlDraining == this) {  // this thread holds mu_ and drains already
      dirty_ = true;
      WakeWaitersLocked();
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    WakeWaitersLocked();
    if (pendingCount_ > 0) DrainLocked();
  }

  // One attempt at a pending transfer against the model. True when it is
  // finished (*status, *actual set); false when it must wait for a change.
  bool StepLocked(const Endpoint &e, Pending *p, IOReturn *status, uint32_t *actual) {
    AsyncTransfer *t = p->transfer;
    if (e.address & 0x80) {
      uint32_t produced = 0, reported = 0;
      Result r = model_->In(e.address, t->buffer, t->length, &produced, &reported);
      if (r == Result::NotReady) return false;
      if (r == Result::Ok) p->notBefore = ReserveBus(produced);
      *status = StatusOf(r);
      *actual = reported;
      return true;
    }
    Result r;
    do {  // at least once, so that a 0-length OUT to a stalled endpoint stalls
      uint32_t accepted = 0;
      r = model_->Out(e.address, t->buffer + p->done, t->length - p->done, &accepted);
      if (r != Result::Ok) break;
      if (accepted == 0 && p->done < t->length) {
        r = Result::NotReady;
        break;
      }
      p->done += accepted;
      if (int64_t end = ReserveBus(accepted); end != 0) p->notBefore = end;
    } while (p->done < t->length);
    if (r == Result::NotReady) return false;
    *status = StatusOf(r);
    *actual = p->done;
    return true;
  }

  // Completes every pending transfer that can go on now, in submission order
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
          Pending done = e.pending.front();
          e.pending.erase(e.pending.begin());
          --pendingCount_;
          model_->RemoveWatcher();
          done.transfer->Complete(status, actual, done.notBefore);
        }
      }
    } while (dirty_ && pendingCount_ > 0);
    tlDraining = outer;
  }

  // Ends the endpoint's waiting transfers: synchronous ones see the abort
  // count move (or unplugged_), pending ones complete here with `status`.
  void EndAllLocked(Endpoint *e, IOReturn status) {
    e->aborts.fetch_add(1);
    WakeWaitersLocked();
    for (Pending &p : e->pending) {
      --pendingCount_;
      model_->RemoveWatcher();
      p.transfer->Complete(status, p.done, 0);
    }
    e->pending.clear();
  }

  // A synchronous transfer waits here (mu_ held through `lock`) for a change
  // after `*seen`. kIOReturnSuccess: try the model again.
  IOReturn WaitLocked(std::unique_lock<std::mutex> &lock, const Endpoint &e, uint32_t aborts,
                      uint64_t *seen, bool hasDeadline,
                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (unplugged_) return kIOReturnNoDevice;
      if (e.aborts.load() != aborts || !open_) return kIOReturnAborted;
      if (changes_ != *seen) {
        *seen = changes_;
        return kIOReturnSuccess;
      }
      if (!hasDeadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (unplugged_) return kIOReturnNoDevice;
        if (e.aborts.load() != aborts || !open_) return kIOReturnAborted;
        if (changes_ == *seen) return kIOReturnTimeout;
      }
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
  int8_t index_[256];  // endpoint address -> endpoints_ index, -1 none

  std::mutex mu_;
  std::condition_variable cv_;          // synchronous waiters, with mu_
  std::atomic<bool> open_{false};       // written under mu_, read anywhere
  std::atomic<bool> unplugged_{false};  // written under mu_, read anywhere
  uint64_t changes_ = 0;       // under mu_: model changes seen by the listener
  uint32_t syncWaiters_ = 0;   // under mu_
  uint32_t pendingCount_ = 0;  // under mu_
  bool dirty_ = false;         // under mu_: the model changed during a drain

  std::mutex busMu_;
  double busFreeUs_ = 0;  // under busMu_: when the bus is next free
};

Result SimDevice::TakeOn(SyncProgress *x, Result r, uint32_t moved, uint32_t reported) {
  if (r != Result::Ok) return r;
  if (x->endpoint & 0x80) {  // an IN transfer ends with its one model call
    x->moved = moved;
    x->reported = reported;
    x->endUs = ReserveBus(moved);
    return r;
  }
  if (moved == 0 && x->moved < x->want) return Result::NotReady;  // the FIFO is full
  x->moved += moved;
  x->reported = x->moved;
  if (int64_t end = ReserveBus(moved); end != 0) x->endUs = end;
  return r;
}

Result SimDevice::Attempt(SyncProgress *x) {
  if (x->endpoint & 0x80) {
    uint32_t produced = 0, reported = 0;
    Result r = model_->In(x->endpoint, x->data, x->want, &produced, &reported);
    return TakeOn(x, r, produced, reported);
  }
  Result r;
  do {  // at least once, so that a 0-length OUT to a stalled endpoint stalls
    uint32_t accepted = 0;
    r = model_->Out(x->endpoint, x->data + x->moved, x->want - x->moved, &accepted);
    r = TakeOn(x, r, accepted, accepted);
  } while (r == Result::Ok && x->moved < x->want);
  return r;
}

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

  // The common case: the model takes or gives everything at once, on an
  // unpaced device. The model is called without mu_, and M is final, so its
  // data plane is called (and inlined) without a virtual call.
  uint32_t moved = 0, reported = 0;
  const bool in = (endpoint & 0x80) != 0;
  const Result r = in ? model.In(endpoint, data, want, &moved, &reported)
                      : model.Out(endpoint, data, want, &moved);
  if (r == Result::Ok && !paced_ && (in || moved == want)) {
    *length = in ? reported : moved;
    return kIOReturnSuccess;
  }
  SyncProgress x;
  x.endpoint = endpoint;
  x.data = data;
  x.want = want;
  return TransferRest(*e, aborts, timeoutMs, r, moved, reported, &x, length);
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

IOReturn SimDevice::TransferRest(const Endpoint &e, uint32_t aborts, uint32_t timeoutMs,
                                 Result first, uint32_t moved, uint32_t reported,
                                 SyncProgress *x, uint32_t *length) {
  // First the model call the fast path made, then the rest of an OUT while
  // the model takes it.
  Result r = TakeOn(x, first, moved, reported);
  if (r == Result::Ok && !(x->endpoint & 0x80) && x->moved < x->want) r = Attempt(x);
  IOReturn status;
  if (r != Result::NotReady)
    status = StatusOf(r);
  else if (timeoutMs == 0)
    status = kIOReturnTimeout;
  else
    status = TransferWaiting(e, aborts, timeoutMs, x);
  // A transfer that ends without success reports what did move.
  *length = status == kIOReturnSuccess ? x->reported : x->moved;
  if (x->endUs != 0 && x->endUs - g_get_monotonic_time() >= kMinSleepUs) SleepUntilUs(x->endUs);
  return status;
}

IOReturn SimDevice::TransferWaiting(const Endpoint &e, uint32_t aborts, uint32_t timeoutMs,
                                    SyncProgress *x) {
  std::chrono::steady_clock::time_point deadline;
  const bool hasDeadline = timeoutMs != kNoTimeout;
  if (hasDeadline)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mu_);
  // From here on a change is either seen by the next attempt or bumps
  // changes_ after `seen` was read.
  ++syncWaiters_;
  model_->AddWatcher();
  uint64_t seen = changes_;
  lock.unlock();
  IOReturn status;
  for (;;) {
    Result r = Attempt(x);
    if (r != Result::NotReady) {
      status = StatusOf(r);
      break;
    }
    lock.lock();
    status = WaitLocked(lock, e, aborts, &seen, hasDeadline, deadline);
    lock.unlock();
    if (status != kIOReturnSuccess) break;
  }
  lock.lock();
  --syncWaiters_;
  lock.unlock();
  model_->RemoveWatcher();
  return status;
}

IOReturn SimDevice::Submit(AsyncTransfer *transfer) {
  if (transfer == nullptr || (transfer->length > 0 && transfer->buffer == nullptr))
    return kIOReturnBadArgument;
  Endpoint *e = Find(transfer->endpoint);
  std::unique_lock<std::mutex> lock(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  if (e == nullptr) return kIOReturnBadArgument;
  // Raised before the model is looked at: a change after this attempt then
  // finds the transfer pending (see OnModelChanged).
  model_->AddWatcher();
  if (!e->pending.empty()) {  // keep the endpoint's order
    e->pending.push_back(Pending{transfer, 0, 0});
    ++pendingCount_;
    return kIOReturnSuccess;
  }
  SimDevice *outer = tlDraining;
  tlDraining = this;
  dirty_ = false;
  Pending p{transfer, 0, 0};
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
  const bool done = StepLocked(*e, &p, &status, &actual);
  if (!done) {
    e->pending.push_back(p);
    ++pendingCount_;
  }
  // This attempt may have made room or data for other pending transfers.
  if (dirty_ && pendingCount_ > 0) DrainLocked();
  tlDraining = outer;
  if (!done) return kIOReturnSuccess;
  model_->RemoveWatcher();
  lock.unlock();
  // Never pending, so nothing else can reach it: complete without the lock.
  transfer->Complete(status, actual, p.notBefore);
  return kIOReturnSuccess;
}

// ------------------------------------------------------------------ the bus

class SimBus;
std::mutex gActiveMu;
SimBus *gActive = nullptr;  // under gActiveMu

class SimBus final : public Backend {
 public:
  explicit SimBus(const char *description) {
    const std::string all = description ? description : "";
    if (all.find_first_not_of(" \t\r\n") != std::string::npos) {
      size_t begin = 0;
      for (;;) {
        size_t comma = all.find(',', begin);
        Plug(all.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
             "BRELK_SIM");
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
  }

  void Start(HotplugSink *sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink == nullptr || sink_ != nullptr) return;
    sink_ = sink;
    for (auto &d : devices_) sink_->Arrived(d);
  }

  // Returns the location ID, or 0 after a message on stderr.
  uint32_t Plug(const std::string &text, const char *who) {
    DeviceSpec spec;
    std::string error;
    if (!sim::ParseDeviceSpec(text, &spec, &error)) {
      std::fprintf(stderr, "%s: cannot plug \"%s\": %s\n", who, text.c_str(), error.c_str());
      return 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t location = spec.locationID;
    if (location == 0) {
      location = FreeLocationLocked();
      if (location == 0) {
        std::fprintf(stderr, "%s: cannot plug \"%s\": no free location ID\n", who, text.c_str());
        return 0;
      }
    } else if (FindLocked(location) != devices_.end()) {
      std::fprintf(stderr, "%s: cannot plug \"%s\": location ID 0x%08X is in use\n", who,
                   text.c_str(), location);
      return 0;
    }
    std::shared_ptr<SimDevice> device;
    WithModelNamed(spec.model, [&](auto type) {
      device = std::make_shared<SimDeviceOf<typename decltype(type)::type>>(location, spec);
    });
    if (!device) {  // the parser knows the same models; kept for safety
      std::fprintf(stderr, "%s: cannot plug \"%s\": no such model\n", who, text.c_str());
      return 0;
    }
    devices_.push_back(device);
    if (sink_ != nullptr) sink_->Arrived(device);
    return location;
  }

  int Unplug(uint32_t location) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = FindLocked(location);
    if (it == devices_.end()) return -1;
    std::shared_ptr<SimDevice> device = std::move(*it);
    devices_.erase(it);
    device->MarkUnplugged();
    if (sink_ != nullptr) sink_->Left(device.get());
    return 0;
  }

 private:
  std::vector<std::shared_ptr<SimDevice>>::iterator FindLocked(uint32_t location) {
    return std::find_if(devices_.begin(), devices_.end(),
                        [location](const auto &d) { return d->LocationID() == location; });
  }

  // Bus in the top byte, port in the next nibble: 0x01100000, 0x01200000, ...
  // 0x01F00000, 0x02100000, ...; the first one not present.
  uint32_t FreeLocationLocked() {
    for (uint32_t bus = 1; bus <= 0xFF; ++bus) {
      for (uint32_t port = 1; port <= 0xF; ++port) {
        uint32_t id = bus << 24 | port << 20;
        if (FindLocked(id) == devices_.end()) return id;
      }
    }
    return 0;
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<SimDevice>> devices_;  // under mu_, in arrival order
  HotplugSink *sink_ = nullptr;                      // under mu_; set by Start
};

}  // namespace

std::unique_ptr<Backend> MakeSimBackend(const char *description) {
  return std::make_unique<SimBus>(description);
}

}  // namespace brelk::platform

using brelk::platform::gActive;
using brelk::platform::gActiveMu;

extern "C" USBSIM_API uint32_t UsbSimPlug(const char *device) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) {
    std::fprintf(stderr, "UsbSimPlug: the simulated USB bus is not active (BRELK_SIM unset)\n");
    return 0;
  }
  if (device == nullptr) {
    std::fprintf(stderr, "UsbSimPlug: no device description\n");
    return 0;
  }
  return gActive->Plug(device, "UsbSimPlug");
}

extern "C" USBSIM_API int UsbSimUnplug(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) return -1;
  return gActive->Unplug(locationID);
}
