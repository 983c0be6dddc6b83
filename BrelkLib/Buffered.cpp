// Buffered.cpp - buffered upload and download: two 4096-byte queues kept filled
// and drained by 64-byte asynchronous transfers whose completions run on the run
// loop that holds the interface's event source.
//
// Locking: the switches, queries and BeginSend run with gLock held (taken by
// the exported calls); the completion routines take gLock themselves, so a host
// may make buffered calls from any thread.
#include <cstdio>
#include <cstdlib>

#include "Internal.h"

namespace brelk {
namespace {

void ReadCompletion(void *refcon, IOReturn result, void *arg0);
void WriteCompletion(void *refcon, IOReturn result, void *arg0);

uint32_t ChunkCount(void *arg0) {
  // The low 32 bits carry the count; a device that claims more than the chunk
  // holds is not believed.
  auto count = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  return count > ASYNC_CHUNK ? ASYNC_CHUNK : count;
}

IOReturn StartRead(DeviceInfo *info) {
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  IOReturn kr = (*iface)->ReadPipeAsync(iface, PIPE_READ, info->readChunk, ASYNC_CHUNK,
                                        ReadCompletion, info);
  if (kr == kIOReturnSuccess) {
    info->readInFlight = true;
    info->readStartEpoch = info->uploadEpoch;
  }
  return kr;
}

// Sends up to one chunk of the oldest queued bytes. The bytes leave the queue
// only once the write has been started, so a write that cannot start loses
// nothing.
IOReturn StartWrite(DeviceInfo *info) {
  auto n = static_cast<UInt32>(PeekQueue(&info->downloadQueue, info->writeChunk, ASYNC_CHUNK));
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  IOReturn kr = (*iface)->WritePipeAsync(iface, PIPE_WRITE, info->writeChunk, n, WriteCompletion,
                                         info);
  if (kr == kIOReturnSuccess) {
    DiscardFromQueue(&info->downloadQueue, n);
    info->writeInFlight = true;
    info->writeStartEpoch = info->downloadEpoch;
  }
  return kr;
}

// What a completion finds when its device is no longer open: a removed record
// may now be freed; a closed one gives back the chunk it kept for this transfer.
// True when the completion has nothing more to do.
bool SettleIfGone(DeviceInfo *info, uint8_t *&chunk) {
  if (info->removed) {
    ReapIfDone(info);
    return true;
  }
  if (!info->opened) {
    std::free(chunk);
    chunk = nullptr;
    return true;
  }
  return false;
}

void ReadCompletion(void *refcon, IOReturn result, void *arg0) {
  auto *info = static_cast<DeviceInfo *>(refcon);
  std::lock_guard<std::mutex> lock(gLock);
  info->readInFlight = false;
  if (SettleIfGone(info, info->readChunk) || !info->uploadBuffered) return;
  // A read started before the mode was last switched on carries the new chain
  // on, whatever became of it; otherwise an error ends the chain.
  bool late = info->readStartEpoch != info->uploadEpoch;
  if (result != kIOReturnSuccess && !late) return;
  if (result == kIOReturnSuccess) {
    AddToQueue(&info->uploadQueue, info->readChunk, ChunkCount(arg0));
  }
  IOReturn kr = StartRead(info);
  if (kr != kIOReturnSuccess) {
    std::printf("Unable to perform asynchronous bulk read (%08x)\n", static_cast<unsigned>(kr));
  }
}

void WriteCompletion(void *refcon, IOReturn result, void *) {
  auto *info = static_cast<DeviceInfo *>(refcon);
  std::lock_guard<std::mutex> lock(gLock);
  info->writeInFlight = false;
  if (result != kIOReturnSuccess) {
    std::printf("error from asynchronous bulk write (%08x)\n", static_cast<unsigned>(result));
  }
  if (SettleIfGone(info, info->writeChunk) || !info->downloadBuffered) return;
  bool late = info->writeStartEpoch != info->downloadEpoch;
  if (result != kIOReturnSuccess && !late) return;  // queued bytes wait for the next write
  if (UsedSpaceInQueue(&info->downloadQueue) == 0) return;
  IOReturn kr = StartWrite(info);
  if (kr != kIOReturnSuccess) {
    std::printf("Unable to perform asynchronous bulk write (%08x)\n", static_cast<unsigned>(kr));
  }
}

}  // namespace

CFRunLoopSourceRef ObtainEventSource(DeviceInfo *info) {
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  CFRunLoopSourceRef source = (*iface)->GetInterfaceAsyncEventSource(iface);
  if (source != nullptr) return source;
  IOReturn kr = (*iface)->CreateInterfaceAsyncEventSource(iface, &source);
  if (kr != kIOReturnSuccess) {
    std::printf("Unable to create asynchronous event source (%08x)\n", static_cast<unsigned>(kr));
    return nullptr;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  return source;
}

bool BeginSend(DeviceInfo *info) {
  // The source first, also while a write is in flight: that write may be a
  // late one from before the device was last reopened, whose chain carries on
  // on this interface.
  if (ObtainEventSource(info) == nullptr) return false;
  // One write in flight per device: a running chain takes the new bytes.
  if (info->writeInFlight) return true;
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
    auto *storage = static_cast<uint8_t *>(std::malloc(QUEUE_CAPACITY));
    if (storage == nullptr) return 0;
    InitQueue(&info->uploadQueue, storage, QUEUE_CAPACITY);
    if (ObtainEventSource(info) == nullptr) {
      std::free(storage);
      CloseQueue(&info->uploadQueue);
      return 0;
    }
    ++info->uploadEpoch;
    // A read from before the last switch-off may still be in flight: it carries
    // the chain on when it completes, so only one read is ever in flight.
    if (!info->readInFlight && StartRead(info) != kIOReturnSuccess) {
      std::free(storage);
      CloseQueue(&info->uploadQueue);
      return 0;
    }
    info->uploadBuffered = true;
    SyncStateChanged();
    return 1;
  }
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  (*iface)->AbortPipe(iface, PIPE_READ);
  std::free(info->uploadQueue.start);
  CloseQueue(&info->uploadQueue);
  info->uploadBuffered = false;
  SyncStateChanged();
  return 1;
}

BRELK_API uint32_t BrelkSetBufDownload(uint32_t index, uint8_t enable) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  bool on = enable != 0;
  if (on == info->downloadBuffered) return 1;
  if (on) {
    auto *storage = static_cast<uint8_t *>(std::malloc(QUEUE_CAPACITY));
    if (storage == nullptr) return 0;
    InitQueue(&info->downloadQueue, storage, QUEUE_CAPACITY);
    ++info->downloadEpoch;
    info->downloadBuffered = true;
    SyncStateChanged();
    return 1;
  }
  std::free(info->downloadQueue.start);
  CloseQueue(&info->downloadQueue);
  info->downloadBuffered = false;
  SyncStateChanged();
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
