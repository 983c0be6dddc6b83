// UsbCaptureWriter.h - a small writer of USB captures for the tests, written
// from the public descriptions of the formats (pcap, pcapng, Linux usbmon's
// 48- and 64-byte headers, USBPcap's header): the packets of a whole bus as a
// kernel or Windows driver would record them, in either container and byte
// order, with a snap length that cuts packets as dumpcap's -s does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brelk::test {

// One usbmon event. USBPcap's form is derived from it.
struct UsbEvent {
  int64_t timeUs = 0;
  uint64_t id = 0;   // URB (IRP) that pairs a submission with its completion
  char event = 'S';  // 'S', 'C' or 'E'
  uint8_t type = 3;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t endpoint = 0;
  uint16_t bus = 1;
  uint8_t address = 0;
  bool hasSetup = false;
  uint8_t setup[8] = {};
  int32_t status = 0;   // Linux's form; -EINPROGRESS on submissions
  uint32_t length = 0;  // asked (S) or moved (C)
  std::vector<uint8_t> data;
  uint32_t kept = UINT32_MAX;  // usbmon: the bytes of `data` it kept (len_cap)
  uint32_t iface = 0;          // pcapng: the interface that saw it
};

struct CaptureLayout {
  bool pcapng = true;
  bool big = false;      // byte order of the file (and of usbmon's headers)
  uint16_t link = 220;   // 189, 220 or 249
  uint32_t snaplen = 0;  // cut every packet to this many bytes (0: none)
  bool nano = false;     // nanosecond timestamps
};

class CaptureBytes {
 public:
  explicit CaptureBytes(bool big) : big_(big) {}
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) {
    for (int i = 0; i < 2; ++i) U8(static_cast<uint8_t>(v >> (big_ ? 8 - 8 * i : 8 * i)));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i)));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(big_ ? v >> 32 : v));
    U32(static_cast<uint32_t>(big_ ? v : v >> 32));
  }
  void Put(const std::vector<uint8_t> &v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
  void Pad() {
    while (bytes.size() % 4 != 0) U8(0);
  }
  std::vector<uint8_t> bytes;

 private:
  bool big_;
};

inline uint32_t UsbdStatusOf(int32_t status) {
  switch (status) {
    case 0:
    case -EINPROGRESS:
      return 0;
    case -EPIPE:
      return 0xC0000004;
    case -ENOENT:
      return 0xC0010000;
    case -ETIMEDOUT:
      return 0xC0006000;
    default:
      return 0xC0000005;
  }
}

// The packets (link-layer bytes) that one event becomes: one for usbmon,
// one or two for USBPcap (a control transfer's setup and data stages), none
// for a usbmon error event under USBPcap.
inline std::vector<std::vector<uint8_t>> PacketsOf(const UsbEvent &e, const CaptureLayout &l) {
  std::vector<std::vector<uint8_t>> out;
  const bool in = (e.endpoint & 0x80) != 0;
  if (l.link != 249) {
    CaptureBytes b(l.big);
    const uint32_t kept = e.kept < e.data.size() ? e.kept : static_cast<uint32_t>(e.data.size());
    b.U64(e.id);
    b.U8(static_cast<uint8_t>(e.event));
    b.U8(e.type);
    b.U8(e.endpoint);
    b.U8(e.address);
    b.U16(e.bus);
    b.U8(e.hasSetup ? 0 : '-');
    b.U8(e.data.empty() ? (in ? '<' : '>') : 0);
    b.U64(static_cast<uint64_t>(e.timeUs / 1000000));
    b.U32(static_cast<uint32_t>(e.timeUs % 1000000));
    b.U32(static_cast<uint32_t>(e.status));
    b.U32(e.length);
    b.U32(kept);
    for (int i = 0; i < 8; ++i) b.U8(e.setup[i]);
    if (l.link == 220) {
      for (int i = 0; i < 4; ++i) b.U32(0);  // interval, start frame, flags, ndesc
    }
    b.bytes.insert(b.bytes.end(), e.data.begin(), e.data.begin() + kept);
    out.push_back(b.bytes);
    return out;
  }
  if (e.event == 'E') return out;
  // USBPcap: always little-endian.
  auto header = [&](uint8_t info, uint32_t dataLength, int stage) {
    CaptureBytes b(false);
    b.U16(stage >= 0 ? 28 : 27);
    b.U64(e.id);
    b.U32(e.event == 'C' ? UsbdStatusOf(e.status) : 0);
    b.U16(e.type == 2 ? 0x0008 : 0x0009);  // URB function: control, bulk or interrupt
    b.U8(info);
    b.U16(e.bus);
    b.U16(e.address);
    b.U8(e.endpoint);
    b.U8(e.type);
    b.U32(dataLength);
    if (stage >= 0) b.U8(static_cast<uint8_t>(stage));
    return b;
  };
  if (e.type == 2) {
    if (e.event == 'S') {
      CaptureBytes setup = header(0, 8, 0);
      setup.bytes.insert(setup.bytes.end(), e.setup, e.setup + 8);
      out.push_back(setup.bytes);
      if (!in && !e.data.empty()) {
        CaptureBytes data = header(0, static_cast<uint32_t>(e.data.size()), 1);
        data.Put(e.data);
        out.push_back(data.bytes);
      }
    } else {
      if (in && !e.data.empty()) {
        CaptureBytes data = header(1, static_cast<uint32_t>(e.data.size()), 1);
        data.Put(e.data);
        out.push_back(data.bytes);
      }
      out.push_back(header(1, 0, 2).bytes);
    }
    return out;
  }
  const bool carries = e.event == 'S' ? !in : in;
  CaptureBytes b =
      header(e.event == 'C' ? 1 : 0, carries ? static_cast<uint32_t>(e.data.size()) : 0, -1);
  if (carries) b.Put(e.data);
  out.push_back(b.bytes);
  return out;
}

// The whole file.
inline std::vector<uint8_t> WriteCapture(const CaptureLayout &l,
                                         const std::vector<UsbEvent> &events) {
  CaptureBytes f(l.big);
  const uint64_t perSecond = l.nano ? 1000000000 : 1000000;
  auto ticks = [&](int64_t us) { return static_cast<uint64_t>(us) * (l.nano ? 1000 : 1); };
  uint32_t interfaces = 0;
  for (const UsbEvent &e : events) interfaces = e.iface + 1 > interfaces ? e.iface + 1 : interfaces;
  if (interfaces == 0) interfaces = 1;
  auto block = [&](uint32_t type, const std::vector<uint8_t> &body) {
    f.U32(type);
    f.U32(static_cast<uint32_t>(12 + body.size()));
    f.Put(body);
    f.U32(static_cast<uint32_t>(12 + body.size()));
  };
  if (l.pcapng) {
    CaptureBytes shb(l.big);
    shb.U32(0x1A2B3C4D);
    shb.U16(1);
    shb.U16(0);
    shb.U64(UINT64_MAX);
    block(0x0A0D0D0A, shb.bytes);
    for (uint32_t i = 0; i < interfaces; ++i) {
      CaptureBytes idb(l.big);
      idb.U16(l.link);
      idb.U16(0);
      idb.U32(l.snaplen);
      if (l.nano) {
        idb.U16(9);  // if_tsresol: 10^-9
        idb.U16(1);
        idb.U8(9);
        idb.Pad();
      }
      idb.U32(0);
      block(1, idb.bytes);
    }
  } else {
    f.U32(l.nano ? 0xA1B23C4D : 0xA1B2C3D4);
    f.U16(2);
    f.U16(4);
    f.U32(0);
    f.U32(0);
    f.U32(l.snaplen != 0 ? l.snaplen : 262144);
    f.U32(l.link);
  }
  for (const UsbEvent &e : events) {
    for (const std::vector<uint8_t> &packet : PacketsOf(e, l)) {
      const uint32_t length = static_cast<uint32_t>(packet.size());
      const uint32_t caplen = l.snaplen != 0 && l.snaplen < length ? l.snaplen : length;
      const std::vector<uint8_t> kept(packet.begin(), packet.begin() + caplen);
      if (l.pcapng) {
        CaptureBytes epb(l.big);
        epb.U32(e.iface);
        epb.U32(static_cast<uint32_t>(ticks(e.timeUs) >> 32));
        epb.U32(static_cast<uint32_t>(ticks(e.timeUs)));
        epb.U32(caplen);
        epb.U32(length);
        epb.Put(kept);
        epb.Pad();
        block(6, epb.bytes);
      } else {
        f.U32(static_cast<uint32_t>(ticks(e.timeUs) / perSecond));
        f.U32(static_cast<uint32_t>(ticks(e.timeUs) % perSecond));
        f.U32(caplen);
        f.U32(length);
        f.Put(kept);
      }
    }
  }
  return f.bytes;
}

}  // namespace brelk::test
