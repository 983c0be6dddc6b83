// UmockdevRig.h - the behaviour suite's rig on libusb's real Linux code path:
// a umockdev bus (tests/umockdev/UmockdevBus.h) whose devices are the
// simulated device models, and the libusb backend over it. The libusb-only
// tests use it too, for the emulated devices' inspection calls.
//
// The bus is made with the rig, before the backend's libusb context (libusb
// reads the fake sysfs when it starts), and outlives the backend.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Rig.h"
#include "UmockdevBus.h"

namespace brelk::test {

class UmockdevRig final : public Rig {
 public:
  UmockdevRig();
  ~UmockdevRig() override;

  Transport Kind() const override { return Transport::Libusb; }
  bool Ok() const override { return bus_->Ok(); }
  uint32_t Plug(const std::string &description, const std::string &port = "2") override;
  bool Unplug(uint32_t location) override;
  std::string NameOf(const std::string &model, const std::string &port) const override;
  unsigned Waiting(platform::BackendDevice &device, uint8_t endpoint) override;

  // The emulated device plugged at the port whose location is `location`
  // (null: none).
  MockDevice *Mock(uint32_t location);
  // Unplugs the device at `port` (two ports may hash to one location).
  bool UnplugPort(const std::string &port);
  // Plugs with the kernel's configuration choice left undone (`configured`
  // false: bConfigurationValue empty).
  uint32_t PlugUnconfigured(const std::string &description, const std::string &port);

 protected:
  std::unique_ptr<platform::Backend> MakeBackend() override;

 private:
  std::unique_ptr<UmockdevBus> bus_;
  std::map<std::string, MockDevice *> mocks_;  // by port path
};

}  // namespace brelk::test
