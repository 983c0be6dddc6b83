// Descriptors.cpp - a device's place and descriptors, from sysfs or libusb's
// parsed copy (see Descriptors.h).
#include "Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brelk::platform::libusb {
namespace {

// Low byte first, the order USB descriptors use on the wire: 0x0210 is appended as 10 02. The
// shifts give the same bytes whatever the host's byte order.
void Put16(std::vector<uint8_t> *v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x & 0xFF));
  v->push_back(static_cast<uint8_t>(x >> 8));
}

void PutExtra(std::vector<uint8_t> *v, const unsigned char *extra, int length) {
  if (extra != nullptr && length > 0) v->insert(v->end(), extra, extra + length);
}

// Fields go out in the order of the standard device descriptor: 2 + 2 + 4 + 6 + 4 = 18 bytes,
// which is the length the first byte announces.
std::vector<uint8_t> SerializeDevice(const libusb_device_descriptor &d) {
  std::vector<uint8_t> v = {LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
  Put16(&v, d.bcdUSB);
  v.insert(v.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  Put16(&v, d.idVendor);
  Put16(&v, d.idProduct);
  Put16(&v, d.bcdDevice);
  v.insert(v.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return v;
}

// Walks the parsed tree depth first, so each descriptor is followed by its own extra bytes and
// then its children, as in the flat form a device sends. The two zeros at offsets 2 and 3 hold the
// place of wTotalLength, known only at the end.
std::vector<uint8_t> SerializeConfig(const libusb_config_descriptor &c) {
  std::vector<uint8_t> v = {LIBUSB_DT_CONFIG_SIZE,
                            LIBUSB_DT_CONFIG,
                            0,
                            0,
                            c.bNumInterfaces,
                            c.bConfigurationValue,
                            c.iConfiguration,
                            c.bmAttributes,
                            c.MaxPower};
  PutExtra(&v, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface &itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor &d = itf.altsetting[a];
      v.insert(v.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, d.bInterfaceNumber,
                         d.bAlternateSetting, d.bNumEndpoints, d.bInterfaceClass,
                         d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
      PutExtra(&v, d.extra, d.extra_length);
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = d.endpoint[e];
        // The length byte written must match the bytes that follow: 4 + 2 + 1 = 7 for a plain
        // endpoint, 9 with the two audio fields. A bLength of 8 is therefore written as 7.
        const bool audio = ep.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
        v.insert(v.end(),
                 {audio ? uint8_t{LIBUSB_DT_ENDPOINT_AUDIO_SIZE} : uint8_t{LIBUSB_DT_ENDPOINT_SIZE},
                  LIBUSB_DT_ENDPOINT, ep.bEndpointAddress, ep.bmAttributes});
        Put16(&v, ep.wMaxPacketSize);
        v.push_back(ep.bInterval);
        if (audio) v.insert(v.end(), {ep.bRefresh, ep.bSynchAddress});
        PutExtra(&v, ep.extra, ep.extra_length);
      }
    }
  }
  // wTotalLength has 16 bits, so a larger size is capped in the field while the vector keeps all
  // its bytes. A total of 0x0123 is stored as 23 01.
  const size_t total = std::min<size_t>(v.size(), 0xFFFF);
  v[2] = static_cast<uint8_t>(total & 0xFF);
  v[3] = static_cast<uint8_t>(total >> 8);
  return v;
}

// Reads until end of file without asking for a size first. After a read error the result is false
// and `out` may hold the part read so far; if the open fails, `out` is untouched.
bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  uint8_t chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
}

// Splits the kernel's copy of the descriptors (device descriptor, then each
// configuration) without trusting any length further than the bytes present.
bool RawDescriptorsFromSysfs(const std::string &sysName, std::vector<uint8_t> *device,
                             std::vector<std::vector<uint8_t>> *configs) {
  std::vector<uint8_t> all;
  if (!ReadWholeFile("/sys/bus/usb/devices/" + sysName + "/descriptors", &all)) return false;
  // The size test comes first, so the type byte and the configuration count below are inside the
  // buffer. Both outputs are still untouched when this fails.
  if (all.size() < LIBUSB_DT_DEVICE_SIZE || all[1] != LIBUSB_DT_DEVICE) return false;
  device->assign(all.begin(), all.begin() + LIBUSB_DT_DEVICE_SIZE);
  const unsigned count = all[LIBUSB_DT_DEVICE_SIZE - 1];
  size_t at = LIBUSB_DT_DEVICE_SIZE;
  configs->clear();
  for (unsigned i = 0; i < count && at < all.size(); ++i) {
    size_t left = all.size() - at;
    size_t length = left;
    // Bytes 2 and 3 hold wTotalLength: 20 00 means 32. With only 10 bytes left the slice is 10; a
    // total of 0 is raised to 4, so `at` moves on each round. A tail under 4 bytes is taken whole.
    if (left >= 4) {
      const size_t total = all[at + 2] | (size_t{all[at + 3]} << 8);
      length = std::min(left, std::max<size_t>(total, 4));
    }
    configs->emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return true;
}

}  // namespace

// On false, `facts` has not been written to. An unrecognised speed leaves `facts->speed` as the
// caller passed it, so it is empty only for a fresh struct.
bool ReadDeviceFacts(libusb_device *device, bool (*wanted)(uint16_t, uint16_t), DeviceFacts *facts,
                     const std::vector<uint8_t> *knownPorts) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(device, &dd) != LIBUSB_SUCCESS) return false;
  if (!wanted(dd.idVendor, dd.idProduct)) return false;
  facts->vendor = dd.idVendor;
  facts->product = dd.idProduct;
  facts->bus = libusb_get_bus_number(device);
  switch (libusb_get_device_speed(device)) {
    case LIBUSB_SPEED_LOW:
      facts->speed = "low";
      break;
    case LIBUSB_SPEED_FULL:
      facts->speed = "full";
      break;
    case LIBUSB_SPEED_HIGH:
      facts->speed = "high";
      break;
    case LIBUSB_SPEED_SUPER:
      facts->speed = "super";
      break;
    case LIBUSB_SPEED_SUPER_PLUS:
      facts->speed = "super+";
      break;
    default:
      break;
  }
  uint8_t ports[8] = {};
  int depth = 0;
  if (knownPorts != nullptr) {
    depth = static_cast<int>(std::min(knownPorts->size(), sizeof ports));
    std::copy(knownPorts->begin(), knownPorts->begin() + depth, ports);
  } else {
    depth = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
  }
  // A negative depth is a libusb error code, not a count; used as it is, `ports + depth` would
  // point before the array.
  if (depth < 0) depth = 0;
  facts->ports.assign(ports, ports + depth);
  std::string path;
  for (int i = 0; i < depth; ++i) {
    if (i != 0) path += '.';
    path += std::to_string(ports[i]);
  }
  // Must equal the kernel's directory name, since the sysfs read below builds its path from it:
  // bus 3 with ports 2 and 4 gives "3-2.4", and no ports gives "usb3".
  facts->sysName =
      depth == 0 ? "usb" + std::to_string(facts->bus) : std::to_string(facts->bus) + "-" + path;

  if (!RawDescriptorsFromSysfs(facts->sysName, &facts->deviceDescriptor, &facts->configs)) {
    facts->deviceDescriptor = SerializeDevice(dd);
    facts->configs.clear();
    for (uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
      libusb_config_descriptor *config = nullptr;
      // Stops rather than skips: `configs` is addressed by index, and a gap would shift later
      // configurations down by one.
      if (libusb_get_config_descriptor(device, i, &config) != LIBUSB_SUCCESS) break;
      facts->configs.push_back(SerializeConfig(*config));
      libusb_free_config_descriptor(config);
    }
  }
  return true;
}

}  // namespace brelk::platform::libusb
