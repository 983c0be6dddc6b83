// Faults.cpp - fault injection: make the next n calls of one operation fail.
#include <map>
#include <mutex>
#include <string>

#include "PlatformInternal.h"
#include "UsbSim.h"

namespace brelk::platform {
namespace {

struct Fault {
  IOReturn status;
  uint32_t count;
};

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

extern "C" USBSIM_API void UsbSimFail(const char *operation, int32_t status, uint32_t count) {
  using namespace brelk::platform;
  if (operation == nullptr) return;
  std::lock_guard<std::mutex> lock(gFaultLock);
  auto it = gFaults.find(std::string_view(operation));
  if (it != gFaults.end()) {
    gFaults.erase(it);
    gFaultsArmed.fetch_sub(1, std::memory_order_relaxed);
  }
  if (count == 0 || status == kIOReturnSuccess) return;
  gFaults.emplace(operation, Fault{status, count});
  gFaultsArmed.fetch_add(1, std::memory_order_relaxed);
}
