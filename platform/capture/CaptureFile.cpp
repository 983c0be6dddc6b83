// CaptureFile.cpp - pcap and pcapng containers and the USB link-type headers
// (see CaptureFile.h). Single-threaded: everything here works on the caller's
// bytes and state.
#include "CaptureFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brelk::sim {
namespace {

// Little- or big-endian fields at a pointer the caller has checked.
struct Order {
  // The default reads the least significant byte first, which DecodeUsbPcap and the magic checks
  // rely on.
  bool big = false;
  uint16_t U16(const uint8_t *p) const {
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t U32(const uint8_t *p) const {
    // Each byte is widened before the shift, since a byte of 0x80 or more moved up 24 places would
    // not fit a signed int.
    return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
               : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  uint64_t U64(const uint8_t *p) const {
    // The two words swap places along with the bytes inside them: the high word comes first only
    // in big-endian data.
    uint64_t hi = U32(big ? p : p + 4), lo = U32(big ? p + 4 : p);
    return hi << 32 | lo;
  }
};

std::string Offset(uint64_t at) { return "byte offset " + std::to_string(at); }

// ------------------------------------------------------------ link types

bool IsUsbLinkType(uint16_t link) {
  // Packet sends whatever passes here and is not USBPcap to DecodeUsbmon, so a link type added
  // here needs its decoder there too.
  return link == kLinktypeUsbLinux || link == 220 || link == kLinktypeUsbPcap;
}

// Linux's errno form of a Windows USBD_STATUS.
int32_t StatusOfUsbd(uint32_t usbd) {
  // A code without a case of its own becomes -EIO, so an unknown failure never reads as success.
  switch (usbd) {
    case 0x00000000:
      return 0;
    case 0xC0000004:  // STALL_PID
    case 0xC0000030:  // ENDPOINT_HALTED
      return -EPIPE;
    case 0xC0010000:  // CANCELED
      return -ENOENT;
    case 0xC0006000:  // TIMEOUT
      return -ETIMEDOUT;
    case 0xC0007000:  // DEVICE_GONE
      return -ENODEV;
    case 0xC0000008:  // DATA_OVERRUN
    case 0xC000000C:  // BUFFER_OVERRUN
      return -EOVERFLOW;
    case 0xC0000009:  // DATA_UNDERRUN: a short packet where none was allowed
      return -EREMOTEIO;
    case 0xC0000005:  // DEV_NOT_RESPONDING
    case 0xC0000001:  // CRC
    case 0xC0000002:  // BTSTUFF
    case 0xC0000003:  // DATA_TOGGLE_MISMATCH
      return -EPROTO;
    default:
      return -EIO;
  }
}

// A usbmon header (189: 48 bytes, 220: 64), in the section's byte order.
bool DecodeUsbmon(const uint8_t *p, uint32_t caplen, uint16_t link, const Order &order,
                  UsbPacket *u) {
  const uint32_t header = link == 220 ? 64 : 48;
  // The fixed-offset reads below rest on this check; the furthest, the descriptor count at byte
  // 60, is made for the 64-byte header only.
  if (caplen < header) return false;
  u->id = order.U64(p);
  u->event = static_cast<char>(p[8]);
  u->transferType = p[9];
  u->endpoint = p[10];
  u->address = p[11];
  u->bus = order.U16(p + 12);
  const uint8_t setupFlag = p[14], dataFlag = p[15];
  // Stored as a signed errno: 0xFFFFFFE0 becomes -32.
  u->status = static_cast<int32_t>(order.U32(p + 28));
  u->urbLength = order.U32(p + 32);
  const uint32_t lenCap = order.U32(p + 36);
  // A flag of zero means the bytes are present; any other value says they are not. The data flag
  // works the same way.
  u->hasSetup = setupFlag == 0 && u->transferType == 2 && u->event == 'S';
  if (u->hasSetup) std::memcpy(u->setup, p + 40, 8);
  uint32_t skip = header;
  // The product is taken in 64 bits because the count comes from the file and could wrap 32. With
  // 2 descriptors and a caplen of 200, skip is 64 + 32 = 96, leaving 104 bytes of data. A count
  // too large for the record leaves none.
  if (link == 220 && u->transferType == 0) {
    // Isochronous descriptors (16 bytes each) come before the data.
    const uint64_t descriptors = uint64_t{order.U32(p + 60)} * 16;
    skip = descriptors > caplen - header ? caplen : header + static_cast<uint32_t>(descriptors);
  }
  const uint32_t present = caplen - skip;
  // The data usbmon kept (len_cap), of which the snap length may have cut more.
  u->dataLength = dataFlag == 0 ? lenCap : 0;
  // Settled before dataLength may be raised below, so it counts only bytes inside the record. An
  // IN completion with urbLength 1024, len_cap 512 and 192 bytes present ends with dataBytes 192
  // and dataLength 1024.
  u->dataBytes = u->dataLength < present ? u->dataLength : present;
  u->data = p + skip;
  // The length the URB moved (IN) or asks to send (OUT) is the data's real
  // length when usbmon kept only part of it.
  if (dataFlag == 0 && u->urbLength > u->dataLength &&
      ((u->event == 'C' && (u->endpoint & 0x80)) || (u->event == 'S' && !(u->endpoint & 0x80))))
    u->dataLength = u->urbLength;
  return true;
}

// A USBPcap header: always little-endian.
bool DecodeUsbPcap(const uint8_t *p, uint32_t caplen, UsbPacket *u) {
  const Order le;
  if (caplen < 27) return false;
  const uint16_t headerLen = le.U16(p);
  // A length under 27 would put the data inside the fixed fields, and one over caplen would make
  // the subtraction for present wrap.
  if (headerLen < 27 || headerLen > caplen) return false;
  u->id = le.U64(p + 2);
  u->status = StatusOfUsbd(le.U32(p + 10));
  const uint8_t info = p[16];
  u->bus = le.U16(p + 17);
  u->address = le.U16(p + 19);
  u->endpoint = p[21];
  u->transferType = p[22];
  u->dataLength = le.U32(p + 23);
  u->urbLength = u->dataLength;
  u->event = (info & 1) != 0 ? 'C' : 'S';
  // Byte 27 belongs to the header only when it is at least 28 long; otherwise controlStage stays
  // 0xFF and no setup is taken below.
  if (u->transferType == 2 && headerLen >= 28) u->controlStage = p[27];
  const uint32_t present = caplen - headerLen;
  u->data = p + headerLen;
  u->dataBytes = u->dataLength < present ? u->dataLength : present;
  // USBPcap puts the setup bytes at the front of the data, so they are moved out to match the
  // usbmon form. dataLength is at least dataBytes, so neither subtraction wraps; urbLength still
  // counts the 8 bytes.
  if (u->transferType == 2 && u->controlStage == 0 && u->event == 'S' && u->dataBytes >= 8) {
    u->hasSetup = true;
    std::memcpy(u->setup, u->data, 8);
    u->data += 8;
    u->dataBytes -= 8;
    u->dataLength -= 8;
  }
  // A submission has no result yet, so whatever status its header held is replaced.
  if (u->event == 'S') u->status = -EINPROGRESS;
  return true;
}

// ------------------------------------------------------------ containers

class Walker {
 public:
  // Only pointers and a reference are kept, so the bytes, the format and the callback must outlive
  // the walker. Run picks the container from the first bytes, its parser passes each packet to
  // Packet, and CheckLinkTypes decides whether the file counts as a USB capture.
  Walker(const uint8_t *bytes, size_t size, CaptureFormat *format,
         const std::function<void(const UsbPacket &)> &each)
      : bytes_(bytes), size_(size), format_(format), each_(each) {}

  bool Run(std::string *error) {
    // This block type reads the same in both byte orders, so it can be tested before the order is
    // known.
    if (size_ >= 4 && (Order{false}.U32(bytes_) == 0x0A0D0D0A)) return Pcapng(error);
    if (size_ >= 24) {
      const uint32_t magic = Order{false}.U32(bytes_);
      // The magic itself tells the byte order: the bytes A1 B2 C3 D4 read little-endian as
      // 0xD4C3B2A1 and match only once swapped, so the file is big-endian.
      for (bool big : {false, true}) {
        const uint32_t m = big ? __builtin_bswap32(magic) : magic;
        if (m == 0xA1B2C3D4 || m == 0xA1B23C4D) return Pcap(big, m == 0xA1B23C4D, error);
      }
    }
    *error = "not a capture (neither a pcap nor a pcapng file)";
    return false;
  }

 private:
  struct Interface {
    uint16_t linkType = 0;
    uint32_t snaplen = 0;
    // Timestamp units per second as 10^n (decimal) or 2^n.
    bool binary = false;
    // Microseconds, the pcapng resolution when an interface does not state one.
    uint8_t exponent = 6;
    int64_t offsetSeconds = 0;
  };

  static int64_t ToUs(uint64_t ticks, const Interface &i) {
    using Wide = unsigned __int128;
    Wide us;
    if (i.binary) {
      // Ticks times a million fits easily in 128 bits. At 2^10 units per second, 2048 ticks give
      // 2000000 us. From 2^64 units on, all 64 bits of ticks span less than a second, and the
      // result is taken as 0.
      us = i.exponent >= 64 ? 0 : (Wide{ticks} * 1000000) >> i.exponent;
    } else if (i.exponent <= 6) {
      Wide scale = 1;
      for (int k = i.exponent; k < 6; ++k) scale *= 10;
      us = Wide{ticks} * scale;
    } else {
      Wide scale = 1;
      // Stopping at 40 keeps scale at 10^34 or less, within 128 bits, and by then the quotient is
      // already 0. With exponent 9 the scale is 1000, so 1500000 ticks give 1500 us.
      for (int k = 6; k < i.exponent && k < 40; ++k) scale *= 10;
      us = Wide{ticks} / scale;
    }
    // Half the range is left free for the offset, which InterfaceOptions holds to 2^40 seconds
    // (about 1.1e18 us), so the sum below cannot overflow.
    if (us > static_cast<Wide>(INT64_MAX / 2)) us = INT64_MAX / 2;
    return static_cast<int64_t>(us) + i.offsetSeconds * 1000000;
  }

  void Packet(const Interface &i, uint32_t number, uint64_t at, uint64_t ticks, const uint8_t *data,
              uint32_t caplen, std::string comment) {
    // Counted before the link type is looked at, so frame numbers also cover packets that are not
    // USB.
    ++format_->frames;
    if (!IsUsbLinkType(i.linkType)) return;
    UsbPacket u;
    u.frame = format_->frames;
    u.offset = at;
    u.interface = number;
    u.linkType = i.linkType;
    u.timeUs = ToUs(ticks, i);
    u.comment = std::move(comment);
    const bool ok = i.linkType == kLinktypeUsbPcap
                        ? DecodeUsbPcap(data, caplen, &u)
                        : DecodeUsbmon(data, caplen, i.linkType, order_, &u);
    if (!ok) return;  // shorter than its header: Wireshark shows it malformed
    ++format_->usbFrames;
    // The packet lives only for this call and its data points into the input bytes, so a callback
    // that keeps either has to copy.
    each_(u);
  }

  // One readable interface is enough. Pcap asks before its walk, Pcapng after it, because
  // interface blocks may appear anywhere in the file.
  bool CheckLinkTypes(std::string *error) const {
    for (uint16_t link : format_->linkTypes) {
      if (IsUsbLinkType(link)) return true;
    }
    if (format_->linkTypes.empty()) {
      *error = "no interface in this capture";
      return false;
    }
    const uint16_t link = format_->linkTypes.front();
    const char *name = LinkTypeName(link);
    // 189 and 220 fall in this list but have already returned true above.
    const bool usb = (link >= 186 && link <= 189) || link == 220 || link == 242 || link == 266 ||
                     link == 288 || (link >= 293 && link <= 295);
    *error = "link type " + std::to_string(link) + (*name ? std::string(" (") + name + ")" : "") +
             (usb ? ": a USB link type this reader does not read (it reads 189 LINUX_USB, 220 "
                    "LINUX_USB_MMAPPED and 249 USBPCAP)"
                  : ": not a USB capture");
    return false;
  }

  bool Pcap(bool big, bool nano, std::string *error) {
    order_.big = big;
    format_->container = "pcap";
    format_->bigEndian = big;
    Interface i;
    i.snaplen = order_.U32(bytes_ + 16);
    i.linkType = static_cast<uint16_t>(order_.U32(bytes_ + 20) & 0x0FFFFFFF);
    i.exponent = nano ? 9 : 6;
    format_->linkTypes.push_back(i.linkType);
    if (!CheckLinkTypes(error)) return false;
    size_t at = 24;
    while (at < size_) {
      // A partial record ends the walk without an error: the packets before it stand and cutShort
      // tells the caller.
      if (size_ - at < 16) {
        format_->cutShort = true;
        break;
      }
      const uint8_t *r = bytes_ + at;
      const uint32_t caplen = order_.U32(r + 8);
      // The check above guarantees 16 bytes, so this subtraction cannot wrap, and at never passes
      // size_.
      if (caplen > size_ - at - 16) {
        format_->cutShort = true;
        break;
      }
      // Seconds are widened before the multiplication. In a nanosecond file, 2 s and 5 ns make
      // 2000000005 ticks, which ToUs turns into 2000000 us.
      const uint64_t ticks =
          uint64_t{order_.U32(r)} * (nano ? 1000000000u : 1000000u) + order_.U32(r + 4);
      Packet(i, 0, at, ticks, r + 16, caplen, std::string());
      at += 16 + size_t{caplen};
    }
    return true;
  }

  // The comment option of a packet block's options.
  std::string CommentOf(const uint8_t *options, size_t size) const {
    size_t at = 0;
    // The sizes are unsigned, so at must not exceed size when this is evaluated.
    while (size - at >= 4) {
      const uint16_t code = order_.U16(options + at), length = order_.U16(options + at + 2);
      at += 4;
      if (code == 0 || length > size - at) break;
      if (code == 1) return std::string(reinterpret_cast<const char *>(options + at), length);
      // Values are padded to 4 bytes: a length of 5 advances by 8. The padding of the last one may
      // run past the end, hence the check that follows.
      at += (length + 3u) & ~3u;
      if (at > size) break;
    }
    return std::string();
  }

  void InterfaceOptions(const uint8_t *options, size_t size, Interface *i) const {
    size_t at = 0;
    while (size - at >= 4) {
      const uint16_t code = order_.U16(options + at), length = order_.U16(options + at + 2);
      at += 4;
      if (code == 0 || length > size - at) break;
      if (code == 9 && length >= 1) {  // if_tsresol
        // The top bit selects powers of two: 0x09 means 10^9 units per second, 0x8A means 2^10.
        i->binary = (options[at] & 0x80) != 0;
        i->exponent = options[at] & 0x7F;
      } else if (code == 14 && length >= 8) {  // if_tsoffset
        i->offsetSeconds = static_cast<int64_t>(order_.U64(options + at));
        // ToUs multiplies this by a million, so a value outside the range is dropped to no offset
        // rather than allowed to overflow.
        if (i->offsetSeconds > (int64_t{1} << 40) || i->offsetSeconds < -(int64_t{1} << 40))
          i->offsetSeconds = 0;
      }
      at += (length + 3u) & ~3u;
      if (at > size) break;
    }
  }

  bool Pcapng(std::string *error) {
    format_->container = "pcapng";
    std::vector<Interface> interfaces;  // of the current section
    uint32_t firstInSection = 0;        // file-wide number of its first interface
    bool sawSection = false;
    size_t at = 0;
    while (at < size_) {
      // The smallest block is 12 bytes: type, length and the repeated length. This also covers the
      // magic read at byte 8.
      if (size_ - at < 12) {
        format_->cutShort = true;
        break;
      }
      const uint8_t *b = bytes_ + at;
      if (Order{false}.U32(b) == 0x0A0D0D0A) {  // a section: its byte order first
        const uint32_t magic = Order{false}.U32(b + 8);
        if (magic != 0x1A2B3C4D && magic != 0x4D3C2B1A) {
          *error = "corrupt block at " + Offset(at) + " (a section header without its magic)";
          return false;
        }
        // Must be set before the length is read below; it also governs the usbmon headers of this
        // section's packets.
        order_.big = magic == 0x4D3C2B1A;
        if (!sawSection) format_->bigEndian = order_.big;
        sawSection = true;
        // Packets number interfaces from 0 within each section. After a first section with 2
        // interfaces, interface 0 of the next is number 2 in the file. The size has to be added
        // before the list is cleared.
        firstInSection += static_cast<uint32_t>(interfaces.size());
        interfaces.clear();
      } else if (!sawSection) {
        *error = "corrupt block at " + Offset(at) + " (no section header before it)";
        return false;
      }
      const uint32_t type = order_.U32(b), total = order_.U32(b + 4);
      // A smaller length would make bodySize wrap, and a length of 0 would keep the loop in place.
      if (total < 12 || total % 4 != 0) {
        *error =
            "corrupt block at " + Offset(at) + " (a block length of " + std::to_string(total) + ")";
        return false;
      }
      if (total > size_ - at) {
        format_->cutShort = true;  // a writer killed mid-block: read up to here
        break;
      }
      if (order_.U32(b + total - 4) != total) {
        *error = "corrupt block at " + Offset(at) + " (its two lengths differ)";
        return false;
      }
      const uint8_t *body = b + 8;
      const size_t bodySize = total - 12;
      if (type == 1) {  // interface description
        if (bodySize < 8) {
          *error = "corrupt block at " + Offset(at) + " (an interface block of " +
                   std::to_string(total) + " bytes)";
          return false;
        }
        Interface i;
        i.linkType = order_.U16(body);
        i.snaplen = order_.U32(body + 4);
        InterfaceOptions(body + 8, bodySize - 8, &i);
        interfaces.push_back(i);
        format_->linkTypes.push_back(i.linkType);
      } else if (type == 6 || type == 2) {  // enhanced, obsolete packet
        if (bodySize < 20) {
          *error = "corrupt block at " + Offset(at) + " (a packet block of " +
                   std::to_string(total) + " bytes)";
          return false;
        }
        // The obsolete block has a 16-bit interface number followed by a drop count; the remaining
        // fields sit at the same offsets in both kinds.
        const uint32_t number = type == 6 ? order_.U32(body) : order_.U16(body);
        const uint32_t caplen = order_.U32(body + 12);
        if (number >= interfaces.size() || caplen > bodySize - 20) {
          *error = "corrupt block at " + Offset(at) +
                   (number >= interfaces.size() ? " (a packet of an undescribed interface)"
                                                : " (packet data longer than its block)");
          return false;
        }
        // The high word comes first in either byte order, so this is not a U64 read.
        const uint64_t ticks = uint64_t{order_.U32(body + 4)} << 32 | order_.U32(body + 8);
        // Data is padded to 4 bytes before the options: a caplen of 70 puts them at 20 + 72 = 92.
        // The sum is done in size_t so rounding up cannot wrap.
        const size_t optionsAt = 20 + ((size_t{caplen} + 3) & ~size_t{3});
        std::string comment =
            optionsAt < bodySize ? CommentOf(body + optionsAt, bodySize - optionsAt) : "";
        Packet(interfaces[number], firstInSection + number, at, ticks, body + 20, caplen,
               std::move(comment));
      } else if (type == 3) {  // simple packet: interface 0, no timestamp
        if (bodySize < 4 || interfaces.empty()) {
          *error = "corrupt block at " + Offset(at) + " (a simple packet block without " +
                   (interfaces.empty() ? "an interface)" : "its length)");
          return false;
        }
        // The block stores only the original length, so the captured one is the least of that, the
        // room in the body and the snap length. With 68 bytes of room, an original length of 66
        // and a snap length of 64, it is 64.
        const uint32_t original = order_.U32(body);
        uint32_t caplen = static_cast<uint32_t>(bodySize - 4);
        if (original < caplen) caplen = original;
        if (interfaces[0].snaplen != 0 && interfaces[0].snaplen < caplen)
          caplen = interfaces[0].snaplen;
        Packet(interfaces[0], firstInSection, at, 0, body + 4, caplen, std::string());
      }
      // Blocks of other types fall through to here and are skipped by their length.
      at += total;
    }
    return CheckLinkTypes(error);
  }

  const uint8_t *bytes_;
  size_t size_;
  CaptureFormat *format_;
  const std::function<void(const UsbPacket &)> &each_;
  // Changes with each pcapng section header; Packet hands it to DecodeUsbmon.
  Order order_;
};

}  // namespace

const char *LinkTypeName(uint16_t linkType) {
  switch (linkType) {
    case 1:
      return "ETHERNET";
    case 186:
      return "USB";
    case 189:
      return "LINUX_USB";
    case 220:
      return "LINUX_USB_MMAPPED";
    case 242:
      return "USB_FREEBSD";
    case 249:
      return "USBPCAP";
    case 266:
      return "USB_DARWIN";
    case 288:
      return "USB_2_0";
    default:
      return "";
  }
}

// The format is reset first, so a reused one carries over no counts or link types. Empty input is
// never dereferenced and fails as not a capture.
bool ReadUsbPackets(const uint8_t *bytes, size_t size, CaptureFormat *format,
                    const std::function<void(const UsbPacket &)> &each, std::string *error) {
  *format = CaptureFormat();
  Walker walker(bytes, size, format, each);
  return walker.Run(error);
}

bool ReadCaptureFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Checked on the open file, so the answer is about the very file read below.
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxCaptureBytes) {
    *error = path + ": larger than 1 GiB; cut it first (editcap -r or -c)";
    return false;
  }
  bytes->clear();
  bytes->reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    // The file may grow after its size was taken, so the limit is checked again before each
    // append.
    if (bytes->size() + n > kMaxCaptureBytes) {
      *error = path + ": larger than 1 GiB; cut it first (editcap -r or -c)";
      return false;
    }
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  // fread returns 0 both at the end and on an error; only this tells them apart. On failure, bytes
  // may hold part of the file.
  if (std::ferror(file.get())) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace brelk::sim
