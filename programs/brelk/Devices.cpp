// Devices.cpp - brelk list and brelk info, and what is known of a device
// that cannot be opened or is not listed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BrelkLib.h"
#include "FamilyIds.h"
#include "Tool.h"

namespace brelktool {
namespace {

// Four lower-case digits with leading zeros, so 0x2b gives "002b". A 16-bit value needs at most
// four digits and the terminator, which the 8-byte buffer holds.
std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Reads a 16-bit field stored low byte first, as USB descriptors hold them: bytes 20 00 give
// 0x0020. There is no bounds check, so the caller must know that d[at + 1] exists.
uint16_t Le16(const std::vector<uint8_t> &d, size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

void PrintHex(const std::vector<uint8_t> &bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A line ends after the 16th byte or after the last one, so 18 bytes make a line of 16 and a
    // line of 2, with no stray space at either end. An empty vector prints nothing, not even a
    // newline.
    std::fprintf(Out(), "%02x%c", bytes[i], (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ');
  }
}

// An unknown class gives an empty string rather than null, because the callers pass the result
// straight to %s.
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
  // The indent follows the last configuration or interface header printed, so descriptors of other
  // types appear nested under the one they belong to.
  const char *indent = "  ";
  while (at + 2 <= d.size()) {
    unsigned length = d[at];
    const unsigned type = d[at + 1];
    if (type == 2 && at == 0 && length != 9 && d.size() >= 9) {
      // A configuration descriptor's header is 9 bytes whatever bLength says.
      std::fprintf(Out(), "%s(bLength says %u: a configuration descriptor is 9 bytes)\n", indent,
                   length);
      // Only the step width changes here. The field print below still shows d[at], the byte the
      // device really sent, while the walk goes on at offset 9 where the next descriptor begins.
      length = 9;
    }
    // A length below 2 cannot cover the length and type bytes, and 0 would keep the loop at the
    // same place for good. The second test keeps the field reads below inside the vector.
    if (length < 2 || at + length > d.size()) {
      std::fprintf(Out(), "%s(%zu more bytes, not a whole descriptor)\n", indent, d.size() - at);
      return;
    }
    // Each branch asks for the full standard size of its type (9, 9 and 7 bytes) before it reads
    // fixed offsets. A shorter descriptor of a known type falls through to the generic line at the
    // end.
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
      // Bit 6 tells self powered and bit 5 remote wakeup, so 0xE0 prints both lines, while 0x80
      // prints only the bus powered note.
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
      // Bit 7 of the address is the direction and the low four bits are the endpoint number: 0x81
      // prints as "EP 1 IN", 0x02 as "EP 2 OUT".
      std::fprintf(Out(), "        bEndpointAddress     0x%02x  EP %u %s\n", address,
                   address & 0x0F, address & 0x80 ? "IN" : "OUT");
      std::fprintf(Out(), "        bmAttributes        %5u\n", attributes);
      // The low two bits select the transfer type. The mask keeps the index within the four names
      // whatever the device sent in the other bits.
      std::fprintf(Out(), "          Transfer Type            %s\n", kTypes[attributes & 3]);
      std::fprintf(Out(), "        wMaxPacketSize     0x%04x  1x %u bytes\n", packet,
                   packet & 0x7FF);
      std::fprintf(Out(), "        bInterval           %5u\n", d[at + 6]);
    } else {
      std::fprintf(Out(), "%sDescriptor type 0x%02x, %u bytes\n", indent, type, length);
    }
    // Adding the checked length keeps `at` on a descriptor boundary and no further than the end of
    // the vector.
    at += length;
  }
}

std::string IdText(uint16_t vendor, uint16_t product) {
  return Hex16(vendor) + ":" + Hex16(product);
}

// Text for messages only. Whether a device belongs to the family is decided by IsFamilyDevice, so
// changing this string does not change what is matched.
const char kFamilyIds[] = "5a17:6c2b or 2e4d:6c2b";

// A file that cannot be opened and an empty one both give "". The number parsing below turns that
// into 0, so a missing sysfs attribute does not stop the scan.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real USB, when the library lists no device: the family's devices that
// sysfs shows (the backend reports none of them), with what sysfs tells of
// why (libusb drops a device whose descriptors it cannot parse; a node
// without access cannot be opened).
std::vector<std::string> UnreportedFamilyDevices() {
  std::vector<std::string> notes;
  DIR *dir = opendir("/sys/bus/usb/devices");
  // Without the directory there is nothing to tell, and the callers treat an empty result as no
  // family device found.
  if (dir == nullptr) return notes;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Names with a colon, such as "1-2:1.0", are interfaces of a device that has an entry of its
    // own. Skipping them keeps a device from being looked at once per interface.
    if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
    const std::string path = "/sys/bus/usb/devices/" + name;
    // sysfs writes the IDs as bare hex digits and a newline, hence base 16. strtoul stops at the
    // newline, so no trimming is needed.
    const unsigned long vendor = std::strtoul(ReadFile(path + "/idVendor").c_str(), nullptr, 16);
    const unsigned long product = std::strtoul(ReadFile(path + "/idProduct").c_str(), nullptr, 16);
    if (!brelk::platform::IsFamilyDevice(static_cast<uint16_t>(vendor),
                                         static_cast<uint16_t>(product))) {
      continue;
    }
    // This file holds the raw device descriptor, 18 bytes, followed directly by the configuration
    // descriptors. The offsets below count from its start.
    const std::string descriptors = ReadFile(path + "/descriptors");
    const int bus = std::atoi(ReadFile(path + "/busnum").c_str());
    const int address = std::atoi(ReadFile(path + "/devnum").c_str());
    char node[64];
    // The device nodes use three-digit names, so bus 1 and device 7 give /dev/bus/usb/001/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    std::string note = "USB device " + name + " (" +
                       IdText(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)) + ")";
    // Offset 20 is 18 bytes of device descriptor plus 2, the place of wTotalLength in the first
    // configuration. With fewer than 22 bytes that field did not arrive, and the 9 bytes of a bare
    // header stand in. The casts to uint8_t stop a char of 0x80 or more from being sign-extended.
    const size_t config =
        descriptors.size() >= 22
            ? (static_cast<uint8_t>(descriptors[20]) | static_cast<uint8_t>(descriptors[21]) << 8)
            : 9;
    // The causes are tried in order. This size test comes first because the next branch reads byte
    // 17, and the permission test is reached only when the descriptors have their expected length.
    if (descriptors.size() < 18) {
      note += ": libusb dropped it, its device descriptor is " +
              std::to_string(descriptors.size()) + " bytes long (18 expected)";
    } else if (descriptors[17] != 0 && descriptors.size() < 18 + (config < 9 ? 9 : config)) {
      note += ": libusb dropped it, its configuration descriptor is cut short (" +
              std::to_string(descriptors.size() - 18) + " of " + std::to_string(config) + " bytes)";
    } else if (access(node, R_OK | W_OK) != 0) {
      note += std::string(": no permission to open ") + node +
              " (are the udev rules installed, 70-brelk.rules?)";
    } else {
      note += ": libusb does not report it";
    }
    notes.push_back(note);
  }
  closedir(dir);
  return notes;
}

// Explains an empty device list on standard error. It returns nothing, so the caller supplies the
// exit status itself.
void NoDevicesHint(const char *command) {
  if (Simulated()) {
    // The library lists nothing at this point, so whatever the backend still reports was left out
    // by the library. Those devices are named with location and IDs.
    std::vector<DeviceFacts> others = ReportedDevices();
    if (others.empty()) {
      Fail(command, kFailed, "no devices (simulated bus: BRELK_SIM plugged none)");
      return;
    }
    std::string which;
    for (const DeviceFacts &f : others) {
      // The separator goes in front of every entry but the first, which leaves no trailing comma.
      which += (which.empty() ? "" : ", ") + LocationText(f.location) + " " +
               IdText(f.vendor, f.product);
    }
    Fail(command, kFailed,
         "no devices: the simulated bus has %zu device%s with IDs the library does not list "
         "(%s; it lists %s)",
         others.size(), others.size() == 1 ? "" : "s", which.c_str(), kFamilyIds);
    return;
  }
  const std::vector<std::string> notes = UnreportedFamilyDevices();
  if (notes.empty()) {
    Fail(command, kFailed,
         "no devices visible on real USB. Is a chip plugged in, and are the udev rules "
         "installed (70-brelk.rules)? BRELK_SIM=loopback brelk list tries the simulated bus.");
    return;
  }
  // One line for each device found, as each may have a different cause.
  for (const std::string &note : notes) Fail(command, kFailed, "not usable: %s", note.c_str());
}

// The pipes of the first interface as the library numbers them (pipe n is
// the n-th endpoint), and the direction each must have.
struct PipeNeed {
  // The library call that uses the pipe, shown in PipeTrouble's message.
  const char *call;
  // True when the endpoint has to be an IN endpoint, that is, when bit 7 of its address must be
  // set.
  bool in;
};
// The position is the pipe number less one. PipeTrouble walks exactly four entries, so its loop
// bound must change together with this table.
const PipeNeed kPipes[] = {{"BrelkReadData", true},
                           {"BrelkWriteData", false},
                           {"BrelkReadInter", true},
                           {"BrelkWriteAuxData", false}};

struct Endpoint {
  uint8_t address, attributes;
};
// One entry per interface descriptor, so each alternate setting of an interface gets an entry of
// its own. The endpoints keep the order of the descriptors, which is what gives them their pipe
// numbers.
struct Interface {
  uint8_t number, alternate;
  std::vector<Endpoint> endpoints;
};

// The interfaces as the platform finds them: whole descriptors after the
// configuration's bLength bytes, inside wTotalLength and the bytes that came.
std::vector<Interface> Interfaces(const std::vector<uint8_t> &d) {
  std::vector<Interface> out;
  size_t total = d.size();
  // The smaller of the two sizes is the limit: with 64 bytes received and a wTotalLength of 32 the
  // walk ends at 32, and with 20 bytes received it ends at 20.
  if (total >= 4 && Le16(d, 2) < total) total = Le16(d, 2);
  // A header length of 0 or 1 would start the walk inside the header itself and take its fields
  // for descriptors.
  if (d.empty() || d[0] < 2) return out;
  // The walk starts where bLength points, not at a fixed 9 as PrintDescriptors does. A wrong
  // bLength can therefore hide the interfaces here although they are printed there, and
  // DescriptorTrouble reports that case.
  for (size_t at = d[0]; at + 2 <= total;) {
    const unsigned length = d[at], type = d[at + 1];
    if (length < 2 || at + length > total) break;
    if (type == 4 && length >= 9) out.push_back({d[at + 2], d[at + 3], {}});
    // An endpoint belongs to the interface descriptor last seen. One that comes before any
    // interface has no owner and is dropped, which also keeps back() from being called on an empty
    // vector.
    if (type == 5 && length >= 7 && !out.empty()) {
      out.back().endpoints.push_back({d[at + 2], d[at + 3]});
    }
    at += length;
  }
  return out;
}

// What is wrong with the first interface's pipes, or "".
std::string PipeTrouble(const std::vector<uint8_t> &config) {
  const std::vector<Interface> interfaces = Interfaces(config);
  // A configuration without interfaces is for DescriptorTrouble to explain, and Info asks that
  // function first.
  if (interfaces.empty()) return "";
  const Interface &first = interfaces[0];
  std::string trouble;
  for (size_t i = 0; i < 4; ++i) {
    std::string problem;
    if (i >= first.endpoints.size()) {
      problem = "missing";
    } else if (((first.endpoints[i].address & 0x80) != 0) != kPipes[i].in) {
      // The text names the direction that was found, the opposite of the one needed: a pipe that
      // must be IN is reported as "is an OUT endpoint".
      problem = std::string("is an ") + (kPipes[i].in ? "OUT" : "IN") + " endpoint";
    }
    if (problem.empty()) continue;
    // With only two endpoints, both of the right direction, the result reads "pipe 3
    // (BrelkReadInter) missing, pipe 4 (BrelkWriteAuxData) missing".
    trouble += (trouble.empty() ? "" : ", ") + std::string("pipe ") + std::to_string(i + 1) + " (" +
               kPipes[i].call + ") " + problem;
  }
  return trouble;
}

}  // namespace

// Returns the first reason why the descriptors cannot be used, or "" when none is found. The order
// of the tests matters: each size check makes the byte reads after it valid, device[17] after the
// 18-byte test and config[4] after the 9-byte test.
std::string DescriptorTrouble(const DeviceFacts &f) {
  if (f.device.size() < 18) {
    return "its device descriptor is " + std::to_string(f.device.size()) +
           " bytes long (18 expected)";
  }
  if (f.device[17] == 0 || f.config.empty()) return "it has no configuration";
  if (f.config.size() < 9) {
    return "its configuration descriptor is cut short: " + std::to_string(f.config.size()) +
           " of at least 9 bytes came";
  }
  if (Interfaces(f.config).empty()) {
    // Byte 4 is bNumInterfaces. A zero there means the device itself declares no interface, which
    // is told apart from interfaces that are declared but cannot be found.
    if (f.config[4] == 0) return "its configuration has no interface";
    if (f.config[0] != 9) {
      return "its configuration descriptor's bLength says " + std::to_string(f.config[0]) +
             " (9 expected), so no interface descriptor can be found";
    }
    return "no interface descriptor can be read from its configuration (" +
           std::to_string(f.config.size()) + " bytes, wTotalLength " +
           std::to_string(Le16(f.config, 2)) + ")";
  }
  return "";
}

// Prints why a location has no usable device and returns kFailed on every path, so callers can
// return its result directly.
int NoDeviceAt(const char *command, uint32_t location) {
  const DeviceFacts f = Describe(location);
  if (f.reported && !f.listed) {
    return Fail(command, kFailed,
                "the device at location %s has the IDs %s, which the library does not list "
                "(it lists %s)",
                LocationText(location).c_str(), IdText(f.vendor, f.product).c_str(), kFamilyIds);
  }
  Fail(command, kFailed, "no device at location %s (see 'brelk list')",
       LocationText(location).c_str());
  // The scan does not leave out devices the library does list, so it runs only when the list is
  // empty; otherwise working devices would be called unusable.
  if (!Simulated() && DeviceList().empty()) {
    for (const std::string &note : UnreportedFamilyDevices()) {
      Fail(command, kFailed, "not usable: %s", note.c_str());
    }
  }
  return kFailed;
}

// On kOk the device is open and stays so for the caller. On failure the likely cause is worked out
// afterwards: not listed, bad descriptors, no access to the node, and what remains is taken to be
// another program holding it.
int OpenLocation(const char *command, uint32_t location) {
  if (!IsListed(location)) return NoDeviceAt(command, location);
  if (BrelkOpenDevice(location) == 0) return kOk;
  const DeviceFacts f = Describe(location);
  const std::string trouble = DescriptorTrouble(f);
  if (!trouble.empty()) {
    return Fail(command, kFailed, "cannot use the device at %s: %s", LocationText(location).c_str(),
                trouble.c_str());
  }
  // AddSysfsFacts fills in both numbers, and only on real USB when the IDs in sysfs match. Without
  // them there is no node path to test.
  if (f.bus > 0 && f.address > 0) {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", f.bus, f.address);
    if (access(node, R_OK | W_OK) != 0) {
      return Fail(command, kFailed,
                  "cannot open the device at %s: no permission to open %s (are the udev rules "
                  "installed, 70-brelk.rules?)",
                  LocationText(location).c_str(), node);
    }
  }
  return Fail(command, kFailed,
              "cannot open the device at %s: it is busy (another program holds it open)",
              LocationText(location).c_str());
}

int List(int argc, char **argv) {
  Args args("list", argc, argv);
  args.Option("json", false);
  if (!args.Parse() || !args.ExpectPositional(0, "")) return kUsage;
  const bool json = args.Has("json");

  std::vector<DeviceFacts> devices;
  // A device can vanish between the two calls. Describe then returns facts with little more than
  // the location, and the row shows null or "-" in place of its values.
  for (uint32_t location : DeviceList()) devices.push_back(Describe(location));

  if (json) {
    std::fprintf(Out(), "[");
    for (size_t i = 0; i < devices.size(); ++i) {
      const DeviceFacts &f = devices[i];
      unsigned value = 0, interfaces = 0;
      // ConfigHeader leaves both numbers alone when it returns false, so `header` decides below
      // between a value and null.
      const bool header = ConfigHeader(f.config, &value, &interfaces);
      std::fprintf(Out(), "%s{\"location\":\"%s\",", i ? "," : "",
                   LocationText(f.location).c_str());
      if (f.reported) {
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
      const std::string id = f.reported ? IdText(f.vendor, f.product) : "-";
      // The strings made by std::to_string live until the end of the whole statement, so their
      // c_str() pointers hold while fprintf runs.
      std::fprintf(Out(), "%-12s%-11s%-8s%-12s%s\n", LocationText(f.location).c_str(), id.c_str(),
                   header ? std::to_string(value).c_str() : "-",
                   header ? std::to_string(interfaces).c_str() : "-",
                   f.speed.empty() ? "-" : f.speed.c_str());
    }
  }
  // With --json the empty array "[]" has been printed by now. The explanation goes to standard
  // error, so standard output still parses as JSON.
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
  // The order of the chain matters: Args::Location reads its positional argument without a bounds
  // check, so ExpectPositional has to confirm first that there is exactly one.
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location)) {
    return kUsage;
  }
  if (!IsListed(location)) return NoDeviceAt("info", location);
  const DeviceFacts f = Describe(location);
  if (args.Has("raw")) {
    if (f.device.empty() && f.config.empty()) {
      return Fail("info", kFailed, "the device gave no descriptor");
    }
    // Each dump ends its own last line, so the configuration bytes begin on a new line after the
    // device descriptor.
    PrintHex(f.device);
    if (!f.config.empty()) PrintHex(f.config);
    return kOk;
  }
  FILE *out = Out();
  std::fprintf(out, "Device at location %s: %s\n", LocationText(location).c_str(), f.name.c_str());
  if (f.bus > 0 && f.address > 0) {
    std::fprintf(out, "  Bus %03d Device %03d: ID %s\n", f.bus, f.address,
                 IdText(f.vendor, f.product).c_str());
  }
  if (!f.speed.empty()) {
    // An unknown speed name is printed without a rate instead of being refused.
    const char *rate = f.speed == "low"     ? " (1.5 Mb/s)"
                       : f.speed == "full"  ? " (12 Mb/s)"
                       : f.speed == "high"  ? " (480 Mb/s)"
                       : f.speed == "super" ? " (5 Gb/s)"
                                            : "";
    std::fprintf(out, "  Speed              %s%s\n", f.speed.c_str(), rate);
  }
  const std::vector<uint8_t> &d = f.device;
  if (d.size() >= 18) {
    // Both are binary-coded decimal, so printing the two bytes in hex gives the version: 0x0200
    // shows as 2.00.
    const unsigned usb = Le16(d, 2), release = Le16(d, 12);
    std::fprintf(out, "Device Descriptor:\n");
    std::fprintf(out, "  bLength             %5u\n", d[0]);
    std::fprintf(out, "  bDescriptorType     %5u\n", d[1]);
    std::fprintf(out, "  bcdUSB              %2x.%02x\n", usb >> 8, usb & 0xFF);
    std::fprintf(out, "  bDeviceClass        %5u %s\n", d[4], ClassName(d[4]));
    std::fprintf(out, "  bDeviceSubClass     %5u\n", d[5]);
    std::fprintf(out, "  bDeviceProtocol     %5u\n", d[6]);
    std::fprintf(out, "  bMaxPacketSize0     %5u\n", d[7]);
    std::fprintf(out, "  idVendor           0x%04x\n", Le16(d, 8));
    std::fprintf(out, "  idProduct          0x%04x\n", Le16(d, 10));
    std::fprintf(out, "  bcdDevice           %2x.%02x\n", release >> 8, release & 0xFF);
    // The strings as the kernel read them (real USB); the simulated
    // devices have none.
    const std::pair<const char *, const std::string *> strings[] = {
        {"iManufacturer", &f.manufacturer}, {"iProduct", &f.productName}, {"iSerial", &f.serial}};
    // Bytes 14 to 16 are the string indexes in the same order as the table. The index is shown
    // even when no text is known for it.
    for (size_t i = 0; i < 3; ++i) {
      std::fprintf(out, "  %-19s %5u%s%s\n", strings[i].first, d[14 + i],
                   strings[i].second->empty() ? "" : " ", strings[i].second->c_str());
    }
    std::fprintf(out, "  bNumConfigurations  %5u\n", d[17]);
  } else {
    // With too short a descriptor the IDs come from the backend's report rather than from bytes
    // that may not have arrived.
    std::fprintf(out, "  idVendor           0x%04x\n", f.vendor);
    std::fprintf(out, "  idProduct          0x%04x\n", f.product);
    std::fprintf(out, "  (device descriptor: %zu bytes came, 18 expected)\n", d.size());
  }
  if (f.config.empty()) {
    std::fprintf(out, "  (no configuration descriptor)\n");
  } else {
    PrintDescriptors(f.config);
    // PrintDescriptors knows only the bytes it is given, so a shortfall against wTotalLength is
    // told here, for example 9 of 32 bytes.
    if (f.config.size() >= 4 && Le16(f.config, 2) > f.config.size()) {
      std::fprintf(out, "  (the device sent %zu of the configuration's %u bytes)\n",
                   f.config.size(), Le16(f.config, 2));
    }
  }
  // What the library makes of it: whether it can open it, and whether the
  // first interface has the four pipes the library's calls use.
  const std::string trouble = DescriptorTrouble(f);
  if (!trouble.empty()) {
    std::fprintf(out, "Warning: the library cannot open this device: %s\n", trouble.c_str());
  } else if (!PipeTrouble(f.config).empty()) {
    std::fprintf(out,
                 "Warning: the first interface lacks the library's four pipes (%s): it opens, "
                 "and the calls on those pipes fail\n",
                 PipeTrouble(f.config).c_str());
  }
  // The warnings leave the status at success, since the command's task was to show the device and
  // that was done.
  return kOk;
}

}  // namespace brelktool
