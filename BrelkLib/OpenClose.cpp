// OpenClose.cpp - opening a device for exclusive use and closing it again.
#include <cstdio>
#include <cstdlib>

#include "DeviceList.h"

namespace brelk {

namespace {

uint64_t gSessionSerial GUARDED_BY(gLock) = 0;

// Undoes a half-done open when it goes out of scope, unless kept: the
// interface (when one was made) is closed and released, the device closed.
class OpenGuard {
 public:
  explicit OpenGuard(DeviceInfo *info) REQUIRES(gLock) : info_(info) {}
  OpenGuard(const OpenGuard &) = delete;
  OpenGuard &operator=(const OpenGuard &) = delete;
  ~OpenGuard() NO_THREAD_SAFETY_ANALYSIS {  // gLock held: the guard lives inside the open
    if (kept_) return;
    if (IOUSBInterfaceInterfaceHandle iface = info_->interfaceInterface) {
      (*iface)->USBInterfaceClose(iface);
      (*iface)->Release(iface);
      info_->interfaceInterface = nullptr;
    }
    (*info_->deviceInterface)->USBDeviceClose(info_->deviceInterface);
  }
  void Keep() { kept_ = true; }

 private:
  DeviceInfo *info_;
  bool kept_ = false;
};

// Sets the device's first configuration (index 0). False, with the message
// the failure has, when it cannot.
bool SetFirstConfiguration(IOUSBDeviceInterfaceHandle dev) {
  UInt8 numConfig = 0;
  IOReturn kr = (*dev)->GetNumberOfConfigurations(dev, &numConfig);
  if (kr != kIOReturnSuccess || numConfig == 0) return false;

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
    Say(stdout, "Couldn\u2019t get configuration descriptor for index %d (err = %08x)\n", 0,
        static_cast<unsigned>(kr));
    return false;
  }
  UInt8 value = config->bConfigurationValue;
  kr = (*dev)->SetConfiguration(dev, value);
  if (kr != kIOReturnSuccess) {
    Say(stdout, "Couldn\u2019t set configuration to value %d (err = %08x)\n", value,
        static_cast<unsigned>(kr));
    return false;
  }
  return true;
}

// The interface interface of the device's first interface, or null (with the
// message the failure has).
IOUSBInterfaceInterfaceHandle FirstInterface(IOUSBDeviceInterfaceHandle dev) {
  IOUSBFindInterfaceRequest request = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                       kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
  io_iterator_t iterator = 0;
  (*dev)->CreateInterfaceIterator(dev, &request, &iterator);
  io_service_t service = iterator != 0 ? IOIteratorNext(iterator) : 0;
  if (iterator != 0) IOObjectRelease(iterator);
  if (service == 0) return nullptr;

  IOCFPlugInInterfaceHandle plugIn = nullptr;
  SInt32 score = 0;
  kern_return_t kr = IOCreatePlugInInterfaceForService(service, kIOUSBInterfaceUserClientTypeID,
                                                       kIOCFPlugInInterfaceID, &plugIn, &score);
  IOObjectRelease(service);
  if (kr != kIOReturnSuccess || plugIn == nullptr) {
    Say(stdout, "Unable to create a plug in (%08X).\n", static_cast<unsigned>(kr));
    return nullptr;
  }
  IOUSBInterfaceInterfaceHandle iface = nullptr;
  HRESULT res = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID),
                                          reinterpret_cast<LPVOID *>(&iface));
  (*plugIn)->Release(plugIn);
  if (res != 0 || iface == nullptr) {
    Say(stdout, "Couldn\u2019t create a device interface for the interface (%08x)\n",
        static_cast<unsigned>(res));
    return nullptr;
  }
  return iface;
}

}  // namespace

// Opens the device, sets configuration index 0 and opens the first interface.
// On any failure the device is left closed, with no interface.
bool configDeviceAndFindInterface(DeviceInfo *info) REQUIRES(gLock) {
  IOUSBDeviceInterfaceHandle dev = info->deviceInterface;
  if ((*dev)->USBDeviceOpen(dev) != kIOReturnSuccess) return false;
  OpenGuard guard(info);
  if (!SetFirstConfiguration(dev)) return false;
  info->interfaceInterface = FirstInterface(dev);
  if (info->interfaceInterface == nullptr) return false;
  IOReturn kr = (*info->interfaceInterface)->USBInterfaceOpen(info->interfaceInterface);
  if (kr != kIOReturnSuccess) {
    Say(stdout, "Unable to open interface (%08x)\n", static_cast<unsigned>(kr));
    return false;
  }
  guard.Keep();
  return true;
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
  info->session = ++gSessionSerial;
  info->opened = true;
  return 0;
}

BRELK_API void BrelkCloseDevice(uint32_t index) {
  CFRunLoopSourceRef source;
  {
    std::lock_guard<std::mutex> lock(gLock);
    DeviceInfo *info = GetOpenDeviceInfo(index);
    if (info == nullptr) return;
    source = EndSession(info);
  }
  RetireEventSource(source);
}

}  // extern "C"
