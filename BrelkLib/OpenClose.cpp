// OpenClose.cpp - opening a device for exclusive use and closing it again.
#include <cstdio>
#include <cstdlib>

#include "DeviceList.h"

namespace brelk {

// Opens the device, sets configuration index 0 and opens the first interface.
bool configDeviceAndFindInterface(DeviceInfo *info) REQUIRES(gLock) {
  IOUSBDeviceInterfaceHandle dev = info->deviceInterface;
  IOReturn kr = (*dev)->USBDeviceOpen(dev);
  if (kr != kIOReturnSuccess) return false;

  bool ok = false;
  do {
    UInt8 numConfig = 0;
    kr = (*dev)->GetNumberOfConfigurations(dev, &numConfig);
    if (kr != kIOReturnSuccess || numConfig == 0) break;

    IOUSBConfigurationDescriptorPtr config = nullptr;
    UInt32 configSize = 0;
    kr = (*dev)->GetConfigurationDescriptorPtr(dev, 0, &config);
    if (kr == kIOReturnSuccess) {
      // The configuration value is byte 5; a descriptor the device cut short
      // has none, and is refused rather than read past its end.
      kr = (*dev)->GetConfigurationDescriptorSize(dev, 0, &configSize);
      if (kr == kIOReturnSuccess && (config == nullptr || configSize < 6)) kr = kIOReturnError;
    }
    if (kr != kIOReturnSuccess) {
      std::printf("Couldn\u2019t get configuration descriptor for index %d (err = %08x)\n", 0,
                  static_cast<unsigned>(kr));
      break;
    }
    UInt8 value = config->bConfigurationValue;
    kr = (*dev)->SetConfiguration(dev, value);
    if (kr != kIOReturnSuccess) {
      std::printf("Couldn\u2019t set configuration to value %d (err = %08x)\n", value,
                  static_cast<unsigned>(kr));
      break;
    }

    IOUSBFindInterfaceRequest request = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                         kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t iterator = 0;
    kr = (*dev)->CreateInterfaceIterator(dev, &request, &iterator);
    io_service_t service = iterator != 0 ? IOIteratorNext(iterator) : 0;
    if (iterator != 0) IOObjectRelease(iterator);
    if (service == 0) break;

    IOCFPlugInInterfaceHandle plugIn = nullptr;
    SInt32 score = 0;
    kr = IOCreatePlugInInterfaceForService(service, kIOUSBInterfaceUserClientTypeID,
                                           kIOCFPlugInInterfaceID, &plugIn, &score);
    IOObjectRelease(service);
    if (kr != kIOReturnSuccess || plugIn == nullptr) {
      std::printf("Unable to create a plug in (%08X).\n", static_cast<unsigned>(kr));
      break;
    }
    HRESULT res = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID),
                                            reinterpret_cast<LPVOID *>(&info->interfaceInterface));
    (*plugIn)->Release(plugIn);
    if (res != 0 || info->interfaceInterface == nullptr) {
      std::printf("Couldn\u2019t create a device interface for the interface (%08x)\n",
                  static_cast<unsigned>(res));
      break;
    }
    kr = (*info->interfaceInterface)->USBInterfaceOpen(info->interfaceInterface);
    if (kr != kIOReturnSuccess) {
      std::printf("Unable to open interface (%08x)\n", static_cast<unsigned>(kr));
      break;
    }
    ok = true;
  } while (false);

  if (!ok) {
    if (info->interfaceInterface != nullptr) {
      (*info->interfaceInterface)->USBInterfaceClose(info->interfaceInterface);
      (*info->interfaceInterface)->Release(info->interfaceInterface);
      info->interfaceInterface = nullptr;
    }
    (*dev)->USBDeviceClose(dev);
  }
  return ok;
}

}  // namespace brelk

using namespace brelk;

extern "C" {

BRELK_API int32_t BrelkOpenDevice(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetDeviceInfoByIndex(index);
  if (info == nullptr || info->opened) return -1;
  if (!configDeviceAndFindInterface(info)) return -1;
  info->writeChunk = static_cast<uint8_t *>(std::malloc(ASYNC_CHUNK));
  info->readChunk = static_cast<uint8_t *>(std::malloc(ASYNC_CHUNK));
  if (info->writeChunk == nullptr || info->readChunk == nullptr) {
    IOUSBInterfaceInterfaceHandle iface = info->interfaceInterface;
    (*iface)->USBInterfaceClose(iface);
    (*iface)->Release(iface);
    info->interfaceInterface = nullptr;
    (*info->deviceInterface)->USBDeviceClose(info->deviceInterface);
    FreeResource(info);
    return -1;
  }
  info->writeTimeout = BRELK_TIMEOUT_NONE;
  info->readTimeout = BRELK_TIMEOUT_NONE;
  info->opened = true;
  SyncStateChanged();
  return 0;
}

BRELK_API void BrelkCloseDevice(uint32_t index) {
  std::lock_guard<std::mutex> lock(gLock);
  DeviceInfo *info = GetOpenDeviceInfo(index);
  if (info == nullptr) return;
  EndSession(info);
}

}  // extern "C"
