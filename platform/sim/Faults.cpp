// Faults.cpp - fault injection: make the next n calls of one operation fail.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "PlatformInternal.h"
#include "UsbSim.h"

namespace brelk::platform {
namespace {

struct Fault {
  IOReturn status;
  uint32_t count;
};

// Every operation that asks ShouldFail, in sorted order: what UsbSimFail
// accepts. A name outside it would arm a fault that never fires.
constexpr std::string_view kFaultable[] = {
    "AbortPipe",
    "CFNumberCreate",
    "CFStringCreateWithCString",
    "CreateInterfaceAsyncEventSource",
    "CreateInterfaceIterator",
    "GetConfigurationDescriptorPtr",
    "GetDeviceProduct",
    "GetDeviceVendor",
    "GetInterfaceAsyncEventSource",
    "GetLocationID",
    "GetNumberOfConfigurations",
    "IOCreatePlugInInterfaceForService",
    "IOIteratorNext",
    "IONotificationPortCreate",
    "IONotificationPortGetRunLoopSource",
    "IORegistryEntryGetName",
    "IOServiceAddInterestNotification",
    "IOServiceAddMatchingNotification",
    "IOServiceMatching",
    "QueryInterface",
    "ReadPipe",
    "ReadPipeAsync",
    "ReadPipeTO",
    "ResetDevice",
    "ResetPipe",
    "SetConfiguration",
    "USBDeviceClose",
    "USBDeviceOpen",
    "USBInterfaceOpen",
    "WritePipe",
    "WritePipeAsync",
    "WritePipeTO",
};

bool Faultable(std::string_view operation) {
  return std::binary_search(std::begin(kFaultable), std::end(kFaultable), operation);
}

std::mutex gFaultLock;
// Never destroyed: hosts may call in during exit. Guarded by gFaultLock.
auto &gFaults = *new std::map<std::string, Fault, std::less<>>;

}  // namespace

// The number of entries in gFaults; read without the lock.
std::atomic<int> gFaultsArmed{0};

bool ShouldFailArmed(const char *operation, IOReturn *status) {
  std::lock_guard<std::mutex> lock(gFaultLock);
  auto it = gFaults.find(std::string_view(operation));
  if (it == gFaults.end()) return false;
  *status = it->second.status;
  if (--it->second.count == 0) {
    gFaults.erase(it);
    gFaultsArmed.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace brelk::platform

extern "C" USBSIM_API int UsbSimFail(const char *operation, int32_t status, uint32_t count) try {
  using namespace brelk::platform;
  if (operation == nullptr) {
    UsbSimComplain("UsbSimFail: no operation name");
    return -1;
  }
  if (!Faultable(operation)) {
    UsbSimComplain("UsbSimFail: \"" + Printable(operation) +
                   "\" is not a platform operation that can be made to fail");
    return -1;
  }
  std::lock_guard<std::mutex> lock(gFaultLock);
  auto it = gFaults.find(std::string_view(operation));
  if (it != gFaults.end()) {
    gFaults.erase(it);
    gFaultsArmed.fetch_sub(1, std::memory_order_relaxed);
  }
  if (count == 0 || status == kIOReturnSuccess) return 0;
  gFaults.emplace(operation, Fault{status, count});
  gFaultsArmed.fetch_add(1, std::memory_order_relaxed);
  return 0;
} catch (const std::bad_alloc &) {  // no exception leaves a C call
  std::fputs("UsbSimFail: not enough memory\n", stderr);
  return -1;
}
