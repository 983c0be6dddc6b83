// UmockdevBus.h - a fake USB bus for libusb's real Linux code path.
//
// A umockdev testbed with the root hub usb1; each plugged device is described
// in sysfs from a brelk::sim::Model's descriptors (with the attributes and
// interface directories the kernel derives from them, and the model's bus
// speed: 12 or 480 Mb/s) and answered, ioctl by ioctl, by a usbdevfs
// emulation over the same model: one model, two transports (the simulated bus
// being the other). The emulation answers as fast as it can: it does not pace
// transfers at the bus speed (it is far slower than either speed anyway).
//
// Threads: the ioctls are answered on umockdev's worker thread; the model is
// only driven from there. Plug, Unplug and the inspection calls may be made
// from any thread. Create the bus BEFORE the first libusb context of the
// process (libusb reads the fake sysfs at init), keep it until every libusb
// handle on its devices is closed, and have one bus at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Model.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace brelk::test {

class MockDevice;

class UmockdevBus {
 public:
  UmockdevBus();
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus &) = delete;
  UmockdevBus &operator=(const UmockdevBus &) = delete;

  // True when the testbed exists and the preload library is active.
  bool Ok() const { return ok_; }

  // Plugs a device described as on the simulated bus ("loopback",
  // "trio:vid=2e4d", ...) at a port path of bus 1 ("2", or "3.2" behind a hub
  // that is created on demand). `configured`: the kernel already chose the
  // first configuration (it does for a real device); false leaves
  // bConfigurationValue empty. `descriptorBytes`: sysfs keeps only the first
  // so many bytes of the descriptors (a device that sent a short device
  // descriptor, which libusb drops). Returns null (with a message) on failure.
  MockDevice *Plug(const std::string &description, const std::string &portPath = "2",
                   bool configured = true, size_t descriptorBytes = SIZE_MAX);
  // Ends the device's pending URBs with -ENODEV, fails its later ioctls with
  // ENODEV, sends the "remove" uevent and removes it from sysfs. The object
  // stays valid (and answers ENODEV) until the bus is destroyed.
  void Unplug(MockDevice *device);

 private:
  void EnsureHub(const std::string &portPath);

  UMockdevTestbed *testbed_ = nullptr;
  bool ok_ = false;
  int nextDevnum_ = 2;
  std::vector<std::string> hubs_;
  std::vector<std::unique_ptr<MockDevice>> devices_;
};

// One emulated device. Inspection calls are thread-safe.
class MockDevice {
 public:
  ~MockDevice();
  MockDevice(const MockDevice &) = delete;
  MockDevice &operator=(const MockDevice &) = delete;

  sim::Model &Model() { return *model_; }
  const std::string &SysPath() const { return sysPath_; }
  const std::string &DevNode() const { return devNode_; }

  // The next `count` ioctls `request` (a USBDEVFS_* number) fail with `error`.
  // CLAIMINTERFACE also covers libusb's DISCONNECT_CLAIM.
  void FailNext(unsigned long request, int error, unsigned count = 1);
  // How many ioctls `request` the device has seen.
  unsigned Count(unsigned long request) const;
  // URBs submitted and not yet finished (waiting for the model): all of
  // them, or those of one endpoint.
  unsigned PendingUrbs() const;
  unsigned PendingUrbs(uint8_t endpoint) const;
  // Current bConfigurationValue (0: unconfigured).
  int Configuration() const;
  bool Claimed(unsigned interface) const;

 private:
  friend class UmockdevBus;
  struct Impl;
  MockDevice();
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<sim::Model> model_;
  std::string sysPath_;
  std::string devNode_;
  std::vector<std::string> interfaces_;  // sysfs paths of its interface directories
};

}  // namespace brelk::test
