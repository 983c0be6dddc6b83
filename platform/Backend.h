// Backend.h - the contract between the platform operations and a USB backend.
//
// A backend (platform/sim, platform/libusb) reports devices and moves bytes;
// the platform layer above it (registry, plug-ins, pipes, run-loop delivery)
// is the same for all backends. Backend code never sees a run loop except
// through AttachContext, and never calls library code.
//
// | call            | thread           | blocks                  | returns / does                              |
// |-----------------|------------------|-------------------------|---------------------------------------------|
// | Start           | platform load    | no                      | reports present devices through the sink    |
// | AttachContext   | any              | no                      | drive backend events on that context too    |
// | Device::Open    | any              | no                      | exclusive use; kIOReturnExclusiveAccess     |
// | Device::Transfer| any              | yes, up to timeout      | bytes moved in *length, also on failure     |
// | Device::Submit  | any              | no                      | completes the transfer exactly once         |
// | Device::Abort   | any              | no                      | ends waiting transfers with kIOReturnAborted|
//
// A device that is unplugged ends every waiting transfer, synchronous or not,
// with kIOReturnNoDevice, and every later call fails with kIOReturnNoDevice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "IOKit.h"

namespace brelk::platform {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// One asynchronous transfer, owned by the platform layer. The backend calls
// Complete exactly once, from any thread (possibly inside Submit), after which
// it never touches `buffer` again.
struct AsyncTransfer {
  uint8_t endpoint = 0;  // endpoint address, bit 7 set for IN
  TransferType type = TransferType::Bulk;
  uint8_t *buffer = nullptr;
  uint32_t length = 0;
  // `notBeforeUs` (g_get_monotonic_time scale, 0 = now) lets a backend that
  // models bus time deliver the completion no earlier than the transfer would
  // end on the wire.
  virtual void Complete(IOReturn status, uint32_t actual, int64_t notBeforeUs) = 0;

 protected:
  ~AsyncTransfer() = default;
};

class BackendDevice {
 public:
  virtual ~BackendDevice() = default;

  // Identity and descriptors: fixed for the device's life, readable from any thread.
  virtual uint32_t LocationID() const = 0;
  virtual uint16_t Vendor() const = 0;
  virtual uint16_t Product() const = 0;
  virtual std::string Name() const = 0;
  virtual const std::vector<uint8_t> &DeviceDescriptor() const = 0;
  // Configuration descriptors by index, each exactly the bytes the device
  // returned (possibly malformed or short: parse with care).
  virtual const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const = 0;

  virtual IOReturn Open() = 0;
  virtual void Close() = 0;
  virtual IOReturn SetConfiguration(uint8_t value) = 0;
  virtual IOReturn ClaimInterface(uint8_t number) = 0;
  virtual void ReleaseInterface(uint8_t number) = 0;
  // Synchronous transfer. *length in: bytes to send or room; out: bytes moved
  // (also on timeout, abort or error). timeoutMs: kNoTimeout waits for ever,
  // 0 takes only what is ready now.
  virtual IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer,
                            uint32_t *length, uint32_t timeoutMs) = 0;
  virtual IOReturn Submit(AsyncTransfer *transfer) = 0;
  // Ends every waiting transfer on the endpoint (kIOReturnAborted). When it
  // returns, the backend no longer touches those transfers' buffers.
  virtual IOReturn Abort(uint8_t endpoint) = 0;
  virtual IOReturn ClearHalt(uint8_t endpoint) = 0;
  virtual IOReturn Reset() = 0;
};

// Receives arrivals and removals; callable from any thread.
class HotplugSink {
 public:
  virtual void Arrived(std::shared_ptr<BackendDevice> device) = 0;
  virtual void Left(const BackendDevice *device) = 0;

 protected:
  ~HotplugSink() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Reports the devices present now, in a stable order, before returning; later
  // arrivals and removals follow from whatever thread sees them.
  virtual void Start(HotplugSink *sink) = 0;
  // A run-loop source of the platform was added to `context`: a backend that
  // needs events handled (libusb) handles them there as well.
  virtual void AttachContext(GMainContext *context) { (void)context; }
};

// Made once, at platform load. BRELK_SIM set: the simulated bus; otherwise libusb.
std::unique_ptr<Backend> MakeSimBackend(const char *description);
// For tests: how many transfers wait in the queue of `endpoint` of a device of
// the simulated bus (0 for any other device).
uint32_t SimQueuedTransfers(BackendDevice &device, uint8_t endpoint);
std::unique_ptr<Backend> MakeLibusbBackend();

}  // namespace brelk::platform
