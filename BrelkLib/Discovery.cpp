// Discovery.cpp - load-time start-up, arrivals, removals and the host's notify
// routine.
//
// Threads: the initialiser runs on the loading thread; both handlers run on
// that thread, inside it at load and afterwards from its run loop. The host's
// routine is always called with gLock released, so it may call back into the
// library.
#include <unistd.h>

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

// Gives back a record that was never listed and what it holds of the device.
void DropNewRecord(DeviceInfo *info) {
  if (info->deviceName != nullptr) CFRelease(info->deviceName);
  if (IOUSBDeviceInterfaceHandle dev = info->deviceInterface) (*dev)->Release(dev);
  std::free(info);
}

// Gives back a record that is no longer listed, whose session (if it had
// one) has ended, with its removal notification.
void FreeRecord(DeviceInfo *info) REQUIRES(gLock) {
  if (info->notification != 0) IOObjectRelease(info->notification);
  DropNewRecord(info);
}

void DeviceNotification(void *refCon, io_service_t, UInt32 messageType, void *) {
  if (messageType != kIOMessageServiceIsTerminated) return;
  auto *info = static_cast<DeviceInfo *>(refCon);
  uint32_t location;
  DeviceNotifyRoutine routine;
  {
    std::lock_guard<std::mutex> lock(gLock);
    location = info->locationID;
    routine = gNotifyRoutine;
  }
  // The record is still listed (and open, if it was) while the routine runs.
  if (routine != nullptr) routine(static_cast<int32_t>(0u - location));
  CFRunLoopSourceRef source = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // An open device's session ends as at a close (on a device that is gone,
    // the aborts and closes only settle what was in flight), so the record can
    // go at once: a completion still to come finds no record waiting for it.
    if (info->opened) source = EndSession(info);
    ListUnlink(info);
    FreeRecord(info);
  }
  RetireEventSource(source);
}

// A new record for the device of `service`, with its name and device
// interface, and the device's location ID; null (with a message) when the
// device cannot be used.
DeviceInfo *NewRecord(io_service_t service, UInt32 *location) {
  auto *info = static_cast<DeviceInfo *>(std::calloc(1, sizeof(DeviceInfo)));
  if (info == nullptr) {
    Say(stderr, "Out of memory: a device was skipped.\n");
    return nullptr;
  }
  io_name_t name;
  if (IORegistryEntryGetName(service, name) != kIOReturnSuccess) name[0] = '\0';
  info->deviceName = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingASCII);

  IOCFPlugInInterfaceHandle plugIn = nullptr;
  SInt32 score = 0;
  kern_return_t kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                       kIOCFPlugInInterfaceID, &plugIn, &score);
  if (kr != kIOReturnSuccess || plugIn == nullptr) {
    Say(stderr, "IOCreatePlugInInterfaceForService returned 0x%08x.\n", static_cast<unsigned>(kr));
    DropNewRecord(info);
    return nullptr;
  }
  HRESULT res = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                          reinterpret_cast<LPVOID *>(&info->deviceInterface));
  (*plugIn)->Release(plugIn);
  if (res != 0 || info->deviceInterface == nullptr) {
    Say(stderr, "QueryInterface returned %d.\n", static_cast<int>(res));
    DropNewRecord(info);
    return nullptr;
  }
  kr = (*info->deviceInterface)->GetLocationID(info->deviceInterface, location);
  if (kr != kIOReturnSuccess) {
    Say(stderr, "GetLocationID returned 0x%08x.\n", static_cast<unsigned>(kr));
    DropNewRecord(info);
    return nullptr;
  }
  return info;
}

// Lists the record of a device that arrived, tells the host and asks to be
// told of its removal.
void ListArrival(DeviceInfo *info, UInt32 location, io_service_t service) {
  DeviceNotifyRoutine routine;
  {
    std::lock_guard<std::mutex> lock(gLock);
    info->locationID = location;
    if (!ListAppend(info)) {
      Say(stderr, "Out of memory: a device was skipped.\n");
      FreeRecord(info);
      return;
    }
    routine = gNotifyRoutine;
  }
  if (routine != nullptr) routine(static_cast<int32_t>(location));
  io_object_t notification = 0;
  kern_return_t kr = IOServiceAddInterestNotification(gNotifyPort, service, kIOGeneralInterest,
                                                      DeviceNotification, info, &notification);
  if (kr != kIOReturnSuccess) {
    Say(stdout, "IOServiceAddInterestNotification returned 0x%08x.\n", static_cast<unsigned>(kr));
  } else {
    // Removal is handled on this same thread, so the record is still here.
    std::lock_guard<std::mutex> lock(gLock);
    info->notification = notification;
  }
}

void DeviceAdded(void *, io_iterator_t iterator) {
  while (io_service_t service = IOIteratorNext(iterator)) {
    UInt32 location = 0;
    if (DeviceInfo *info = NewRecord(service, &location)) ListArrival(info, location, service);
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
    if (!ListInit()) Say(stderr, "Out of memory: no device can be listed.\n");
  }
  CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
  if (matching == nullptr) {
    Say(stderr, "IOServiceMatching returned NULL.\n");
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

// Takes everything of ours off the host's run loops and out of its threads, so
// that no code of this library runs once it is unloaded, and gives back every
// record. Runs on the unloading thread, at dlclose or at process exit, perhaps
// while the loading thread iterates its run loop and other threads are inside
// calls:
// 1. the notification port goes, after an arrival or removal being handled
//    right now has returned, and none is handled afterwards;
// 2. each open device's session ends as at a close, which wakes the threads
//    blocked in its transfers, and its event source goes, after a completion
//    running right now on another thread has returned;
// 3. the unload waits until the last call that was running without gLock has
//    left (gCallsInside).
void finalizer() {
  {
    std::lock_guard<std::mutex> lock(gLock);
    gNotifyRoutine = nullptr;
  }
  if (gNotifyPort != nullptr) {
    IONotificationPortDestroy(gNotifyPort);
    gNotifyPort = nullptr;
  }
  for (io_iterator_t *iterator : {&gAddedIter, &gAddedIter2}) {
    if (*iterator != 0) IOObjectRelease(*iterator);
    *iterator = 0;
  }
  for (bool more = true; more;) {
    CFRunLoopSourceRef source = nullptr;
    {
      std::lock_guard<std::mutex> lock(gLock);
      DeviceInfo *info = LastListed();
      if (info == nullptr) break;
      if (info->opened) source = EndSession(info);
      ListUnlink(info);
      FreeRecord(info);
      more = LastListed() != nullptr;
    }
    RetireEventSource(source);
  }
  // Polled rather than waited for: a call must not run the library's code to
  // wake this thread after it has left. A call leaves with its return still
  // to run; the pause after the last gives it time to (a few instructions).
  if (gCallsInside.load(std::memory_order_acquire) != 0) {
    while (gCallsInside.load(std::memory_order_acquire) != 0) usleep(1000);
    usleep(2000);
  }
  std::lock_guard<std::mutex> lock(gLock);
  ListRelease();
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
