// PlatformInternal.h - shared pieces of the platform layer (not installed).
// Locks named here fit into the one lock order written in Backend.h.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "IOKit.h"
#include "ThreadSafety.h"

namespace brelk::platform {

// Base of every CoreFoundation-shaped object: a thread-safe reference count.
struct OpaqueCFObject {
  mutable std::atomic<int> refs{1};
  virtual ~OpaqueCFObject() = default;
};

// --- Fault injection (UsbSimFail) ---
// True when the next call of `operation` is to fail; *status gets the status.
// Costs one relaxed atomic load while no fault is armed (the transfer path
// asks on every call).
extern std::atomic<int> gFaultsArmed;
bool ShouldFailArmed(const char *operation, IOReturn *status);
inline bool ShouldFail(const char *operation, IOReturn *status) {
  return gFaultsArmed.load(std::memory_order_relaxed) != 0 && ShouldFailArmed(operation, status);
}

// --- Messages of the UsbSim* calls ---
// Prints `line` on standard error and keeps it as the calling thread's
// UsbSimLastError.
void UsbSimComplain(const std::string &line) noexcept;
// `text` as a message shows it: control bytes (and the backslash) as \xNN, so
// that one message is one line whatever was given.
std::string Printable(const std::string &text);

// --- Run-loop delivery ---
// Work queued on a DeliverySource, run on the thread that iterates the context
// the source is attached to, with no platform lock held.
struct Delivery {
  virtual ~Delivery() = default;
  virtual void Run() = 0;
  int64_t notBeforeUs = 0;  // not run before this monotonic time
  Delivery *next = nullptr;
};

// A run-loop source: a GSource with a FIFO of deliveries. Any thread may Post;
// Run happens only inside the attached context. Reference counted through the
// OpaqueCFObject count (CFRetain / CFRelease); the last release destroys the GSource
// and drops what is still queued.
class DeliverySource;
DeliverySource *NewDeliverySource(const char *name);
void PostDelivery(DeliverySource *source, Delivery *delivery);
CFRunLoopSourceRef AsRunLoopSource(DeliverySource *source);
DeliverySource *FromRunLoopSource(CFRunLoopSourceRef source);

// --- The registry of devices the backend reports ---
struct DeviceNode;

std::shared_ptr<DeviceNode> FindDeviceNode(uint32_t locationID);
Backend *ActiveBackend();

// Plug-in objects (PlugIns.cpp) made for services (ServiceRegistry.cpp).
IOCFPlugInInterfaceHandle NewDevicePlugIn(std::shared_ptr<DeviceNode> node);
IOCFPlugInInterfaceHandle NewInterfacePlugIn(std::shared_ptr<DeviceNode> node, uint8_t configValue,
                                             uint8_t interfaceNumber);
io_iterator_t NewInterfaceIterator(std::shared_ptr<DeviceNode> node, uint8_t configValue,
                                   const IOUSBFindInterfaceRequest *request);
BackendDevice &BackendOf(const DeviceNode &node);

// The interface handle opened on a device (set while open), for
// CopyOpenInterfaceForLocation.
void SetOpenInterface(DeviceNode &node, IOUSBInterfaceInterfaceHandle handle);
void ClearOpenInterface(DeviceNode &node, IOUSBInterfaceInterfaceHandle handle);

// Walks a configuration descriptor safely: only whole descriptors inside the
// bytes really present are visited.
struct EndpointInfo {
  uint8_t address;
  uint8_t attributes;
  uint16_t maxPacketSize;
  uint8_t interval;
};
struct InterfaceInfo {
  uint8_t number;
  uint8_t alternate;
  uint8_t cls, subClass, protocol;
  std::vector<EndpointInfo> endpoints;
};
std::vector<InterfaceInfo> ParseInterfaces(const std::vector<uint8_t> &config);

}  // namespace brelk::platform
