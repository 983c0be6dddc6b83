// Core.cpp - the libusb context, hot-plug, the present devices and the
// deferred closes (see Core.h).
#include "Core.h"

#include <sys/time.h>

#include <algorithm>
#include <string>

#include "Descriptors.h"
#include "Device.h"
#include "FamilyIds.h"
#include "LocationID.h"

namespace brelk::platform::libusb {

Core::Core() {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return;  // no USB at all: nothing is ever found
  ctx_ = ctx;
  events_ = std::make_unique<EventSources>(ctx_);
  events_->InstallNotifiers();
}

Core::~Core() {
  if (ctx_ == nullptr) return;
  events_->RemoveNotifiers();
  events_.reset();
  libusb_exit(ctx_);
}

void Core::Attach(GMainContext *context) {
  if (ctx_ == nullptr) return;
  events_->Attach(context, shared_from_this());
}

void Core::HandleEvents(long timeoutUs, int *completed) {
  if (InCallback()) return;
  timeval tv{timeoutUs / 1000000, timeoutUs % 1000000};
  libusb_handle_events_timeout_completed(ctx_, &tv, completed);
  DrainDeferred();
}

void Core::Defer(std::shared_ptr<DeviceState> state) {
  std::lock_guard<std::mutex> lock(mu_);
  deferred_.push_back(std::move(state));
}

void Core::DrainDeferred() {
  if (InCallback()) return;
  std::vector<std::shared_ptr<DeviceState>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deferred_.empty()) return;
    work.swap(deferred_);
  }
  for (auto &state : work) state->Close(true);
  work.clear();  // may destroy states, outside every lock and callback
}

std::shared_ptr<LibusbDevice> Core::Describe(libusb_device *device) {
  DeviceFacts facts;
  if (!ReadDeviceFacts(device, IsFamilyDevice, &facts)) return nullptr;
  return std::make_shared<LibusbDevice>(shared_from_this(), device, std::move(facts));
}

void Core::AddPresentLocked(libusb_device *device, const std::shared_ptr<LibusbDevice> &described) {
  // A linear look at what is present: a real host has at most a few hundred
  // devices, and arrivals are rare.
  const std::vector<uint8_t> &ports = described->Ports();
  // AssignLocation calls `taken` before it returns, so under mu_.
  auto taken = [this](uint32_t id) {
    AssertHeld(mu_);
    for (auto &p : present_) {
      if (p.second->LocationID() == id) return true;
    }
    return false;
  };
  described->SetLocation(
      AssignLocation(described->Bus(), ports.data(), static_cast<int>(ports.size()), taken));
  present_.emplace_back(device, described);
}

void Core::Start(HotplugSink *sink) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    sink_ = sink;
  }
  if (ctx_ == nullptr) return;
  // Registered before listing: an arrival in between shows up in the list and
  // again as a hot-plug event, which Arrived ignores for a device it knows.
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    int r = libusb_hotplug_register_callback(
        ctx_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, this, &hotplug_);
    hotplugRegistered_ = r == LIBUSB_SUCCESS;
  }

  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(ctx_, &list);
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> found;
  for (ssize_t i = 0; i < count; ++i) {
    if (auto device = Describe(list[i])) found.emplace_back(list[i], std::move(device));
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  // Bus, then port path, each level by port number: the order of the usual
  // location IDs, and one that holds for every path. IDs are assigned in this
  // order, so a collision of hashed IDs always resolves the same way.
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
    if (a.second->Bus() != b.second->Bus()) return a.second->Bus() < b.second->Bus();
    return a.second->Ports() < b.second->Ports();
  });
  std::vector<std::shared_ptr<LibusbDevice>> report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &entry : found) {
      bool known = false;
      for (auto &p : present_) known = known || p.first == entry.first;
      if (known) continue;
      AddPresentLocked(entry.first, entry.second);
      report.push_back(entry.second);
    }
  }
  for (auto &device : report) {
    if (sink != nullptr) sink->Arrived(device);
  }
}

int LIBUSB_CALL Core::OnHotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                void *user) {
  CallbackScope scope;
  auto *core = static_cast<Core *>(user);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) core->Arrived(device);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) core->Left(device);
  return 0;  // stay registered
}

void Core::Arrived(libusb_device *device) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ == nullptr) return;
    for (auto &p : present_) {
      if (p.first == device) return;
    }
  }
  std::shared_ptr<LibusbDevice> described = Describe(device);
  if (!described) return;
  HotplugSink *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : present_) {
      if (p.first == device) return;
    }
    AddPresentLocked(device, described);
    sink = sink_;
  }
  if (sink != nullptr) sink->Arrived(described);
}

void Core::Left(libusb_device *device) {
  std::shared_ptr<LibusbDevice> leaving;
  HotplugSink *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = present_.begin(); it != present_.end(); ++it) {
      if (it->first == device) {
        leaving = std::move(it->second);
        present_.erase(it);
        break;
      }
    }
    sink = sink_;
  }
  if (!leaving) return;
  leaving->MarkUnplugged();
  if (sink != nullptr) sink->Left(leaving.get());
  // Dropping our reference may destroy the device here, inside the callback:
  // its destructor defers the close.
}

void Core::Shutdown() {
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> present;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = nullptr;
    present.swap(present_);
  }
  if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
  hotplugRegistered_ = false;
  present.clear();
  if (events_) events_->DestroyAll();
  DrainDeferred();
}

}  // namespace brelk::platform::libusb
