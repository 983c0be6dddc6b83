// Buffered.cpp - buffered upload and download: two 4096-byte queues kept filled
// and drained by 64-byte asynchronous transfers whose completions run on the run
// loop that holds the interface's event source.
//
// Locking: the switches, queries and BeginSend run with gLock held (taken by
// the exported calls); the completion routines take gLock themselves, so a host
// may make buffered calls from any thread. gLock is held across the platform's
// asynchronous starts and the read abort of a switch-off (neither waits for a
// run loop).
#include <cstdio>

#include "DeviceList.h"

namespace brelk {
namespace {

static_assert(sizeof(void *) >= sizeof(uint64_t), "a transfer token travels as the refcon");

void ReadCompletion(void *refcon, IOReturn result, void *arg0);
void WriteCompletion(void *refcon, IOReturn result, void *arg0);

uint32_t gTransferSerial GUARDED_BY(gLock) = 0;

// A token names one transfer for good: the device's location ID in the high
// half (how a completion finds its record) and a serial that is never 0.
uint64_t NewToken(const DeviceInfo *info) REQUIRES(gLock) {
  if (++gTransferSerial == 0) ++gTransferSerial;
  return uint64_t{info->locationID} << 32 | gTransferSerial;
}

void *RefconOf(uint64_t token) { return reinterpret_cast<void *>(static_cast<uintptr_t>(token)); }
uint64_t TokenOf(void *refcon) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(refcon));
}

// The open record whose chain waits for `token`, or null when the transfer no
// longer matters to anyone: its read was switched off, or its session closed,
// or its device removed.
DeviceInfo *WaitingRecord(uint64_t token, uint64_t DeviceInfo::*field) REQUIRES(gLock) {
  DeviceInfo *info = GetOpenDeviceInfo(static_cast<uint32_t>(token >> 32));
  return info != nullptr && info->*field == token ? info : nullptr;
}

uint32_t ChunkCount(void *arg0) {
  // The low 32 bits carry the count; a device that claims more than the chunk
  // holds is not believed.
  auto count = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  return count > ASYNC_CHUNK ? ASYNC_CHUNK : count;
}

}  // namespace

IOReturn StartRead(DeviceInfo *info) {
  uint64_t token = NewToken(info);
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  IOReturn kr = (*iface)->ReadPipeAsync(iface, PIPE_READ, info->readChunk, ASYNC_CHUNK,
                                        ReadCompletion, RefconOf(token));
  if (kr == kIOReturnSuccess) info->readToken = token;
  return kr;
}

namespace {

// Sends up to one chunk of the oldest queued bytes. The bytes leave the queue
// only once the write has been started, so a write that cannot start loses
// nothing.
IOReturn StartWrite(DeviceInfo *info) REQUIRES(gLock) {
  auto n = static_cast<UInt32>(PeekQueue(&info->downloadQueue, info->writeChunk, ASYNC_CHUNK));
  uint64_t token = NewToken(info);
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  IOReturn kr = (*iface)->WritePipeAsync(iface, PIPE_WRITE, info->writeChunk, n, WriteCompletion,
                                         RefconOf(token));
  if (kr == kIOReturnSuccess) {
    DiscardFromQueue(&info->downloadQueue, n);
    info->writeToken = token;
  }
  return kr;
}

// Runs on the run loop that holds the interface's event source.
void ReadCompletion(void *refcon, IOReturn result, void *arg0) {
  uint64_t token = TokenOf(refcon);
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = WaitingRecord(token, &DeviceInfo::readToken);
  if (info == nullptr) return;
  info->readToken = 0;
  bool stop = info->readStopToken == token;
  info->readStopToken = 0;
  // A read that a switch-off could not abort may have brought bytes older
  // than what synchronous reads returned since: they are dropped, as the
  // switch-off dropped the queue; the read may still carry a new chain on.
  bool stale = info->readDropToken == token;
  info->readDropToken = 0;
  // An error ends the chain quietly; so does a switch-off whose abort could
  // not stop this read.
  if (result != kIOReturnSuccess || !info->uploadBuffered) return;
  if (!stale) AddToQueue(&info->uploadQueue, info->readChunk, ChunkCount(arg0));
  if (stop) return;  // BrelkAbortRead: the bytes are kept, the chain ends
  IOReturn kr = StartRead(info);
  if (kr != kIOReturnSuccess) {
    Say(stdout, "Unable to perform asynchronous bulk read (%08x)\n", static_cast<unsigned>(kr));
  }
}

// Runs on the run loop that holds the interface's event source.
void WriteCompletion(void *refcon, IOReturn result, void *) {
  uint64_t token = TokenOf(refcon);
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = WaitingRecord(token, &DeviceInfo::writeToken);
  if (info == nullptr) return;
  info->writeToken = 0;
  bool stop = info->writeStopToken == token;
  info->writeStopToken = 0;
  if (result != kIOReturnSuccess) {
    // The queued bytes wait for the next buffered write.
    Say(stdout, "error from asynchronous bulk write (%08x)\n", static_cast<unsigned>(result));
    return;
  }
  // A write that was in flight when download was switched off and on again
  // carries the new chain on: one write in flight, in order.
  if (!info->downloadBuffered || stop || UsedSpaceInQueue(&info->downloadQueue) == 0) return;
  IOReturn kr = StartWrite(info);
  if (kr != kIOReturnSuccess) {
    Say(stdout, "Unable to perform asynchronous bulk write (%08x)\n", static_cast<unsigned>(kr));
  }
}

}  // namespace

CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info) {
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  CFRunLoopSourceRef source = (*iface)->GetInterfaceAsyncEventSource(iface);
  if (source == nullptr) {
    IOReturn kr = (*iface)->CreateInterfaceAsyncEventSource(iface, &source);
    if (kr != kIOReturnSuccess) {
      Say(stdout, "Unable to create asynchronous event source (%08x)\n", static_cast<unsigned>(kr));
      return nullptr;
    }
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  }
  // Kept so that closing can take the source off its run loop.
  if (info->eventSource == nullptr)
    info->eventSource = static_cast<CFRunLoopSourceRef>(const_cast<void *>(CFRetain(source)));
  return source;
}

bool BeginSend(DeviceInfo *info) {
  if (ObtainEventSource(info) == nullptr) return false;
  // One write in flight per device: a running chain takes the new bytes.
  if (info->writeToken != 0) return true;
  return StartWrite(info) == kIOReturnSuccess;
}

}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkSetBufUpload(uint32_t index, uint8_t enable) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  bool on = enable != 0;
  if (on == info->uploadBuffered) return 1;
  if (on) {
    if (!OpenQueue(&info->uploadQueue, QUEUE_CAPACITY)) return 0;
    if (ObtainEventSource(info) == nullptr) {
      ReleaseQueue(&info->uploadQueue);
      return 0;
    }
    info->uploadBuffered = true;
    // A read that the last switch-off could not abort is still in flight: it
    // carries the new chain on, so that only one read is ever in flight.
    if (info->readToken != 0) return 1;
    // Synchronous reads on other threads may not have reached the device yet:
    // the chain starts when the last of them leaves (LetGo).
    if (info->syncReaders != 0) {
      info->readStartOwed = true;
      return 1;
    }
    if (StartRead(info) != kIOReturnSuccess) {
      info->uploadBuffered = false;
      ReleaseQueue(&info->uploadQueue);
      return 0;
    }
    return 1;
  }
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  // Once the abort is through, the read in flight is over for the device: its
  // completion, also one that came with data before the abort, finds another
  // token and does nothing, so no byte read before the switch-off can come
  // after bytes that a synchronous read returns meanwhile.
  if ((*iface)->AbortPipe(iface, PIPE_READ) == kIOReturnSuccess) {
    info->readToken = 0;
    info->readStopToken = 0;
  } else {
    info->readDropToken = info->readToken;
  }
  info->readStartOwed = false;
  ReleaseQueue(&info->uploadQueue);
  info->uploadBuffered = false;
  return 1;
}

BRELK_API uint32_t BrelkSetBufDownload(uint32_t index, uint8_t enable) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  bool on = enable != 0;
  if (on == info->downloadBuffered) return 1;
  if (on) {
    if (!OpenQueue(&info->downloadQueue, QUEUE_CAPACITY)) return 0;
    info->downloadBuffered = true;
    return 1;
  }
  ReleaseQueue(&info->downloadQueue);
  info->downloadBuffered = false;
  return 1;
}

BRELK_API uint32_t BrelkQueryBufUpload(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr || !info->uploadBuffered) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(UsedSpaceInQueue(&info->uploadQueue));
}

BRELK_API uint32_t BrelkQueryBufDownload(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr || !info->downloadBuffered) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(UsedSpaceInQueue(&info->downloadQueue));
}

}  // extern "C"
