// DeviceList.cpp - the device list, lookup, listing, version, the library's
// messages and the end of a record's session.
#include "DeviceList.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <iterator>
#include <list>
#include <new>
#include <unordered_map>
#include <vector>

namespace brelk {

std::mutex gLock;
std::atomic<uint32_t> gCallsInside{0};

void Say(std::FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stream, format, args);
  va_end(args);
}

namespace {

// The records in arrival order, where each record sits in it, and each
// location ID's records in arrival order (the first answers lookups; a second
// record of an ID is a device that arrived before the first one's removal was
// taken). Arrival, lookup and removal cost the same with thousands of devices
// as with one. Made at load and freed at unload (not static objects, whose
// destructors could run before the unload's).
struct DeviceList {
  std::list<DeviceInfo *> order;
  std::unordered_map<const DeviceInfo *, std::list<DeviceInfo *>::iterator> position;
  std::unordered_map<uint32_t, std::vector<DeviceInfo *>> byLocation;
};
DeviceList *gList GUARDED_BY(gLock) = nullptr;

}  // namespace

bool ListInit() {
  gList = new (std::nothrow) DeviceList;
  return gList != nullptr;
}

void ListRelease() {
  delete gList;
  gList = nullptr;
}

DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) {
  if (gList == nullptr) return nullptr;
  auto it = gList->byLocation.find(locationID);
  return it != gList->byLocation.end() ? it->second.front() : nullptr;
}

DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) {
  DeviceInfo *info = GetDeviceInfoByIndex(locationID);
  return info != nullptr && info->opened ? info : nullptr;
}

DeviceInfo *LastListed() {
  return gList != nullptr && !gList->order.empty() ? gList->order.back() : nullptr;
}

bool ListAppend(DeviceInfo *info) {
  if (gList == nullptr) return false;
  DeviceList &list = *gList;
  try {
    list.order.push_back(info);
  } catch (const std::bad_alloc &) {
    return false;
  }
  auto last = std::prev(list.order.end());
  try {
    list.position.emplace(info, last);
    list.byLocation[info->locationID].push_back(info);
  } catch (const std::bad_alloc &) {
    auto same = list.byLocation.find(info->locationID);
    if (same != list.byLocation.end() && same->second.empty()) list.byLocation.erase(same);
    list.position.erase(info);
    list.order.erase(last);
    return false;
  }
  return true;
}

void ListUnlink(DeviceInfo *info) {
  DeviceList &list = *gList;
  auto at = list.position.find(info);
  if (at == list.position.end()) return;
  list.order.erase(at->second);
  list.position.erase(at);
  auto same = list.byLocation.find(info->locationID);
  std::vector<DeviceInfo *> &records = same->second;
  records.erase(std::find(records.begin(), records.end(), info));
  if (records.empty()) list.byLocation.erase(same);
}

void FreeResource(DeviceInfo *info) {
  std::free(info->writeChunk);
  info->writeChunk = nullptr;
  std::free(info->readChunk);
  info->readChunk = nullptr;
  ReleaseQueue(&info->uploadQueue);
  ReleaseQueue(&info->downloadQueue);
}

CFRunLoopSourceRef EndSession(DeviceInfo *info) {
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  for (UInt8 pipe : {PIPE_WRITE, PIPE_READ, PIPE_INTER, PIPE_AUX}) (*iface)->AbortPipe(iface, pipe);
  // Closing the interface ends whatever an abort could not (it aborts every
  // pipe itself); from then on the platform no longer touches the chunks.
  (*iface)->USBInterfaceClose(iface);
  (*iface)->Release(iface);
  info->interfaceInterface = nullptr;
  (*info->deviceInterface)->USBDeviceClose(info->deviceInterface);
  FreeResource(info);
  CFRunLoopSourceRef source = info->eventSource;
  info->eventSource = nullptr;
  info->readToken = info->writeToken = 0;
  info->readStopToken = info->writeStopToken = info->readDropToken = 0;
  info->session = 0;
  info->syncReaders = 0;
  info->readStartOwed = false;
  info->readTimeout = BRELK_TIMEOUT_NONE;
  info->writeTimeout = BRELK_TIMEOUT_NONE;
  info->downloadBuffered = false;
  info->uploadBuffered = false;
  info->opened = false;
  return source;
}

void RetireEventSource(CFRunLoopSourceRef source) {
  if (source == nullptr) return;
  // The completions of the ended session that are queued on the source's run
  // loop go with it: a closed session leaves nothing behind on any run loop
  // (one that nobody iterates any more included), and nothing of the library
  // runs from there after it is unloaded.
  CFRunLoopSourceInvalidate(source);
  CFRelease(source);
}

}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkGetVersion(void) { return 1; }

BRELK_API int32_t BrelkGetDeviceLocation(uint32_t **locations) {
  if (locations == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  *locations = nullptr;
  if (gList == nullptr || gList->order.empty()) return 0;
  const size_t count = gList->order.size();
  auto *array = static_cast<uint32_t *>(std::malloc(count * 4));
  if (array == nullptr) return 0;  // nothing to free for the caller
  size_t i = 0;
  for (const DeviceInfo *info : gList->order) array[i++] = info->locationID;
  *locations = array;
  return static_cast<int32_t>(count);
}

}  // extern "C"
