// SimDevice.cpp - a simulated device's control calls, its endpoint queues, and
// the synchronous and asynchronous transfers that go through them (SimDevice.h
// says how order on an endpoint is kept, and which locks are taken).
#include "SimDevice.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace brelk::platform {
namespace {

using sim::Result;

// The device whose queues this thread is draining, with that device's mu_
// held: the model's change listener, called on the same thread, then only
// marks the device dirty instead of taking mu_ again.
thread_local SimDevice *tlDraining = nullptr;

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

}  // namespace

// A synchronous transfer's place in its endpoint's queue; lives on the
// waiting thread's stack. Complete runs under mu_, like every completion of a
// queued transfer, and wakes the thread.
struct SimDevice::SyncWait final : AsyncTransfer {
  void Complete(IOReturn s, uint32_t a, int64_t nb) override {
    status = s;
    actual = a;
    notBefore = nb;
    finished = true;
    wake->notify_all();
  }
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
  int64_t notBefore = 0;
  bool finished = false;  // under mu_
  // The device's, once the transfer has joined its queue (under mu_).
  std::condition_variable *wake = nullptr;
};

SimDevice::SimDevice(uint32_t locationID, sim::Model &model)
    : locationID_(locationID), model_(model), clock_(model_.Spec().speed) {
  const std::vector<uint8_t> &addresses = model_.Endpoints();
  endpointCount_ = std::min<size_t>(addresses.size(), kMaxEndpoints);
  for (size_t i = 0; i < endpointCount_; ++i) endpoints_[i].address = addresses[i];
  model_.SetChangeListener([this] { OnModelChanged(); });
}

// ------------------------------------------------------------------ control

IOReturn SimDevice::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (unplugged_) return kIOReturnNoDevice;
  if (open_) return kIOReturnExclusiveAccess;
  open_ = true;
  return kIOReturnSuccess;
}

void SimDevice::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return;
  open_ = false;
  for (size_t i = 0; i < endpointCount_; ++i) EndAllLocked(&endpoints_[i], kIOReturnAborted);
}

IOReturn SimDevice::SetConfiguration(uint8_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  // The device comes up configured (as Linux leaves it); selecting the one
  // configuration again is harmless, anything else does not exist.
  if (model_.Spec().noConfig || value != 1) return kIOReturnBadArgument;
  return kIOReturnSuccess;
}

IOReturn SimDevice::ClaimInterface(uint8_t number) {
  std::lock_guard<std::mutex> lock(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  if (model_.Spec().noConfig || model_.Spec().noInterface || number != 0)
    return kIOReturnBadArgument;
  return kIOReturnSuccess;
}

IOReturn SimDevice::Abort(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  Endpoint *e = Find(endpoint);
  if (e == nullptr) return kIOReturnBadArgument;
  EndAllLocked(e, kIOReturnAborted);
  return kIOReturnSuccess;
}

IOReturn SimDevice::ClearHalt(uint8_t endpoint) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  }
  if (Find(endpoint) == nullptr) return kIOReturnBadArgument;
  model_.ClearHalt(endpoint);
  return kIOReturnSuccess;
}

IOReturn SimDevice::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
    for (size_t i = 0; i < endpointCount_; ++i) EndAllLocked(&endpoints_[i], kIOReturnAborted);
  }
  // Outside mu_: the model's listener may drain pending transfers.
  model_.Reset();
  return kIOReturnSuccess;
}

void SimDevice::MarkUnplugged() {
  std::lock_guard<std::mutex> lock(mu_);
  if (unplugged_) return;
  // A synchronous transfer about to join a queue now finds the device gone
  // (UsableLocked), so unlike Close this needs no abort counts: only the
  // queued transfers are ended, and a device with none is not walked.
  unplugged_ = true;
  for (size_t i = 0; pendingCount_ > 0 && i < endpointCount_; ++i)
    EndAllLocked(&endpoints_[i], kIOReturnNoDevice);
}

// ---------------------------------------------------------- endpoint queues

// The model's change listener: runs on the thread of the data-plane call that
// made room or data, outside the model's lock. The model calls it only while
// somebody watches: every queued transfer watches from before its first look
// at the model until it leaves the queue, so a change that it missed finds it
// queued (see EnqueueLocked).
void SimDevice::OnModelChanged() {
  if (tlDraining == this) {  // this thread holds mu_ and drains already
    AssertHeld(mu_);
    dirty_ = true;
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (pendingCount_ > 0) DrainLocked();
}

// Puts `transfer` at the end of the endpoint's queue, watching the model. An
// OUT endpoint's queue closes the model's gate before its first transfer
// looks at the model (Model::SetOutQueued).
void SimDevice::EnqueueLocked(Endpoint *e, AsyncTransfer *transfer) {
  if (queues_ == nullptr) queues_ = std::make_unique<Queues>();
  std::vector<Pending> &queue = QueueLocked(e);
  queue.push_back(Pending{transfer, {}, 0});
  model_.AddWatcher();
  if (queue.size() == 1 && (e->address & 0x80) == 0) model_.SetOutQueued(e->address, true);
  e->queued.store(static_cast<uint32_t>(queue.size()), std::memory_order_relaxed);
  ++pendingCount_;
}

// Takes entry `i` off the endpoint's queue.
SimDevice::Pending SimDevice::TakeLocked(Endpoint *e, size_t i) {
  std::vector<Pending> &queue = QueueLocked(e);
  Pending p = queue[i];
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  e->queued.store(static_cast<uint32_t>(queue.size()), std::memory_order_relaxed);
  --pendingCount_;
  if (queue.empty() && (e->address & 0x80) == 0) model_.SetOutQueued(e->address, false);
  model_.RemoveWatcher();
  return p;
}

// One attempt at the first transfer of an endpoint's queue against the model
// (Model::Step), with the bus time of what it moved. True when it is finished
// (*status, *actual set); false when it must wait for a change.
bool SimDevice::StepLocked(const Endpoint &e, Pending *p, IOReturn *status, uint32_t *actual) {
  AsyncTransfer *t = p->transfer;
  const Result r = model_.Step(e.address, t->buffer, t->length, &p->progress);
  if (p->progress.movedNow != 0) {
    if (const int64_t end = clock_.Reserve(p->progress.movedNow); end != 0) p->notBefore = end;
  }
  if (r == Result::NotReady) return false;
  *status = StatusOf(r);
  *actual = p->progress.reported;
  return true;
}

// Steps a transfer that has just joined an empty queue, at once (the model may
// have changed since the caller last looked), and lets what it moved go on to
// the other endpoints' queues. True when it ended and left the queue.
bool SimDevice::StepFirstLocked(Endpoint *e, IOReturn *status, uint32_t *actual,
                                int64_t *notBefore) {
  SimDevice *outer = tlDraining;
  tlDraining = this;
  dirty_ = false;
  const bool done = StepLocked(*e, &QueueLocked(e).front(), status, actual);
  if (done) *notBefore = TakeLocked(e, 0).notBefore;
  if (dirty_ && pendingCount_ > 0) DrainLocked();
  tlDraining = outer;
  return done;
}

// Completes every queued transfer that can go on now, in submission order per
// endpoint, until the model stops changing.
void SimDevice::DrainLocked() {
  SimDevice *outer = tlDraining;
  tlDraining = this;
  do {
    dirty_ = false;
    for (size_t i = 0; i < endpointCount_ && pendingCount_ > 0; ++i) {
      Endpoint &e = endpoints_[i];
      while (e.queued.load(std::memory_order_relaxed) != 0) {
        IOReturn status = kIOReturnSuccess;
        uint32_t actual = 0;
        if (!StepLocked(e, &QueueLocked(&e).front(), &status, &actual)) break;
        Pending done = TakeLocked(&e, 0);
        done.transfer->Complete(status, actual, done.notBefore);
      }
    }
  } while (dirty_ && pendingCount_ > 0);
  tlDraining = outer;
}

// Ends the endpoint's waiting transfers with `status`, each with what it moved
// so far, and synchronous ones about to join the queue through the abort count.
void SimDevice::EndAllLocked(Endpoint *e, IOReturn status) {
  e->aborts.fetch_add(1);
  while (e->queued.load(std::memory_order_relaxed) != 0) {
    Pending p = TakeLocked(e, 0);
    model_.Ended(e->address);
    p.transfer->Complete(status, p.progress.done, 0);
  }
}

// ---------------------------------------------------------------- transfers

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
  const int64_t endUs = first == Result::Ok ? clock_.Reserve(moved) : 0;
  *length = first != Result::Ok ? 0 : (e->address & 0x80) ? reported : moved;
  sim::BusClock::WaitUntil(endUs);
  return StatusOf(first);
}

IOReturn SimDevice::TransferQueued(Endpoint *e, uint32_t aborts, uint32_t timeoutMs, uint8_t *data,
                                   uint32_t want, uint32_t *length) {
  std::chrono::steady_clock::time_point deadline;
  const bool hasDeadline = timeoutMs != kNoTimeout && timeoutMs != 0;
  if (hasDeadline)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  SyncWait wait;
  wait.endpoint = e->address;
  wait.buffer = data;
  wait.length = want;
  std::unique_lock<std::mutex> lock(mu_);
  AssertHeld(mu_);
  IOReturn status = UsableLocked();
  if (status == kIOReturnNotOpen || e->aborts.load() != aborts) status = kIOReturnAborted;
  if (status != kIOReturnSuccess) {
    *length = 0;
    return status;
  }
  EnqueueLocked(e, &wait);
  std::condition_variable &wake = queues_->wake;
  wait.wake = &wake;
  if (e->queued.load(std::memory_order_relaxed) == 1) {
    uint32_t actual = 0;
    int64_t notBefore = 0;
    if (StepFirstLocked(e, &status, &actual, &notBefore)) wait.Complete(status, actual, notBefore);
  }
  while (!wait.finished) {
    bool expired = timeoutMs == 0;
    if (!expired && !hasDeadline) {
      wake.wait(lock);
    } else if (!expired) {
      expired = wake.wait_until(lock, deadline) == std::cv_status::timeout && !wait.finished;
    }
    if (!expired || wait.finished) continue;
    // Out of time: leave the queue with what moved so far; who waited behind
    // may go on now.
    const std::vector<Pending> &queue = QueueLocked(e);
    for (size_t i = 0; i < queue.size(); ++i) {
      if (queue[i].transfer != &wait) continue;
      const Pending p = TakeLocked(e, i);
      model_.Ended(e->address);
      wait.Complete(kIOReturnTimeout, p.progress.done, p.notBefore);
      break;
    }
    if (pendingCount_ > 0) DrainLocked();
  }
  lock.unlock();
  // A transfer that ends without success reports what did move.
  *length = wait.actual;
  sim::BusClock::WaitUntil(wait.notBefore);
  return wait.status;
}

IOReturn SimDevice::Submit(AsyncTransfer *transfer) {
  if (transfer == nullptr || (transfer->length > 0 && transfer->buffer == nullptr))
    return kIOReturnBadArgument;
  Endpoint *e = Find(transfer->endpoint);
  std::unique_lock<std::mutex> lock(mu_);
  AssertHeld(mu_);
  if (IOReturn r = UsableLocked(); r != kIOReturnSuccess) return r;
  if (e == nullptr) return kIOReturnBadArgument;
  EnqueueLocked(e, transfer);
  if (e->queued.load(std::memory_order_relaxed) > 1)
    return kIOReturnSuccess;  // behind others: keep the order
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
  int64_t notBefore = 0;
  if (!StepFirstLocked(e, &status, &actual, &notBefore)) return kIOReturnSuccess;
  lock.unlock();
  // Off the queue, so nothing else can reach it: complete without the lock.
  transfer->Complete(status, actual, notBefore);
  return kIOReturnSuccess;
}

}  // namespace brelk::platform
