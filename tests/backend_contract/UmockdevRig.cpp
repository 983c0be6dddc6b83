// UmockdevRig.cpp - the libusb backend on a umockdev bus (see UmockdevRig.h).
#include "UmockdevRig.h"

#include "libusb/LibusbBackend.h"

namespace brelk::test {

UmockdevRig::UmockdevRig() : bus_(std::make_unique<UmockdevBus>()) {}

// Stop has to run here: by the time the base destructor runs, bus_ is already destroyed, and the
// backend would outlive its bus.
UmockdevRig::~UmockdevRig() {
  Stop();  // handles closed while the bus still answers
  bus_.reset();
}

uint32_t UmockdevRig::Plug(const std::string &description, const std::string &port) {
  MockDevice *mock = bus_->Plug(description, port);
  if (mock == nullptr) return 0;
  // Recorded only after the bus accepted the device, so a failed plug leaves the map as it was.
  mocks_[port] = mock;
  return LocationOfPort(port);
}

uint32_t UmockdevRig::PlugUnconfigured(const std::string &description, const std::string &port) {
  MockDevice *mock = bus_->Plug(description, port, /*configured=*/false);
  if (mock == nullptr) return 0;
  mocks_[port] = mock;
  return LocationOfPort(port);
}

bool UmockdevRig::Unplug(uint32_t location) {
  for (auto &entry : mocks_) {
    // Returns at once because UnplugPort erases the entry this loop stands on. If two ports share
    // a location, the first in string order goes.
    if (LocationOfPort(entry.first) == location) return UnplugPort(entry.first);
  }
  return false;
}

bool UmockdevRig::UnplugPort(const std::string &port) {
  auto it = mocks_.find(port);
  if (it == mocks_.end()) return false;
  bus_->Unplug(it->second);
  mocks_.erase(it);
  return true;
}

std::string UmockdevRig::NameOf(const std::string &, const std::string &port) const {
  // Built from the port path alone, whatever the model: port "6.3" gives "USB device 1-6.3".
  return "USB device 1-" + port;
}

unsigned UmockdevRig::Waiting(platform::BackendDevice &device, uint8_t endpoint) {
  MockDevice *mock = Mock(device.LocationID());
  // An unplugged device has no entry left, so it reads as 0, the same as an idle endpoint.
  return mock == nullptr ? 0 : mock->PendingUrbs(endpoint);
}

MockDevice *UmockdevRig::Mock(uint32_t location) {
  for (auto &entry : mocks_) {
    if (LocationOfPort(entry.first) == location) return entry.second;
  }
  return nullptr;
}

std::unique_ptr<platform::Backend> UmockdevRig::MakeBackend() {
  return platform::MakeLibusbBackend();
}

std::unique_ptr<Rig> Rig::Make() { return std::make_unique<UmockdevRig>(); }

}  // namespace brelk::test
