// DeviceList.h - the library's device records, their list and its lock (gLock),
// and the internal routines every library file shares.
#pragma once

#include <cstdint>
#include <mutex>

#include "BrelkLib.h"
#include "ByteQueue.h"
#include "IOKit.h"
#include "ThreadSafety.h"

namespace brelk {

using namespace brelk::platform;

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

extern std::mutex gLock;  // see below

// One record per present device; malloc'ed and zero-filled at arrival.
struct DeviceInfo {
  io_object_t notification GUARDED_BY(gLock);
  // Set by the arrival before the record is listed (no other thread sees it
  // yet) and fixed while it is listed.
  IOUSBDeviceInterfaceHandle deviceInterface;
  CFStringRef deviceName;
  IOUSBInterfaceInterfaceHandle interfaceInterface GUARDED_BY(gLock);
  uint32_t locationID GUARDED_BY(gLock);
  ListNode link GUARDED_BY(gLock);
  // The next record in its bucket of the location index (DeviceList.cpp).
  DeviceInfo *indexNext GUARDED_BY(gLock);
  uint32_t writeTimeout GUARDED_BY(gLock);
  uint32_t readTimeout GUARDED_BY(gLock);
  bool uploadBuffered GUARDED_BY(gLock);
  bool downloadBuffered GUARDED_BY(gLock);
  bool opened GUARDED_BY(gLock);
  uint8_t *writeChunk GUARDED_BY(gLock);
  uint8_t *readChunk GUARDED_BY(gLock);
  ByteQueue downloadQueue GUARDED_BY(gLock);
  ByteQueue uploadQueue GUARDED_BY(gLock);

  // The interface's asynchronous event source, retained while the device is
  // open, so that closing can take it off its run loop (null until a buffered
  // call first needs it).
  CFRunLoopSourceRef eventSource GUARDED_BY(gLock);

  // Chain state of the buffered modes. Each asynchronous transfer carries a
  // token (its refcon) instead of the record's address: a completion finds its
  // record by the token's location ID and acts only when the token is still
  // the one the record waits for. So a completion that comes after its read was
  // switched off, its session closed or its device removed touches nothing,
  // and nothing waits for such a completion to come.
  uint64_t readToken GUARDED_BY(gLock);       // the read in flight for the upload chain, 0: none
  uint64_t writeToken GUARDED_BY(gLock);      // the write in flight for the download chain, 0: none
  uint64_t readStopToken GUARDED_BY(gLock);   // a read that BrelkAbortRead told to end the chain
  uint64_t writeStopToken GUARDED_BY(gLock);  // the same for BrelkAbortWrite
  uint64_t readDropToken GUARDED_BY(gLock);   // a read a switch-off could not abort: its bytes go
  // Threads still inside a synchronous read of this device that began before
  // buffered upload was switched on: the chain's first read waits for the last
  // of them, so that it cannot take bytes older than theirs. 0: nothing waits.
  uint32_t readStartWaits GUARDED_BY(gLock);
};

// gLock guards the device list, the records' fields (but the identity an
// arrival sets before listing) and both queues (GUARDED_BY). It is
// never held while the host's notify routine runs, nor across a synchronous
// transfer or a device reset. Closing a device (and a removal or the unload)
// holds it while the platform aborts the device's transfers, which may wait
// for them to end; nothing the platform waits for there takes gLock
// (completions are only queued on the run loop, and run later). gLock is the
// outermost lock of the lock order written in platform/Backend.h.
extern std::mutex gLock;
extern ListNode gDeviceListHead GUARDED_BY(gLock);
extern DeviceNotifyRoutine gNotifyRoutine GUARDED_BY(gLock);

// Synchronous calls keep a per-thread view of the device they last used; every
// change those calls depend on (list membership, open and close, timeouts,
// buffered modes) calls SyncStateChanged with gLock held, which makes every
// thread take a fresh view at its next call.
void SyncStateChanged() REQUIRES(gLock);
void CreateSyncViews();  // at load
// At unload, gLock held by `lock` (which it may drop and take again: the
// analysis does not follow a std::unique_lock, so this is not annotated).
void ReleaseSyncViews(std::unique_lock<std::mutex> &lock);

// The device list (DeviceList.cpp; gLock held).
// The record that holds a list node.
DeviceInfo *RecordOf(ListNode *node);
DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) REQUIRES(gLock);
// The record of `locationID` when its device is open, else null.
DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) REQUIRES(gLock);
void FreeResource(DeviceInfo *info) REQUIRES(gLock);
// The empty list and its index, made at load (false: no memory for the index;
// the list then stays empty) and given back at unload. The index is kept in
// the records themselves, so listing a record allocates nothing.
bool ListInit() REQUIRES(gLock);
void ListRelease() REQUIRES(gLock);
// False when there is no index (ListInit had no memory); it is not listed.
bool ListAppend(DeviceInfo *info) REQUIRES(gLock);
void ListUnlink(DeviceInfo *info) REQUIRES(gLock);
// Ends the open session of a record: aborts every pipe, closes and releases the
// interface, takes its event source off its run loop (dropping the completions
// still queued there), closes the device and frees the chunks and queues. When
// it returns, nothing of the session is in flight or queued anywhere.
void EndSession(DeviceInfo *info) REQUIRES(gLock);

// Buffered modes (gLock held).
bool BeginSend(DeviceInfo *info) REQUIRES(gLock);
IOReturn StartRead(DeviceInfo *info) REQUIRES(gLock);
// After a switch-on of buffered upload (and its SyncStateChanged): the number
// of other threads inside a synchronous read of `index` that may have chosen
// the synchronous path before the switch. Each of them starts the chain when
// it leaves its call, if it is the last (see readStartWaits).
uint32_t ReadersBeforeSwitchLocked(uint32_t index) REQUIRES(gLock);
CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info) REQUIRES(gLock);

}  // namespace brelk
