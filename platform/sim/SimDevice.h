// SimDevice.h - one device on the simulated bus: a device model behind the
// backend contract (platform/Backend.h). The device keeps the open state and
// one queue of waiting transfers per endpoint; the model (Model.h) decides
// what moves, the bus clock (BusClock.h) when it is through.
//
// Order on an endpoint, as on USB: transfers complete in the order they were
// submitted, synchronous and asynchronous alike. Only the first transfer of an
// endpoint's queue moves bytes, by Model::Step under mu_. A synchronous
// transfer that finds the queue empty moves its bytes in one model call
// without mu_ (the fast path: an IN call, or an all-or-nothing OUT call that
// the model refuses while OUT transfers are queued, see Model::SetOutQueued);
// otherwise it joins the queue and its thread waits until its turn has come
// and gone.
//
// Locks, outermost first: SimBus::mu_ (SimBus.cpp), then SimDevice::mu_ (open
// state, the queues, waiter wake-ups; AsyncTransfer::Complete runs under it,
// except inline in Submit), then the model's locks and BusClock's (leaves).
// A model calls the device's change listener outside its own lock but possibly
// with mu_ held by the same thread (while draining the queues); the listener
// detects that through the thread's draining mark (SimDevice.cpp).
//
// How the simulated bus answers where the contract (Backend.h) leaves a choice:
//   Start        arrival order. ~SimBus marks every device unplugged.
//   HotplugSink  called by the caller of UsbSimPlug/UsbSimUnplug, with
//                gActiveMu and SimBus::mu_ held (arrivals and removals keep
//                their order).
//   Open         ExclusiveAccess when the device is open already.
//   Close, Abort, ClearHalt, Reset, SetConfiguration: never block. Reset ends
//                waiting transfers with Aborted first; SetConfiguration takes
//                0 as BadArgument; a stall=<ep> endpoint stays stalled after
//                ClearHalt.
//   Transfer     a paced device (speed=full|high) sleeps further until its
//                bytes are through on the bus; every type moves bytes alike;
//                an over-reporting device (over=N) is passed through even
//                beyond the room; an endpoint the device lacks: BadArgument
//                (also from Submit and Abort).
//   Complete     on the thread whose call ended the transfer: Submit's caller
//                (possibly inline, before Submit returns, with no lock held),
//                the caller of a transfer that made data or room, of Abort,
//                Close, Reset, or of UsbSimUnplug; under mu_ unless inline in
//                Submit, and under gActiveMu and SimBus::mu_ during an unplug.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "BusClock.h"
#include "Model.h"
#include "ThreadSafety.h"

namespace brelk::platform {

// Everything of a simulated device but its synchronous transfer, which
// SimDeviceOf<model> makes with the model's data plane called directly.
class SimDevice : public BackendDevice {
 public:
  // `model` outlives the device object (SimDeviceOf holds both in one block).
  SimDevice(uint32_t locationID, sim::Model &model);

  // Identity and descriptors: the model's, fixed for the device's life.
  uint32_t LocationID() const override { return locationID_; }
  uint16_t Vendor() const override { return model_.Spec().vid; }
  uint16_t Product() const override { return model_.Spec().pid; }
  std::string Name() const override { return "Brelk " + model_.Spec().model; }
  std::string Speed() const override {
    return model_.BusSpeed() == sim::Speed::High ? "high" : "full";
  }
  const std::vector<uint8_t> &DeviceDescriptor() const override {
    return model_.DeviceDescriptor();
  }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override {
    return model_.ConfigDescriptors();
  }

  // Control: open state and the device's one configuration and interface.
  IOReturn Open() override EXCLUDES(mu_);
  void Close() override EXCLUDES(mu_);
  IOReturn SetConfiguration(uint8_t value) override EXCLUDES(mu_);
  IOReturn ClaimInterface(uint8_t number) override EXCLUDES(mu_);
  // Transfers do not need a claimed interface (usbdevfs claims on demand), so
  // there is no claim state to drop.
  void ReleaseInterface(uint8_t) override {}
  IOReturn Abort(uint8_t endpoint) override EXCLUDES(mu_);
  IOReturn ClearHalt(uint8_t endpoint) override EXCLUDES(mu_);
  IOReturn Reset() override EXCLUDES(mu_);

  IOReturn Submit(AsyncTransfer *transfer) override EXCLUDES(mu_);

  // Called by the bus (with its lock held): ends every waiting transfer with
  // kIOReturnNoDevice; every later call fails with it.
  void MarkUnplugged() EXCLUDES(mu_);

  // Transfers waiting in the endpoint's queue (SimQueuedTransfers).
  uint32_t Queued(uint8_t endpoint) {
    Endpoint *e = Find(endpoint);
    return e == nullptr ? 0 : e->queued.load();
  }
  // How often a replayed device departed from its recording.
  uint32_t Divergences() const { return model_.Divergences(); }

 protected:
  // A synchronous transfer on `model`, the device's own model_ as its final
  // type M, so that the fast path calls the data plane without a virtual call.
  template <typename M>
  IOReturn TransferOn(M &model, uint8_t endpoint, void *buffer, uint32_t *length,
                      uint32_t timeoutMs);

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
    // The length of the endpoint's queue (QueueLocked), stored under mu_ and
    // read without it: the fast path is taken only while nothing waits.
    std::atomic<uint32_t> queued{0};
  };
  struct SyncWait;

  // Why a synchronous transfer cannot start (TransferOn found that it cannot).
  IOReturn CannotStart(uint32_t want, const uint8_t *data) const;
  // Everything but the fast path: the result `first` of the fast path's model
  // call (NotReady also when it was not made), pacing, failures, waiting.
  IOReturn TransferRest(Endpoint *e, uint32_t aborts, uint32_t timeoutMs, sim::Result first,
                        uint32_t moved, uint32_t reported, uint8_t *data, uint32_t want,
                        uint32_t *length);
  // Through the endpoint's queue: joins it, moves bytes when first, and
  // waits until done, the deadline passes, or it is aborted or the device leaves.
  IOReturn TransferQueued(Endpoint *e, uint32_t aborts, uint32_t timeoutMs, uint8_t *data,
                          uint32_t want, uint32_t *length) EXCLUDES(mu_);

  // The endpoint with `address` (the last one, should a replayed capture list
  // an address twice), or null.
  Endpoint *Find(uint8_t address) {
    for (size_t i = endpointCount_; i > 0; --i) {
      if (endpoints_[i - 1].address == address) return &endpoints_[i - 1];
    }
    return nullptr;
  }

  IOReturn UsableLocked() const REQUIRES(mu_) {
    if (unplugged_) return kIOReturnNoDevice;
    if (!open_) return kIOReturnNotOpen;
    return kIOReturnSuccess;
  }

  // The endpoint queues (SimDevice.cpp says how they move).
  void OnModelChanged() EXCLUDES(mu_);
  void EnqueueLocked(Endpoint *e, AsyncTransfer *transfer) REQUIRES(mu_);
  Pending TakeLocked(Endpoint *e, size_t i) REQUIRES(mu_);
  bool StepLocked(const Endpoint &e, Pending *p, IOReturn *status, uint32_t *actual) REQUIRES(mu_);
  bool StepFirstLocked(Endpoint *e, IOReturn *status, uint32_t *actual, int64_t *notBefore)
      REQUIRES(mu_);
  void DrainLocked() REQUIRES(mu_);
  // The endpoint's queue, in submission order; only once a transfer has
  // joined one (queues_ is made then).
  std::vector<Pending> &QueueLocked(const Endpoint *e) REQUIRES(mu_) {
    return queues_->pending[static_cast<size_t>(e - endpoints_)];
  }
  void EndAllLocked(Endpoint *e, IOReturn status) REQUIRES(mu_);

  const uint32_t locationID_;
  sim::Model &model_;
  sim::BusClock clock_;
  std::mutex mu_;
  std::atomic<bool> open_{false};              // written under mu_, read anywhere
  std::atomic<bool> unplugged_{false};         // written under mu_, read anywhere
  bool dirty_ GUARDED_BY(mu_) = false;         // the model changed during a drain
  uint32_t pendingCount_ GUARDED_BY(mu_) = 0;  // queued transfers of all endpoints
  // The queues, made when the first transfer has to wait: most devices of a
  // large rig never queue, and stay smaller by what they would not use.
  struct Queues {
    std::vector<Pending> pending[kMaxEndpoints];  // by endpoints_ index
    std::condition_variable wake;                 // queued synchronous transfers, with mu_
  };
  std::unique_ptr<Queues> queues_ GUARDED_BY(mu_);
  Endpoint endpoints_[kMaxEndpoints];
  size_t endpointCount_ = 0;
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
  sim::Result r = sim::Result::NotReady;
  if (e->queued.load(std::memory_order_relaxed) == 0) {
    r = in ? model.In(endpoint, data, want, &moved, &reported)
           : model.OutWhole(endpoint, data, want, &moved);
    if (r == sim::Result::Ok && !clock_.Paced()) {
      *length = in ? reported : moved;
      return kIOReturnSuccess;
    }
  }
  return TransferRest(e, aborts, timeoutMs, r, moved, reported, data, want, length);
}

// The model of a SimDeviceOf, as a base so that it is made before the
// SimDevice that uses it and outlives it.
template <typename M>
struct ModelStorage {
  explicit ModelStorage(const sim::DeviceSpec &spec) : model(spec) {}
  M model;
};

// A simulated device with model M (a final model class of Models.h). The
// model lives inside the device object, so that a device and its model are
// one allocation together (a rig of a thousand devices walks them all at
// every load and unplug).
template <typename M>
class SimDeviceOf final : private ModelStorage<M>, public SimDevice {
 public:
  SimDeviceOf(uint32_t locationID, const sim::DeviceSpec &spec)
      : ModelStorage<M>(spec), SimDevice(locationID, this->model) {}

  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs) override {
    (void)type;  // the models answer every type alike on their endpoints
    return TransferOn(this->model, endpoint, buffer, length, timeoutMs);
  }
};

}  // namespace brelk::platform
