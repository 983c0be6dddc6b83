// DeviceList.h - the library's device records, their list and its lock (gLock),
// and the internal routines every library file shares.
#pragma once

#include <cstdint>
#include <mutex>

#include "BrelkLib.h"
#include "ByteQueue.h"
#include "IOKit.h"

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

  // The interface's asynchronous event source, retained while the device is
  // open, so that closing can take it off its run loop (null until a buffered
  // call first needs it).
  CFRunLoopSourceRef eventSource;

  // Chain state of the buffered modes. Each asynchronous transfer carries a
  // token (its refcon) instead of the record's address: a completion finds its
  // record by the token's location ID and acts only when the token is still
  // the one the record waits for. So a completion that comes after its read was
  // switched off, its session closed or its device removed touches nothing,
  // and nothing waits for such a completion to come.
  uint64_t readToken;       // the read in flight for the upload chain, 0: none
  uint64_t writeToken;      // the write in flight for the download chain, 0: none
  uint64_t readStopToken;   // a read that BrelkAbortRead told to end the chain
  uint64_t writeStopToken;  // the same for BrelkAbortWrite
  uint64_t readDropToken;   // a read a switch-off could not abort: its bytes go
};

// gLock guards the device list, every record's fields and both queues. It is
// never held while the host's notify routine runs, nor across a synchronous
// transfer or a device reset. Closing a device (and a removal or the unload)
// holds it while the platform aborts the device's transfers, which may wait
// for them to end; nothing the platform waits for there takes gLock
// (completions are only queued on the run loop, and run later). gLock is the
// outermost lock of the lock order written in platform/Backend.h.
extern std::mutex gLock;
extern ListNode gDeviceListHead;
extern DeviceNotifyRoutine gNotifyRoutine;

// Synchronous calls keep a per-thread view of the device they last used; every
// change those calls depend on (list membership, open and close, timeouts,
// buffered modes) calls SyncStateChanged with gLock held, which makes every
// thread take a fresh view at its next call.
void SyncStateChanged();
void CreateSyncViews();   // at load
void ReleaseSyncViews();  // at unload, gLock held

// The device list (DeviceList.cpp; gLock held).
// The record that holds a list node.
DeviceInfo *RecordOf(ListNode *node);
DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID);
// The record of `locationID` when its device is open, else null.
DeviceInfo *GetOpenDeviceInfo(uint32_t locationID);
void FreeResource(DeviceInfo *info);
// The empty list and its index, made at load (false: no memory for the index;
// the list then stays empty) and given back at unload.
bool ListInit();
void ListRelease();
// False when the record could not be indexed (no memory); it is not listed.
bool ListAppend(DeviceInfo *info);
void ListUnlink(DeviceInfo *info);
// Ends the open session of a record: aborts every pipe, closes and releases the
// interface, takes its event source off its run loop (dropping the completions
// still queued there), closes the device and frees the chunks and queues. When
// it returns, nothing of the session is in flight or queued anywhere.
void EndSession(DeviceInfo *info);

// Buffered modes (gLock held).
bool BeginSend(DeviceInfo *info);
CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info);

}  // namespace brelk
