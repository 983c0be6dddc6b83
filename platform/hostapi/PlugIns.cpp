// PlugIns.cpp - the plug-in, device-interface and interface-interface objects:
// COM-shaped handles (a pointer to a pointer to a function table) over a
// backend device.
//
// Locking: each interface object has its own mutex guarding its open state and
// event source; it is never held across a backend call. A device object's
// mutex is held across BackendDevice::Open and Close (which may wait on the
// libusb backend). Their place in the lock order: Backend.h, LOCK ORDER; what
// each backend call may assume of the checks made here: the table there.
#include <algorithm>
#include <cstring>

#include "PlatformInternal.h"
#include "UsbSim.h"

namespace brelk::platform {

namespace {

// Compares the raw identifier bytes, so two CFUUIDRef objects with equal content match even when
// their pointers differ.
bool SameUUID(const CFUUIDBytes &a, CFUUIDRef b) {
  CFUUIDBytes bb = CFUUIDGetUUIDBytes(b);
  return std::memcmp(a.byte, bb.byte, sizeof a.byte) == 0;
}

// Layout shared by all our COM objects: the function-table pointer first, so a
// pointer to the object is the handle the caller sees.
template <typename VTable>
struct ComObject {
  // Has no default value, so whoever creates an object must set it before handing out the handle.
  // The objects built on this have no virtual functions. Adding one, even a virtual destructor,
  // would put a hidden pointer at the front and callers would read that as the function table.
  const VTable *vtbl;
  // Starts at one: the creator's own reference, passed to whoever receives the handle.
  std::atomic<uint32_t> refs{1};
};

// Unchecked cast: T must be the type whose function table the handle carries. It works without an
// offset because the object and its table pointer share one address.
template <typename T>
T *Self(void *self) {
  return static_cast<T *>(self);
}

// Returns the new count, so 2 after the first call on a fresh object. Relaxed order is enough
// because the caller already holds a reference, which keeps the object alive.
template <typename T>
ULONG ComAddRef(void *self) {
  return Self<T>(self)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Deletes through the exact type T, since the base has no virtual destructor. The acquire-release
// order makes writes by threads that released earlier visible to the one that runs the destructor.
template <typename T>
ULONG ComRelease(void *self) {
  T *object = Self<T>(self);
  uint32_t left = object->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete object;
  // Uses the saved count, because the object may be gone by now.
  return left;
}

// ---------------------------------------------------------------------------
// Interface interface

struct Pipe {
  // USB endpoint address: bit 7 is set for IN, the low four bits are the endpoint number.
  uint8_t address;
  TransferType type;
  uint16_t maxPacketSize;
  uint8_t interval;
};

struct InterfaceObject;

// What outlives the client's handle while transfers are in flight.
struct InterfaceCore {
  // Shared ownership of the node keeps the raw device pointer below valid for as long as this core
  // exists.
  std::shared_ptr<DeviceNode> node;
  BackendDevice *device = nullptr;  // the node's, fixed for the node's life
  // Filled once, before the interface object is handed out, and not changed afterwards. The
  // transfer path relies on this to read it without the lock.
  std::vector<Pipe> pipes;
  uint8_t number = 0;
};

// One asynchronous transfer: handed to the backend, then queued on the
// interface's event source, then run there.
struct PendingIO final : AsyncTransfer, Delivery {
  // Keeps the node and its backend device alive even if the client releases its interface handle
  // before the transfer ends.
  std::shared_ptr<InterfaceCore> core;
  DeliverySource *source = nullptr;  // one reference, held until run or dropped
  IOAsyncCallback1 callback = nullptr;
  void *refcon = nullptr;
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;

  // The source is still null when AsyncTransferStart gives up before taking its reference, hence
  // the test.
  ~PendingIO() override {
    if (source != nullptr) CFRelease(AsRunLoopSource(source));
  }
  // Called with the transfer's outcome. It stores the result first and posts last: once posted,
  // the run-loop thread may run this object and free it, so nothing here may be touched after
  // PostDelivery.
  void Complete(IOReturn result, uint32_t count, int64_t notBefore) override {
    status = result;
    actual = count;
    notBeforeUs = notBefore;
    PostDelivery(source, this);
  }
  void Run() override {
    // The byte count travels inside the pointer argument, not behind it: 512 bytes arrive as the
    // pointer value 0x200, which the callback must cast back and not dereference.
    callback(refcon, status, reinterpret_cast<void *>(static_cast<uintptr_t>(actual)));
  }
};

struct InterfaceObject : ComObject<IOUSBInterfaceInterface> {
  std::shared_ptr<InterfaceCore> core;
  std::mutex lock;
  // Changed under lock; read without it on the transfer path.
  std::atomic<bool> open{false};
  // Created on the first CreateAsyncSource call and kept until the destructor. Asynchronous
  // transfers are refused while it is null.
  DeliverySource *source GUARDED_BY(lock) = nullptr;  // one reference held
  ~InterfaceObject();
};

// The handle is the object's own address seen as a pointer to its first member, the function-table
// pointer. Self reverses this.
IOUSBInterfaceInterfaceHandle HandleOf(InterfaceObject *object) {
  return reinterpret_cast<IOUSBInterfaceInterfaceHandle>(object);
}

// Pipe references count from 1. With two pipes, 1 and 2 map to indexes 0 and 1, while 0 and 3 give
// null. The pointer stays good as long as the core does, because the vector is not resized after
// setup.
const Pipe *PipeFor(InterfaceObject *object, UInt8 pipeRef) {
  if (pipeRef == 0 || pipeRef > object->core->pipes.size()) return nullptr;
  return &object->core->pipes[pipeRef - 1];
}

// The acquire load takes no lock, so the answer is a snapshot: another thread may close the
// interface right after it.
bool IsOpen(InterfaceObject *object) { return object->open.load(std::memory_order_acquire); }

// Ignores what Abort returns, so a failure on one pipe does not keep the remaining pipes from
// being aborted.
void AbortAll(InterfaceObject *object) {
  BackendDevice &device = *object->core->device;
  for (const Pipe &pipe : object->core->pipes) device.Abort(pipe.address);
}

// Recognises just the interface's own identifier. On success the caller gets the same object with
// one more reference, which it must release; on a mismatch the output is set to null.
HRESULT InterfaceQuery(void *self, REFIID iid, LPVOID *ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  if (SameUUID(iid, kIOUSBInterfaceInterfaceID)) {
    ComAddRef<InterfaceObject>(self);
    *ppv = self;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Works in three steps: test the flag under the lock, claim the interface with the lock released,
// then set the flag under the lock again. The gap is there because the object's lock must not be
// held across a backend call.
IOReturn InterfaceOpen(void *self) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (ShouldFail("USBInterfaceOpen", &status)) return status;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    if (object->open) return kIOReturnExclusiveAccess;
  }
  status = object->core->device->ClaimInterface(object->core->number);
  // A failed claim leaves the flag false and no handle registered, so the caller may simply try
  // again.
  if (status != kIOReturnSuccess) return status;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    object->open = true;
  }
  // Registers the handle once the interface is claimed and marked open, so a lookup by location
  // does not find one that is still being opened.
  SetOpenInterface(*object->core->node, HandleOf(object));
  return kIOReturnSuccess;
}

IOReturn InterfaceClose(void *self) {
  auto *object = Self<InterfaceObject>(self);
  {
    std::lock_guard<std::mutex> guard(object->lock);
    if (!object->open) return kIOReturnNotOpen;
    // Cleared before the teardown below, so that a second close gets kIOReturnNotOpen and
    // transfers that test the flag from here on are refused.
    object->open = false;
  }
  ClearOpenInterface(*object->core->node, HandleOf(object));
  // Outstanding transfers are aborted while the interface is still claimed; the claim is given up
  // last.
  AbortAll(object);
  object->core->device->ReleaseInterface(object->core->number);
  return kIOReturnSuccess;
}

InterfaceObject::~InterfaceObject() {
  // Closes an interface the client left open. If it was closed already, the call returns
  // kIOReturnNotOpen and changes nothing.
  InterfaceClose(this);
  // Drops just this object's reference. A transfer still in flight holds its own, so its
  // completion still has a source to post to.
  if (source) CFRelease(AsRunLoopSource(source));
}

IOReturn GetNumEndpoints(void *self, UInt8 *count) {
  if (count == nullptr) return kIOReturnBadArgument;
  *count = static_cast<UInt8>(Self<InterfaceObject>(self)->core->pipes.size());
  return kIOReturnSuccess;
}

// Each output pointer may be null when the caller does not want that value. The interface need not
// be open. An endpoint address of 0x81 gives direction 1 and number 1; 0x02 gives direction 0 and
// number 2.
IOReturn GetPipeProperties(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number,
                           UInt8 *transferType, UInt16 *maxPacketSize, UInt8 *interval) {
  const Pipe *pipe = PipeFor(Self<InterfaceObject>(self), pipeRef);
  if (pipe == nullptr) return kIOReturnBadArgument;
  if (direction) *direction = (pipe->address & 0x80) ? 1 : 0;
  if (number) *number = pipe->address & 0x0F;
  if (transferType) *transferType = static_cast<UInt8>(pipe->type);
  if (maxPacketSize) *maxPacketSize = pipe->maxPacketSize;
  if (interval) *interval = pipe->interval;
  return kIOReturnSuccess;
}

// Returns null both when no source was created yet and when a fault is injected; the status of the
// fault is dropped. No reference is added, so a caller that needs the source beyond this interface
// must retain it.
CFRunLoopSourceRef GetAsyncSource(void *self) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (ShouldFail("GetInterfaceAsyncEventSource", &status)) return nullptr;
  std::lock_guard<std::mutex> guard(object->lock);
  return object->source ? AsRunLoopSource(object->source) : nullptr;
}

// Repeated calls return the same source. The object keeps its one reference and adds none for the
// caller, as in GetAsyncSource. The output is cleared before the fault check, so a failed call
// leaves null there.
IOReturn CreateAsyncSource(void *self, CFRunLoopSourceRef *out) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (out == nullptr) return kIOReturnBadArgument;
  *out = nullptr;
  if (ShouldFail("CreateInterfaceAsyncEventSource", &status)) return status;
  std::lock_guard<std::mutex> guard(object->lock);
  if (object->source == nullptr) object->source = NewDeliverySource("Brelk interface events");
  *out = AsRunLoopSource(object->source);
  return kIOReturnSuccess;
}

// A synchronous transfer with every check made in turn: faults armed, or
// something is wrong with the call.
__attribute__((noinline, cold)) IOReturn SyncTransferChecked(InterfaceObject *object,
                                                             const char *op, const Pipe *pipe,
                                                             bool in, void *buf, UInt32 *size,
                                                             UInt32 timeoutMs) {
  IOReturn status = kIOReturnSuccess;
  // Asked first, so an injected fault takes precedence over errors in the arguments or the open
  // state.
  if (ShouldFail(op, &status)) {
  } else if (pipe == nullptr || ((pipe->address & 0x80) != 0) != in) {
    status = kIOReturnBadArgument;
  } else if (!IsOpen(object)) {
    status = kIOReturnNotOpen;
  } else if (buf == nullptr && *size != 0) {
    status = kIOReturnBadArgument;
  } else {
    // Returns directly so that the count the backend left in *size survives; the refused cases
    // fall through to the reset below.
    return object->core->device->Transfer(pipe->address, pipe->type, buf, size, timeoutMs);
  }
  // Nothing moved: a read must not leave the caller's room standing as a count.
  *size = 0;
  return status;
}

// The outcome of the calling thread's last synchronous transfer, until
// UsbTakeTransferStatus takes it. Per thread: each waits in its own transfer.
struct LastTransfer {
  // False until the thread's first synchronous transfer, and again once the status has been taken.
  bool ran;
  IOReturn status;
};
thread_local LastTransfer tLastTransfer{false, kIOReturnSuccess};

// Common path of the four synchronous calls. It dereferences size, so the read calls test it for
// null beforehand. On entry *size is the room or the length to send.
IOReturn SyncTransfer(void *self, const char *op, UInt8 pipeRef, bool in, void *buf, UInt32 *size,
                      UInt32 timeoutMs) {
  auto *object = Self<InterfaceObject>(self);
  const Pipe *pipe = PipeFor(object, pipeRef);
  IOReturn status;
  // The common case in one test; anything else goes through every check.
  if (gFaultsArmed.load(std::memory_order_relaxed) == 0 && pipe != nullptr &&
      ((pipe->address & 0x80) != 0) == in && IsOpen(object) && (buf != nullptr || *size == 0))
    status = object->core->device->Transfer(pipe->address, pipe->type, buf, size, timeoutMs);
  else
    status = SyncTransferChecked(object, op, pipe, in, buf, size, timeoutMs);
  // Recorded for refused calls too, so the stored status may belong to a transfer that did not
  // reach the device. Asynchronous transfers do not touch it.
  tLastTransfer = LastTransfer{true, status};
  return status;
}

UInt32 TimeoutOf(UInt32 noDataTimeout, UInt32 completionTimeout) {
  // One deadline: the shorter of the two that are set.
  return std::min(noDataTimeout, completionTimeout);
}

// A null size returns before SyncTransfer, so it leaves the thread's recorded status as it was.
IOReturn ReadPipe(void *self, UInt8 pipeRef, void *buf, UInt32 *size) {
  if (size == nullptr) return kIOReturnBadArgument;
  return SyncTransfer(self, "ReadPipe", pipeRef, true, buf, size, kNoTimeout);
}

// Passes the address of its own parameter, so the count written back stays here and the caller
// learns just the status.
IOReturn WritePipe(void *self, UInt8 pipeRef, void *buf, UInt32 size) {
  return SyncTransfer(self, "WritePipe", pipeRef, false, buf, &size, kNoTimeout);
}

IOReturn ReadPipeTO(void *self, UInt8 pipeRef, void *buf, UInt32 *size, UInt32 noData,
                    UInt32 completion) {
  if (size == nullptr) return kIOReturnBadArgument;
  return SyncTransfer(self, "ReadPipeTO", pipeRef, true, buf, size, TimeoutOf(noData, completion));
}

IOReturn WritePipeTO(void *self, UInt8 pipeRef, void *buf, UInt32 size, UInt32 noData,
                     UInt32 completion) {
  return SyncTransfer(self, "WritePipeTO", pipeRef, false, buf, &size,
                      TimeoutOf(noData, completion));
}

// Queues one transfer and returns. The callback runs later on the thread that iterates the
// source's context, so the source must exist before this call and be attached to a run loop for
// the callback to arrive. The buffer is not copied here.
IOReturn AsyncTransferStart(void *self, const char *op, UInt8 pipeRef, bool in, void *buf,
                            UInt32 size, IOAsyncCallback1 callback, void *refcon) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (ShouldFail(op, &status)) return status;
  const Pipe *pipe = PipeFor(object, pipeRef);
  if (pipe == nullptr || ((pipe->address & 0x80) != 0) != in || callback == nullptr ||
      (buf == nullptr && size != 0)) {
    return kIOReturnBadArgument;
  }
  auto *io = new (std::nothrow) PendingIO;
  if (io == nullptr) return kIOReturnNoMemory;
  {
    // Tests the open flag and takes the source under one lock, so both belong to the same moment.
    // The lock is released before Submit, which is a backend call.
    std::lock_guard<std::mutex> guard(object->lock);
    if (!object->open) {
      delete io;
      return kIOReturnNotOpen;
    }
    if (object->source == nullptr) {
      delete io;
      return kIOReturnNoResources;
    }
    io->source = object->source;
    // Taken before Submit because the completion may come on another thread at once, and the
    // client may release the interface meanwhile.
    CFRetain(AsRunLoopSource(io->source));
  }
  io->core = object->core;
  io->callback = callback;
  io->refcon = refcon;
  io->endpoint = pipe->address;
  io->type = pipe->type;
  io->buffer = static_cast<uint8_t *>(buf);
  io->length = size;
  // Fields must be complete by now. After a successful Submit the object belongs to the backend
  // and may already have run and been freed, so only the local status is used.
  status = object->core->device->Submit(io);
  if (status != kIOReturnSuccess) delete io;  // not taken: never completes
  return status;
}

IOReturn ReadPipeAsync(void *self, UInt8 pipeRef, void *buf, UInt32 size, IOAsyncCallback1 callback,
                       void *refcon) {
  return AsyncTransferStart(self, "ReadPipeAsync", pipeRef, true, buf, size, callback, refcon);
}

IOReturn WritePipeAsync(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                        IOAsyncCallback1 callback, void *refcon) {
  return AsyncTransferStart(self, "WritePipeAsync", pipeRef, false, buf, size, callback, refcon);
}

// Needs an open interface but takes no lock. It asks the backend to abort work on this one
// endpoint, where InterfaceClose does so for every pipe.
IOReturn AbortPipe(void *self, UInt8 pipeRef) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (ShouldFail("AbortPipe", &status)) return status;
  const Pipe *pipe = PipeFor(object, pipeRef);
  if (pipe == nullptr) return kIOReturnBadArgument;
  if (!IsOpen(object)) return kIOReturnNotOpen;
  return object->core->device->Abort(pipe->address);
}

// Clears the halt condition of the endpoint through the backend; the checks are those of
// AbortPipe, in the same order.
IOReturn ResetPipe(void *self, UInt8 pipeRef) {
  auto *object = Self<InterfaceObject>(self);
  IOReturn status;
  if (ShouldFail("ResetPipe", &status)) return status;
  const Pipe *pipe = PipeFor(object, pipeRef);
  if (pipe == nullptr) return kIOReturnBadArgument;
  if (!IsOpen(object)) return kIOReturnNotOpen;
  return object->core->device->ClearHalt(pipe->address);
}

// Filled by position, so the order must follow the structure's declaration. Entries with the same
// signature, such as AbortPipe and ResetPipe, could be swapped without a compile error.
const IOUSBInterfaceInterface kInterfaceVTable = {
    nullptr,
    InterfaceQuery,
    ComAddRef<InterfaceObject>,
    ComRelease<InterfaceObject>,
    InterfaceOpen,
    InterfaceClose,
    GetNumEndpoints,
    GetPipeProperties,
    GetAsyncSource,
    CreateAsyncSource,
    ReadPipe,
    WritePipe,
    ReadPipeTO,
    WritePipeTO,
    ReadPipeAsync,
    WritePipeAsync,
    AbortPipe,
    ResetPipe,
};

// ---------------------------------------------------------------------------
// Device interface

struct DeviceObject : ComObject<IOUSBDeviceInterface> {
  std::shared_ptr<DeviceNode> node;
  std::mutex lock;
  bool open GUARDED_BY(lock) = false;
  // Reads the flag without the lock: this runs on the last release, when no other holder remains.
  // It closes a device the client left open.
  ~DeviceObject() {
    if (open) BackendOf(*node).Close();
  }
};

HRESULT DeviceQuery(void *self, REFIID iid, LPVOID *ppv) {
  if (ppv == nullptr) return E_NOINTERFACE;
  if (SameUUID(iid, kIOUSBDeviceInterfaceID)) {
    ComAddRef<DeviceObject>(self);
    *ppv = self;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

IOReturn DeviceOpen(void *self) {
  auto *object = Self<DeviceObject>(self);
  IOReturn status;
  if (ShouldFail("USBDeviceOpen", &status)) return status;
  // Held through Open, so two threads opening the same object are serialised: if the first
  // succeeds, the second sees the flag and gets kIOReturnExclusiveAccess. A failed Open leaves the
  // flag false.
  std::lock_guard<std::mutex> guard(object->lock);
  if (object->open) return kIOReturnExclusiveAccess;
  status = BackendOf(*object->node).Open();
  if (status == kIOReturnSuccess) object->open = true;
  return status;
}

IOReturn DeviceClose(void *self) {
  auto *object = Self<DeviceObject>(self);
  IOReturn status;
  // An injected fault returns before anything changes. The device stays open, and a later close or
  // the destructor still closes it.
  if (ShouldFail("USBDeviceClose", &status)) return status;
  std::lock_guard<std::mutex> guard(object->lock);
  if (!object->open) return kIOReturnNotOpen;
  object->open = false;
  BackendOf(*object->node).Close();
  return kIOReturnSuccess;
}

IOReturn GetNumberOfConfigurations(void *self, UInt8 *count) {
  IOReturn status;
  if (count == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("GetNumberOfConfigurations", &status)) return status;
  const auto &descriptor = BackendOf(*Self<DeviceObject>(self)->node).DeviceDescriptor();
  // A USB device descriptor is 18 bytes long and its last byte, at offset 17, is the number of
  // configurations. A shorter one is rejected before that byte is read.
  if (descriptor.size() < 18) return kIOReturnError;
  *count = descriptor[17];
  return kIOReturnSuccess;
}

// The index is a position counted from 0, not the configuration value stored in the descriptor. An
// empty descriptor is refused like an index past the end. The caller gets a pointer into the
// backend's own bytes and must neither write to them nor free them.
IOReturn GetConfigurationDescriptorPtr(void *self, UInt8 index,
                                       IOUSBConfigurationDescriptorPtr *desc) {
  IOReturn status;
  if (desc == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("GetConfigurationDescriptorPtr", &status)) return status;
  const auto &configs = BackendOf(*Self<DeviceObject>(self)->node).ConfigDescriptors();
  if (index >= configs.size() || configs[index].empty()) return kIOReturnBadArgument;
  // Descriptors never change for the device's life, so the pointer stays valid
  // while the caller holds this interface.
  *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(
      const_cast<uint8_t *>(configs[index].data()));
  return kIOReturnSuccess;
}

// Uses the same index and the same refusals as GetConfigurationDescriptorPtr, so the two calls
// together describe one block of bytes.
IOReturn GetConfigurationDescriptorSize(void *self, UInt8 index, UInt32 *size) {
  if (size == nullptr) return kIOReturnBadArgument;
  const auto &configs = BackendOf(*Self<DeviceObject>(self)->node).ConfigDescriptors();
  if (index >= configs.size() || configs[index].empty()) return kIOReturnBadArgument;
  *size = static_cast<UInt32>(configs[index].size());
  return kIOReturnSuccess;
}

// Requires this object to have the device open. The lock covers just that test and is released
// before the backend call, unlike in DeviceOpen and DeviceClose.
IOReturn SetConfiguration(void *self, UInt8 value) {
  auto *object = Self<DeviceObject>(self);
  IOReturn status;
  if (ShouldFail("SetConfiguration", &status)) return status;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    if (!object->open) return kIOReturnNotOpen;
  }
  return BackendOf(*object->node).SetConfiguration(value);
}

IOReturn CreateInterfaceIterator(void *self, IOUSBFindInterfaceRequest *request,
                                 io_iterator_t *iter) {
  auto *object = Self<DeviceObject>(self);
  IOReturn status;
  if (iter == nullptr) return kIOReturnBadArgument;
  *iter = 0;
  if (ShouldFail("CreateInterfaceIterator", &status)) return status;
  // Interfaces of the configuration the device was last set to (the backend
  // knows it); the first configuration when none was set yet.
  const auto &configs = BackendOf(*object->node).ConfigDescriptors();
  uint8_t value = 0;
  if (!configs.empty() && configs[0].size() >= 6) value = configs[0][5];
  *iter = NewInterfaceIterator(object->node, value, request);
  return kIOReturnSuccess;
}

// Works without opening the device, as do the vendor and product calls below. A null output is
// refused before the fault check is reached.
IOReturn GetLocationID(void *self, UInt32 *location) {
  IOReturn status;
  if (location == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("GetLocationID", &status)) return status;
  *location = BackendOf(*Self<DeviceObject>(self)->node).LocationID();
  return kIOReturnSuccess;
}

IOReturn GetDeviceVendor(void *self, UInt16 *vendor) {
  IOReturn status;
  if (vendor == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("GetDeviceVendor", &status)) return status;
  *vendor = BackendOf(*Self<DeviceObject>(self)->node).Vendor();
  return kIOReturnSuccess;
}

IOReturn GetDeviceProduct(void *self, UInt16 *product) {
  IOReturn status;
  if (product == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("GetDeviceProduct", &status)) return status;
  *product = BackendOf(*Self<DeviceObject>(self)->node).Product();
  return kIOReturnSuccess;
}

// Needs the device open through this very object; another object for the same device has its own
// flag.
IOReturn ResetDevice(void *self) {
  auto *object = Self<DeviceObject>(self);
  IOReturn status;
  if (ShouldFail("ResetDevice", &status)) return status;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    if (!object->open) return kIOReturnNotOpen;
  }
  return BackendOf(*object->node).Reset();
}

// Positional like the interface table: DeviceOpen, DeviceClose and ResetDevice share a signature,
// so a swap among them would compile.
const IOUSBDeviceInterface kDeviceVTable = {
    nullptr,
    DeviceQuery,
    ComAddRef<DeviceObject>,
    ComRelease<DeviceObject>,
    DeviceOpen,
    DeviceClose,
    GetNumberOfConfigurations,
    GetConfigurationDescriptorPtr,
    GetConfigurationDescriptorSize,
    SetConfiguration,
    CreateInterfaceIterator,
    GetLocationID,
    GetDeviceVendor,
    GetDeviceProduct,
    ResetDevice,
};

// ---------------------------------------------------------------------------
// Plug-ins

struct PlugInObject : ComObject<IOCFPlugInInterface> {
  std::shared_ptr<DeviceNode> node;
  // Decides which single kind of object PlugInQuery hands out; the two values below matter just
  // when this is true.
  bool isInterface = false;
  uint8_t configValue = 0;
  uint8_t interfaceNumber = 0;
};

// Unlike the other query functions, this one creates a new object on success, with a count of one
// and its own open state. Two queries therefore give two independent objects. They share the node,
// so they may outlive the plug-in.
HRESULT PlugInQuery(void *self, REFIID iid, LPVOID *ppv) {
  auto *plugIn = Self<PlugInObject>(self);
  IOReturn status;
  if (ppv == nullptr) return E_NOINTERFACE;
  *ppv = nullptr;
  if (ShouldFail("QueryInterface", &status)) return status;
  if (!plugIn->isInterface && SameUUID(iid, kIOUSBDeviceInterfaceID)) {
    auto *device = new (std::nothrow) DeviceObject;
    if (device == nullptr) return E_NOINTERFACE;
    device->vtbl = &kDeviceVTable;
    device->node = plugIn->node;
    *ppv = device;
    return S_OK;
  }
  if (plugIn->isInterface && SameUUID(iid, kIOUSBInterfaceInterfaceID)) {
    auto core = std::make_shared<InterfaceCore>();
    core->node = plugIn->node;
    core->device = &BackendOf(*plugIn->node);
    core->number = plugIn->interfaceNumber;
    // Builds the pipe list from the descriptors: the configuration whose value matches, then
    // alternate setting 0 of the wanted interface. The endpoints keep their descriptor order,
    // which fixes the pipe references. If nothing matches, the object is still created, with no
    // pipes.
    for (const auto &config : BackendOf(*plugIn->node).ConfigDescriptors()) {
      // Byte 5 of a configuration descriptor is its configuration value, so at least 6 bytes must
      // be present before it is read.
      if (config.size() < 6 || config[5] != plugIn->configValue) continue;
      for (const auto &info : ParseInterfaces(config)) {
        if (info.number != plugIn->interfaceNumber || info.alternate != 0) continue;
        for (const auto &ep : info.endpoints) {
          // The low two bits of the endpoint attributes hold the transfer type; masking drops the
          // higher bits, so 0x0D becomes 1.
          core->pipes.push_back(Pipe{ep.address, static_cast<TransferType>(ep.attributes & 3),
                                     ep.maxPacketSize, ep.interval});
        }
        break;
      }
      break;
    }
    auto *object = new (std::nothrow) InterfaceObject;
    // The output was set to null at the start, and the core is freed on return.
    if (object == nullptr) return E_NOINTERFACE;
    object->vtbl = &kInterfaceVTable;
    object->core = std::move(core);
    *ppv = object;
    return S_OK;
  }
  return E_NOINTERFACE;
}

const IOCFPlugInInterface kPlugInVTable = {nullptr, PlugInQuery, ComAddRef<PlugInObject>,
                                           ComRelease<PlugInObject>};

// Returns null when memory runs out. Otherwise the caller owns the single reference and gives it
// up through the table's release entry.
IOCFPlugInInterfaceHandle NewPlugIn(std::shared_ptr<DeviceNode> node, bool isInterface,
                                    uint8_t configValue, uint8_t interfaceNumber) {
  auto *plugIn = new (std::nothrow) PlugInObject;
  if (plugIn == nullptr) return nullptr;
  plugIn->vtbl = &kPlugInVTable;
  plugIn->node = std::move(node);
  plugIn->isInterface = isInterface;
  plugIn->configValue = configValue;
  plugIn->interfaceNumber = interfaceNumber;
  return reinterpret_cast<IOCFPlugInInterfaceHandle>(plugIn);
}

}  // namespace

// The two zeros are placeholders: PlugInQuery does not read them for a device plug-in.
IOCFPlugInInterfaceHandle NewDevicePlugIn(std::shared_ptr<DeviceNode> node) {
  return NewPlugIn(std::move(node), false, 0, 0);
}

IOCFPlugInInterfaceHandle NewInterfacePlugIn(std::shared_ptr<DeviceNode> node, uint8_t configValue,
                                             uint8_t interfaceNumber) {
  return NewPlugIn(std::move(node), true, configValue, interfaceNumber);
}

}  // namespace brelk::platform

// Hands out the calling thread's last status once. After a read refused as not open, the first
// call returns 1 with that status and the next returns 0, leaving the output untouched. Passing
// null still uses the status up.
extern "C" USBSIM_API int UsbTakeTransferStatus(int32_t *status) {
  auto &last = brelk::platform::tLastTransfer;
  if (!last.ran) return 0;
  if (status != nullptr) *status = last.status;
  last.ran = false;
  return 1;
}
