// Transfers.cpp - synchronous pipe transfers, timeouts, aborts and resets, and
// the buffered branches of the bulk read and write.
//
// A synchronous transfer runs on the calling thread's own reference to the open
// interface and holds no lock while it runs, so a transfer that blocks holds
// up no other call, completion or hot-plug handling; a close or removal on
// another thread meanwhile ends it through the platform (abort, unplug).
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
//
// Each thread's view lives in its own thread-local storage, so the memory goes
// with the thread, or with the library when it is unloaded. Fields other than
// `busy` are written by the owning thread under gLock, and by the unloading
// thread under gLock only while the owner is outside every call (see
// ReleaseSyncViews).
struct SyncView {
  uint64_t generation;  // 0: never taken
  uint32_t index;
  IOUSBInterfaceInterfaceHandle iface;
  uint32_t writeTimeout;
  uint32_t readTimeout;
  bool uploadBuffered;
  bool downloadBuffered;
  bool listed;  // in gViews; guarded by gLock
  // Set by the owning thread for the length of a call that uses the view
  // (kBusy, or kBusyReading for a bulk read); read by the unloading thread and
  // by a switch-on of buffered upload after every thread has passed a memory
  // barrier.
  std::atomic<uint32_t> busy;
  // The device whose chain start this thread's read holds up (0: none); guarded
  // by gLock.
  uint32_t owesStart;
  SyncView *next;  // every listed view, guarded by gLock, for unload
};

constexpr uint32_t kBusy = 1, kBusyReading = 2;

std::atomic<uint64_t> gSyncGeneration{1};  // bumped with gLock held
// Views that owe a chain start (owesStart), plus one while a switch-on looks
// for them; written with gLock held. A read leaving its call looks at it
// without the lock, so it costs nothing while no start is owed.
std::atomic<uint32_t> gOwedStarts{0};
pthread_key_t gViewKey;  // only for its destructor: a thread that ends gives its view back
bool gViewKeyMade = false;
SyncView *gViews = nullptr;  // guarded by gLock
// The calling thread's view. The default TLS model for a shared library, so
// that a host can dlopen the library whatever its static TLS reserve holds
// (the build asks for TLS descriptors, which keep the access cheap).
thread_local SyncView tView;  // zero-initialized, no constructor to run

// Unlinks a view and gives back its reference; gLock held.
void DropViewLocked(SyncView *view) REQUIRES(gLock) {
  if (!view->listed) return;
  for (SyncView **link = &gViews; *link != nullptr; link = &(*link)->next) {
    if (*link == view) {
      *link = view->next;
      break;
    }
  }
  view->listed = false;
  view->next = nullptr;
  // A view without a reference is not written: its thread, inside a call
  // that found no device, may be reading it.
  if (view->iface != nullptr) {
    (*view->iface)->Release(view->iface);
    view->iface = nullptr;
  }
}

// Pays the chain start a view owes: the last read that held up a switch-on's
// chain starts it. gLock held.
void SettleLocked(SyncView *view) REQUIRES(gLock) {
  if (view->owesStart == 0) return;
  DeviceInfo *info = GetOpenDeviceInfo(view->owesStart);
  view->owesStart = 0;
  gOwedStarts.fetch_sub(1, std::memory_order_relaxed);
  if (info == nullptr || info->readStartWaits == 0 || --info->readStartWaits != 0) return;
  if (!info->uploadBuffered || info->readToken != 0) return;
  IOReturn kr = StartRead(info);
  if (kr != kIOReturnSuccess) {
    std::printf("Unable to perform asynchronous bulk read (%08x)\n", static_cast<unsigned>(kr));
  }
}

__attribute__((noinline, cold)) void SettleOnLeaving() {
  std::lock_guard<std::mutex> lock(gLock);
  SettleLocked(&tView);
}

// Runs on the thread that ends.
void ViewThreadExit(void *view) {
  std::lock_guard<std::mutex> lock(gLock);
  SettleLocked(static_cast<SyncView *>(view));
  DropViewLocked(static_cast<SyncView *>(view));
}

// Marks the calling thread inside a call that uses its view, from before the
// view's generation is checked until the call returns. No read-modify-write
// and no fence: a thread that reads the marks of others (an unload, a
// switch-on of buffered upload) first makes every thread pass a barrier.
template <uint32_t kWhat>
class InCall {
 public:
  InCall() : view_(&tView) {
    // Keeps the address for the whole call: without this the compiler looks
    // the thread-local up again at the end, a second call through the TLS
    // descriptor on every transfer.
    asm("" : "+r"(view_));
    view_->busy.store(kWhat, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~InCall() {
    view_->busy.store(0, std::memory_order_release);
    if (kWhat != kBusyReading) return;
    // A switch-on that saw this read in progress counts on seeing it leave.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (gOwedStarts.load(std::memory_order_relaxed) != 0) SettleOnLeaving();
  }
  InCall(const InCall &) = delete;
  InCall &operator=(const InCall &) = delete;
  SyncView *ViewOf(uint32_t index);

 private:
  SyncView *view_;  // the calling thread's, looked up once
};

// Takes the calling thread's view of `index` afresh from the record.
__attribute__((noinline)) SyncView *RefreshView(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  SyncView *view = &tView;
  // A read that takes the view afresh sees the mode as it is now: it holds up
  // no chain start.
  SettleLocked(view);
  // Listed only while the key's destructor can unlist it at the thread's exit.
  if (!view->listed && gViewKeyMade && pthread_setspecific(gViewKey, view) == 0) {
    view->listed = true;
    view->next = gViews;
    gViews = view;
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

// The calling thread's view of `index`, current as of this call.
template <uint32_t kWhat>
inline SyncView *InCall<kWhat>::ViewOf(uint32_t index) {
  SyncView *view = view_;
  if (view->index == index && view->generation == gSyncGeneration.load(std::memory_order_acquire)) {
    return view;
  }
  return RefreshView(index);
}

// Makes every thread of the process pass a full memory barrier, so that a
// thread's `busy` mark and its reading of the generation cannot pass each
// other unseen. False when the kernel offers no way to do that.
bool FenceAllThreads() {
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
      syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
    return true;
  }
  return syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0;
}

}  // namespace

uint32_t ReadersBeforeSwitchLocked(uint32_t index) {
  bool others = false;
  for (SyncView *view = gViews; view != nullptr && !others; view = view->next) {
    others = view != &tView;
  }
  if (!others) return 0;
  // The hold keeps every read that the scan sees in progress from leaving
  // unseen: such a read's own barrier comes before it leaves, so it finds the
  // count non-zero and then waits for gLock, which this thread holds.
  gOwedStarts.fetch_add(1, std::memory_order_relaxed);
  uint32_t waits = 0;
  if (FenceAllThreads()) {
    for (SyncView *view = gViews; view != nullptr; view = view->next) {
      if (view == &tView || view->index != index ||
          view->busy.load(std::memory_order_acquire) != kBusyReading) {
        continue;
      }
      if (view->owesStart != index) {
        SettleLocked(view);  // a start it owed elsewhere is not held up by this read
        view->owesStart = index;
        gOwedStarts.fetch_add(1, std::memory_order_relaxed);
      }
      ++waits;
    }
  }
  gOwedStarts.fetch_sub(1, std::memory_order_relaxed);
  return waits;
}

namespace {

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
  InCall<kBusy> call;
  SyncView *view = call.ViewOf(index);
  if (view->iface == nullptr) return 0;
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
    // A chain start still held up by earlier reads is ended before it began.
    if (pipe == PIPE_READ) info->readStartWaits = 0;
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

void ReleaseSyncViews(std::unique_lock<std::mutex> &lock) {
  // The new generation sends every thread's next call to RefreshView. Once
  // every thread has passed a barrier, a thread whose view is not busy cannot
  // use its reference any more without taking gLock first, so its reference
  // can go. A busy thread may be inside a transfer on the interface its view
  // holds (a worker blocked in a read while main returns): the sessions' ends
  // have woken it, and it is given a moment to leave its call (its next call
  // gives the reference back by itself). A thread still busy after that keeps
  // its reference. So no thread ever meets a freed interface or releases a
  // reference twice.
  AssertHeld(gLock);  // by `lock`, but around the pauses below
  SyncStateChanged();
  bool fenced = FenceAllThreads();
  auto holding = [](const SyncView *view) {
    return view != &tView && view->iface != nullptr &&
           view->busy.load(std::memory_order_acquire) != 0;
  };
  for (int waitedMs = 0; fenced && waitedMs < 200; ++waitedMs) {
    bool any = false;
    for (SyncView *view = gViews; view != nullptr && !any; view = view->next) any = holding(view);
    if (!any) break;
    lock.unlock();
    usleep(1000);
    lock.lock();
  }
  // Until here a thread that ends unlists its own view; from now on nothing of
  // this library runs at a thread's exit.
  if (gViewKeyMade) pthread_key_delete(gViewKey);
  gViewKeyMade = false;
  for (SyncView *view = gViews; view != nullptr;) {
    SyncView *next = view->next;
    if (fenced && !holding(view)) {
      DropViewLocked(view);
    } else {
      view->listed = false;
      view->next = nullptr;
    }
    view = next;
  }
  gViews = nullptr;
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
  InCall<kBusyReading> call;
  SyncView *view = call.ViewOf(index);
  if (view->iface == nullptr) return 0;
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
  InCall<kBusy> call;
  SyncView *view = call.ViewOf(index);
  if (view->iface == nullptr) return 0;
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
  InCall<kBusy> call;
  SyncView *view = call.ViewOf(index);
  if (view->iface == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = view->iface;
  return (*iface)->WritePipe(iface, PIPE_AUX, buffer, *ioLength) == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkReadInter(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  InCall<kBusy> call;
  SyncView *view = call.ViewOf(index);
  if (view->iface == nullptr) return 0;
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
