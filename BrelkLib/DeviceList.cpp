// DeviceList.cpp - the device list, lookup, listing, version and the release of a
// record's transfer resources.
#include "DeviceList.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <unordered_map>

namespace brelk {

std::mutex gLock;
ListNode gDeviceListHead = {&gDeviceListHead, &gDeviceListHead};

DeviceInfo *RecordOf(ListNode *node) {
  return reinterpret_cast<DeviceInfo *>(reinterpret_cast<char *>(node) -
                                        offsetof(DeviceInfo, link));
}

namespace {
void LinkAtTail(ListNode *head, ListNode *node) {
  node->next = head;
  node->prev = head->prev;
  head->prev->next = node;
  head->prev = node;
}

// Beside the list, in arrival order, an index from a location ID to the first
// listed record with it, so that a lookup costs the same with one device or a
// thousand. Two records share a location ID only when a platform reports two
// devices at one place; the later ones are counted, and only then does an
// unlink walk the list for the next record to index. Made at load and freed at
// unload (not a static object, whose destructor could run before the unload's).
using Index = std::unordered_map<uint32_t, DeviceInfo *>;
constexpr size_t kIndexedDevices = 4096;  // as many as the platform's tables are made for
Index *gIndex GUARDED_BY(gLock) = nullptr;
size_t gUnindexed GUARDED_BY(gLock) = 0;  // records whose location ID an earlier record has
}  // namespace

bool ListInit() {
  gDeviceListHead.next = gDeviceListHead.prev = &gDeviceListHead;
  gUnindexed = 0;
  gIndex = new (std::nothrow) Index;
  if (gIndex == nullptr) return false;
  // Buckets for a rig of thousands, made once: growing step by step would
  // rehash while a rig arrives, each time a new bucket array of the rig's size
  // (a request large enough to make malloc sort every small free chunk first)
  // and the old one freed. Without the memory, the index grows as it goes.
  try {
    gIndex->reserve(kIndexedDevices);
  } catch (const std::bad_alloc &) {
  }
  return true;
}

void ListRelease() {
  gDeviceListHead.next = gDeviceListHead.prev = &gDeviceListHead;
  delete gIndex;
  gIndex = nullptr;
  gUnindexed = 0;
  SyncStateChanged();
}

DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) {
  if (gIndex == nullptr) return nullptr;
  auto it = gIndex->find(locationID);
  return it != gIndex->end() ? it->second : nullptr;
}

DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) {
  DeviceInfo *info = GetDeviceInfoByIndex(locationID);
  return info != nullptr && info->opened ? info : nullptr;
}

bool ListAppend(DeviceInfo *info) {
  if (gIndex == nullptr) return false;
  try {
    if (!gIndex->emplace(info->locationID, info).second) ++gUnindexed;
  } catch (const std::bad_alloc &) {
    return false;
  }
  LinkAtTail(&gDeviceListHead, &info->link);
  SyncStateChanged();
  return true;
}

void ListUnlink(DeviceInfo *info) {
  info->link.prev->next = info->link.next;
  info->link.next->prev = info->link.prev;
  auto it = gIndex->find(info->locationID);
  if (it != gIndex->end() && it->second == info) {
    gIndex->erase(it);
    // The next record with the same location ID, if any, is first now.
    for (ListNode *node = gDeviceListHead.next; gUnindexed > 0 && node != &gDeviceListHead;
         node = node->next) {
      if (RecordOf(node)->locationID == info->locationID) {
        gIndex->emplace(info->locationID, RecordOf(node));
        --gUnindexed;
        break;
      }
    }
  } else {
    --gUnindexed;
  }
  SyncStateChanged();
}

void FreeResource(DeviceInfo *info) {
  std::free(info->writeChunk);
  info->writeChunk = nullptr;
  std::free(info->readChunk);
  info->readChunk = nullptr;
  if (info->uploadBuffered && info->uploadQueue.start != nullptr) {
    std::free(info->uploadQueue.start);
    CloseQueue(&info->uploadQueue);
  }
  if (info->downloadBuffered && info->downloadQueue.start != nullptr) {
    std::free(info->downloadQueue.start);
    CloseQueue(&info->downloadQueue);
  }
}

void EndSession(DeviceInfo *info) {
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  for (UInt8 pipe : {PIPE_WRITE, PIPE_READ, PIPE_INTER, PIPE_AUX}) (*iface)->AbortPipe(iface, pipe);
  // Closing the interface ends whatever an abort could not (it aborts every
  // pipe itself); from then on the platform no longer touches the chunks.
  (*iface)->USBInterfaceClose(iface);
  // The completions of this session that are queued on the source's run loop
  // go with it: a closed session leaves nothing behind on any run loop (one
  // that nobody iterates any more included), and nothing of the library runs
  // from there after it is unloaded.
  if (info->eventSource != nullptr) {
    CFRunLoopSourceInvalidate(info->eventSource);
    CFRelease(info->eventSource);
    info->eventSource = nullptr;
  }
  (*iface)->Release(iface);
  info->interfaceInterface = nullptr;
  (*info->deviceInterface)->USBDeviceClose(info->deviceInterface);
  FreeResource(info);
  info->readToken = info->writeToken = 0;
  info->readStopToken = info->writeStopToken = info->readDropToken = 0;
  info->readStartWaits = 0;
  info->readTimeout = BRELK_TIMEOUT_NONE;
  info->writeTimeout = BRELK_TIMEOUT_NONE;
  info->downloadBuffered = false;
  info->uploadBuffered = false;
  info->opened = false;
  SyncStateChanged();
}

}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkGetVersion(void) { return 1; }

BRELK_API int32_t BrelkGetDeviceLocation(uint32_t **locations) {
  if (locations == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  int32_t count = 0;
  for (ListNode *node = gDeviceListHead.next; node != &gDeviceListHead; node = node->next) {
    ++count;
  }
  *locations = nullptr;
  if (count == 0) return 0;
  auto *array = static_cast<uint32_t *>(std::malloc(static_cast<size_t>(count) * 4));
  if (array == nullptr) return 0;  // nothing to free for the caller
  int32_t i = 0;
  for (ListNode *node = gDeviceListHead.next; node != &gDeviceListHead; node = node->next) {
    array[i++] = RecordOf(node)->locationID;
  }
  *locations = array;
  return count;
}

}  // extern "C"
