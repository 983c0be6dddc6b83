// Transfers.cpp - synchronous pipe transfers, timeouts, aborts and resets, and
// the buffered branches of the bulk read and write.
//
// A synchronous transfer takes its own reference to the open interface under
// gLock and then runs with the lock released, so a transfer that blocks holds
// up no other call, completion or hot-plug handling; a close or removal on
// another thread meanwhile ends it through the platform (abort, unplug).
#include "Internal.h"

namespace brelk {
namespace {

// Entry test under gLock: the open record for `index`, or null.
DeviceInfo *OpenRecord(uint32_t index) {
  DeviceInfo *info = GetDeviceInfoByIndex(index);
  return info != nullptr && info->opened ? info : nullptr;
}

// The open interface with a reference of the caller's own, or null.
IOUSBInterfaceInterfaceHandle AcquireInterface(uint32_t index, uint32_t *writeTimeout,
                                               uint32_t *readTimeout) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = OpenRecord(index);
  if (info == nullptr) return nullptr;
  IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
  (*iface)->AddRef(iface);
  if (writeTimeout) *writeTimeout = info->writeTimeout;
  if (readTimeout) *readTimeout = info->readTimeout;
  return iface;
}

void ReleaseInterface(IOUSBInterfaceInterfaceHandle iface) { (*iface)->Release(iface); }

uint32_t PipeOperation(uint32_t index, IOReturn (*IOUSBInterfaceInterface::*op)(void *, UInt8),
                       UInt8 pipe) {
  IOUSBInterfaceInterfaceHandle iface = AcquireInterface(index, nullptr, nullptr);
  if (iface == nullptr) return 0;
  IOReturn kr = ((*iface)->*op)(iface, pipe);
  ReleaseInterface(iface);
  return kr == kIOReturnSuccess ? 1 : 0;
}

}  // namespace
}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkSetTimeout(uint32_t index, uint32_t writeTimeout, uint32_t readTimeout) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = OpenRecord(index);
  if (info == nullptr) return 0;
  info->writeTimeout = writeTimeout;
  info->readTimeout = readTimeout;
  return 1;
}

BRELK_API uint32_t BrelkReadData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface;
  uint32_t readTimeout;
  uint32_t wanted = *ioLength;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = OpenRecord(index);
    if (info == nullptr) return 0;
    if (info->uploadBuffered) {
      *ioLength = static_cast<uint32_t>(
          RemoveFromQueue(&info->uploadQueue, static_cast<uint8_t *>(buffer), wanted));
      return wanted != 0 ? 1 : 0;
    }
    iface = info->interfaceInterface;
    (*iface)->AddRef(iface);
    readTimeout = info->readTimeout;
  }
  UInt32 n = wanted;
  if (readTimeout == TIMEOUT_NONE) {
    (*iface)->ReadPipe(iface, PIPE_READ, buffer, &n);
  } else {
    (*iface)->ReadPipeTO(iface, PIPE_READ, buffer, &n, readTimeout, readTimeout);
  }
  ReleaseInterface(iface);
  // A device may claim more than there was room for; never report more.
  if (n > wanted) n = wanted;
  *ioLength = n;
  return n != 0 ? 1 : 0;
}

BRELK_API uint32_t BrelkWriteData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface;
  uint32_t writeTimeout;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = OpenRecord(index);
    if (info == nullptr) return 0;
    if (info->downloadBuffered) {
      *ioLength = static_cast<uint32_t>(
          AddToQueue(&info->downloadQueue, static_cast<const uint8_t *>(buffer), *ioLength));
      BeginSend(info);
      return 1;
    }
    iface = info->interfaceInterface;
    (*iface)->AddRef(iface);
    writeTimeout = info->writeTimeout;
  }
  IOReturn kr;
  if (writeTimeout == TIMEOUT_NONE) {
    kr = (*iface)->WritePipe(iface, PIPE_WRITE, buffer, *ioLength);
  } else {
    kr = (*iface)->WritePipeTO(iface, PIPE_WRITE, buffer, *ioLength, writeTimeout, writeTimeout);
  }
  ReleaseInterface(iface);
  return kr == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkWriteAuxData(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = AcquireInterface(index, nullptr, nullptr);
  if (iface == nullptr) return 0;
  IOReturn kr = (*iface)->WritePipe(iface, PIPE_AUX, buffer, *ioLength);
  ReleaseInterface(iface);
  return kr == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkReadInter(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  IOUSBInterfaceInterfaceHandle iface = AcquireInterface(index, nullptr, nullptr);
  if (iface == nullptr) return 0;
  uint32_t room = *ioLength;
  IOReturn kr = (*iface)->ReadPipe(iface, PIPE_INTER, buffer, ioLength);
  ReleaseInterface(iface);
  if (*ioLength > room) *ioLength = room;
  return kr == kIOReturnSuccess ? 1 : 0;
}

BRELK_API uint32_t BrelkAbortRead(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::AbortPipe, PIPE_READ);
}
BRELK_API uint32_t BrelkAbortWrite(uint32_t index) {
  return PipeOperation(index, &IOUSBInterfaceInterface::AbortPipe, PIPE_WRITE);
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
