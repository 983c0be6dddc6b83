// Transfers.cpp - synchronous pipe transfers, timeouts, aborts and resets, and
// the buffered branches of the bulk read and write.
//
// A synchronous transfer takes, under gLock, a reference to the open interface
// and a copy of the timeouts, then runs without any lock, so a transfer that
// blocks holds up no other call, completion or hot-plug handling; a close,
// removal or unload on another thread meanwhile ends it through the platform
// (abort, close, unplug), and the unload waits until the call has left.
#include <cstdlib>

#include "DeviceList.h"

namespace brelk {

// Under gLock, so that an unload that has ended every session (under gLock)
// sees every call that took one.
void EnterCallLocked() { gCallsInside.fetch_add(1, std::memory_order_relaxed); }

CallHold HoldSession(DeviceInfo *info, bool reading) {
  CallHold hold{info->interfaceInterface, info->session,     info->locationID,
                info->writeTimeout,       info->readTimeout, reading};
  (*hold.iface)->AddRef(hold.iface);
  if (reading) ++info->syncReaders;
  EnterCallLocked();
  return hold;
}

void LetGo(const CallHold &hold) {
  // Without gLock: the last reference to a closed interface may take its event
  // source with it, which waits for a completion that may be waiting for gLock.
  (*hold.iface)->Release(hold.iface);
  if (!hold.reading) return;
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(hold.index);
  // Only the session this read counted in, if it is still open.
  if (info != nullptr && info->session == hold.session && --info->syncReaders == 0 &&
      info->readStartOwed) {
    info->readStartOwed = false;
    if (info->uploadBuffered && info->readToken == 0) {
      IOReturn kr = StartRead(info);
      if (kr != kIOReturnSuccess) {
        Say(stdout, "Unable to perform asynchronous bulk read (%08x)\n", static_cast<unsigned>(kr));
      }
    }
  }
}

namespace {

uint32_t PipeOperation(uint32_t index, IOReturn (*IOUSBInterfaceInterface::*op)(void *, UInt8),
                       UInt8 pipe) {
  CallHold hold;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    hold = HoldSession(info, false);
  }
  IOReturn kr = ((*hold.iface)->*op)(hold.iface, pipe);
  LetGo(hold);
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
}

// Aborts a bulk pipe and ends the buffered chain on it for good: the chain's
// transfer in flight ends the chain when its completion comes, also one that
// had already completed with data before the abort (its bytes are kept).
uint32_t AbortBulkPipe(uint32_t index, UInt8 pipe, uint64_t DeviceInfo::*inFlight,
                       uint64_t DeviceInfo::*stop) {
  CallHold hold;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    token = info->*inFlight;
    if (token != 0) info->*stop = token;
    // A chain start still owed to earlier reads is ended before it began.
    if (pipe == PIPE_READ) info->readStartOwed = false;
    hold = HoldSession(info, false);
  }
  // Without the lock: the platform may wait here until the transfers have ended.
  IOReturn kr = (*hold.iface)->AbortPipe(hold.iface, pipe);
  if (kr != kIOReturnSuccess && token != 0) {
    // Nothing was aborted: the chain goes on as before.
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info != nullptr && info->session == hold.session && info->*stop == token) info->*stop = 0;
  }
  LetGo(hold);
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
}

}  // namespace
}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkSetTimeout(uint32_t index, uint32_t writeTimeout, uint32_t readTimeout) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  info->writeTimeout = writeTimeout;
  info->readTimeout = readTimeout;
  return 1;
}

BRELK_API uint32_t BrelkReadData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  uint32_t wanted = *ioLength;
  CallHold hold;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    if (info->uploadBuffered) {
      *ioLength = static_cast<uint32_t>(
          RemoveFromQueue(&info->uploadQueue, static_cast<uint8_t *>(buffer), wanted));
      return wanted != 0 ? 1 : 0;
    }
    hold = HoldSession(info, true);
  }
  UInt32 n = wanted;
  if (hold.readTimeout == BRELK_TIMEOUT_NONE) {
    (*hold.iface)->ReadPipe(hold.iface, PIPE_READ, buffer, &n);
  } else {
    (*hold.iface)
        ->ReadPipeTO(hold.iface, PIPE_READ, buffer, &n, hold.readTimeout, hold.readTimeout);
  }
  LetGo(hold);
  // A device may claim more than there was room for; never report more.
  if (n > wanted) n = wanted;
  *ioLength = n;
  uint32_t result = n != 0 ? 1 : 0;
  LeaveCall();
  return result;
}

BRELK_API uint32_t BrelkWriteData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  CallHold hold;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    if (info->downloadBuffered) {
      *ioLength = static_cast<uint32_t>(
          AddToQueue(&info->downloadQueue, static_cast<const uint8_t *>(buffer), *ioLength));
      BeginSend(info);
      return 1;
    }
    hold = HoldSession(info, false);
  }
  IOReturn kr;
  if (hold.writeTimeout == BRELK_TIMEOUT_NONE) {
    kr = (*hold.iface)->WritePipe(hold.iface, PIPE_WRITE, buffer, *ioLength);
  } else {
    kr = (*hold.iface)
             ->WritePipeTO(hold.iface, PIPE_WRITE, buffer, *ioLength, hold.writeTimeout,
                           hold.writeTimeout);
  }
  LetGo(hold);
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
}

BRELK_API uint32_t BrelkWriteAuxData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  CallHold hold;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    hold = HoldSession(info, false);
  }
  IOReturn kr = (*hold.iface)->WritePipe(hold.iface, PIPE_AUX, buffer, *ioLength);
  LetGo(hold);
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
}

BRELK_API uint32_t BrelkReadInter(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  CallHold hold;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    hold = HoldSession(info, false);
  }
  uint32_t room = *ioLength;
  IOReturn kr = (*hold.iface)->ReadPipe(hold.iface, PIPE_INTER, buffer, ioLength);
  LetGo(hold);
  if (*ioLength > room) *ioLength = room;
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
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
