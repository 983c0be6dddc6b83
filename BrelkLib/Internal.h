// Internal.h - the library's records, globals and internal routines.
#pragma once

#include <cstdint>
#include <mutex>

#include "BrelkLib.h"
#include "ByteQueue.h"
#include "IOKit.h"

namespace brelk {

using namespace brelk::platform;

constexpr uint32_t TIMEOUT_NONE = 0xFFFFFFFFu;
constexpr uint64_t QUEUE_CAPACITY = 4096;
constexpr uint32_t ASYNC_CHUNK = 64;
constexpr UInt8 PIPE_READ = 1;
constexpr UInt8 PIPE_WRITE = 2;
constexpr UInt8 PIPE_INTER = 3;
constexpr UInt8 PIPE_AUX = 4;

struct ListNode {
  ListNode *next;
  ListNode *prev;
};

// One record per present device; malloc'ed and zero-filled at arrival.
struct DeviceInfo {
  io_object_t notification;
  IOUSBDeviceInterfaceHandle deviceInterface;
  IOUSBInterfaceInterfaceHandle interfaceInterface;
  CFStringRef deviceName;
  uint32_t locationID;
  ListNode link;
  uint32_t writeTimeout;
  uint32_t readTimeout;
  bool uploadBuffered;
  bool downloadBuffered;
  bool opened;
  uint8_t *writeChunk;
  uint8_t *readChunk;
  ByteQueue downloadQueue;
  ByteQueue uploadQueue;

  // Chain state of the buffered modes. A chunk is the buffer of the transfer in
  // flight on it, so it is freed only when no transfer is in flight on it; a
  // record whose device was removed is kept (unlisted) until its last
  // completion has come back.
  bool readInFlight;
  bool writeInFlight;
  bool removed;
  uint32_t uploadEpoch;       // bumped whenever buffered upload is switched on
  uint32_t readStartEpoch;    // uploadEpoch when the read in flight was started
  uint32_t downloadEpoch;     // the same for buffered download
  uint32_t writeStartEpoch;
};

// gLock guards the device list, every record's fields and both queues. It is
// held only for short, non-blocking work: never across a synchronous transfer
// and never while the host's notify routine runs.
extern std::mutex gLock;
extern ListNode gDeviceListHead;
extern ListNode gRemovedHead;  // removed records still waiting for completions
extern DeviceNotifyRoutine gNotifyRoutine;

// Synchronous calls keep a per-thread view of the device they last used; every
// change those calls depend on (list membership, open and close, timeouts,
// buffered modes) calls SyncStateChanged with gLock held, which makes every
// thread take a fresh view at its next call.
void SyncStateChanged();
void CreateSyncViews();   // at load
void ReleaseSyncViews();  // at unload, gLock held

// Registry (gLock held).
// The record that holds a list node.
DeviceInfo *RecordOf(ListNode *node);
DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID);
// The record of `locationID` when its device is open, else null.
DeviceInfo *GetOpenDeviceInfo(uint32_t locationID);
void FreeResource(DeviceInfo *info);
void ListAppend(DeviceInfo *info);
void ListUnlink(DeviceInfo *info);
// Unlists a removed record and parks it until nothing is in flight on it.
void ListMoveToRemoved(DeviceInfo *info);
// Frees a removed record once nothing is in flight on it; true when freed.
bool ReapIfDone(DeviceInfo *info);

// Buffered modes (gLock held).
bool BeginSend(DeviceInfo *info);
CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info);

}  // namespace brelk
