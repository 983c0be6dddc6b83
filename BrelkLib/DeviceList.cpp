// DeviceList.cpp - the device list, lookup, listing, version and the release of a
// record's transfer resources.
#include "DeviceList.h"

#include <cstddef>
#include <cstdlib>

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
// thousand. It is a table of buckets whose chains run through the records
// (DeviceInfo::indexNext): a rig's records carry their own index entries, so
// an arrival allocates nothing for it and a lookup touches the record it
// finds. A record joins the end of its chain, so records with one location ID
// (two only when a platform reports two devices at one place) stay in arrival
// order there and the first found is the first listed. Made at load and freed
// at unload (not a static object, whose destructor could run before the
// unload's).
DeviceInfo **gBuckets GUARDED_BY(gLock) = nullptr;
size_t gBucketCount GUARDED_BY(gLock) = 0;  // a power of two
size_t gIndexed GUARDED_BY(gLock) = 0;      // records listed
// Buckets for a rig of thousands from the start (as many devices as the
// platform's tables are made for): the table doubles only beyond that.
constexpr size_t kInitialBuckets = 4096;

DeviceInfo **BucketOf(uint32_t locationID) REQUIRES(gLock) {
  // Location IDs differ in their upper nibbles: a multiplicative hash spreads
  // them, its top bits pick the bucket.
  const uint64_t h = uint64_t{locationID} * 0x9E3779B97F4A7C15ull;
  return &gBuckets[static_cast<size_t>(h >> (64 - __builtin_ctzll(gBucketCount)))];
}

void IndexAtTail(DeviceInfo *info) REQUIRES(gLock) {
  DeviceInfo **link = BucketOf(info->locationID);
  while (*link != nullptr) link = &(*link)->indexNext;
  info->indexNext = nullptr;
  *link = info;
}

// Twice the buckets, every listed record put back in list order (so each
// chain keeps arrival order). False without the memory: the chains then just
// get longer.
bool GrowIndex() REQUIRES(gLock) {
  auto *buckets = static_cast<DeviceInfo **>(std::calloc(gBucketCount * 2, sizeof(DeviceInfo *)));
  if (buckets == nullptr) return false;
  std::free(gBuckets);
  gBuckets = buckets;
  gBucketCount *= 2;
  for (ListNode *node = gDeviceListHead.next; node != &gDeviceListHead; node = node->next) {
    IndexAtTail(RecordOf(node));
  }
  return true;
}
}  // namespace

bool ListInit() {
  gDeviceListHead.next = gDeviceListHead.prev = &gDeviceListHead;
  gIndexed = 0;
  gBuckets = static_cast<DeviceInfo **>(std::calloc(kInitialBuckets, sizeof(DeviceInfo *)));
  gBucketCount = gBuckets != nullptr ? kInitialBuckets : 0;
  return gBuckets != nullptr;
}

void ListRelease() {
  gDeviceListHead.next = gDeviceListHead.prev = &gDeviceListHead;
  std::free(gBuckets);
  gBuckets = nullptr;
  gBucketCount = 0;
  gIndexed = 0;
  SyncStateChanged();
}

DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) {
  if (gBuckets == nullptr) return nullptr;
  DeviceInfo *info = *BucketOf(locationID);
  while (info != nullptr && info->locationID != locationID) info = info->indexNext;
  return info;
}

DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) {
  DeviceInfo *info = GetDeviceInfoByIndex(locationID);
  return info != nullptr && info->opened ? info : nullptr;
}

bool ListAppend(DeviceInfo *info) {
  if (gBuckets == nullptr) return false;
  LinkAtTail(&gDeviceListHead, &info->link);
  // A grown index holds every listed record, this one included.
  if (++gIndexed <= gBucketCount || !GrowIndex()) IndexAtTail(info);
  SyncStateChanged();
  return true;
}

void ListUnlink(DeviceInfo *info) {
  info->link.prev->next = info->link.next;
  info->link.next->prev = info->link.prev;
  for (DeviceInfo **link = BucketOf(info->locationID); *link != nullptr;
       link = &(*link)->indexNext) {
    if (*link == info) {
      *link = info->indexNext;
      break;
    }
  }
  info->indexNext = nullptr;
  --gIndexed;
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
