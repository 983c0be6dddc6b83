// Queries.cpp - device reset, descriptors and IDs, through the device interface.
#include <cstring>

#include "DeviceList.h"

using namespace brelk;

extern "C" {

BRELK_API uint32_t BrelkResetDevice(uint32_t index) {
  IOUSBDeviceInterfaceHandle dev;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return 0;
    dev = info->deviceInterface;
    (*dev)->AddRef(dev);
    EnterCallLocked();
  }
  // A reset may take a while on real hardware: done without the lock.
  IOReturn kr = (*dev)->ResetDevice(dev);
  (*dev)->Release(dev);
  uint32_t result = kr == kIOReturnSuccess ? 1 : 0;
  LeaveCall();
  return result;
}

BRELK_API uint32_t BrelkGetDeviceDscr(uint32_t, void *, uint32_t *) { return 0; }

BRELK_API uint32_t BrelkGetConfigDscr(uint32_t index, void *buffer, uint32_t *ioLength) {
  if (buffer == nullptr || ioLength == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetDeviceInfoByIndex(index);
  if (info == nullptr) return 0;
  IOUSBDeviceInterfaceHandle dev = info->deviceInterface;
  IOUSBConfigurationDescriptorPtr desc = nullptr;
  UInt32 size = 0;
  if ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &desc) != kIOReturnSuccess ||
      (*dev)->GetConfigurationDescriptorSize(dev, 0, &size) != kIOReturnSuccess ||
      desc == nullptr || size == 0) {
    return 0;
  }
  // bLength says how long the descriptor is; the device may have sent fewer
  // bytes than that, and nothing past what it sent is read.
  uint32_t length = desc->bLength;
  if (length > size) length = size;
  uint32_t room = *ioLength;
  if (length < room) {
    std::memcpy(buffer, desc, length);
    *ioLength = length;
  } else {
    std::memcpy(buffer, desc, room);
  }
  return 1;
}

BRELK_API uint32_t BrelkGetUsbID(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return 0;
  IOUSBDeviceInterfaceHandle dev = info->deviceInterface;
  UInt16 vendor = 0, product = 0;
  if ((*dev)->GetDeviceVendor(dev, &vendor) != kIOReturnSuccess) return 0;
  if ((*dev)->GetDeviceProduct(dev, &product) != kIOReturnSuccess) return 0;
  return static_cast<uint32_t>(vendor) << 16 | product;
}

}  // extern "C"
