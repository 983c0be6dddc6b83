// Descriptors.h - what a device is, read once at its arrival without opening
// it: where it is plugged in (bus, port path, sysfs name) and its descriptors,
// exactly as the device sent them.
//
// The raw bytes the kernel keeps in sysfs (device descriptor followed by every
// configuration, each wTotalLength long) are taken as they are. Where sysfs
// cannot be read, the configurations are rebuilt from libusb's parsed copy
// (standard configuration, interface and endpoint descriptors, each followed
// by the unparsed `extra` bytes libusb kept after it), which keeps every byte
// of a well-formed descriptor and recomputes wTotalLength.
//
// Threads: any; no lock, no bus I/O.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelk::platform::libusb {

struct DeviceFacts {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;  // the port path from the root hub
  std::string sysName;         // "1-6.3"; "usb1" for a root hub
  std::string speed;           // as lsusb names it ("full", "high"); "" unknown
  uint16_t vendor = 0, product = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<std::vector<uint8_t>> configs;  // by index
};

// False when libusb cannot give the device descriptor. `wanted` sees vendor
// and product first: nothing more is read for a device it refuses.
// `ports`, when given, is the port path as the kernel names it, for a device
// libusb knows no place of (one opened through libusb_wrap_sys_device).
bool ReadDeviceFacts(libusb_device *device, bool (*wanted)(uint16_t, uint16_t), DeviceFacts *facts,
                     const std::vector<uint8_t> *ports = nullptr);

}  // namespace brelk::platform::libusb
