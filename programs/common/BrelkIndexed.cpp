// BrelkIndexed.cpp - device numbers over location IDs, endpoint transfers over
// the pipes of the interface that libBrelkLib opened.
#include "BrelkIndexed.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BrelkApi.h"  // the library is reached through dlsym, never linked
#include "IOKit.h"

namespace brelkidx {
namespace {

namespace pf = brelk::platform;

constexpr const char kLibraryFile[] = "libBrelkLib.so.1";
constexpr unsigned kEndpoints = 16;  // USB endpoint numbers 0-15

brelk::BrelkApi gLib;
bool gLoaded = false;

// A device number opened through this interface.
struct OpenDevice {
  bool open = false;
  uint32_t location = 0;
  // The interface the library opened, with our own reference (null when the
  // platform would not give it: endpoint transfers then fail).
  pf::IOUSBInterfaceInterfaceHandle iface = nullptr;
  uint32_t writeTimeout = BRELK_TIMEOUT_NONE;
  uint32_t readTimeout = BRELK_TIMEOUT_NONE;
  uint8_t outPipe[kEndpoints] = {};  // pipe reference by endpoint number, 0: none
  uint8_t inPipe[kEndpoints] = {};
};
std::vector<OpenDevice> gDevices;

// The location ID of the device-th entry of the library's device list.
bool LookUp(uint32_t device, uint32_t *location) {
  uint32_t *locations = nullptr;
  int32_t count = gLib.GetDeviceLocation(&locations);
  bool found = locations != nullptr && count > 0 && device < static_cast<uint32_t>(count);
  if (found) *location = locations[device];
  free(locations);
  return found;
}

OpenDevice *Bound(uint32_t device) {
  return device < gDevices.size() && gDevices[device].open ? &gDevices[device] : nullptr;
}

// The location ID the number stands for now: bound while open, else looked up.
bool LocationOf(uint32_t device, uint32_t *location) {
  if (!gLoaded) return false;
  if (const OpenDevice *d = Bound(device)) {
    *location = d->location;
    return true;
  }
  return LookUp(device, location);
}

void MapEndpoints(OpenDevice *d) {
  pf::IOUSBInterfaceInterface **iface = d->iface;
  pf::UInt8 count = 0;
  if ((*iface)->GetNumEndpoints(iface, &count) != pf::kIOReturnSuccess) return;
  for (unsigned pipe = 1; pipe <= count; ++pipe) {
    pf::UInt8 direction = 0, number = 0, type = 0, interval = 0;
    pf::UInt16 packet = 0;
    if ((*iface)->GetPipeProperties(iface, static_cast<pf::UInt8>(pipe), &direction, &number, &type,
                                    &packet, &interval) != pf::kIOReturnSuccess ||
        number == 0 || number >= kEndpoints)
      continue;
    uint8_t *map = direction != 0 ? d->inPipe : d->outPipe;
    if (map[number] == 0) map[number] = static_cast<uint8_t>(pipe);  // first pipe wins
  }
}

// dlopen looks a bare file name up with the RUNPATH of the object that calls
// it. Under a sanitizer dlopen is intercepted, the caller is the sanitizer's
// runtime and the program's RUNPATH is not searched. So walk the program's
// own search list (LD_LIBRARY_PATH, RUNPATH with $ORIGIN expanded, system
// folders) explicitly, then let dlopen try the name (the ld.so cache).
void *OpenLibrary(int flags) {
  void *handle = nullptr;
  void *self = dlopen(nullptr, RTLD_LAZY);
  Dl_serinfo size;
  if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
    auto *info = static_cast<Dl_serinfo *>(malloc(size.dls_size));
    if (info != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 &&
        dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && handle == nullptr; ++i) {
        const char *dir = info->dls_serpath[i].dls_name;
        if (dir == nullptr || *dir == '\0') continue;
        std::string path = std::string(dir) + "/" + kLibraryFile;
        handle = dlopen(path.c_str(), flags);
      }
    }
    free(info);
  }
  if (self != nullptr) dlclose(self);
  return handle != nullptr ? handle : dlopen(kLibraryFile, flags);
}

}  // namespace

bool LoadBrelkLibrary() {
  if (gLoaded) return true;
  // Kept loaded for the life of the process, like any library the program uses.
  void *handle = OpenLibrary(RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  brelk::BrelkApi lib;
  const char *missing = "";
  if (!brelk::ResolveBrelkApi(handle, &lib, &missing)) {
    fprintf(stderr, "%s: no %s\n", kLibraryFile, missing);
    return false;
  }
  gLib = lib;
  gLoaded = true;
  return true;
}

int32_t BrelkOpenDevice(uint32_t device) {
  uint32_t location;
  if (!gLoaded || Bound(device) != nullptr || !LookUp(device, &location)) return -1;
  int32_t result = gLib.OpenDevice(location);
  if (result == -1) return -1;
  if (device >= gDevices.size()) gDevices.resize(device + 1u);
  OpenDevice &d = gDevices[device];
  d = OpenDevice{};
  d.open = true;
  d.location = location;
  d.iface = pf::CopyOpenInterfaceForLocation(location);
  if (d.iface != nullptr) MapEndpoints(&d);
  return result;
}

void BrelkCloseDevice(uint32_t device) {
  if (!gLoaded) return;
  if (OpenDevice *d = Bound(device)) {
    gLib.CloseDevice(d->location);
    if (d->iface != nullptr) (*d->iface)->Release(d->iface);
    *d = OpenDevice{};
    return;
  }
  uint32_t location;
  if (LookUp(device, &location)) gLib.CloseDevice(location);
}

uint32_t BrelkSetTimeout(uint32_t device, uint32_t writeTimeout, uint32_t readTimeout) {
  uint32_t location;
  if (!LocationOf(device, &location)) return 0;
  uint32_t result = gLib.SetTimeout(location, writeTimeout, readTimeout);
  OpenDevice *d = Bound(device);
  if (result != 0 && d != nullptr) {
    d->writeTimeout = writeTimeout;
    d->readTimeout = readTimeout;
  }
  return result;
}

uint32_t BrelkWriteData(uint32_t device, void *buffer, uint32_t *ioLength) {
  uint32_t location;
  return LocationOf(device, &location) ? gLib.WriteData(location, buffer, ioLength) : 0;
}

uint32_t BrelkReadData(uint32_t device, void *buffer, uint32_t *ioLength) {
  uint32_t location;
  return LocationOf(device, &location) ? gLib.ReadData(location, buffer, ioLength) : 0;
}

// The two endpoint calls are the hot path of the endpoint tests (two calls a
// cycle, ten million cycles): table look-ups and one platform call.
uint32_t BrelkWriteEndP(uint32_t device, uint32_t endpoint, void *buffer, uint32_t *ioLength) {
  OpenDevice *d = Bound(device);
  if (d == nullptr || d->iface == nullptr || endpoint >= kEndpoints || buffer == nullptr ||
      ioLength == nullptr)
    return 0;
  pf::UInt8 pipe = d->outPipe[endpoint];
  if (pipe == 0) return 0;
  pf::IOUSBInterfaceInterface **iface = d->iface;
  pf::IOReturn status =
      d->writeTimeout == BRELK_TIMEOUT_NONE
          ? (*iface)->WritePipe(iface, pipe, buffer, *ioLength)
          : (*iface)->WritePipeTO(iface, pipe, buffer, *ioLength, d->writeTimeout, d->writeTimeout);
  return status == pf::kIOReturnSuccess ? 1u : 0u;
}

uint32_t BrelkReadEndP(uint32_t device, uint32_t endpoint, void *buffer, uint32_t *ioLength) {
  OpenDevice *d = Bound(device);
  if (d == nullptr || buffer == nullptr || ioLength == nullptr) return 0;
  uint32_t room = *ioLength;
  *ioLength = 0;
  if (d->iface == nullptr || endpoint >= kEndpoints) return 0;
  pf::UInt8 pipe = d->inPipe[endpoint];
  if (pipe == 0) return 0;
  pf::IOUSBInterfaceInterface **iface = d->iface;
  pf::UInt32 size = room;
  pf::IOReturn status =
      d->readTimeout == BRELK_TIMEOUT_NONE
          ? (*iface)->ReadPipe(iface, pipe, buffer, &size)
          : (*iface)->ReadPipeTO(iface, pipe, buffer, &size, d->readTimeout, d->readTimeout);
  // A device may claim more than there was room for: count only what fits.
  *ioLength = size < room ? size : room;
  return status == pf::kIOReturnSuccess ? 1u : 0u;
}

}  // namespace brelkidx
