// Transfers.cpp - synchronous pipe transfers, timeouts, aborts and resets, and
// the buffered branches of the bulk read and write.
//
// A synchronous transfer runs on the calling thread's own reference to the open
// interface and holds no lock while it runs, so a transfer that blocks holds
// up no other call, completion or hot-plug handling; a close or removal on
// another thread meanwhile ends it through the platform (abort, unplug).
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "DeviceList.h"

namespace brelk {
namespace {

// What a synchronous call needs of one device, as one thread last saw it: its
// own reference to the open interface (null: not open, or not listed), the
// timeouts and the buffered flags. Valid while gSyncGeneration is unchanged;
// checking that takes no lock and no atomic read-modify-write, so a transfer
// costs little more than the platform call itself. A call racing a close or
// an unplug on another thread may still use the interface it holds a
// reference to; the platform then fails it (not open, aborted, no device).
struct SyncView {
  uint64_t generation;  // 0: never taken
  uint32_t index;
  IOUSBInterfaceInterfaceHandle iface;
  uint32_t writeTimeout;
  uint32_t readTimeout;
  bool uploadBuffered;
  bool downloadBuffered;
  SyncView *next;  // every thread's view, guarded by gLock, for unload
};

std::atomic<uint64_t> gSyncGeneration{1};  // bumped with gLock held
pthread_key_t gViewKey;  // only for its destructor: a thread that ends gives its view back
bool gViewKeyMade = false;
SyncView *gViews = nullptr;  // guarded by gLock
// The calling thread's view. The default TLS model for a shared library, so
// that a host can dlopen the library whatever its static TLS reserve holds
// (the build asks for TLS descriptors, which keep the access cheap).
thread_local SyncView *tView = nullptr;

void DropViewLocked(SyncView *view) {
  for (SyncView **link = &gViews; *link != nullptr; link = &(*link)->next) {
    if (*link == view) {
      *link = view->next;
      break;
    }
  }
  if (view->iface != nullptr) (*view->iface)->Release(view->iface);
  std::free(view);
}

// Runs on the thread that ends.
void ViewThreadExit(void *view) {
  std::lock_guard<std::mutex> lock(gLock);
  DropViewLocked(static_cast<SyncView *>(view));
  tView = nullptr;
}

// Takes the calling thread's view of `index` afresh from the record; null
// when no memory could be had for a view.
__attribute__((noinline)) SyncView *RefreshView(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  SyncView *view = tView;
  if (view == nullptr) {
    view = static_cast<SyncView *>(std::calloc(1, sizeof(SyncView)));
    if (view == nullptr) return nullptr;
    view->next = gViews;
    gViews = view;
    tView = view;
    if (gViewKeyMade) pthread_setspecific(gViewKey, view);
  }
  if (view->iface != nullptr) (*view->iface)->Release(view->iface);
  view->iface = nullptr;
  view->index = index;
  view->generation = gSyncGeneration.load(std::memory_order_relaxed);
  DeviceInfo *info = GetDeviceInfoByIndex(index);
  if (info != nullptr && info->opened) {
    view->iface = info->interfaceInterface;
    (*view->iface)->AddRef(view->iface);
    view->writeTimeout = info->writeTimeout;
    view->readTimeout = info->readTimeout;
    view->uploadBuffered = info->uploadBuffered;
    view->downloadBuffered = info->downloadBuffered;
  }
  return view;
}

// The calling thread's view of `index`, current as of this call, or null.
inline SyncView *ViewOf(uint32_t index) {
  SyncView *view = tView;
  if (view != nullptr && view->index == index &&
      view->generation == gSyncGeneration.load(std::memory_order_acquire)) {
    return view;
  }
  return RefreshView(index);
}

// The buffered branches, apart from the synchronous fast path (gLock taken
// here). Return false when the mode went off meanwhile: the call then goes on
// synchronously.
__attribute__((noinline, cold)) bool BufferedRead(uint32_t index, void *buffer, uint32_t *ioLength,
                                                  uint32_t *result) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr || !info->uploadBuffered) {
    *result = 0;
    return info == nullptr;
  }
  uint32_t wanted = *ioLength;
  *ioLength = static_cast<uint32_t>(
      RemoveFromQueue(&info->uploadQueue, static_cast<uint8_t *>(buffer), wanted));
  *result = wanted != 0 ? 1 : 0;
  return true;
}

__attribute__((noinline, cold)) bool BufferedWrite(uint32_t index, const void *buffer,
                                                   uint32_t *ioLength, uint32_t *result) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr || !info->downloadBuffered) {
    *result = 0;
    return info == nullptr;
  }
  *ioLength = static_cast<uint32_t>(
      AddToQueue(&info->downloadQueue, static_cast<const uint8_t *>(buffer), *ioLength));
  BeginSend(info);
  *result = 1;
  return true;
}

uint32_t PipeOperation(uint32_t index, IOReturn (*IOUSBInterfaceInterface::*op)(void *, UInt8),
                       UInt8 pipe) {
  SyncView *view = ViewOf(index);
  if (view == nullptr || view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  return ((*iface)->*op)(iface, pipe) == kIOReturnSuccess ? 1 : 0;
}

// Aborts a bulk pipe and ends the buffered chain on it for good: the chain's
// transfer in flight ends the chain when its completion comes, also one that
// had already completed with data before the abort (its bytes are kept).
uint32_t AbortBulkPipe(uint32_t index, UInt8 pipe, uint64_t DeviceInfo::*inFlight,
                       uint64_t DeviceInfo::*stop) {
  IOUSBInterfaceInterfaceHandle iface;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    token = info->*inFlight;
    if (token != 0) info->*stop = token;
    iface = info->interfaceInterface;
    (*iface)->AddRef(iface);
  }
  // Without the lock: the platform may wait here until the transfers have ended.
  IOReturn kr = (*iface)->AbortPipe(iface, pipe);
  (*iface)->Release(iface);
  if (kr != kIOReturnSuccess && token != 0) {
    // Nothing was aborted: the chain goes on as before.
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info != nullptr && info->*stop == token) info->*stop = 0;
  }
  return kr == kIOReturnSuccess ? 1 : 0;
}

}  // namespace

void SyncStateChanged() { gSyncGeneration.fetch_add(1, std::memory_order_release); }

void CreateSyncViews() { gViewKeyMade = pthread_key_create(&gViewKey, ViewThreadExit) == 0; }

void ReleaseSyncViews() {
  // With the key gone nothing of this library runs at a thread's exit.
  if (gViewKeyMade) pthread_key_delete(gViewKey);
  gViewKeyMade = false;
  // Only the unloading thread's own view goes. Another thread may be inside a
  // transfer on the interface its view holds (a worker blocked in a read while
  // main returns, now woken by the close of its device): its view stays, with
  // its reference, listed in gViews; the new generation sends that thread's
  // next call to RefreshView, which gives the reference back and finds no
  // device. So no thread ever meets a freed view or releases a reference twice.
  if (tView != nullptr) DropViewLocked(tView);
  tView = nullptr;
  SyncStateChanged();
}

}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkSetTimeout(uint32_t index, uint32_t writeTimeout, uint32_t readTimeout) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  info->writeTimeout = writeTimeout;
  info->readTimeout = readTimeout;
  SyncStateChanged();
  return 1;
}

BRELK_API uint32_t BrelkReadData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  SyncView *view = ViewOf(index);
  if (view == nullptr || view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  uint32_t result;
  if (view->uploadBuffered && BufferedRead(index, buffer, ioLength, &result)) return result;
  uint32_t wanted = *ioLength;
  UInt32 n = wanted;
  uint32_t timeout = view->readTimeout;
  if (timeout == BRELK_TIMEOUT_NONE) {
    (*iface)->ReadPipe(iface, PIPE_READ, buffer, &n);
  } else {
    (*iface)->ReadPipeTO(iface, PIPE_READ, buffer, &n, timeout, timeout);
  }
  // A device may claim more than there was room for; never report more.
  if (n > wanted) n = wanted;
  *ioLength = n;
  return n != 0 ? 1 : 0;
}

BRELK_API uint32_t BrelkWriteData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  SyncView *view = ViewOf(index);
  if (view == nullptr || view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  uint32_t result;
  if (view->downloadBuffered && BufferedWrite(index, buffer, ioLength, &result)) return result;
  IOReturn kr;
  uint32_t timeout = view->writeTimeout;
  if (timeout == BRELK_TIMEOUT_NONE) {
    kr = (*iface)->WritePipe(iface, PIPE_WRITE, buffer, *ioLength);
  } else {
    kr = (*iface)->WritePipeTO(iface, PIPE_WRITE, buffer, *ioLength, timeout, timeout);
  }
  return kr == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkWriteAuxData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  SyncView *view = ViewOf(index);
  if (view == nullptr || view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  return (*iface)->WritePipe(iface, PIPE_AUX, buffer, *ioLength) == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkReadInter(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  SyncView *view = ViewOf(index);
  if (view == nullptr || view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  uint32_t room = *ioLength;
  IOReturn kr = (*iface)->ReadPipe(iface, PIPE_INTER, buffer, ioLength);
  if (*ioLength > room) *ioLength = room;
  return kr == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkAbortRead(uint32_t index) {
  return AbortBulkPipe(index, PIPE_READ, &DeviceInfo::readToken, &DeviceInfo::readStopToken);
}
BRELK_API uint32_t BrelkAbortWrite(uint32_t index) {
  return AbortBulkPipe(index, PIPE_WRITE, &DeviceInfo::writeToken, &DeviceInfo::writeStopToken);
}
BRELK_API uint32_t BrelkAbortInter(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::AbortPipe, PIPE_INTER);
}
BRELK_API uint32_t BrelkResetRead(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::ResetPipe, PIPE_READ);
}
BRELK_API uint32_t BrelkResetWrite(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::ResetPipe, PIPE_WRITE);
}
BRELK_API uint32_t BrelkResetInter(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::ResetPipe, PIPE_INTER);
}
BRELK_API uint32_t BrelkResetAux(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::ResetPipe, PIPE_AUX);
}

}  // extern "C"
