// Discovery.cpp - load-time start-up, arrivals, removals and the host's notify
// routine.
//
// Threads: the initialiser runs on the loading thread; both handlers run on
// that thread, inside it at load and afterwards from its run loop. The host's
// routine is always called with gLock released, so it may call back into the
// library.
#include <cstdio>
#include <cstdlib>

#include "DeviceList.h"
#include "FamilyIds.h"

namespace brelk {

DeviceNotifyRoutine gNotifyRoutine = nullptr;  // guarded by gLock

namespace {

constexpr int32_t kVendorIDs[2] = {kFamilyVendor, kFamilySecondVendor};
constexpr int32_t kProductID = kFamilyProduct;

IONotificationPortRef gNotifyPort = nullptr;
CFRunLoopRef gRunLoop = nullptr;
io_iterator_t gAddedIter = 0;
io_iterator_t gAddedIter2 = 0;

DeviceNotifyRoutine CurrentRoutine() {
  std::lock_guard<std::mutex> lock(gLock);
  return gNotifyRoutine;
}

void DeviceNotification(void *refCon, io_service_t, UInt32 messageType, void *) {
  if (messageType != kIOMessageServiceIsTerminated) return;
  auto *info = static_cast<DeviceInfo *>(refCon);
  uint32_t location;
  {
    std::lock_guard<std::mutex> lock(gLock);
    location = info->locationID;
  }
  // The record is still listed (and open, if it was) while the routine runs.
  if (DeviceNotifyRoutine routine = CurrentRoutine()) {
    routine(static_cast<int32_t>(0u - location));
  }
  std::lock_guard<std::mutex> lock(gLock);
  if (info->deviceName != nullptr) {
    CFRelease(info->deviceName);
    info->deviceName = nullptr;
  }
  // An open device's session ends as at a close (on a device that is gone,
  // the aborts and closes only settle what was in flight), so the record can
  // go at once: a completion still to come finds no record waiting for it.
  if (info->opened) EndSession(info);
  if (info->deviceInterface != nullptr) {
    (*info->deviceInterface)->Release(info->deviceInterface);
    info->deviceInterface = nullptr;
  }
  IOObjectRelease(info->notification);
  info->notification = 0;
  ListUnlink(info);
  std::free(info);
}

// Gives back what was made for a device that is skipped.
void SkipDevice(DeviceInfo *info, io_service_t service) {
  if (info->deviceName != nullptr) CFRelease(info->deviceName);
  if (info->deviceInterface != nullptr) (*info->deviceInterface)->Release(info->deviceInterface);
  std::free(info);
  IOObjectRelease(service);
}

void DeviceAdded(void *, io_iterator_t iterator) {
  while (io_service_t service = IOIteratorNext(iterator)) {
    auto *info = static_cast<DeviceInfo *>(std::calloc(1, sizeof(DeviceInfo)));
    if (info == nullptr) {
      std::fprintf(stderr, "Out of memory: a device was skipped.\n");
      IOObjectRelease(service);
      continue;
    }
    io_name_t name;
    if (IORegistryEntryGetName(service, name) != kIOReturnSuccess) name[0] = '\0';
    info->deviceName = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);

    IOCFPlugInInterfaceHandle plugIn = nullptr;
    SInt32 score = 0;
    kern_return_t kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                         kIOCFPlugInInterfaceID, &plugIn, &score);
    if (kr != kIOReturnSuccess || plugIn == nullptr) {
      std::fprintf(stderr, "IOCreatePlugInInterfaceForService returned 0x%08x.\n",
                   static_cast<unsigned>(kr));
      SkipDevice(info, service);
      continue;
    }
    HRESULT res = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                            reinterpret_cast<LPVOID *>(&info->deviceInterface));
    (*plugIn)->Release(plugIn);
    if (res != 0 || info->deviceInterface == nullptr) {
      std::fprintf(stderr, "QueryInterface returned %d.\n", static_cast<int>(res));
      SkipDevice(info, service);
      continue;
    }
    UInt32 location = 0;
    kr = (*info->deviceInterface)->GetLocationID(info->deviceInterface, &location);
    if (kr != kIOReturnSuccess) {
      std::fprintf(stderr, "GetLocationID returned 0x%08x.\n", static_cast<unsigned>(kr));
      SkipDevice(info, service);
      continue;
    }
    DeviceNotifyRoutine routine;
    bool listed;
    {
      std::lock_guard<std::mutex> lock(gLock);
      info->locationID = location;
      listed = ListAppend(info);
      routine = gNotifyRoutine;
    }
    if (!listed) {
      std::fprintf(stderr, "Out of memory: a device was skipped.\n");
      SkipDevice(info, service);
      continue;
    }
    if (routine != nullptr) routine(static_cast<int32_t>(location));
    io_object_t notification = 0;
    kr = IOServiceAddInterestNotification(gNotifyPort, service, kIOGeneralInterest,
                                          DeviceNotification, info, &notification);
    if (kr != kIOReturnSuccess) {
      std::printf("IOServiceAddInterestNotification returned 0x%08x.\n", static_cast<unsigned>(kr));
    } else {
      // Removal is handled on this same thread, so the record is still here.
      std::lock_guard<std::mutex> lock(gLock);
      info->notification = notification;
    }
    IOObjectRelease(service);
  }
}

void SetVendor(CFMutableDictionaryRef dict, int32_t vendor) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
  CFDictionarySetValue(dict, "idVendor", number);
  CFRelease(number);
}

}  // namespace

void initializeor() {
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!ListInit()) std::fprintf(stderr, "Out of memory: no device can be listed.\n");
  }
  CreateSyncViews();
  CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
  if (matching == nullptr) {
    std::fprintf(stderr, "IOServiceMatching returned NULL.\n");
    return;
  }
  SetVendor(matching, kVendorIDs[0]);
  int32_t product = kProductID;
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &product);
  CFDictionarySetValue(matching, "idProduct", number);
  CFRelease(number);
  // Each registration consumes one reference; the same dictionary serves two.
  CFRetain(matching);

  gNotifyPort = IONotificationPortCreate(kIOMasterPortDefault);
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(gNotifyPort);
  gRunLoop = CFRunLoopGetCurrent();
  CFRunLoopAddSource(gRunLoop, source, kCFRunLoopDefaultMode);

  IOServiceAddMatchingNotification(gNotifyPort, kIOFirstMatchNotification, matching, DeviceAdded,
                                   nullptr, &gAddedIter);
  DeviceAdded(nullptr, gAddedIter);
  // The first registration took the criteria as they were; changing the vendor
  // now only affects the second.
  SetVendor(matching, kVendorIDs[1]);
  IOServiceAddMatchingNotification(gNotifyPort, kIOFirstMatchNotification, matching, DeviceAdded,
                                   nullptr, &gAddedIter2);
  DeviceAdded(nullptr, gAddedIter2);
}

// Takes everything of ours off the host's run loops, so that nothing calls into
// this library's code once it is unloaded, and gives back every record: the
// notification port goes, and each open device's session ends as at a close
// (its event source leaves its run loop with the completions queued there,
// and threads blocked in its transfers are woken). Runs on the unloading
// thread, at dlclose or at process exit, perhaps while other threads are
// still inside calls: see ReleaseSyncViews for what they keep.
void finalizer() {
  if (gNotifyPort != nullptr) {
    IONotificationPortDestroy(gNotifyPort);
    gNotifyPort = nullptr;
  }
  for (io_iterator_t *iterator : {&gAddedIter, &gAddedIter2}) {
    if (*iterator != 0) IOObjectRelease(*iterator);
    *iterator = 0;
  }
  std::unique_lock<std::mutex> lock(gLock);
  AssertHeld(gLock);  // for the analysis, which does not follow unique_lock
  gNotifyRoutine = nullptr;
  for (ListNode *node = gDeviceListHead.next; node != &gDeviceListHead;) {
    DeviceInfo *info = RecordOf(node);
    node = node->next;
    if (info->opened) EndSession(info);
    if (IOUSBDeviceInterfaceHandle dev = info->deviceInterface) (*dev)->Release(dev);
    if (info->deviceName != nullptr) CFRelease(info->deviceName);
    if (info->notification != 0) IOObjectRelease(info->notification);
    std::free(info);
  }
  ListRelease();
  ReleaseSyncViews(lock);
}

namespace {
__attribute__((constructor)) void LoadLibrary() { initializeor(); }
__attribute__((destructor)) void UnloadLibrary() { finalizer(); }
}  // namespace

}  // namespace brelk

using namespace brelk;

extern "C" BRELK_API uint32_t BrelkSetDeviceNotify(DeviceNotifyRoutine routine) {
  std::lock_guard<std::mutex> lock(gLock);
  gNotifyRoutine = routine;
  return 1;
}
