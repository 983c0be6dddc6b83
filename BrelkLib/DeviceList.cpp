// DeviceList.cpp - the device list, lookup, listing, version, the library's
// messages and the end of a record's session.
#include "DeviceList.h"

#include <cstdarg>
#include <cstdlib>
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

struct Listed {
  uint32_t locationID;  // the record's, kept here so that a search reads no record
  DeviceInfo *info;
};

// The records in arrival order, and the first listed record of each location
// ID. Made at load and freed at unload (not static objects, whose destructors
// could run before the unload's).
struct DeviceList {
  std::vector<Listed> order;
  std::unordered_map<uint32_t, DeviceInfo *> first;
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
  auto it = gList->first.find(locationID);
  return it != gList->first.end() ? it->second : nullptr;
}

DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) {
  DeviceInfo *info = GetDeviceInfoByIndex(locationID);
  return info != nullptr && info->opened ? info : nullptr;
}

size_t DeviceCount() { return gList != nullptr ? gList->order.size() : 0; }

DeviceInfo *DeviceAt(size_t i) { return gList->order[i].info; }

bool ListAppend(DeviceInfo *info) {
  if (gList == nullptr) return false;
  try {
    gList->order.push_back({info->locationID, info});
    gList->first.emplace(info->locationID, info);  // keeps an earlier record
  } catch (const std::bad_alloc &) {
    if (!gList->order.empty() && gList->order.back().info == info) gList->order.pop_back();
    return false;
  }
  return true;
}

void ListUnlink(DeviceInfo *info) {
  std::vector<Listed> &order = gList->order;
  size_t at = 0;
  while (at < order.size() && order[at].info != info) ++at;
  if (at == order.size()) return;
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
  auto it = gList->first.find(info->locationID);
  if (it == gList->first.end() || it->second != info) return;
  // The next listed record of the same ID, if any, comes after this one.
  while (at < order.size() && order[at].locationID != info->locationID) ++at;
  if (at < order.size()) {
    it->second = order[at].info;
  } else {
    gList->first.erase(it);
  }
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
  auto count = static_cast<int32_t>(DeviceCount());
  if (count == 0) return 0;
  auto *array = static_cast<uint32_t *>(std::malloc(static_cast<size_t>(count) * 4));
  if (array == nullptr) return 0;  // nothing to free for the caller
  for (int32_t i = 0; i < count; ++i) array[i] = DeviceAt(static_cast<size_t>(i))->locationID;
  *locations = array;
  return count;
}

}  // extern "C"
