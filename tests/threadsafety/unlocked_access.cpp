// unlocked_access.cpp - must NOT compile under the thread-safety build: it
// reads the installed notify routine without gLock and calls a routine that needs
// gLock without taking it. tests/threadsafety expects both diagnostics; if
// they are missing, the annotations have silently stopped meaning anything.
#include "DeviceList.h"

namespace brelk {

bool ProbeNoRoutine() { return gNotifyRoutine == nullptr; }

DeviceInfo *ProbeLookup(uint32_t locationID) { return GetDeviceInfoByIndex(locationID); }

bool ProbeLockedIsFine() {
  std::lock_guard<std::mutex> lock(gLock);
  return gNotifyRoutine == nullptr && GetDeviceInfoByIndex(0) == nullptr;
}

}  // namespace brelk
