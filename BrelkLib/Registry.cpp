// Registry.cpp - the device list, lookup, listing, version and the release of a
// record's transfer resources.
#include <cstddef>
#include <cstdlib>

#include "Internal.h"

namespace brelk {

// Keeps records on two circular lists threaded through the link inside each record, one for listed
// devices and one for removed records awaiting completions. Lookups and the location listing walk
// only the first. A removed record is parked on the second until no transfer is in flight, then
// freed. The internal routines expect gLock to be held already; BrelkGetDeviceLocation takes it
// itself.
std::mutex gLock;
ListNode gDeviceListHead = {&gDeviceListHead, &gDeviceListHead};
ListNode gRemovedHead = {&gRemovedHead, &gRemovedHead};

// Steps back from the embedded link to its record, so it must never be given a list head, which
// sits in no record.
DeviceInfo *RecordOf(ListNode *node) {
  return reinterpret_cast<DeviceInfo *>(reinterpret_cast<char *>(node) -
                                        offsetof(DeviceInfo, link));
}

namespace {
// The old tail is reached through head->prev, so that pointer changes last. On an empty list it is
// the head itself, whose next then becomes the node.
void LinkAtTail(ListNode *head, ListNode *node) {
  node->next = head;
  node->prev = head->prev;
  head->prev->next = node;
  head->prev = node;
}
}  // namespace

DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) {
  for (ListNode *node = &gDeviceListHead; node->next != &gDeviceListHead;) {
    node = node->next;
    DeviceInfo *info = RecordOf(node);
    if (info->locationID == locationID) return info;
  }
  return nullptr;
}

DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) {
  DeviceInfo *info = GetDeviceInfoByIndex(locationID);
  return info != nullptr && info->opened ? info : nullptr;
}

void ListAppend(DeviceInfo *info) {
  LinkAtTail(&gDeviceListHead, &info->link);
  SyncStateChanged();
}

// Needs no head, so it serves both lists. The node keeps its stale pointers, so it must be linked
// when this is called.
void ListUnlink(DeviceInfo *info) {
  info->link.prev->next = info->link.next;
  info->link.next->prev = info->link.prev;
  SyncStateChanged();
}

void ListMoveToRemoved(DeviceInfo *info) {
  ListUnlink(info);
  info->removed = true;
  LinkAtTail(&gRemovedHead, &info->link);
}

void FreeResource(DeviceInfo *info) {
  // A chunk with a transfer in flight on it is left to that transfer's
  // completion, which frees it (the platform may still write into it).
  if (info->writeChunk != nullptr && !info->writeInFlight) {
    std::free(info->writeChunk);
    info->writeChunk = nullptr;
  }
  if (info->readChunk != nullptr && !info->readInFlight) {
    std::free(info->readChunk);
    info->readChunk = nullptr;
  }
  // The queue is freed only while its mode flag is still set, so clearing the flag first would
  // skip it.
  if (info->uploadBuffered && info->uploadQueue.start != nullptr) {
    std::free(info->uploadQueue.start);
    CloseQueue(&info->uploadQueue);
  }
  if (info->downloadBuffered && info->downloadQueue.start != nullptr) {
    std::free(info->downloadQueue.start);
    CloseQueue(&info->downloadQueue);
  }
}

bool ReapIfDone(DeviceInfo *info) {
  if (!info->removed || info->readInFlight || info->writeInFlight) return false;
  ListUnlink(info);  // from the list of removed records
  if (info->interfaceInterface != nullptr) {
    (*info->interfaceInterface)->Release(info->interfaceInterface);
  }
  std::free(info->writeChunk);
  std::free(info->readChunk);
  std::free(info);
  return true;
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
  // Four bytes per location ID, so three devices take 12. Holding gLock across both walks keeps
  // the count valid.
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
