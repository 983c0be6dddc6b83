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
// THE OPERATIONS. "Checked" is what the platform layer (PlugIns.cpp,
// ServiceRegistry.cpp) has made sure of before the call, so a backend need not
// check it again. Both backends still answer kIOReturnBadArgument to a null `length`
// or transfer and to a null buffer with bytes to move: cheap guards for direct
// callers (tests, benchmarks); the platform never trips them. Every other
// check a backend makes guards against a race the platform cannot exclude
// (a Close or an unplug on another thread) or against what only the device
// knows (its endpoints, its configuration).
//
// Backend::Start(sink)
//   thread   the thread that loads libBrelkPlatform (ServiceRegistry.cpp),
//            once, before any other call; no platform lock held.
//   blocks   no (libusb: lists the devices and reads their descriptors from
//            sysfs, no bus I/O).
//   does     reports the devices present now, in a stable order, through
//            sink->Arrived before it returns (sim: arrival order; libusb: bus,
//            then port path), then later arrivals and removals (see
//            HotplugSink for the threads). A second Start does nothing.
//
// Backend::AttachContext(context)
//   thread   any; called by CFRunLoopAddSource before it attaches a platform
//            source to `context`, possibly with gLock held.
//   blocks   no (takes Core::mu_ and GLib's context lock briefly).
//   does     sim: nothing. libusb: from now on libusb events (transfer
//            completions, timeouts, hot-plug) are also handled by whatever
//            thread iterates `context`. Once per context; repeats are ignored.
//
// BackendDevice identity: LocationID, Vendor, Product, Name, DeviceDescriptor,
// ConfigDescriptors
//   thread   any, no lock needed, never block; fixed for the device's life
//            (also after it was unplugged). ConfigDescriptors are exactly the
//            bytes the device returned: possibly short or malformed.
//
// BackendDevice::Open()
//   thread   any.  locks on entry: DeviceObject::lock.
//   checked  this device object is not open (another object on the same
//            device may be: exclusivity is the backend's).
//   blocks   no (libusb: opens the node and claims every interface of the
//            active configuration: ioctls, no bus I/O).
//   returns  Success; ExclusiveAccess (open already here; libusb also when
//            another process holds an interface); NoDevice; libusb: NoMemory,
//            Error for an open the kernel refuses otherwise.
//
// BackendDevice::Close()
//   thread   any but inside AsyncTransfer::Complete or a HotplugSink call.
//   locks on entry: DeviceObject::lock (none when a device object is
//            destroyed while open).
//   checked  this device object opened the device.
//   blocks   sim: no. libusb: yes, until every cancelled transfer has been
//            given back by the kernel (prompt: no bus traffic is awaited) and
//            until requests running on other threads (SetConfiguration,
//            ClaimInterface, ReleaseInterface, ClearHalt, Reset) have returned.
//            The thread handles libusb events meanwhile, so other devices'
//            completions and hot-plug callbacks may run on it.
//   does     ends every waiting transfer with Aborted (Complete called before
//            Close returns; the buffers are the caller's again), then gives
//            the device up. Closing a device that is not open does nothing.
//
// BackendDevice::SetConfiguration(value)
//   thread   any.  locks on entry: none.
//   checked  the device object is open (a Close may race with the call).
//   blocks   sim: no. libusb: for the SET_CONFIGURATION request (the
//            kernel's control timeout, 5 s, at most), but not at all when
//            `value` is the active configuration (nothing is sent).
//   returns  Success; NotOpen; NoDevice; BadArgument (no such configuration;
//            sim: also 0); libusb: ExclusiveAccess (interfaces held elsewhere),
//            Error. libusb takes 0 as "unconfigured", as the kernel does.
//
// BackendDevice::ClaimInterface(number)
//   thread   any.  locks on entry: none.
//   checked  this interface object is not open; NOT that the device is open.
//   blocks   no (libusb: an ioctl; the interface is already held since Open).
//   returns  Success; NotOpen; NoDevice; BadArgument (no such interface);
//            libusb: ExclusiveAccess (held elsewhere), Error.
//
// BackendDevice::ReleaseInterface(number)
//   thread   any.  locks on entry: none.
//   checked  called once per successful ClaimInterface of the interface
//            object, after Abort on each of its pipes.
//   blocks   no. Errors are dropped (the device may be gone).
//
// BackendDevice::Transfer(endpoint, type, buffer, length, timeoutMs)
//   thread   any but inside AsyncTransfer::Complete or a HotplugSink call
//            (libusb answers Error there: that thread cannot wait).
//   locks on entry: none (the library holds no lock across it).
//   checked  `endpoint` is a pipe of the open interface object, with the
//            direction of the call; `type` is that pipe's type from the
//            descriptor; length != null; buffer != null when *length > 0.
//            NOT checked: that the device is still open (Close may race),
//            that the device really has the endpoint (descriptors can lie).
//   blocks   up to timeoutMs: kNoTimeout waits until done, aborted (Abort,
//            Close, Reset) or unplugged; 0 takes only what the device has
//            ready now (libusb: its shortest wait, 1 ms). A paced simulated
//            device sleeps further until its bytes are through on the bus.
//            libusb: the waiting thread handles libusb events, so other
//            completions and hot-plug callbacks may run on it.
//   returns  *length: bytes moved, also on timeout, abort and error (0 when
//            the call never started). An IN transfer reports what the device
//            claimed: a device that over-reports gives more than it wrote,
//            and the sim passes that through even beyond the room, where
//            libusb ends the transfer with Overrun (a babble) and the bytes
//            received. Callers clamp.
//            Success; Timeout; Aborted; NoDevice; NotOpen; kIOUSBPipeStalled;
//            BadArgument (the guards; sim: an endpoint the device lacks);
//            libusb: Overrun; Unsupported (control or isochronous type);
//            NoMemory; Error (the kernel refused: e.g. an endpoint the device
//            lacks). The sim moves bytes the same way for every type.
//
// BackendDevice::Submit(transfer)
//   thread   any.  locks on entry: possibly gLock (a buffered write); never
//            the interface or device object lock.
//   checked  as for Transfer, from transfer->endpoint/type/buffer/length;
//            the interface has its event source.
//   blocks   no.
//   returns  Success: Complete will be called exactly once (sim: possibly
//            before Submit returns, on this thread, with no lock held;
//            libusb: never inside Submit). Anything else: Complete is never
//            called and the transfer is the caller's again: NotOpen;
//            NoDevice; BadArgument (the guards; sim: an endpoint the device
//            lacks); libusb: Unsupported (type), NoMemory, Error (the kernel
//            refused, e.g. an endpoint the device lacks).
//
// AsyncTransfer::Complete(status, actual, notBeforeUs)   (the platform's)
//   thread   sim: the thread whose call made the transfer end: Submit's
//            caller, the caller of a transfer that made data or room, of
//            Abort, Close, Reset, or of UsbSimUnplug. libusb: a thread
//            handling libusb events: one iterating an attached context, or
//            one waiting in Transfer, Abort or Close of any device.
//   locks    sim: SimDevice::mu_ of the device (not inline in Submit), and
//            gActiveMu and SimBus::mu_ during an unplug. libusb: no backend
//            lock; libusb's event lock.
//   must     not block and not call into the backend; the platform only
//            queues the completion on its DeliverySource (lock 8), and the
//            host's callback runs later, on that source's run loop.
//   status   as Transfer returns, with `actual` the bytes moved.
//
// BackendDevice::Abort(endpoint)
//   thread   any but inside Complete or a HotplugSink call.
//   locks on entry: possibly gLock (closing, aborting from the library).
//   checked  `endpoint` is a pipe of the interface object; that object is
//            open (or is being closed: then for each of its pipes).
//   blocks   sim: no. libusb: yes, until the kernel has given back the
//            cancelled transfers (prompt; the thread handles libusb events
//            meanwhile, as in Close).
//   does     ends every transfer waiting on `endpoint`, synchronous ones too,
//            with Aborted and the bytes moved so far. When Abort returns,
//            their Complete has been called and the backend no longer
//            touches their buffers (the library relies on this).
//   returns  Success; NotOpen; NoDevice; sim: BadArgument (an endpoint the
//            device lacks; libusb: Success, nothing is waiting there).
//
// BackendDevice::ClearHalt(endpoint)
//   thread   any.  locks on entry: none.
//   checked  `endpoint` is a pipe of the open interface object.
//   blocks   sim: no. libusb: for the CLEAR_FEATURE request (5 s at most).
//   returns  Success; NotOpen; NoDevice; BadArgument (an endpoint the device
//            lacks); libusb: Error. A device that stalls for good (the
//            stall=<ep> knob) stays stalled.
//
// BackendDevice::Reset()
//   thread   any.  locks on entry: none (the library resets without gLock).
//   checked  the device object is open.
//   blocks   sim: no. libusb: for the port reset (tens of ms on hardware).
//   does     the device starts over (the loopback FIFOs are empty) and stays
//            open with its interfaces claimed. sim: ends waiting transfers
//            with Aborted first. libusb: the kernel ends them as it resets the
//            port (the umockdev bus of the tests does not model that).
//   returns  Success; NotOpen; NoDevice (libusb: also when the device came
//            back as another one, which then leaves); libusb: Error.
//
// An unplugged device ends every waiting transfer, synchronous or not, with
// kIOReturnNoDevice, and every later call but the identity getters, Close and
// ReleaseInterface fails with kIOReturnNoDevice (Open included).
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
// it, then lent to the backend until Complete (see the table above).
struct AsyncTransfer {
  uint8_t endpoint = 0;  // endpoint address, bit 7 set for IN
  TransferType type = TransferType::Bulk;
  uint8_t *buffer = nullptr;
  uint32_t length = 0;
  // Called once per accepted Submit. `notBeforeUs` (g_get_monotonic_time
  // scale, 0 = now) lets a backend that models bus time have the completion
  // delivered no earlier than the transfer would end on the wire.
  virtual void Complete(IOReturn status, uint32_t actual, int64_t notBeforeUs) = 0;

 protected:
  ~AsyncTransfer() = default;
};

class BackendDevice {
 public:
  virtual ~BackendDevice() = default;

  // Identity and descriptors (see the table).
  virtual uint32_t LocationID() const = 0;
  virtual uint16_t Vendor() const = 0;
  virtual uint16_t Product() const = 0;
  virtual std::string Name() const = 0;
  virtual const std::vector<uint8_t> &DeviceDescriptor() const = 0;
  virtual const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const = 0;

  virtual IOReturn Open() = 0;
  virtual void Close() = 0;
  virtual IOReturn SetConfiguration(uint8_t value) = 0;
  virtual IOReturn ClaimInterface(uint8_t number) = 0;
  virtual void ReleaseInterface(uint8_t number) = 0;
  // *length in: bytes to send or room; out: bytes moved (see the table).
  virtual IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                            uint32_t timeoutMs) = 0;
  virtual IOReturn Submit(AsyncTransfer *transfer) = 0;
  virtual IOReturn Abort(uint8_t endpoint) = 0;
  virtual IOReturn ClearHalt(uint8_t endpoint) = 0;
  virtual IOReturn Reset() = 0;
};

// Receives arrivals and removals.
//   thread  Start's caller for the devices present at Start; later, sim: the
//           caller of UsbSimPlug/UsbSimUnplug, with gActiveMu and SimBus::mu_
//           held (so arrivals and removals keep their order); libusb: a thread
//           handling libusb events, inside libusb's hot-plug callback, with no
//           backend lock held (the device may be destroyed in there: its
//           close is then finished after the callback).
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
  // The sim marks every device unplugged; libusb stops hot-plug, drops its
  // devices (closing those still open) and takes its sources off their
  // contexts.
  virtual ~Backend() = default;
  virtual void Start(HotplugSink *sink) = 0;
  virtual void AttachContext(GMainContext *context) { (void)context; }
};

// Made once, at platform load. BRELK_SIM set: the simulated bus; otherwise libusb.
std::unique_ptr<Backend> MakeSimBackend(const char *description);
// For tests: how many transfers wait in the queue of `endpoint` of a device of
// the simulated bus (0 for any other device).
uint32_t SimQueuedTransfers(BackendDevice &device, uint8_t endpoint);
std::unique_ptr<Backend> MakeLibusbBackend();

}  // namespace brelk::platform
