// unlocked_access.cpp - must NOT compile under the thread-safety build: it
// reads the library's device list without gLock and calls a routine that needs
// gLock without taking it. tests/threadsafety expects both diagnostics; if
// they are missing, the annotations have silently stopped meaning anything.
#include "DeviceList.h"

namespace brelk {

bool ProbeListIsEmpty() { return gDeviceListHead.next == &gDeviceListHead; }

DeviceInfo *ProbeLookup(uint32_t locationID) { return GetDeviceInfoByIndex(locationID); }

bool ProbeLockedIsFine() {
  std::lock_guard<std::mutex> lock(gLock);
  return gDeviceListHead.next == &gDeviceListHead && GetDeviceInfoByIndex(0) == nullptr;
}

}  // namespace brelk
