// SimBus.cpp - the simulated USB bus: the devices present (from BRELK_SIM when
// the platform loads, then UsbSimPlug / UsbSimUnplug), their arrival and
// removal reported to the platform in order, and the C control calls of
// UsbSim.h. Each device is a SimDevice (SimDevice.h) around a device model.
//
// Locks, outermost first (never taken in the other order):
//   gActiveMu      the process-wide active bus pointer (the UsbSim* calls)
//   SimBus::mu_    the present devices; held while reporting to the HotplugSink
//                  so that arrivals and removals keep their order
//   then a device's own locks (SimDevice.h)
#include "SimBus.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Locations.h"
#include "Model.h"
#include "Models.h"
#include "PlatformInternal.h"
#include "SimDevice.h"
#include "UsbSim.h"

namespace brelk::platform {

// The message of this thread's last refused UsbSim* call, for UsbSimLastError.
thread_local std::string tLastUsbSimError;

void UsbSimComplain(const std::string &line) noexcept {
  std::fprintf(stderr, "%s\n", line.c_str());
  try {
    tLastUsbSimError = line;
  } catch (const std::bad_alloc &) {
    tLastUsbSimError.clear();
  }
}

std::string Printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
  }
  return out;
}

namespace {

using sim::DeviceSpec;
using sim::RigLevels;
using sim::RootPorts;
using sim::TreeNibbles;
using sim::WithModelNamed;

// The one message of a refused description.
void Refuse(const char *who, const std::string &text, const std::string &why) noexcept {
  try {
    UsbSimComplain(std::string(who) + ": cannot plug \"" + Printable(text) +
                   "\": " + Printable(why));
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: cannot plug a device: not enough memory\n", who);
  }
}

class SimBus;
std::mutex gActiveMu;
SimBus *gActive = nullptr;  // under gActiveMu

class SimBus final : public Backend {
 public:
  explicit SimBus(const char *description) {
    // A rig of thousands is plugged without the table growing step by step.
    byLocation_.reserve(4096);
    const std::string all = description ? description : "";
    if (all.find_first_not_of(" \t\r\n") != std::string::npos) {
      size_t begin = 0;
      for (;;) {
        size_t comma = all.find(',', begin);
        Plug(all.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin),
             "BRELK_SIM", true);
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    }
    std::lock_guard<std::mutex> lock(gActiveMu);
    gActive = this;
  }

  ~SimBus() override {
    {
      std::lock_guard<std::mutex> lock(gActiveMu);
      if (gActive == this) gActive = nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &present : byLocation_) present.second.device->MarkUnplugged();
    byLocation_.clear();
  }

  void Start(HotplugSink *sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink == nullptr || sink_ != nullptr) return;
    sink_ = sink;
    std::vector<const Present *> inOrder;
    inOrder.reserve(byLocation_.size());
    for (const auto &present : byLocation_) inOrder.push_back(&present.second);
    std::sort(inOrder.begin(), inOrder.end(),
              [](const Present *a, const Present *b) { return a->arrival < b->arrival; });
    for (const Present *present : inOrder) sink_->Arrived(present->device);
  }

  // Returns the location ID (of a rig's first device), or 0 after a message on
  // stderr. Never throws: a device that cannot be had (its FIFOs too large for
  // the memory there is) is refused like a description that cannot be read.
  // `rigs`: the *count form is accepted.
  uint32_t Plug(const std::string &text, const char *who, bool rigs) {
    try {
      return PlugOrThrow(text, who, rigs);
    } catch (const std::bad_alloc &) {
      Refuse(who, text, "not enough memory for the device");
      return 0;
    }
  }

  // How often a replayed device departed from its recording; -1: no such device.
  int64_t Divergences(uint32_t location) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = byLocation_.find(location);
    return found == byLocation_.end() ? -1 : int64_t{found->second.device->Divergences()};
  }

  int Unplug(uint32_t location) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = byLocation_.find(location);
    if (found == byLocation_.end()) return -1;
    std::shared_ptr<SimDevice> device = std::move(found->second.device);
    byLocation_.erase(found);
    roots_.Release(location);
    device->MarkUnplugged();
    if (sink_ != nullptr) sink_->Left(device.get());
    return 0;
  }

 private:
  // A present device, with its place in the order of arrival.
  struct Present {
    std::shared_ptr<SimDevice> device;
    uint64_t arrival;
  };

  uint32_t PlugOrThrow(const std::string &text, const char *who, bool rigs) {
    DeviceSpec spec;
    std::string error;
    if (!sim::ParseDeviceSpec(text, &spec, &error)) {
      Refuse(who, text, error);
      return 0;
    }
    if (spec.countGiven && !rigs) {
      Refuse(who, text, "plugs one device: a rig (*N) is for BRELK_SIM");
      return 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (spec.locationID != 0) {
      if (byLocation_.count(spec.locationID) != 0) {
        char why[48];
        std::snprintf(why, sizeof why, "location ID 0x%08X is in use", spec.locationID);
        Refuse(who, text, why);
        return 0;
      }
      return AddLocked(spec, spec.locationID) ? spec.locationID : 0;
    }
    const uint32_t levels = spec.countGiven ? RigLevels(spec.count) : 0;
    uint32_t perPort = 1;  // devices in one root port's tree
    for (uint32_t level = 0; level < levels; ++level) perPort *= 15;
    uint32_t first = 0;
    int slot = -1;
    for (uint32_t i = 0; i < spec.count; ++i) {
      if (i % perPort == 0) slot = roots_.FirstFree();
      if (slot < 0) {
        char why[64];
        std::snprintf(why, sizeof why, "no free location ID (%u of %u plugged)", i, spec.count);
        Refuse(who, text, spec.countGiven ? why : "no free location ID");
        break;
      }
      const uint32_t id = RootPorts::IdOf(slot, TreeNibbles(i % perPort, levels));
      if (!AddLocked(spec, id)) break;
      if (first == 0) first = id;
    }
    return first;
  }

  // Makes the device at `id` (free) present and tells the sink. False only
  // for a model the parser would not have taken.
  bool AddLocked(const DeviceSpec &spec, uint32_t id) {
    std::shared_ptr<SimDevice> device;
    WithModelNamed(spec.model, [&](auto type) {
      device = std::make_shared<SimDeviceOf<typename decltype(type)::type>>(id, spec);
    });
    if (!device) return false;
    byLocation_.emplace(id, Present{device, arrivals_++});
    roots_.Use(id);
    if (sink_ != nullptr) {
      try {
        sink_->Arrived(device);
      } catch (const std::bad_alloc &) {  // the platform could not take it: not plugged
        roots_.Release(id);
        byLocation_.erase(id);
        device->MarkUnplugged();
        throw;
      }
    }
    return true;
  }

  std::mutex mu_;
  // The present devices, one node each (a rig of thousands plugs and
  // unplugs them all at once); the order of arrival only matters to Start.
  std::unordered_map<uint32_t, Present> byLocation_;  // under mu_
  uint64_t arrivals_ = 0;                             // under mu_: devices ever added
  RootPorts roots_;                                   // under mu_
  HotplugSink *sink_ = nullptr;                       // under mu_; set by Start
};

}  // namespace

std::unique_ptr<Backend> MakeSimBackend(const char *description) {
  return std::make_unique<SimBus>(description);
}

uint32_t SimQueuedTransfers(BackendDevice &device, uint8_t endpoint) {
  auto *sim = dynamic_cast<SimDevice *>(&device);
  return sim == nullptr ? 0 : sim->Queued(endpoint);
}

}  // namespace brelk::platform

using brelk::platform::gActive;
using brelk::platform::gActiveMu;
using brelk::platform::UsbSimComplain;

extern "C" USBSIM_API const char *UsbSimLastError(void) {
  return brelk::platform::tLastUsbSimError.c_str();
}

extern "C" USBSIM_API uint32_t UsbSimPlug(const char *device) try {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) {
    UsbSimComplain("UsbSimPlug: the simulated USB bus is not active (BRELK_SIM unset)");
    return 0;
  }
  if (device == nullptr) {
    UsbSimComplain("UsbSimPlug: no device description");
    return 0;
  }
  return gActive->Plug(device, "UsbSimPlug", false);
} catch (const std::bad_alloc &) {  // no exception leaves a C call
  // Without memory for a message either, the line may come out alone.
  std::fputs("UsbSimPlug: cannot plug a device: not enough memory\n", stderr);
  return 0;
}

extern "C" USBSIM_API int32_t UsbSimDivergences(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) return -1;
  int64_t n = gActive->Divergences(locationID);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

extern "C" USBSIM_API int UsbSimUnplug(uint32_t locationID) {
  std::lock_guard<std::mutex> lock(gActiveMu);
  if (gActive == nullptr) return -1;
  return gActive->Unplug(locationID);
}
