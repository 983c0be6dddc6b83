// DeviceList.h - the library's device records, their list and its lock (gLock),
// and the internal routines every library file shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// gLock guards the device list, the records' fields (but the identity an
// arrival sets before listing) and both queues (GUARDED_BY). It is never held
// while the host's notify routine runs, nor across a synchronous transfer, a
// device reset or the retiring of an event source (which waits for a
// completion that may be waiting for gLock). Closing a device (and a removal
// or the unload) holds it while the platform aborts the device's transfers,
// which may wait for them to end; nothing the platform waits for there takes
// gLock (completions are only queued on the run loop, and run later). gLock is
// the outermost lock of the lock order written in platform/Backend.h.
extern std::mutex gLock;

// One record per present device; malloc'ed and zero-filled at arrival.
struct DeviceInfo {
  io_object_t notification GUARDED_BY(gLock);
  // Set by the arrival before the record is listed (no other thread sees it
  // yet) and fixed while it is listed.
  IOUSBDeviceInterfaceHandle deviceInterface;
  CFStringRef deviceName;
  IOUSBInterfaceInterfaceHandle interfaceInterface GUARDED_BY(gLock);
  uint32_t locationID GUARDED_BY(gLock);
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

  // Names the open session for good (never 0 while open): a synchronous call
  // that left gLock during its transfer finds its own session by it again.
  uint64_t session GUARDED_BY(gLock);
  // Threads inside a synchronous bulk read of this session. A switch-on of
  // buffered upload while there are any owes the chain's first read to the
  // last of them (readStartOwed), so that the chain cannot take bytes older
  // than theirs.
  uint32_t syncReaders GUARDED_BY(gLock);
  bool readStartOwed GUARDED_BY(gLock);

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
};

extern DeviceNotifyRoutine gNotifyRoutine GUARDED_BY(gLock);

// The library's messages, in the texts and on the streams the calls document
// (stdout or stderr), each printed at once.
void Say(std::FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The device list (DeviceList.cpp; gLock held): records in arrival order, found
// by location ID (the first listed one when two share an ID).
DeviceInfo *GetDeviceInfoByIndex(uint32_t locationID) REQUIRES(gLock);
// The record of `locationID` when its device is open, else null.
DeviceInfo *GetOpenDeviceInfo(uint32_t locationID) REQUIRES(gLock);
void FreeResource(DeviceInfo *info) REQUIRES(gLock);
// The empty list, made at load (false: no memory; the list then stays empty)
// and given back at unload, once every record is unlinked.
bool ListInit() REQUIRES(gLock);
void ListRelease() REQUIRES(gLock);
// False without memory; the record is then not listed.
bool ListAppend(DeviceInfo *info) REQUIRES(gLock);
void ListUnlink(DeviceInfo *info) REQUIRES(gLock);
// The record listed last (the latest arrival), or null when none is listed.
DeviceInfo *LastListed() REQUIRES(gLock);

// Ends the open session of a record: aborts every pipe, closes and releases the
// interface, closes the device and frees the chunks and queues. Returns the
// session's event source (null if it had none), which the caller retires with
// gLock released; until then its queued completions find no record waiting.
[[nodiscard]] CFRunLoopSourceRef EndSession(DeviceInfo *info) REQUIRES(gLock);
// Takes an event source off its run loop with the completions queued there and
// waits for one that is running on another thread. gLock not held.
void RetireEventSource(CFRunLoopSourceRef source) EXCLUDES(gLock);

// Calls that run part of their way without gLock (a transfer, an abort, a
// reset) are counted from the moment they take what they need under gLock
// until the last thing they do before returning, so that the unload can wait
// until every thread has left the library's code (Discovery.cpp). An atomic
// rather than a count under gLock: taking gLock to leave would run library
// code (the unlock's return) after the unload was told.
extern std::atomic<uint32_t> gCallsInside;
void EnterCallLocked() REQUIRES(gLock);
// The last statement of a call that entered: nothing of the library may run
// on this thread after it but the call's own return.
inline void LeaveCall() { gCallsInside.fetch_sub(1, std::memory_order_release); }

// What a call that runs without gLock took from an open session under it.
struct CallHold {
  IOUSBInterfaceInterfaceHandle iface;  // one reference, given back by LetGo
  uint64_t session;
  uint32_t index;
  uint32_t writeTimeout;
  uint32_t readTimeout;
  bool reading;  // a synchronous bulk read, counted in the session's syncReaders
};
// Takes hold of the open session of `info` (and enters the call count).
CallHold HoldSession(DeviceInfo *info, bool reading) REQUIRES(gLock);
// Gives the hold back; a synchronous read that was the last of its session's
// starts the chain a switch-on of buffered upload left to it. The call then
// still has to LeaveCall.
void LetGo(const CallHold &hold) EXCLUDES(gLock);

// Buffered modes (gLock held).
bool BeginSend(DeviceInfo *info) REQUIRES(gLock);
IOReturn StartRead(DeviceInfo *info) REQUIRES(gLock);
CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info) REQUIRES(gLock);

}  // namespace brelk
