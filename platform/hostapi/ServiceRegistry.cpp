// ServiceRegistry.cpp - the service registry: io_object_t handles, services, iterators,
// matching and interest notifications, notification ports, and the hot-plug
// sink the backend reports to.
//
// Locking: gRegistryLock guards every table here. It is never held while a
// handler runs (handlers run from DeliverySources on the host's run loop) nor
// while a backend call that may block is made.
//
// Cost: an arrival, a removal, a lookup by location ID and the release of a
// device's notification take the same time however many devices are present
// (a hash table beside the arrival-ordered list; each device keeps its own
// interest notifications). Only a new matching registration and the
// destruction of a notification port walk every device.
//
// Memory: a rig keeps thousands of nodes, so what a present node needs is in
// the node itself (its links in the arrival order and among the nodes of its
// location ID, its interest notifications' chain) rather than in list, vector
// and hash nodes of their own: an arrival makes one chunk here that lives as
// long as the device (and one hash node), and a removal touches the node and
// its neighbours only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "Capture.h"
#include "PlatformInternal.h"
#include "SimBus.h"
#include "libusb/LibusbBackend.h"

namespace brelk::platform {

bool DictionaryClass(CFDictionaryRef dict, std::string *className);
bool DictionaryNumber(CFDictionaryRef dict, const char *key, int32_t *value);

namespace {
struct InterestNotification;

// Guards every table of this file and the fields marked GUARDED_BY.
std::mutex gRegistryLock;
}  // namespace

struct DeviceNode {
  std::shared_ptr<BackendDevice> backend;
  uint32_t locationID = 0;
  uint16_t vendor = 0, product = 0;
  std::string name;
  bool terminated GUARDED_BY(gRegistryLock) = false;
  IOUSBInterfaceInterfaceHandle openInterface GUARDED_BY(gRegistryLock) = nullptr;
  // While present: the registry's reference to the node, its neighbours in
  // arrival order (Tables::first ... last), and the next newer present node
  // with the same location ID (Tables::byLocation holds the oldest).
  std::shared_ptr<DeviceNode> listed GUARDED_BY(gRegistryLock);
  DeviceNode *prev GUARDED_BY(gRegistryLock) = nullptr;
  DeviceNode *next GUARDED_BY(gRegistryLock) = nullptr;
  DeviceNode *sameID GUARDED_BY(gRegistryLock) = nullptr;
  // The interest notifications registered for it and not yet told or
  // released, oldest first, chained through InterestNotification::next.
  std::shared_ptr<InterestNotification> interest GUARDED_BY(gRegistryLock);
};

namespace {

struct IOObject {
  virtual ~IOObject() = default;
};

struct ServiceObject : IOObject {
  std::shared_ptr<DeviceNode> node;
  bool isInterface = false;
  uint8_t configValue = 0;
  uint8_t interfaceNumber = 0;
};

struct MatchingNotification;

struct IteratorObject : IOObject {
  std::deque<std::shared_ptr<ServiceObject>> pending GUARDED_BY(gRegistryLock);
  bool armed GUARDED_BY(gRegistryLock) = false;
};

struct PortState {
  DeliverySource *source = nullptr;  // one reference held by the port
};

struct MatchingNotification : IOObject {
  std::shared_ptr<PortState> port;
  std::string className;
  bool hasVendor = false, hasProduct = false;
  int32_t vendor = 0, product = 0;
  IOServiceMatchingCallback callback = nullptr;
  void *refCon = nullptr;
  io_iterator_t iteratorHandle = 0;
  std::shared_ptr<IteratorObject> iterator;
  bool active GUARDED_BY(gRegistryLock) = true;
  // A MatchDelivery is queued and has not started: an arrival then adds to
  // the iterator only, since that delivery hands the handler everything
  // pending when it runs (a rig's arrivals make one delivery, not one each).
  bool posted GUARDED_BY(gRegistryLock) = false;
};

struct InterestNotification : IOObject {
  std::shared_ptr<PortState> port;
  std::shared_ptr<DeviceNode> node;
  IOServiceInterestCallback callback = nullptr;
  void *refCon = nullptr;
  bool active GUARDED_BY(gRegistryLock) = true;      // cleared by IOObjectRelease
  bool delivered GUARDED_BY(gRegistryLock) = false;  // termination told once
  // The next of its node's chain (DeviceNode::interest) while on it.
  std::shared_ptr<InterestNotification> next GUARDED_BY(gRegistryLock);
};

// The tables live for the whole process (never destroyed, so that nothing
// depends on the order of static destruction at exit). Guarded by gRegistryLock.
struct Tables {
  uint32_t nextHandle = 0x1003;
  // Each reference is its own handle.
  std::unordered_map<io_object_t, std::shared_ptr<IOObject>> handles;
  // The present devices in arrival order (linked through DeviceNode::prev
  // and next), and by location ID: the oldest there (a backend may report a
  // device at an ID before the removal of the one that had it), the newer
  // ones chained behind it through DeviceNode::sameID.
  DeviceNode *first = nullptr;
  DeviceNode *last = nullptr;
  std::unordered_map<uint32_t, DeviceNode *> byLocation;
  std::vector<std::shared_ptr<MatchingNotification>> matching;
};
Tables &Tab() REQUIRES(gRegistryLock) {
  static Tables *tables = [] {
    auto *t = new Tables;
    // A rig of thousands of devices arrives without the tables growing step by step.
    t->handles.reserve(16384);
    t->byLocation.reserve(4096);
    return t;
  }();
  return *tables;
}

io_object_t NewHandleLocked(std::shared_ptr<IOObject> object) REQUIRES(gRegistryLock) {
  io_object_t handle;
  do {
    handle = Tab().nextHandle++;
    if (Tab().nextHandle == 0) Tab().nextHandle = 0x1003;
  } while (handle == 0 || Tab().handles.count(handle) != 0);
  Tab().handles.emplace(handle, std::move(object));
  return handle;
}

template <typename T>
std::shared_ptr<T> LookupLocked(io_object_t handle) REQUIRES(gRegistryLock) {
  auto it = Tab().handles.find(handle);
  if (it == Tab().handles.end()) return nullptr;
  return std::dynamic_pointer_cast<T>(it->second);
}

bool MatchesLocked(const MatchingNotification &m, const DeviceNode &node) REQUIRES(gRegistryLock) {
  if (m.className != kIOUSBDeviceClassName) return false;
  if (m.hasVendor && m.vendor != node.vendor) return false;
  if (m.hasProduct && m.product != node.product) return false;
  return true;
}

std::shared_ptr<ServiceObject> DeviceService(const std::shared_ptr<DeviceNode> &node) {
  auto service = std::make_shared<ServiceObject>();
  service->node = node;
  return service;
}

// Runs a matching handler on the port's run loop: only while armed, that is
// after the handler drained the iterator, and only when something is waiting.
struct MatchDelivery final : Delivery {
  std::shared_ptr<MatchingNotification> notification;
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(gRegistryLock);
      notification->posted = false;
      auto &it = *notification->iterator;
      // Devices that left before anyone looked are dropped here (and skipped
      // by IOIteratorNext), not searched for at their removal.
      while (!it.pending.empty() && it.pending.front()->node->terminated) it.pending.pop_front();
      if (!notification->active || !it.armed || it.pending.empty()) return;
      it.armed = false;
    }
    notification->callback(notification->refCon, notification->iteratorHandle);
  }
};

struct TerminateDelivery final : Delivery {
  std::shared_ptr<InterestNotification> notification;
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(gRegistryLock);
      if (!notification->active) return;
    }
    notification->callback(notification->refCon, 0, kIOMessageServiceIsTerminated, nullptr);
  }
};

void PostTerminateLocked(const std::shared_ptr<InterestNotification> &n) REQUIRES(gRegistryLock) {
  if (n->delivered || !n->active) return;
  n->delivered = true;
  auto *delivery = new TerminateDelivery;
  delivery->notification = n;
  PostDelivery(n->port->source, delivery);
}

// Ends the matching notifications `gone` picks: deliveries already posted see
// them inactive, and they leave the list, so a host that registers and tears
// down again and again (a library loaded and unloaded in a loop) does not make
// the list, or each arrival's walk over it, grow. gRegistryLock held.
template <typename Pred>
void DropMatchingLocked(Pred gone) REQUIRES(gRegistryLock) {
  auto &matching = Tab().matching;
  for (auto &m : matching) {
    if (gone(*m)) m->active = false;
  }
  auto inactive = [](const auto &m) {
    AssertHeld(gRegistryLock);  // remove_if calls it here, under the lock
    return !m->active;
  };
  matching.erase(std::remove_if(matching.begin(), matching.end(), inactive), matching.end());
}

class Sink final : public HotplugSink {
 public:
  void Arrived(std::shared_ptr<BackendDevice> device) override {
    auto node = std::make_shared<DeviceNode>();
    node->locationID = device->LocationID();
    node->vendor = device->Vendor();
    node->product = device->Product();
    node->name = device->Name();
    node->backend = std::move(device);
    std::lock_guard<std::mutex> lock(gRegistryLock);
    Tables &t = Tab();
    DeviceNode *&oldest = t.byLocation[node->locationID];
    if (oldest == nullptr) {
      oldest = node.get();
    } else {
      DeviceNode *newest = oldest;
      while (newest->sameID != nullptr) newest = newest->sameID;
      newest->sameID = node.get();
    }
    node->listed = node;
    node->prev = t.last;
    (t.last != nullptr ? t.last->next : t.first) = node.get();
    t.last = node.get();
    for (auto &m : t.matching) {
      if (!m->active || !MatchesLocked(*m, *node)) continue;
      m->iterator->pending.push_back(DeviceService(node));
      if (m->posted) continue;
      m->posted = true;
      auto *delivery = new MatchDelivery;
      delivery->notification = m;
      PostDelivery(m->port->source, delivery);
    }
  }

  // The device is found by its location ID (fixed for its life, and asked
  // without a lock) among the present nodes with that ID.
  void Left(const BackendDevice *device) override {
    const uint32_t locationID = device->LocationID();
    std::lock_guard<std::mutex> lock(gRegistryLock);
    Tables &t = Tab();
    auto found = t.byLocation.find(locationID);
    if (found == t.byLocation.end()) return;
    DeviceNode **link = &found->second;
    while (*link != nullptr && (*link)->backend.get() != device) link = &(*link)->sameID;
    if (*link == nullptr) return;
    std::shared_ptr<DeviceNode> node = std::move((*link)->listed);
    *link = node->sameID;
    node->sameID = nullptr;
    if (found->second == nullptr) t.byLocation.erase(found);
    (node->prev != nullptr ? node->prev->next : t.first) = node->next;
    (node->next != nullptr ? node->next->prev : t.last) = node->prev;
    node->prev = node->next = nullptr;
    node->terminated = true;
    std::shared_ptr<InterestNotification> n = std::move(node->interest);
    while (n != nullptr) {
      PostTerminateLocked(n);
      std::shared_ptr<InterestNotification> next = std::move(n->next);
      n = std::move(next);
    }
  }
};

Sink gSink;
Backend *gBackend = nullptr;  // made once at load, kept for the life of the process

}  // namespace

// ---------------------------------------------------------------------------

Backend *ActiveBackend() { return gBackend; }

std::shared_ptr<DeviceNode> FindDeviceNode(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto found = Tab().byLocation.find(locationID);
  if (found == Tab().byLocation.end()) return nullptr;
  return found->second->listed;
}

BackendDevice &BackendOf(const DeviceNode &node) { return *node.backend; }

void SetOpenInterface(DeviceNode &node, IOUSBInterfaceInterfaceHandle handle) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  node.openInterface = handle;
}

void ClearOpenInterface(DeviceNode &node, IOUSBInterfaceInterfaceHandle handle) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (node.openInterface == handle) node.openInterface = nullptr;
}

IOUSBInterfaceInterfaceHandle CopyOpenInterfaceForLocation(UInt32 locationID) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto found = Tab().byLocation.find(locationID);
  if (found == Tab().byLocation.end()) return nullptr;
  for (DeviceNode *node = found->second; node != nullptr; node = node->sameID) {
    if (node->openInterface != nullptr) {
      (*node->openInterface)->AddRef(node->openInterface);
      return node->openInterface;
    }
  }
  return nullptr;
}

std::vector<DeviceReport> CopyDeviceReports() {
  // The nodes are gathered under the lock; their backends' identity is fixed
  // for their life and read without it.
  std::vector<std::shared_ptr<DeviceNode>> nodes;
  {
    std::lock_guard<std::mutex> lock(gRegistryLock);
    for (DeviceNode *node = Tab().first; node != nullptr; node = node->next) {
      nodes.push_back(node->listed);
    }
  }
  std::vector<DeviceReport> reports;
  reports.reserve(nodes.size());
  for (const auto &node : nodes) {
    const BackendDevice &device = *node->backend;
    DeviceReport r;
    r.locationID = node->locationID;
    r.vendor = node->vendor;
    r.product = node->product;
    r.name = node->name;
    r.speed = device.Speed();
    r.deviceDescriptor = device.DeviceDescriptor();
    r.configDescriptors = device.ConfigDescriptors();
    reports.push_back(std::move(r));
  }
  return reports;
}

io_iterator_t NewInterfaceIterator(std::shared_ptr<DeviceNode> node, uint8_t configValue,
                                   const IOUSBFindInterfaceRequest *request) {
  // The services are gathered without the lock (the descriptors are fixed)
  // and handed to the iterator with it.
  std::deque<std::shared_ptr<ServiceObject>> found;
  const auto &configs = node->backend->ConfigDescriptors();
  for (const auto &config : configs) {
    if (config.size() < 6 || config[5] != configValue) continue;
    for (const auto &info : ParseInterfaces(config)) {
      auto wanted = [](UInt16 want, uint8_t have) {
        return want == kIOUSBFindInterfaceDontCare || want == have;
      };
      UInt16 alt = request ? request->bAlternateSetting : kIOUSBFindInterfaceDontCare;
      if (alt == kIOUSBFindInterfaceDontCare && info.alternate != 0) continue;
      if (request &&
          !(wanted(request->bInterfaceClass, info.cls) &&
            wanted(request->bInterfaceSubClass, info.subClass) &&
            wanted(request->bInterfaceProtocol, info.protocol) && wanted(alt, info.alternate))) {
        continue;
      }
      auto service = std::make_shared<ServiceObject>();
      service->node = node;
      service->isInterface = true;
      service->configValue = configValue;
      service->interfaceNumber = info.number;
      found.push_back(service);
    }
    break;
  }
  auto iterator = std::make_shared<IteratorObject>();
  std::lock_guard<std::mutex> lock(gRegistryLock);
  iterator->pending = std::move(found);
  return NewHandleLocked(iterator);
}

std::vector<InterfaceInfo> ParseInterfaces(const std::vector<uint8_t> &config) {
  std::vector<InterfaceInfo> out;
  size_t total = config.size();
  if (total >= 4) {
    size_t claimed = static_cast<size_t>(config[2] | (config[3] << 8));
    if (claimed < total) total = claimed;
  }
  if (config.empty() || config[0] < 2) return out;
  size_t pos = config[0];
  InterfaceInfo *current = nullptr;
  while (pos + 2 <= total) {
    uint8_t length = config[pos];
    uint8_t type = config[pos + 1];
    if (length < 2 || pos + length > total) break;
    if (type == 4 && length >= 9) {  // interface
      out.push_back(InterfaceInfo{
          config[pos + 2], config[pos + 3], config[pos + 5], config[pos + 6], config[pos + 7], {}});
      current = &out.back();
    } else if (type == 5 && length >= 7 && current != nullptr) {  // endpoint
      current->endpoints.push_back(EndpointInfo{
          config[pos + 2], config[pos + 3],
          static_cast<uint16_t>(config[pos + 4] | (config[pos + 5] << 8)), config[pos + 6]});
    }
    pos += length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Notification ports

}  // namespace brelk::platform

struct brelk::platform::IONotificationPort {
  std::shared_ptr<PortState> state;
};

namespace brelk::platform {

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  IOReturn status;
  if (ShouldFail("IONotificationPortCreate", &status)) return nullptr;
  auto *port = new IONotificationPort;
  port->state = std::make_shared<PortState>();
  port->state->source = NewDeliverySource("Brelk notification port");
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef port) {
  if (port == nullptr) return;
  CFRunLoopSourceRef source = AsRunLoopSource(port->state->source);
  CFRunLoopSourceInvalidate(source);
  {
    std::lock_guard<std::mutex> lock(gRegistryLock);
    DropMatchingLocked([&](const MatchingNotification &m) { return m.port == port->state; });
    for (DeviceNode *node = Tab().first; node != nullptr; node = node->next) {
      for (InterestNotification *n = node->interest.get(); n != nullptr; n = n->next.get()) {
        if (n->port == port->state) n->active = false;
      }
    }
  }
  CFRelease(source);
  delete port;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef port) {
  IOReturn status;
  if (port == nullptr || ShouldFail("IONotificationPortGetRunLoopSource", &status)) return nullptr;
  return AsRunLoopSource(port->state->source);
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef port,
                                               const char *notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void *refCon,
                                               io_iterator_t *notification) {
  IOReturn status = kIOReturnSuccess;
  if (ShouldFail("IOServiceAddMatchingNotification", &status) || port == nullptr ||
      matching == nullptr || callback == nullptr || notification == nullptr ||
      notificationType == nullptr ||
      std::strcmp(notificationType, kIOFirstMatchNotification) != 0) {
    if (status == kIOReturnSuccess) status = kIOReturnBadArgument;
    // The reference is consumed whatever the outcome.
    CFRelease(matching);
    return status;
  }
  auto m = std::make_shared<MatchingNotification>();
  m->port = port->state;
  DictionaryClass(matching, &m->className);
  m->hasVendor = DictionaryNumber(matching, "idVendor", &m->vendor);
  m->hasProduct = DictionaryNumber(matching, "idProduct", &m->product);
  m->callback = callback;
  m->refCon = refCon;
  m->iterator = std::make_shared<IteratorObject>();
  CFRelease(matching);
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (DeviceNode *node = Tab().first; node != nullptr; node = node->next) {
    if (MatchesLocked(*m, *node)) m->iterator->pending.push_back(DeviceService(node->listed));
  }
  m->iteratorHandle = NewHandleLocked(m->iterator);
  Tab().matching.push_back(m);
  *notification = m->iteratorHandle;
  return kIOReturnSuccess;
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef port, io_service_t service,
                                               const char *interestType,
                                               IOServiceInterestCallback callback, void *refCon,
                                               io_object_t *notification) {
  IOReturn status = kIOReturnSuccess;
  if (ShouldFail("IOServiceAddInterestNotification", &status)) return status;
  if (port == nullptr || callback == nullptr || notification == nullptr ||
      interestType == nullptr || std::strcmp(interestType, kIOGeneralInterest) != 0) {
    return kIOReturnBadArgument;
  }
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto svc = LookupLocked<ServiceObject>(service);
  if (!svc) return kIOReturnBadArgument;
  auto n = std::make_shared<InterestNotification>();
  n->port = port->state;
  n->node = svc->node;
  n->callback = callback;
  n->refCon = refCon;
  *notification = NewHandleLocked(n);
  if (svc->node->terminated) {
    // Gone before anyone listened: tell at once rather than never.
    PostTerminateLocked(n);
  } else {
    std::shared_ptr<InterestNotification> *tail = &svc->node->interest;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = std::move(n);
  }
  return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  IOReturn status;
  if (ShouldFail("IOIteratorNext", &status)) return 0;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto it = LookupLocked<IteratorObject>(iterator);
  if (!it) return 0;
  while (!it->pending.empty()) {
    auto service = it->pending.front();
    it->pending.pop_front();
    if (service->node->terminated) continue;
    return NewHandleLocked(service);
  }
  it->armed = true;
  return 0;
}

kern_return_t IORegistryEntryGetName(io_object_t entry, char *name) {
  IOReturn status;
  if (name == nullptr) return kIOReturnBadArgument;
  if (ShouldFail("IORegistryEntryGetName", &status)) return status;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto svc = LookupLocked<ServiceObject>(entry);
  if (!svc) return kIOReturnBadArgument;
  std::snprintf(name, sizeof(io_name_t), "%s",
                svc->isInterface ? "IOUSBInterface" : svc->node->name.c_str());
  return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
  std::shared_ptr<IOObject> released;  // destroyed after the lock is dropped
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto it = Tab().handles.find(object);
  if (it == Tab().handles.end()) return kIOReturnBadArgument;
  released = std::move(it->second);
  Tab().handles.erase(it);
  if (auto iterator = std::dynamic_pointer_cast<IteratorObject>(released)) {
    // A matching notification's iterator is the notification itself.
    DropMatchingLocked([&](const MatchingNotification &m) { return m.iterator == iterator; });
  } else if (auto n = std::dynamic_pointer_cast<InterestNotification>(released)) {
    n->active = false;
    // Off its node's chain (a device has one or two).
    for (auto *link = &n->node->interest; *link != nullptr; link = &(*link)->next) {
      if (*link == n) {
        *link = std::move(n->next);
        break;
      }
    }
  }
  return kIOReturnSuccess;
}

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterfaceHandle *theInterface,
                                                SInt32 *theScore) {
  IOReturn status;
  if (theInterface == nullptr) return kIOReturnBadArgument;
  *theInterface = nullptr;
  if (theScore) *theScore = 0;
  if (ShouldFail("IOCreatePlugInInterfaceForService", &status)) return status;
  std::shared_ptr<ServiceObject> svc;
  {
    std::lock_guard<std::mutex> lock(gRegistryLock);
    svc = LookupLocked<ServiceObject>(service);
    if (!svc) return kIOReturnBadArgument;
    if (svc->node->terminated) return kIOReturnNoDevice;
  }
  if (interfaceType != kIOCFPlugInInterfaceID) return kIOReturnUnsupported;
  if (!svc->isInterface && pluginType == kIOUSBDeviceUserClientTypeID) {
    *theInterface = NewDevicePlugIn(svc->node);
  } else if (svc->isInterface && pluginType == kIOUSBInterfaceUserClientTypeID) {
    *theInterface = NewInterfacePlugIn(svc->node, svc->configValue, svc->interfaceNumber);
  } else {
    return kIOReturnUnsupported;
  }
  return *theInterface ? kIOReturnSuccess : kIOReturnNoMemory;
}

// ---------------------------------------------------------------------------
// Platform start: the backend is chosen once, when the platform library loads.

namespace {
__attribute__((constructor)) void StartPlatform() {
  const char *sim = std::getenv("BRELK_SIM");
  gBackend = (sim != nullptr ? MakeSimBackend(sim) : MakeLibusbBackend()).release();
  if (gBackend) gBackend->Start(CaptureSinkFor(std::getenv("BRELK_CAPTURE"), &gSink));
}
}  // namespace

}  // namespace brelk::platform
