// Devices.cpp - brelk list and brelk info.
#include <cstdio>
#include <string>
#include <vector>

#include "BrelkLib.h"
#include "Tool.h"

namespace brelktool {
namespace {

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

void NoDevicesHint(const char *command) {
  if (Simulated()) {
    Fail(command, kFailed, "no devices (simulated bus: BRELK_SIM lists none)");
  } else {
    Fail(command, kFailed,
         "no devices visible on real USB. Is a chip plugged in, and are the udev rules "
         "installed (70-brelk.rules)? BRELK_SIM=loopback brelk list tries the simulated bus.");
  }
}

uint16_t Le16(const std::vector<uint8_t> &d, size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

void PrintHex(const std::vector<uint8_t> &bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::fprintf(Out(), "%02x%c", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ');
  }
}

const char *ClassName(unsigned cls) {
  switch (cls) {
    case 0x00:
      return "(Defined at Interface level)";
    case 0x02:
      return "Communications";
    case 0x03:
      return "Human Interface Device";
    case 0x08:
      return "Mass Storage";
    case 0x09:
      return "Hub";
    case 0x0A:
      return "CDC Data";
    case 0xFF:
      return "Vendor Specific Class";
    default:
      return "";
  }
}

// Walks the descriptors in `d` (a configuration descriptor and what follows
// it), printing each one like lsusb -v; stops at a length that does not fit.
void PrintDescriptors(const std::vector<uint8_t> &d) {
  size_t at = 0;
  const char *indent = "  ";
  while (at + 2 <= d.size()) {
    unsigned length = d[at];
    const unsigned type = d[at + 1];
    if (type == 2 && at == 0 && length != 9 && d.size() >= 9) {
      // A configuration descriptor's header is 9 bytes whatever bLength says.
      std::fprintf(Out(), "%s(bLength says %u: a configuration descriptor is 9 bytes)\n", indent,
                   length);
      length = 9;
    }
    if (length < 2 || at + length > d.size()) {
      std::fprintf(Out(), "%s(%zu more bytes, not a whole descriptor)\n", indent, d.size() - at);
      return;
    }
    if (type == 2 && length >= 9) {
      const unsigned attributes = d[at + 7];
      std::fprintf(Out(), "  Configuration Descriptor:\n");
      std::fprintf(Out(), "    bLength             %5u\n", d[at]);
      std::fprintf(Out(), "    bDescriptorType     %5u\n", type);
      std::fprintf(Out(), "    wTotalLength       0x%04x\n", Le16(d, at + 2));
      std::fprintf(Out(), "    bNumInterfaces      %5u\n", d[at + 4]);
      std::fprintf(Out(), "    bConfigurationValue %5u\n", d[at + 5]);
      std::fprintf(Out(), "    iConfiguration      %5u\n", d[at + 6]);
      std::fprintf(Out(), "    bmAttributes         0x%02x\n", attributes);
      if (attributes & 0x40) std::fprintf(Out(), "      Self Powered\n");
      if (attributes & 0x20) std::fprintf(Out(), "      Remote Wakeup\n");
      if (!(attributes & 0x40)) std::fprintf(Out(), "      (Bus Powered)\n");
      std::fprintf(Out(), "    MaxPower            %5umA\n", d[at + 8] * 2u);
      indent = "    ";
    } else if (type == 4 && length >= 9) {
      std::fprintf(Out(), "    Interface Descriptor:\n");
      std::fprintf(Out(), "      bLength             %5u\n", length);
      std::fprintf(Out(), "      bDescriptorType     %5u\n", type);
      std::fprintf(Out(), "      bInterfaceNumber    %5u\n", d[at + 2]);
      std::fprintf(Out(), "      bAlternateSetting   %5u\n", d[at + 3]);
      std::fprintf(Out(), "      bNumEndpoints       %5u\n", d[at + 4]);
      std::fprintf(Out(), "      bInterfaceClass     %5u %s\n", d[at + 5], ClassName(d[at + 5]));
      std::fprintf(Out(), "      bInterfaceSubClass  %5u\n", d[at + 6]);
      std::fprintf(Out(), "      bInterfaceProtocol  %5u\n", d[at + 7]);
      std::fprintf(Out(), "      iInterface          %5u\n", d[at + 8]);
      indent = "      ";
    } else if (type == 5 && length >= 7) {
      static const char *const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
      const unsigned address = d[at + 2];
      const unsigned attributes = d[at + 3];
      const unsigned packet = Le16(d, at + 4);
      std::fprintf(Out(), "      Endpoint Descriptor:\n");
      std::fprintf(Out(), "        bLength             %5u\n", length);
      std::fprintf(Out(), "        bDescriptorType     %5u\n", type);
      std::fprintf(Out(), "        bEndpointAddress     0x%02x  EP %u %s\n", address,
                   address & 0x0F, address & 0x80 ? "IN" : "OUT");
      std::fprintf(Out(), "        bmAttributes        %5u\n", attributes);
      std::fprintf(Out(), "          Transfer Type            %s\n", kTypes[attributes & 3]);
      std::fprintf(Out(), "        wMaxPacketSize     0x%04x  1x %u bytes\n", packet,
                   packet & 0x7FF);
      std::fprintf(Out(), "        bInterval           %5u\n", d[at + 6]);
    } else {
      std::fprintf(Out(), "%sDescriptor type 0x%02x, %u bytes\n", indent, type, length);
    }
    at += length;
  }
}

}  // namespace

int List(int argc, char **argv) {
  Args args("list", argc, argv);
  args.Option("json", false);
  if (!args.Parse() || !args.ExpectPositional(0, "")) return kUsage;
  const bool json = args.Has("json");

  std::vector<DeviceFacts> devices;
  for (uint32_t location : DeviceList()) devices.push_back(Describe(location, true));

  if (json) {
    std::fprintf(Out(), "[");
    for (size_t i = 0; i < devices.size(); ++i) {
      const DeviceFacts &f = devices[i];
      unsigned value = 0, interfaces = 0;
      const bool header = ConfigHeader(f.config, &value, &interfaces);
      std::fprintf(Out(), "%s{\"location\":\"%s\",", i ? "," : "",
                   LocationText(f.location).c_str());
      if (f.haveIds) {
        std::fprintf(Out(), "\"vendor\":\"0x%04x\",\"product\":\"0x%04x\",", f.vendor, f.product);
      } else {
        std::fprintf(Out(), "\"vendor\":null,\"product\":null,");
      }
      if (header) {
        std::fprintf(Out(), "\"configuration\":%u,\"interfaces\":%u,", value, interfaces);
      } else {
        std::fprintf(Out(), "\"configuration\":null,\"interfaces\":null,");
      }
      if (f.speed.empty()) {
        std::fprintf(Out(), "\"speed\":null}");
      } else {
        std::fprintf(Out(), "\"speed\":\"%s\"}", f.speed.c_str());
      }
    }
    std::fprintf(Out(), "]\n");
  } else if (!devices.empty()) {
    std::fprintf(Out(), "%-12s%-11s%-8s%-12s%s\n", "LOCATION", "ID", "CONFIG", "INTERFACES",
                 "SPEED");
    for (const DeviceFacts &f : devices) {
      unsigned value = 0, interfaces = 0;
      const bool header = ConfigHeader(f.config, &value, &interfaces);
      const std::string id = f.haveIds ? Hex16(f.vendor) + ":" + Hex16(f.product) : "-";
      std::fprintf(Out(), "%-12s%-11s%-8s%-12s%s\n", LocationText(f.location).c_str(), id.c_str(),
                   header ? std::to_string(value).c_str() : "-",
                   header ? std::to_string(interfaces).c_str() : "-",
                   f.speed.empty() ? "-" : f.speed.c_str());
    }
  }
  if (devices.empty()) {
    NoDevicesHint("list");
    return kFailed;
  }
  return kOk;
}

int Info(int argc, char **argv) {
  Args args("info", argc, argv);
  args.Option("raw", false);
  uint32_t location = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location)) {
    return kUsage;
  }
  if (!IsListed(location)) {
    return Fail("info", kFailed, "no device at location %s (see 'brelk list')",
                LocationText(location).c_str());
  }
  const DeviceFacts f = Describe(location, true);
  const std::vector<uint8_t> &config = f.sysfsConfig.empty() ? f.config : f.sysfsConfig;
  if (args.Has("raw")) {
    if (config.empty()) return Fail("info", kFailed, "the device gave no configuration descriptor");
    PrintHex(config);
    return kOk;
  }
  std::fprintf(Out(), "Device at location %s\n", LocationText(location).c_str());
  if (f.haveIds) {
    std::fprintf(Out(), "  idVendor           0x%04x\n", f.vendor);
    std::fprintf(Out(), "  idProduct          0x%04x\n", f.product);
  } else {
    std::fprintf(
        Out(),
        "  idVendor           -  (could not open the device: another program holds it, or it is "
        "not usable)\n");
    std::fprintf(Out(), "  idProduct          -\n");
  }
  if (!f.speed.empty()) std::fprintf(Out(), "  speed              %s\n", f.speed.c_str());
  if (config.empty()) {
    std::fprintf(Out(), "  (no configuration descriptor)\n");
    return kOk;
  }
  PrintDescriptors(config);
  if (f.sysfsConfig.empty() && config.size() >= 4 && Le16(config, 2) > config.size()) {
    std::fprintf(Out(),
                 "  (interface and endpoint descriptors: the library gives the first %zu of the "
                 "configuration's %u bytes%s)\n",
                 config.size(), Le16(config, 2),
                 Simulated() ? "" : ", and sysfs has no copy of them");
  }
  return kOk;
}

}  // namespace brelktool
