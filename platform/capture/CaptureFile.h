// CaptureFile.h - the USB packets of a pcap or pcapng file, in one form for
// the three link types read: Linux usbmon (189, 48-byte headers; 220, the
// memory-mapped form with 64-byte headers) and Windows USBPcap (249).
//
// pcap: either byte order, microsecond or nanosecond timestamps. pcapng: any
// number of sections of either byte order, each with its interfaces (their
// link types, timestamp resolutions and offsets); enhanced, simple and the
// obsolete packet blocks; other blocks are skipped. usbmon headers are in the
// byte order of the file's section, USBPcap headers little-endian.
//
// The file is outside input: every length and offset it gives is checked
// against the bytes really there before use, and each step of every loop moves
// on by at least one whole header, so any input ends, without allocation
// beyond its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brelk::sim {

constexpr uint16_t kLinktypeUsbLinux = 189;
constexpr uint16_t kLinktypeUsbPcap = 249;

// The largest file read whole: a longer capture is cut with editcap first.
constexpr uint64_t kMaxCaptureBytes = uint64_t{1} << 30;

// One USB packet, whatever link type carried it.
struct UsbPacket {
  size_t frame = 0;        // 1-based, as Wireshark numbers the frames
  uint64_t offset = 0;     // byte offset of its record or block in the file
  uint32_t interface = 0;  // pcapng: the interface's number in the file; pcap: 0
  uint16_t linkType = 0;
  int64_t timeUs = 0;        // the record's timestamp
  uint64_t id = 0;           // URB (usbmon) or IRP (USBPcap) that pairs S and C
  char event = 0;            // 'S' submission, 'C' completion, 'E' usbmon error
  uint8_t transferType = 0;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk, else other
  uint8_t endpoint = 0;      // address, bit 7 set for IN
  uint16_t bus = 0;
  uint16_t address = 0;
  bool hasSetup = false;  // setup bytes of a control submission
  uint8_t setup[8] = {};
  int32_t status = 0;             // as Linux shows it: 0, -EPIPE, -ENOENT, -EINPROGRESS...
  uint32_t urbLength = 0;         // usbmon: asked (S) or moved (C); USBPcap: the data length
  const uint8_t *data = nullptr;  // what the file holds of the data
  uint32_t dataBytes = 0;
  uint32_t dataLength = 0;      // bytes of data the header says there were (>= dataBytes)
  uint8_t controlStage = 0xFF;  // USBPcap control: 0 setup, 1 data, 2 status, 3 complete
  std::string comment;          // pcapng opt_comment, if any
};

// What the file is, for a description of it.
struct CaptureFormat {
  std::string container;            // "pcap" or "pcapng"
  bool bigEndian = false;           // of the (first) section
  std::vector<uint16_t> linkTypes;  // of every interface, in file order
  size_t frames = 0;                // packets of any link type
  size_t usbFrames = 0;             // packets handed on
  bool cutShort = false;            // the last record ends past the end of the file
};

// Calls `each` for every USB packet in `bytes`, in file order. False with
// *error set ("not a capture", "corrupt block at byte offset N", "link type
// N ...") when the file cannot be read as a USB capture; packets before a
// corrupt block have been handed on by then.
bool ReadUsbPackets(const uint8_t *bytes, size_t size, CaptureFormat *format,
                    const std::function<void(const UsbPacket &)> &each, std::string *error);

// The whole file, at most kMaxCaptureBytes; false with *error set.
bool ReadCaptureFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error);

// "LINUX_USB", "LINUX_USB_MMAPPED", "USBPCAP", or a known other name, or "".
const char *LinkTypeName(uint16_t linkType);

}  // namespace brelk::sim
