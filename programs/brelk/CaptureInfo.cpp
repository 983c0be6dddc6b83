// CaptureInfo.cpp - `brelk capture-info`: the devices of a USB capture (ours
// or Wireshark's, pcap or pcapng, usbmon or USBPcap) and whether each can be
// replayed (BRELK_SIM=replay:file=...). Reads the file only; loads no device.
#include <cstdio>
#include <string>

#include "Recording.h"
#include "Tool.h"

namespace brelktool {

// Loads one capture into a Recording, then prints it as text or as a single JSON object.
// CaptureInfo drives the work: it parses the arguments, loads the file and hands the result to
// PrintText or PrintJson, which only read it. Both go through the devices in recording order and
// ask ReplayProblem for the verdict on each, so the two forms agree on what can be replayed. The
// small helpers before them turn numbers and strings into output text and keep no state.
const char kCaptureInfoHelp[] =
    "usage: brelk capture-info FILE [--json]\n"
    "\n"
    "Describes a USB capture: one written by BRELK_CAPTURE, or one Wireshark\n"
    "recorded with usbmon (Linux) or USBPcap (Windows), pcap or pcapng. For\n"
    "each device, in the order it arrived: its number (device=N of replay),\n"
    "bus and address as Wireshark shows them (device=BUS.ADDRESS), vendor and\n"
    "product, whether its device and configuration descriptors were recorded,\n"
    "each endpoint with its number of transfers, and what keeps it from being\n"
    "replayed, if anything.\n"
    "\n"
    "  --json   one JSON object: file, format, link_types, frames, and devices,\n"
    "           an array of objects with the keys index, bus, address, vendor,\n"
    "           product (hex strings or null), device_descriptor,\n"
    "           config_descriptor (booleans), endpoints (address, type,\n"
    "           transfers), truncated, unanswered, orphans (numbers) and\n"
    "           replay (null, or why it cannot be replayed)\n"
    "\n"
    "Exit status: 0, or 1 when the file cannot be read as a USB capture.\n";

namespace {

// The numbers are usbmon's transfer types, not those of an endpoint descriptor's bmAttributes,
// where 0 is control and 2 is bulk. The names also go into the JSON, so rewording one changes what
// scripts read.
const char *TypeName(uint8_t type) {
  switch (type) {
    case 0:
      return "isochronous";
    case 1:
      return "interrupt";
    case 2:
      return "control";
    case 3:
      return "bulk";
    default:
      return "other";
  }
}

// Returns the text with its quotes already on, so callers must not add their own. The result is
// plain ASCII whatever bytes a path holds.
std::string JsonString(const std::string &text) {
  std::string out = "\"";
  // Unsigned matters: a plain char may be signed, and a byte such as 0xE9 would then be negative
  // and print as more than four hex digits.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Leading zeros are kept, so 0x5AC gives "05ac".
std::string Hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v);
  return text;
}

std::string Endpoint(uint8_t address) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", address);
  return text;
}

// For JSON this yields only the bare numbers, and the caller supplies the brackets; an empty list
// thus still makes a valid empty array.
std::string LinkTypes(const brelk::sim::CaptureFormat &format, bool json) {
  std::string out;
  for (size_t i = 0; i < format.linkTypes.size(); ++i) {
    const uint16_t link = format.linkTypes[i];
    if (i != 0) out += json ? "," : ", ";
    if (json) {
      out += std::to_string(link);
    } else {
      const char *name = brelk::sim::LinkTypeName(link);
      // An empty name means the link type has none here, and the number stands alone.
      out += *name ? std::string(name) + " (" + std::to_string(link) + ")" : std::to_string(link);
    }
  }
  return out;
}

void PrintText(const std::string &path, const brelk::sim::Recording &r) {
  std::printf("%s: %s%s, link type %s, %zu frames (%zu USB), %zu device(s)%s\n", path.c_str(),
              r.format.container.c_str(), r.format.bigEndian ? " (big-endian)" : "",
              LinkTypes(r.format, false).c_str(), r.format.frames, r.format.usbFrames,
              r.devices.size(), r.format.cutShort ? "; the last record is cut short" : "");
  for (size_t i = 0; i < r.devices.size(); ++i) {
    const brelk::sim::RecordedDevice &d = r.devices[i];
    const std::string ids = d.HasIds() ? Hex4(d.Vendor()) + ":" + Hex4(d.Product()) : "????:????";
    // A USB device descriptor is 18 bytes long: with 8 of them recorded this says "part", with
    // none "no". The JSON form has only a boolean and gives false for both.
    std::printf(
        "device %zu: bus %u address %u (%u.%u)  %s  descriptors: device %s, "
        "configuration %s\n",
        i, d.bus, d.address, d.bus, d.address, ids.c_str(),
        d.deviceDescriptor.size() >= 18 ? "yes" : (d.deviceDescriptor.empty() ? "no" : "part"),
        d.configDescriptor.empty() ? "no" : "yes");
    for (const brelk::sim::RecordedEndpoint &e : d.endpoints) {
      // Control endpoints carry data both ways, so they get no direction. For the others bit 7 of
      // the address decides: 0x81 is IN, 0x01 is OUT.
      const char *direction = e.type == 2 ? "" : (e.address & 0x80 ? " IN" : " OUT");
      std::printf("  endpoint %s %s%s: %zu transfer(s)\n", Endpoint(e.address).c_str(),
                  TypeName(e.type), direction, e.transfers);
    }
    if (d.truncated != 0)
      std::printf("  %zu transfer(s) with data cut short by the capture\n", d.truncated);
    if (d.unanswered != 0)
      std::printf("  %zu submission(s) whose completion the capture lost\n", d.unanswered);
    if (d.orphans != 0)
      std::printf("  %zu completion(s) whose submission came before the capture\n", d.orphans);
    const std::string problem = brelk::sim::ReplayProblem(d);
    if (problem.empty()) {
      // The loop index is the number offered for device=, so the devices must be listed in the
      // recording's own order.
      std::printf("  replay: yes (device=%zu or device=%u.%u)\n", i, d.bus, d.address);
    } else {
      std::printf("  replay: no: %s\n", problem.c_str());
    }
  }
}

// Written piece by piece: each array element puts its comma before itself unless it is the first,
// so no trailing comma can appear.
void PrintJson(const std::string &path, const brelk::sim::Recording &r) {
  std::printf(
      "{\"file\":%s,\"format\":%s,\"big_endian\":%s,\"link_types\":[%s],\"frames\":%zu,"
      "\"usb_frames\":%zu,\"cut_short\":%s,\"devices\":[",
      JsonString(path).c_str(), JsonString(r.format.container).c_str(),
      r.format.bigEndian ? "true" : "false", LinkTypes(r.format, true).c_str(), r.format.frames,
      r.format.usbFrames, r.format.cutShort ? "true" : "false");
  for (size_t i = 0; i < r.devices.size(); ++i) {
    const brelk::sim::RecordedDevice &d = r.devices[i];
    // The quotes are part of the value, because a missing id must be a bare null and not the
    // string "null".
    const std::string vendor = d.HasIds() ? "\"" + Hex4(d.Vendor()) + "\"" : "null";
    const std::string product = d.HasIds() ? "\"" + Hex4(d.Product()) + "\"" : "null";
    std::printf(
        "%s{\"index\":%zu,\"bus\":%u,\"address\":%u,\"vendor\":%s,\"product\":%s,"
        "\"device_descriptor\":%s,\"config_descriptor\":%s,\"endpoints\":[",
        i == 0 ? "" : ",", i, d.bus, d.address, vendor.c_str(), product.c_str(),
        d.deviceDescriptor.size() >= 18 ? "true" : "false",
        d.configDescriptor.empty() ? "false" : "true");
    for (size_t k = 0; k < d.endpoints.size(); ++k) {
      const brelk::sim::RecordedEndpoint &e = d.endpoints[k];
      std::printf("%s{\"address\":\"%s\",\"type\":\"%s\",\"transfers\":%zu}", k == 0 ? "" : ",",
                  Endpoint(e.address).c_str(), TypeName(e.type), e.transfers);
    }
    const std::string problem = brelk::sim::ReplayProblem(d);
    // Closes the endpoints array and the device object opened by the printf at the top of the
    // loop; the two formats have to change together.
    std::printf("],\"truncated\":%zu,\"unanswered\":%zu,\"orphans\":%zu,\"replay\":%s}",
                d.truncated, d.unanswered, d.orphans,
                problem.empty() ? "null" : JsonString(problem).c_str());
  }
  std::printf("]}\n");
}

}  // namespace

int CaptureInfo(int argc, char **argv) {
  Args args("capture-info", argc, argv);
  args.Option("json", false);
  if (!args.Parse() || !args.ExpectPositional(1, "FILE")) return kUsage;
  const std::string path = args.Positional()[0];
  brelk::sim::Recording recording;
  std::string error;
  // Loading comes before any output, so a failed load leaves standard output empty. The message
  // goes through "%s" because it may contain a percent sign.
  if (!brelk::sim::LoadRecording(path, false, &recording, &error))
    return Fail("capture-info", kFailed, "%s", error.c_str());
  if (args.Has("json")) {
    PrintJson(path, recording);
  } else {
    PrintText(path, recording);
  }
  // The printf results above are not checked one by one. The flush forces out what is still
  // buffered, and ferror catches a write that failed earlier, so a full disk ends in kFailed
  // instead of a cut description reported as success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return Fail("capture-info", kFailed, "cannot write the description");
  return kOk;
}

}  // namespace brelktool
