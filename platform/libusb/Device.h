// Device.h - one device of the libusb backend: the BackendDevice the
// platform holds (LibusbDevice) and the state libusb callbacks reach
// (DeviceState): the open handle, the pool of libusb transfers and the
// transfers in flight.
//
// Threads: any thread may call a device; transfer callbacks run on whatever
// thread handles libusb events (EventSource.h, or a thread waiting here in
// Transfer, Abort or Close, which handles events itself until its own
// transfers are done). What each call may block on: Backend.h.
//
// Locks: DeviceState::mu_ guards the handle, the pool and the in-flight list.
// It is not held while calling AsyncTransfer::Complete or a libusb function
// that handles events; libusb calls that take only libusb's own short locks
// (submit, cancel) are made under it, so that a transfer cannot complete and
// be reused between being chosen and being cancelled.
//
// Lifetime: every device keeps the Core (the libusb context) alive, so libusb
// handles and devices stay valid until the last BackendDevice is gone. A
// device's state is destroyed only when none of its transfers is in flight:
// the BackendDevice destructor cancels and waits; inside a libusb callback,
// where waiting is impossible (and libusb_close is not allowed: libusb still
// uses the handle after a transfer callback returns), the close is deferred
// to the end of the current event-handling call (Core::Defer).
//
// How the libusb backend answers where the contract (Backend.h) leaves a choice:
//   Start        bus, then port path; descriptors from sysfs. Hot-plug through
//                libusb (udev), or a watch of /dev/bus/usb where no udev
//                daemon runs (Core.h). ~LibusbBackend stops hot-plug, drops
//                its devices (closing those still open) and takes its sources
//                off their contexts.
//   HotplugSink  called inside libusb's hot-plug callback on a thread handling
//                libusb events, with no backend lock held; a device destroyed
//                there has its close finished after the callback.
//   AttachContext takes Core::mu_ and GLib's context lock briefly.
//   Open         opens the node and claims every interface of the active
//                configuration (ioctls); ExclusiveAccess also when another
//                process holds an interface.
//   Close, Abort wait for the kernel to give back cancelled transfers, handling
//                libusb events meanwhile (other devices' completions and
//                hot-plug callbacks may run on the thread). Abort of an
//                endpoint the device lacks: Success (nothing waits there).
//   SetConfiguration, ClearHalt: the control request, 5 s at most; 0 is
//                "unconfigured", as for the kernel.
//   Transfer     timeout 0 is libusb's shortest wait (1 ms); the waiting thread
//                handles libusb events; inside Complete or a HotplugSink call
//                it answers Error (that thread cannot wait). A babble ends with
//                Overrun and the bytes received; control and isochronous types
//                are Unsupported; an endpoint the kernel refuses is Error.
//   Submit       never calls Complete inside Submit.
//   Complete     on a thread handling libusb events (one iterating an attached
//                context, or one waiting in Transfer, Abort or Close of any
//                device), with no backend lock held.
//   Reset        the port reset (tens of ms); the kernel ends waiting transfers;
//                NoDevice also when the device came back as another one.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "Descriptors.h"
#include "EventSource.h"
#include "ThreadSafety.h"

namespace brelk::platform::libusb {

class Core;
class DeviceState;

// One libusb transfer of the per-device pool.
struct PooledTransfer {
  libusb_transfer *transfer = nullptr;
  DeviceState *state = nullptr;
  AsyncTransfer *async = nullptr;  // null: a synchronous Transfer waits for it
  uint8_t endpoint = 0;
  bool inFlight = false;
  uint64_t serial = 0;  // bumped at every completion; tells a reused one apart
  // Synchronous transfers: filled by the callback, read by the waiter.
  bool done = false;
  int completed = 0;  // libusb's completion flag for libusb_handle_events_*_completed
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
};

// Everything about an open device that libusb callbacks may reach.
class DeviceState : public std::enable_shared_from_this<DeviceState> {
 public:
  DeviceState(std::shared_ptr<Core> core, libusb_device *device);
  ~DeviceState();
  DeviceState(const DeviceState &) = delete;
  DeviceState &operator=(const DeviceState &) = delete;

  IOReturn Open();
  // Cancels every transfer, waits for them (unless `wait` is false, inside a
  // libusb callback: then the last step is deferred) and closes the handle.
  void Close(bool wait);
  IOReturn SetConfiguration(uint8_t value);
  IOReturn ClaimInterface(uint8_t number);
  void ReleaseInterface(uint8_t number);
  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs);
  IOReturn Submit(AsyncTransfer *transfer);
  IOReturn Abort(uint8_t endpoint);
  IOReturn ClearHalt(uint8_t endpoint);
  IOReturn Reset();
  // The device was unplugged: every later call fails with NoDevice.
  void MarkUnplugged();

 private:
  static void LIBUSB_CALL OnTransfer(libusb_transfer *transfer);
  PooledTransfer *AcquireLocked() REQUIRES(mu_);
  void ReleaseLocked(PooledTransfer *x) REQUIRES(mu_);
  // Fills and submits `x`; on success it is in flight. Called with mu_ held.
  int SubmitLocked(PooledTransfer *x, uint8_t endpoint, TransferType type, uint8_t *buffer,
                   uint32_t length, unsigned int timeout) REQUIRES(mu_);
  // Cancels in-flight transfers (endpoint < 0: all) and, when allowed, handles
  // events until every one of them has completed.
  void CancelAndWait(int endpoint, bool wait);
  IOReturn UsableLocked() const REQUIRES(mu_);  // NoDevice / NotOpen / Success
  // Runs a blocking request on the open handle without holding mu_ (libusb
  // holds its own locks around our callbacks, which take mu_).
  template <typename Request>
  IOReturn WithHandle(Request request);

  std::shared_ptr<Core> core_;
  libusb_context *ctx_;
  libusb_device *device_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // busy_ dropped to 0
  libusb_device_handle *handle_ GUARDED_BY(mu_) = nullptr;
  bool opening_ GUARDED_BY(mu_) = false;  // libusb_open in progress (outside mu_)
  bool closing_ GUARDED_BY(mu_) = false;  // Close in progress: no new transfers or requests
  bool unplugged_ GUARDED_BY(mu_) = false;
  int busy_ GUARDED_BY(mu_) = 0;  // requests running on handle_ outside mu_; Close waits for them
  // Every transfer this device made.
  std::vector<std::unique_ptr<PooledTransfer>> pool_ GUARDED_BY(mu_);
  std::vector<PooledTransfer *> free_ GUARDED_BY(mu_);
  std::vector<PooledTransfer *> inFlight_ GUARDED_BY(mu_);
};

// The BackendDevice the platform holds. Its destruction closes the device.
class LibusbDevice final : public BackendDevice {
 public:
  LibusbDevice(std::shared_ptr<Core> core, libusb_device *device, DeviceFacts facts);
  ~LibusbDevice() override;

  uint32_t LocationID() const override { return location_; }
  uint16_t Vendor() const override { return facts_.vendor; }
  uint16_t Product() const override { return facts_.product; }
  std::string Name() const override { return "USB device " + facts_.sysName; }
  const std::vector<uint8_t> &DeviceDescriptor() const override { return facts_.deviceDescriptor; }
  std::string Speed() const override { return facts_.speed; }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override {
    return facts_.configs;
  }

  IOReturn Open() override { return state_->Open(); }
  void Close() override { state_->Close(!InCallback()); }
  IOReturn SetConfiguration(uint8_t value) override { return state_->SetConfiguration(value); }
  IOReturn ClaimInterface(uint8_t number) override { return state_->ClaimInterface(number); }
  void ReleaseInterface(uint8_t number) override { state_->ReleaseInterface(number); }
  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs) override {
    return state_->Transfer(endpoint, type, buffer, length, timeoutMs);
  }
  IOReturn Submit(AsyncTransfer *transfer) override { return state_->Submit(transfer); }
  IOReturn Abort(uint8_t endpoint) override { return state_->Abort(endpoint); }
  IOReturn ClearHalt(uint8_t endpoint) override { return state_->ClearHalt(endpoint); }
  IOReturn Reset() override { return state_->Reset(); }

  void MarkUnplugged() { state_->MarkUnplugged(); }

  // Where the device is plugged in: bus, then the port path from the root.
  uint8_t Bus() const { return facts_.bus; }
  const std::vector<uint8_t> &Ports() const { return facts_.ports; }
  // Gives the device its location ID among those present (Core::AddPresentLocked).
  // Only before the device is reported to the sink: afterwards it never changes.
  void SetLocation(uint32_t location) { location_ = location; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceState> state_;
  const DeviceFacts facts_;
  uint32_t location_;
};

}  // namespace brelk::platform::libusb
