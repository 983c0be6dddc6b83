// Backend.h - the contract between the platform operations and a USB backend.
//
// A backend (platform/sim, platform/libusb) reports devices and moves bytes;
// the platform layer above it (registry, plug-ins, pipes, run-loop delivery)
// is the same for all backends. Backend code never sees a run loop except
// through AttachContext, and never calls library code. This header is the
// one place where what each side may expect of the other is written; the
// behaviour suite in tests/backend_contract holds both backends to it.
//
// ---------------------------------------------------------------------------
// LOCK ORDER across the layers, outermost first. A thread that holds one of
// these locks takes only locks further down the list; every other file's head
// comment points here.
//
//   1. gLock                 BrelkLib: the device list, records, queues. Held
//                            across USBInterfaceClose/USBDeviceClose/AbortPipe
//                            (so across Abort and Close below, which may wait
//                            for cancelled transfers to be given back) and
//                            across Submit; never across a synchronous
//                            transfer, a reset, or the host's routines.
//   2. DeviceObject::lock    PlugIns.cpp: held across BackendDevice::Open and
//                            BackendDevice::Close of that device object.
//      InterfaceObject::lock PlugIns.cpp: never held across a backend call.
//   3. gActiveMu, SimBus::mu_  sim: the active bus and its device list; held
//                            while the bus reports to the HotplugSink.
//   4. CaptureSink::mu_      Capture.cpp: leaf for its map, released before
//                            the next sink is called.
//   5. gRegistryLock         ServiceRegistry.cpp: services and notifications. Taken
//                            inside HotplugSink::Arrived/Left; a BackendDevice
//                            may be destroyed under it.
//   6. SimDevice::mu_        sim (SimDevice.h): one device's open state and queues.
//      DeviceState::mu_      libusb (Device.h): one device's handle and
//                            transfer pool;
//        -> libusb's own transfer locks (submit and cancel are made under it)
//        -> Core::mu_        libusb (Core.h): the sink, present devices, the
//                            deferred closes.
//   7. model FIFO locks, BusClock::busMu_, capture Writer::mu_: leaves of
//      the data path; EventSources::mu_ (libusb, EventSource.h): the
//      attached GSources and their fds, above only libusb's event-data lock
//      (libusb_get_pollfds) and GLib's context locks.
//   8. DeliverySource::lock  CoreFoundation.cpp: PostDelivery, reached from
//                            AsyncTransfer::Complete and from the sink.
//   9. GLib's context locks, gRunLoopLock.
//
// libusb's event lock is not in the list: a thread holding it (handling
// events) runs transfer and hot-plug callbacks, which take 6 and below, but it
// is never taken by a thread that holds any lock of 6 or below.
//
// What each lock guards is annotated where the data is declared (GUARDED_BY,
// REQUIRES from ThreadSafety.h: gLock's records and list, gRegistryLock's
// tables, the interface and delivery-source locks, the libusb backend's
// mutexes); clang checks them in tests/threadsafety. The order itself is not
// checked by the analysis: it is this list.
//
// ---------------------------------------------------------------------------
// CHECKS. What a paragraph below calls "checked" is what the platform layer
// (PlugIns.cpp, ServiceRegistry.cpp) has made sure of before the call, so a
// backend need not check it again. Every backend still answers
// kIOReturnBadArgument to a null `length` or transfer and to a null buffer
// with bytes to move: cheap guards for direct callers (tests, benchmarks); the
// platform never trips them. Every other check a backend makes guards against
// a race the platform cannot exclude (a Close or an unplug on another thread)
// or against what only the device knows (its endpoints, its configuration).
//
// UNPLUG. An unplugged device ends every waiting transfer, synchronous or
// not, with kIOReturnNoDevice, and every later call but the identity getters,
// Close and ReleaseInterface fails with kIOReturnNoDevice (Open included).
//
// Each operation's paragraph is on its method: thread, locks on entry, what
// was checked, whether and how long it blocks, what it returns. How one
// backend answers where the contract leaves it a choice is written in its own
// header: sim/SimDevice.h, libusb/Device.h.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IOKit.h"

namespace brelk::platform {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// The one name of "no timeout" on the platform's side of every call.
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// One asynchronous transfer, owned by the platform layer until Submit accepts
// it, then lent to the backend until Complete.
struct AsyncTransfer {
  uint8_t endpoint = 0;  // endpoint address, bit 7 set for IN
  TransferType type = TransferType::Bulk;
  uint8_t *buffer = nullptr;
  uint32_t length = 0;

  // Called exactly once per accepted Submit, with the status Transfer would
  // have returned and `actual` the bytes moved. `notBeforeUs`
  // (g_get_monotonic_time scale, 0 = now) lets a backend that models bus time
  // have the completion delivered no earlier than the transfer would end on
  // the wire.
  //   thread  the thread whose call or event ended the transfer (each
  //           backend's header says which); never inside Submit unless the
  //           backend's header allows it.
  //   locks   possibly the backend's device lock (lock 6) and, during an
  //           unplug, the bus locks (3); never gLock.
  //   must    not block and not call into the backend: the platform only
  //           queues the completion on its DeliverySource (lock 8), and the
  //           host's callback runs later, on that source's run loop.
  virtual void Complete(IOReturn status, uint32_t actual, int64_t notBeforeUs) = 0;

 protected:
  ~AsyncTransfer() = default;
};

class BackendDevice {
 public:
  virtual ~BackendDevice() = default;

  // Identity and descriptors.
  //   thread  any, no lock needed, never block; fixed for the device's life
  //           (also after it was unplugged). ConfigDescriptors are exactly the
  //           bytes the device returned: possibly short or malformed.
  virtual uint32_t LocationID() const = 0;
  virtual uint16_t Vendor() const = 0;
  virtual uint16_t Product() const = 0;
  virtual std::string Name() const = 0;
  virtual const std::vector<uint8_t> &DeviceDescriptor() const = 0;
  virtual const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const = 0;
  // The speed the device runs at on its bus, as lsusb names it ("full",
  // "high", ...); "" where the backend cannot tell.
  virtual std::string Speed() const = 0;

  // Takes the device for this device object.
  //   thread   any.  locks on entry: DeviceObject::lock.
  //   checked  this device object is not open (another object on the same
  //            device may be: exclusivity is the backend's).
  //   blocks   no bus I/O.
  //   returns  Success; ExclusiveAccess (open already, here or, where the
  //            backend can tell, in another process); NoDevice; NoMemory;
  //            Error (the system refused otherwise).
  virtual IOReturn Open() = 0;

  // Ends every waiting transfer with Aborted (their Complete called before
  // Close returns; the buffers are the caller's again), then gives the device
  // up. Closing a device that is not open does nothing.
  //   thread   any but inside AsyncTransfer::Complete or a HotplugSink call.
  //   locks on entry: DeviceObject::lock (none when a device object is
  //            destroyed while open).
  //   checked  this device object opened the device.
  //   blocks   until every cancelled transfer is given back (prompt: no bus
  //            traffic is awaited) and until requests running on other
  //            threads have returned.
  virtual void Close() = 0;

  // Selects a configuration by its bConfigurationValue.
  //   thread   any.  locks on entry: none.
  //   checked  the device object is open (a Close may race with the call).
  //   blocks   for the SET_CONFIGURATION request at most (the system's control
  //            timeout); not at all when `value` is the active configuration.
  //   returns  Success; NotOpen; NoDevice; BadArgument (no such
  //            configuration); ExclusiveAccess (interfaces held elsewhere);
  //            Error.
  virtual IOReturn SetConfiguration(uint8_t value) = 0;

  //   thread   any.  locks on entry: none.
  //   checked  this interface object is not open; NOT that the device is open.
  //   blocks   no bus I/O.
  //   returns  Success; NotOpen; NoDevice; BadArgument (no such interface);
  //            ExclusiveAccess (held elsewhere); Error.
  virtual IOReturn ClaimInterface(uint8_t number) = 0;

  //   thread   any.  locks on entry: none.
  //   checked  called once per successful ClaimInterface of the interface
  //            object, after Abort on each of its pipes.
  //   blocks   no bus I/O. Errors are dropped (the device may be gone).
  virtual void ReleaseInterface(uint8_t number) = 0;

  // Moves bytes on one endpoint and waits for the end.
  // *length in: bytes to send or room; out: bytes moved, also on timeout,
  // abort and error (0 when the call never started). An IN transfer reports
  // what the device claimed: a device that over-reports gives more than it
  // wrote (each backend's header says how far). Callers clamp.
  //   thread   any but inside AsyncTransfer::Complete or a HotplugSink call.
  //   locks on entry: none (the library holds no lock across it).
  //   checked  `endpoint` is a pipe of the open interface object, with the
  //            direction of the call; `type` is that pipe's type from the
  //            descriptor; length != null; buffer != null when *length > 0.
  //            NOT checked: that the device is still open (Close may race),
  //            that the device really has the endpoint (descriptors can lie).
  //   blocks   up to timeoutMs: kNoTimeout waits until done, aborted (Abort,
  //            Close, Reset) or unplugged; 0 takes only what the device has
  //            ready now.
  //   returns  Success; Timeout; Aborted; NoDevice; NotOpen;
  //            kIOUSBPipeStalled; Overrun (a babble); BadArgument (the guards;
  //            an endpoint the device lacks); Unsupported (a type the backend
  //            cannot move); NoMemory; Error (the system refused).
  virtual IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                            uint32_t timeoutMs) = 0;

  // Starts an asynchronous transfer.
  //   thread   any.  locks on entry: possibly gLock (a buffered write); never
  //            the interface or device object lock.
  //   checked  as for Transfer, from transfer->endpoint/type/buffer/length;
  //            the interface has its event source.
  //   blocks   no.
  //   returns  Success: Complete will be called exactly once. Anything else:
  //            Complete is never called and the transfer is the caller's
  //            again: NotOpen; NoDevice; BadArgument (the guards; an endpoint
  //            the device lacks); Unsupported; NoMemory; Error.
  virtual IOReturn Submit(AsyncTransfer *transfer) = 0;

  // Ends every transfer waiting on `endpoint`, synchronous ones too, with
  // Aborted and the bytes moved so far. When Abort returns, their Complete
  // has been called and the backend no longer touches their buffers (the
  // library relies on this).
  //   thread   any but inside Complete or a HotplugSink call.
  //   locks on entry: possibly gLock (closing, aborting from the library).
  //   checked  `endpoint` is a pipe of the interface object; that object is
  //            open (or is being closed: then for each of its pipes).
  //   blocks   until the cancelled transfers are given back (prompt).
  //   returns  Success; NotOpen; NoDevice; BadArgument (an endpoint the
  //            device lacks, where the backend knows it).
  virtual IOReturn Abort(uint8_t endpoint) = 0;

  // Clears the endpoint's halt and resets its data toggle.
  //   thread   any.  locks on entry: none.
  //   checked  `endpoint` is a pipe of the open interface object.
  //   blocks   for the CLEAR_FEATURE request at most (the control timeout).
  //   returns  Success; NotOpen; NoDevice; BadArgument (an endpoint the device
  //            lacks); Error. A device that stalls for good stays stalled.
  virtual IOReturn ClearHalt(uint8_t endpoint) = 0;

  // The device starts over (a loopback's FIFOs are empty) and stays open with
  // its interfaces claimed; waiting transfers end with Aborted.
  //   thread   any.  locks on entry: none (the library resets without gLock).
  //   checked  the device object is open.
  //   blocks   for the port reset at most.
  //   returns  Success; NotOpen; NoDevice (also when the device came back as
  //            another one, which then leaves); Error.
  virtual IOReturn Reset() = 0;
};

// Receives arrivals and removals.
//   thread  Start's caller for the devices present at Start; later, the
//           thread each backend's header names (the caller of
//           UsbSimPlug/UsbSimUnplug; a thread handling libusb events).
//   must    not block and not call into the backend (the registry only
//           records and queues notifications on the run loop).
// Left is called once for each device that Arrived, after the device has
// started failing with kIOReturnNoDevice.
class HotplugSink {
 public:
  virtual void Arrived(std::shared_ptr<BackendDevice> device) = 0;
  virtual void Left(const BackendDevice *device) = 0;

 protected:
  ~HotplugSink() = default;
};

class Backend {
 public:
  // Tests only: the platform keeps its backend for the life of the process.
  // Every device still held fails with kIOReturnNoDevice afterwards (open
  // ones are closed) and nothing of the backend stays on any context.
  virtual ~Backend() = default;

  // Reports the devices present now, in a stable order, through
  // sink->Arrived before it returns, then later arrivals and removals.
  //   thread  the thread that loads libBrelkPlatform (ServiceRegistry.cpp),
  //           once, before any other call; no platform lock held.
  //   blocks  no bus I/O (descriptors come from what the system has cached).
  //   does    Start(nullptr) does nothing: the backend is not started and a
  //           later Start with a sink starts it. Once started, a second Start
  //           does nothing.
  virtual void Start(HotplugSink *sink) = 0;

  // From now on the backend's events (completions, timeouts, hot-plug) may
  // also be handled by whatever thread iterates `context`. `parent`, when not
  // null, is the platform's delivery source on `context`: a GSource the
  // backend makes for the context becomes its child, so that GLib dispatches
  // the parent right after it, and a completion handled there reaches its
  // callback in the same iteration of the run loop rather than the next.
  //   thread  any; called by CFRunLoopAddSource before it attaches a platform
  //           source to `context`, possibly with gLock held.
  //   blocks  no (brief locks only). Once per context; repeats are ignored.
  virtual void AttachContext(GMainContext *context, GSource *parent) {
    (void)context;
    (void)parent;
  }
};

}  // namespace brelk::platform
