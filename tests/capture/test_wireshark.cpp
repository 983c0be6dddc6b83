// Captures as Wireshark records them: whole buses (root hubs, other devices,
// enumeration at address 0, the snap length, lost submissions and
// completions, other drivers' requests) in pcap and pcapng, either byte order,
// usbmon and USBPcap; written by a small writer here, by Debian's Wireshark
// tools (text2pcap, editcap, mergecap) and by BRELK_CAPTURE with our comments
// stripped. tshark must read every file as our reader does, and the chosen
// device must replay a recorded session with no divergence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DuoloopRun.h"
#include "Recording.h"
#include "Subprocess.h"
#include "UsbCaptureWriter.h"

namespace brelk::test {
namespace {

using sim::RecordedDevice;
using sim::Recording;
using sim::UsbPacket;

// ------------------------------------------------------------ a whole bus

const std::vector<uint8_t> kChipDevice = {18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, 0x17,
                                          0x5A, 0x2B, 0x6C, 0x00, 0x01, 1, 2, 3,  1};
// One configuration, one interface, four endpoints.
const std::vector<uint8_t> kChipConfig = {
    9, 2, 46, 0, 1,    1, 0,  0x80, 50, 9, 4, 0,    0, 4,  0xFF, 0, 0, 0, 7,    5, 0x82, 2, 64,
    0, 0, 7,  5, 0x02, 2, 64, 0,    0,  7, 5, 0x81, 3, 64, 0,    1, 7, 5, 0x01, 2, 64,   0, 0};
const std::vector<uint8_t> kMouseDevice = {18,   1,    0x10, 0x01, 0,    0, 0, 8, 0x6D,
                                           0x04, 0x77, 0xC0, 0x00, 0x01, 1, 2, 0, 1};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
  return out;
}

// Builds the events of a bus, each URB with an ID of its own.
class Bus {
 public:
  std::vector<UsbEvent> events;
  int64_t now = 1700000000000000;
  uint64_t nextId = 0xFFFF888000001000;

  // A control request and, unless `answered` is false, its completion.
  uint64_t Control(uint16_t bus, uint8_t address, std::vector<uint8_t> setup,
                   const std::vector<uint8_t> &answer, int32_t status = 0, bool answered = true) {
    UsbEvent s;
    s.timeUs = now += 125;
    s.id = nextId += 0x40;
    s.event = 'S';
    s.type = 2;
    s.endpoint = setup[0] & 0x80;
    s.bus = bus;
    s.address = address;
    s.hasSetup = true;
    std::memcpy(s.setup, setup.data(), 8);
    s.status = -EINPROGRESS;
    s.length = static_cast<uint32_t>(setup[6] | setup[7] << 8);
    events.push_back(s);
    if (answered) {
      UsbEvent c = s;
      c.timeUs = now += 250;
      c.event = 'C';
      c.hasSetup = false;
      std::memset(c.setup, 0, 8);
      c.status = status;
      c.data = status == 0 ? answer : std::vector<uint8_t>();
      c.length = static_cast<uint32_t>(c.data.size());
      events.push_back(c);
    }
    return s.id;
  }

  // A bulk or interrupt transfer: `asked` bytes (IN) or `out` (OUT); `moved`
  // bytes come back (IN) or are taken; -1 leaves it without a completion.
  void Transfer(uint16_t bus, uint8_t address, uint8_t type, uint8_t endpoint, uint32_t asked,
                const std::vector<uint8_t> &data, int32_t status = 0, bool answered = true,
                uint32_t kept = UINT32_MAX) {
    const bool in = (endpoint & 0x80) != 0;
    UsbEvent s;
    s.timeUs = now += 125;
    s.id = nextId += 0x40;
    s.event = 'S';
    s.type = type;
    s.endpoint = endpoint;
    s.bus = bus;
    s.address = address;
    s.status = -EINPROGRESS;
    s.length = in ? asked : static_cast<uint32_t>(data.size());
    if (!in) s.data = data;
    if (!in) s.kept = kept;
    events.push_back(s);
    if (!answered) return;
    UsbEvent c = s;
    c.timeUs = now += 250;
    c.event = 'C';
    c.status = status;
    c.data = in ? data : std::vector<uint8_t>();
    c.kept = in ? kept : UINT32_MAX;
    c.length = status != 0 && !in ? 0 : static_cast<uint32_t>(data.size());
    events.push_back(c);
  }

  // A completion whose submission was before the capture started.
  void Orphan(uint16_t bus, uint8_t address, uint8_t type, uint8_t endpoint,
              const std::vector<uint8_t> &data) {
    UsbEvent c;
    c.timeUs = now += 125;
    c.id = 0xFFFF888000000040;
    c.event = 'C';
    c.type = type;
    c.endpoint = endpoint;
    c.bus = bus;
    c.address = address;
    c.data = data;
    c.length = static_cast<uint32_t>(data.size());
    events.push_back(c);
  }

  // Linux's enumeration of a device at address 0 (a 64-byte device
  // descriptor read first, then SET_ADDRESS), then its descriptors at the new
  // address and SET_CONFIGURATION.
  void Enumerate(uint16_t bus, uint8_t address, const std::vector<uint8_t> &device,
                 const std::vector<uint8_t> &config, bool viaAddressZero) {
    if (viaAddressZero) {
      Control(bus, 0, {0x80, 6, 0, 1, 0, 0, 64, 0}, device);
      Control(bus, 0, {0x00, 5, address, 0, 0, 0, 0, 0}, {});
    }
    Control(bus, address, {0x80, 6, 0, 1, 0, 0, 18, 0}, device);
    if (!config.empty()) {
      Control(bus, address, {0x80, 6, 0, 2, 0, 0, 9, 0},
              std::vector<uint8_t>(config.begin(), config.begin() + 9));
      Control(bus, address, {0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(config.size()), 0}, config);
    }
    Control(bus, address, {0x80, 6, 0, 3, 0, 0, 255, 0}, {4, 3, 9, 4});  // languages
    Control(bus, address, {0x00, 9, 1, 0, 0, 0, 0, 0}, {});
  }
};

// What the reader must find on the bus WholeBus() records.
struct Expected {
  uint16_t bus, address;
  bool replayable;
  std::map<uint8_t, size_t> transfers;  // by endpoint (0x00 control)
  size_t truncated, unanswered, orphans;
};

// Bus 1: a root hub (its status interrupt never completes), a device that
// was never enumerated in the file (its first packet a completion whose
// submission came before the capture), our chip enumerated at address 0 then
// given address 5, an enumeration at address 0 that fails, other drivers'
// requests; bus 2: a mouse at address 5 too, enumerated by an xHCI
// controller (no SET_ADDRESS on the wire).
std::vector<UsbEvent> WholeBus(std::vector<Expected> *expected, uint32_t cutData = 32) {
  Bus b;
  b.Transfer(1, 1, 1, 0x81, 4, {}, 0, false);  // the root hub's status, pending all along
  b.Orphan(1, 3, 3, 0x81, Bytes(12, 1));
  b.Transfer(1, 3, 3, 0x81, 64, Bytes(20, 2));
  b.Control(1, 1, {0xA3, 0, 0, 0, 1, 0, 4, 0}, {0x03, 0x01, 0x00, 0x00});  // hub GET_STATUS
  b.Enumerate(1, 5, kChipDevice, kChipConfig, true);
  b.Enumerate(2, 5, kMouseDevice, {}, false);
  // Another driver's requests to the chip: a string, a vendor request.
  b.Control(1, 5, {0x80, 6, 2, 3, 9, 4, 255, 0}, {8, 3, 'B', 0, 'r', 0, 'k', 0});
  b.Control(1, 5, {0xC0, 0x51, 0, 0, 0, 0, 2, 0}, {0x01, 0x02});
  b.Transfer(1, 5, 3, 0x02, 100, Bytes(100, 3));
  b.Transfer(2, 5, 1, 0x81, 8, Bytes(4, 4));
  b.Transfer(1, 5, 3, 0x82, 512, Bytes(100, 3));
  // usbmon kept `cutData` bytes of a 3000-byte answer.
  b.Transfer(1, 5, 3, 0x82, 4096, Bytes(3000, 5), 0, true, cutData);
  b.Transfer(1, 5, 3, 0x82, 512, {}, 0, false);  // lost: the next one completed
  b.Transfer(1, 5, 3, 0x82, 512, Bytes(64, 6));
  b.Control(1, 0, {0x80, 6, 0, 1, 0, 0, 64, 0}, {}, -EPROTO);  // a device that fails
  b.Transfer(1, 5, 1, 0x81, 8, {}, -EPIPE);
  b.Transfer(2, 5, 1, 0x81, 8, Bytes(4, 7));
  b.Transfer(1, 5, 3, 0x01, 5, Bytes(5, 8), 0, false);  // in flight when the capture ended
  *expected = {
      {1, 1, false, {{0x00, 1}, {0x81, 1}}, 0, 0, 0},
      {1, 3, false, {{0x81, 2}}, 0, 0, 1},
      {1, 5, true, {{0x00, 9}, {0x01, 1}, {0x02, 1}, {0x81, 1}, {0x82, 4}}, 1, 1, 0},
      {2, 5, false, {{0x00, 3}, {0x81, 2}}, 0, 0, 0},
  };
  return b.events;
}

// ------------------------------------------------------------ files and tools

class Wireshark : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/brelk-wireshark-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { RunCommand({"/bin/rm", "-rf", dir_}); }

  std::string Save(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static RunResult Tool(const std::vector<std::string> &argv) {
    RunResult r = RunCommand(argv);
    EXPECT_TRUE(r.exited && r.status == 0) << argv[0] << ": " << r.Describe();
    return r;
  }

  std::string dir_;
};

std::vector<UsbPacket> OurPackets(const std::string &path, std::vector<uint8_t> *bytes) {
  std::string error;
  sim::CaptureFormat format;
  std::vector<UsbPacket> packets;
  EXPECT_TRUE(sim::ReadCaptureFile(path, bytes, &error)) << error;
  EXPECT_TRUE(sim::ReadUsbPackets(
      bytes->data(), bytes->size(), &format, [&](const UsbPacket &p) { packets.push_back(p); },
      &error))
      << path << ": " << error;
  return packets;
}

std::string HexOf(const uint8_t *data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

unsigned long Number(const std::string &text) {
  return text.empty() ? 0 : std::stoul(text, nullptr, 0);
}

// tshark's reading of every packet of `path` must be ours: frame number, bus,
// address, endpoint, transfer type, event, URB/IRP ID, status, lengths, the
// setup packet and the data.
void ExpectTsharkReadsAsWeDo(const std::string &path) {
  SCOPED_TRACE(path);
  const char *fields[] = {"frame.number",       "frame.cap_len",          "usb.bus_id",
                          "usb.device_address", "usb.endpoint_address",   "usb.transfer_type",
                          "usb.urb_type",       "usb.irp_info.direction", "usb.urb_id",
                          "usb.irp_id",         "usb.urb_status",         "usb.usbd_status",
                          "usb.urb_len",        "usb.data_len",           "usb.bmRequestType",
                          "usb.setup.bRequest", "usb.usbpcap_header_len", "usb.capdata"};
  std::vector<std::string> argv = {"/usr/bin/tshark", "-r", path,          "-T", "fields", "-E",
                                   "separator=|",     "-E", "occurrence=f"};
  for (const char *f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  RunResult r = RunCommand(argv);
  ASSERT_TRUE(r.exited && r.status == 0) << r.Describe();
  std::vector<uint8_t> bytes;
  std::vector<UsbPacket> ours = OurPackets(path, &bytes);
  std::istringstream lines(r.out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '|')) f.push_back(field);
    f.resize(18);
    ASSERT_LT(n, ours.size()) << "tshark has more packets: " << line;
    const UsbPacket &p = ours[n++];
    SCOPED_TRACE(line);
    const bool usbpcap = p.linkType == 249;
    EXPECT_EQ(p.frame, Number(f[0]));
    EXPECT_EQ(p.bus, Number(f[2]));
    EXPECT_EQ(p.address, Number(f[3]));
    EXPECT_EQ(p.endpoint, Number(f[4]));
    EXPECT_EQ(p.transferType, Number(f[5]));
    if (usbpcap) {
      EXPECT_EQ(p.event, Number(f[7]) == 1 ? 'C' : 'S');
      EXPECT_EQ(p.id, Number(f[9]));
      if (p.event == 'C') {
        EXPECT_EQ(p.status == 0, Number(f[11]) == 0);
      }
      EXPECT_EQ(p.dataLength + (p.hasSetup ? 8 : 0), Number(f[13]));
    } else {
      EXPECT_EQ(std::string(1, p.event), f[6].size() == 3 ? f[6].substr(1, 1) : f[6]);
      EXPECT_EQ(p.id, Number(f[8]));
      EXPECT_EQ(p.status, std::stoi(f[10]));
      EXPECT_EQ(p.urbLength, Number(f[12]));
    }
    // What the file holds of the data: the header's length, or less when the
    // snap length cut the packet.
    const unsigned long header = usbpcap ? Number(f[16]) : p.linkType == 220 ? 64 : 48;
    const unsigned long held = std::min(Number(f[13]), Number(f[1]) - header);
    EXPECT_EQ(p.dataBytes, held - (usbpcap && p.hasSetup ? 8 : 0));
    EXPECT_EQ(p.hasSetup, !f[14].empty());
    if (p.hasSetup) {
      EXPECT_EQ(p.setup[0], Number(f[14]));
      EXPECT_EQ(p.setup[1], Number(f[15]));
    }
    if (!f[17].empty() && p.transferType != 2) {
      std::string hex;
      for (char c : f[17]) {
        if (c != ':') hex += c;
      }
      EXPECT_EQ(HexOf(p.data, p.dataBytes), hex);
    }
  }
  EXPECT_EQ(n, ours.size()) << "tshark has fewer packets";
}

Recording Parse(const std::string &path) {
  Recording r;
  std::string error;
  EXPECT_TRUE(sim::LoadRecording(path, true, &r, &error)) << error;
  return r;
}

// The devices the reader finds on WholeBus()'s bus, in arrival order.
void ExpectWholeBus(const Recording &r, const std::vector<Expected> &expected, bool usbpcap,
                    bool cut) {
  ASSERT_EQ(r.devices.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const RecordedDevice &d = r.devices[i];
    const Expected &e = expected[i];
    SCOPED_TRACE(std::to_string(e.bus) + "." + std::to_string(e.address));
    EXPECT_EQ(d.bus, e.bus);
    EXPECT_EQ(d.address, e.address);
    EXPECT_EQ(sim::ReplayProblem(d).empty(), e.replayable) << sim::ReplayProblem(d);
    std::map<uint8_t, size_t> transfers;
    for (const sim::RecordedEndpoint &ep : d.endpoints) transfers[ep.address] = ep.transfers;
    EXPECT_EQ(transfers, e.transfers);
    // USBPcap keeps whole answers: only the snap length cuts them, and it
    // cuts the 100-byte transfers too.
    if (cut) {
      EXPECT_GE(d.truncated, e.truncated);
    } else {
      EXPECT_EQ(d.truncated, usbpcap ? 0 : e.truncated);
    }
    EXPECT_EQ(d.unanswered, e.unanswered);
    EXPECT_EQ(d.orphans, e.orphans);
  }
  const RecordedDevice &chip = r.devices[2];
  EXPECT_EQ(chip.deviceDescriptor, kChipDevice);
  EXPECT_EQ(chip.configDescriptor, kChipConfig);
  EXPECT_EQ(chip.Vendor(), 0x5A17);
  EXPECT_EQ(chip.Product(), 0x6C2B);
  EXPECT_EQ(sim::FindRecordedDevice(r, 1, 5), 2);
  EXPECT_EQ(sim::FindRecordedDevice(r, 2, 5), 3);
  EXPECT_EQ(sim::ReplayProblem(r.devices[0]), "no descriptors recorded");
  // The chip's bulk IN transfers as recorded: the 3000-byte one keeps its
  // real length whatever the capture kept of its data.
  std::vector<uint32_t> reported;
  for (const sim::RecordedTransfer &t : chip.transfers) {
    if (t.endpoint == 0x82) reported.push_back(t.reported);
  }
  EXPECT_EQ(reported, (std::vector<uint32_t>{100, 3000, 64}));
}

// ------------------------------------------------------------ the tests

// Every container, byte order and link type, with and without a snap length
// that cuts packets: tshark reads each as we do, and the devices are found.
TEST_F(Wireshark, WrittenCapturesOfAWholeBusReadAsTsharkReadsThem) {
  std::vector<Expected> expected;
  const std::vector<UsbEvent> events = WholeBus(&expected);
  struct Case {
    CaptureLayout layout;
    const char *name;
  } cases[] = {
      {{false, false, 189, 0, false}, "pcap-189-le.pcap"},
      {{false, true, 189, 0, true}, "pcap-189-be-nano.pcap"},
      {{false, false, 220, 0, true}, "pcap-220-le-nano.pcap"},
      {{false, true, 220, 200, false}, "pcap-220-be-snap200.pcap"},
      {{true, false, 220, 0, false}, "ng-220-le.pcapng"},
      {{true, true, 220, 0, true}, "ng-220-be-nano.pcapng"},
      {{true, true, 189, 120, false}, "ng-189-be-snap120.pcapng"},
      {{false, false, 249, 0, false}, "pcap-usbpcap.pcap"},
      {{true, false, 249, 0, false}, "ng-usbpcap.pcapng"},
      {{true, false, 249, 200, true}, "ng-usbpcap-snap200.pcapng"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Save(c.name, WriteCapture(c.layout, events));
    // BRELK_CAPTURE_CORPUS=DIR keeps the files: the fuzz target's corpus
    // (tests/capture/corpus) was made so.
    if (const char *corpus = std::getenv("BRELK_CAPTURE_CORPUS"))
      RunCommand({"/bin/cp", path, std::string(corpus) + "/" + c.name});
    ExpectTsharkReadsAsWeDo(path);
    ExpectWholeBus(Parse(path), expected, c.layout.link == 249, c.layout.snaplen != 0);
  }
}

// The same bus through Wireshark's own tools: text2pcap from a hex dump,
// editcap's conversions and snap length, mergecap of two buses' captures.
TEST_F(Wireshark, CapturesMadeByWiresharksToolsReadAsTsharkReadsThem) {
  std::vector<Expected> expected;
  const std::vector<UsbEvent> events = WholeBus(&expected);
  const std::string whole = Save("whole.pcapng", WriteCapture({true, false, 220}, events));

  // text2pcap: one hex dump of the packets, link type 220, as pcap and pcapng.
  std::string dump;
  CaptureLayout le{false, false, 220};
  for (const UsbEvent &e : events) {
    for (const std::vector<uint8_t> &packet : PacketsOf(e, le)) {
      for (size_t at = 0; at < packet.size(); at += 16) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%06zx ", at);
        dump += offset;
        for (size_t i = at; i < packet.size() && i < at + 16; ++i) {
          char two[4];
          std::snprintf(two, sizeof two, " %02x", packet[i]);
          dump += two;
        }
        dump += "\n";
      }
    }
  }
  const std::string dumpFile = dir_ + "/packets.txt";
  std::ofstream(dumpFile) << dump;
  Tool({"/usr/bin/text2pcap", "-q", "-l", "220", "-F", "pcap", dumpFile, dir_ + "/text.pcap"});
  Tool({"/usr/bin/text2pcap", "-q", "-l", "220", dumpFile, dir_ + "/text.pcapng"});
  // editcap: to pcap, and cut to 100 bytes a packet.
  Tool({"/usr/bin/editcap", "-F", "pcap", whole, dir_ + "/edit.pcap"});
  Tool({"/usr/bin/editcap", "-s", "100", whole, dir_ + "/cut.pcapng"});
  // mergecap: bus 1 and bus 2 recorded apart (usbmon1, usbmon2), in other
  // byte orders and containers, merged by time.
  std::vector<UsbEvent> bus1, bus2;
  for (const UsbEvent &e : events) (e.bus == 1 ? bus1 : bus2).push_back(e);
  const std::string one = Save("bus1.pcap", WriteCapture({false, true, 220}, bus1));
  const std::string two = Save("bus2.pcapng", WriteCapture({true, false, 220}, bus2));
  Tool({"/usr/bin/mergecap", "-w", dir_ + "/merged.pcapng", one, two});
  for (const char *name : {"text.pcap", "text.pcapng", "edit.pcap", "merged.pcapng"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    ExpectTsharkReadsAsWeDo(path);
    ExpectWholeBus(Parse(path), expected, false, false);
  }
  // 100 bytes a packet leave 36 of the configuration descriptor's 46.
  ExpectTsharkReadsAsWeDo(dir_ + "/cut.pcapng");
  Recording cut = Parse(dir_ + "/cut.pcapng");
  ASSERT_EQ(cut.devices.size(), 4u);
  EXPECT_EQ(sim::ReplayProblem(cut.devices[2]),
            "only 36 of the 46 bytes of its configuration descriptor recorded (the snap length "
            "cut it)");
}

// A capture the reader cannot use gets one line saying why, from `brelk
// capture-info` and from the replay model; never a crash or a hang.
TEST_F(Wireshark, BadFilesGetOneClearLine) {
  std::vector<Expected> expected;
  const std::vector<UsbEvent> events = WholeBus(&expected);
  std::vector<uint8_t> good = WriteCapture({true, false, 220}, events);
  std::vector<uint8_t> ethernet = WriteCapture({false, false, 220}, {});
  ethernet[20] = 1;
  std::vector<uint8_t> usbLink = ethernet;
  usbLink[20] = 186;
  std::vector<uint8_t> badLength = good;
  badLength[28 + 24 + 4] = 0xFF;  // the first packet block's length (after SHB 28, IDB 24)
  std::vector<uint8_t> lengthsDiffer = good;
  lengthsDiffer[52 + 4] += 4;
  std::vector<uint8_t> noMagic = good;
  noMagic[8] = 0x11;  // the section's byte-order magic
  std::vector<uint8_t> unknownInterface = good;
  unknownInterface[52 + 8] = 3;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"empty", {}, "not a capture (neither a pcap nor a pcapng file)"},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a capture (neither a pcap nor a pcapng file)"},
      {"ethernet", ethernet, "link type 1 (ETHERNET): not a USB capture"},
      {"usb186", usbLink, "link type 186 (USB): a USB link type this reader does not read"},
      {"badlength", badLength, "corrupt block at byte offset 52 (a block length of"},
      {"lengthsdiffer", lengthsDiffer, "corrupt block at byte offset 52 (its two lengths differ)"},
      {"nomagic", noMagic, "corrupt block at byte offset 0 (a section header without its magic)"},
      {"interface", unknownInterface,
       "corrupt block at byte offset 52 (a packet of an undescribed interface)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Save(c.name, c.bytes);
    RunResult info = RunCommand({BRELK_TOOL, "capture-info", path});
    EXPECT_TRUE(info.exited && info.status == 1) << info.Describe();
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err.find(c.message), info.err.find(path) + path.size() + 2) << info.err;
    EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1) << info.err;
    RunResult replay = RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=replay:file=" + path});
    EXPECT_EQ(replay.out, "devices 0\n");
    EXPECT_NE(replay.err.find(c.message), std::string::npos) << replay.err;
    EXPECT_EQ(std::count(replay.err.begin(), replay.err.end(), '\n'), 1) << replay.err;
  }
  // Devices that cannot be replayed: the root hub, the device never
  // enumerated in the file, a bus and address with no device.
  const std::string bus = Save("bus.pcapng", good);
  struct Pick {
    std::string device, message;
  } picks[] = {
      {"0", "device=0 (1.1) cannot be replayed: no descriptors recorded"},
      {"1.3", "device=1.3 (1.3) cannot be replayed: no descriptors recorded"},
      {"1.9", "device=1.9: no device at that bus and address in the capture"},
      {"7", "device=7: the capture has 4 device(s)"},
  };
  for (const Pick &p : picks) {
    RunResult replay =
        RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=replay:file=" + bus + ":device=" + p.device});
    EXPECT_EQ(replay.out, "devices 0\n");
    EXPECT_NE(replay.err.find(p.message), std::string::npos) << replay.err;
    EXPECT_EQ(std::count(replay.err.begin(), replay.err.end(), '\n'), 1) << replay.err;
  }
  // Without device=, the first device that can be replayed: the chip.
  RunResult list = RunCommand({BRELK_TOOL, "list"}, {"BRELK_SIM=replay:file=" + bus});
  EXPECT_TRUE(list.exited && list.status == 0) << list.Describe();
  EXPECT_NE(list.out.find("0x01100000  5a17:6c2b"), std::string::npos) << list.out;
  // A bus where no device can be: each says why, on one line.
  std::vector<UsbEvent> hubOnly;
  for (const UsbEvent &e : events) {
    if (e.address == 1 || e.address == 3) hubOnly.push_back(e);
  }
  const std::string hub = Save("hub.pcapng", WriteCapture({true, false, 220}, hubOnly));
  RunResult none = RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=replay:file=" + hub});
  EXPECT_EQ(none.out, "devices 0\n");
  EXPECT_NE(none.err.find(hub + ": none of its 2 device(s) can be replayed: 1.1 no descriptors "
                                "recorded; 1.3 no descriptors recorded\n"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
}

// `brelk capture-info` on a whole bus: each device with its bus and address,
// IDs, descriptors and endpoints, and which can be replayed.
TEST_F(Wireshark, CaptureInfoDescribesAWholeBus) {
  std::vector<Expected> expected;
  const std::string path =
      Save("bus.pcap", WriteCapture({false, true, 189, 0, false}, WholeBus(&expected)));
  RunResult info = RunCommand({BRELK_TOOL, "capture-info", path});
  ASSERT_TRUE(info.exited && info.status == 0) << info.Describe();
  for (const char *line : {
           "pcap (big-endian), link type LINUX_USB (189), 48 frames (48 USB), 4 device(s)\n",
           "device 0: bus 1 address 1 (1.1)  ????:????  descriptors: device no, configuration no\n"
           "  endpoint 0x00 control: 1 transfer(s)\n"
           "  endpoint 0x81 interrupt IN: 1 transfer(s)\n"
           "  replay: no: no descriptors recorded\n",
           "device 1: bus 1 address 3 (1.3)  ????:????",
           "  1 completion(s) whose submission came before the capture\n",
           "device 2: bus 1 address 5 (1.5)  5a17:6c2b  descriptors: device yes, configuration "
           "yes\n",
           "  endpoint 0x82 bulk IN: 4 transfer(s)\n"
           "  1 transfer(s) with data cut short by the capture\n"
           "  1 submission(s) whose completion the capture lost\n"
           "  replay: yes (device=2 or device=1.5)\n",
           "device 3: bus 2 address 5 (2.5)  046d:c077  descriptors: device yes, configuration "
           "no\n",
           "  replay: no: no configuration descriptor recorded\n",
       }) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  RunResult json = RunCommand({BRELK_TOOL, "capture-info", "--json", path});
  ASSERT_TRUE(json.exited && json.status == 0) << json.Describe();
  RunResult check = RunCommand(
      {"/usr/bin/python3", "-c",
       "import json,sys; d=json.load(sys.stdin); c=d['devices'][2]; "
       "print(len(d['devices']), c['bus'], c['address'], c['vendor'], c['product'], c['replay'], "
       "d['devices'][0]['replay'])"},
      {}, json.out);
  EXPECT_EQ(check.out, "4 1 5 5a17 6c2b None no descriptors recorded\n") << check.Describe();
}

// ------------------------------------------------------------ replays

// Our own capture of a session made to look as Wireshark would have recorded
// it: our comments and notes gone (editcap to pcap), each device enumerated at
// address 0 and given its address on a bus shared with a root hub, a device
// never enumerated and a mouse, in the layout asked for.
std::string WiresharkStyle(const std::string &ours, const std::string &out,
                           const CaptureLayout &layout) {
  const std::string stripped = out + ".stripped.pcap";
  RunResult r = RunCommand({"/usr/bin/editcap", "-F", "pcap", ours, stripped});
  EXPECT_TRUE(r.exited && r.status == 0) << r.Describe();
  std::vector<uint8_t> bytes;
  std::vector<UsbPacket> packets = OurPackets(stripped, &bytes);
  Bus b;
  b.now = packets.empty() ? b.now : packets.front().timeUs - 100000;
  b.Transfer(3, 1, 1, 0x81, 4, {}, 0, false);
  b.Orphan(3, 2, 3, 0x81, Bytes(12, 1));
  std::map<uint16_t, bool> enumerated;
  size_t n = 0;
  for (const UsbPacket &p : packets) {
    if (p.event == 'E' && p.id == 0) continue;  // our notes: usbmon has none
    const uint8_t address = static_cast<uint8_t>(p.address + 4);
    if (!enumerated[p.address]) {
      // The device descriptor it answered first.
      std::vector<uint8_t> device;
      for (const UsbPacket &q : packets) {
        if (q.address == p.address && q.event == 'C' && q.dataBytes == 18) {
          device.assign(q.data, q.data + 18);
          break;
        }
      }
      b.now = p.timeUs - 5000;
      b.Control(3, 0, {0x80, 6, 0, 1, 0, 0, 64, 0}, device);
      b.Control(3, 0, {0x00, 5, address, 0, 0, 0, 0, 0}, {});
      enumerated[p.address] = true;
    }
    UsbEvent e;
    e.timeUs = p.timeUs;
    e.id = p.id;
    e.event = p.event;
    e.type = p.transferType;
    e.endpoint = p.endpoint;
    e.bus = 3;
    e.address = address;
    e.hasSetup = p.hasSetup;
    std::memcpy(e.setup, p.setup, 8);
    e.status = p.status;
    e.length = p.urbLength;
    e.data.assign(p.data, p.data + p.dataBytes);
    b.events.push_back(e);
    b.now = p.timeUs;
    if (++n % 25 == 0) {  // the hub's and the mouse's traffic between
      b.Control(3, 1, {0xA3, 0, 0, 0, 1, 0, 4, 0}, {0x03, 0x01, 0x00, 0x00});
      b.Transfer(3, 2, 3, 0x81, 64, Bytes(20, 2));
    }
  }
  const std::string path = out;
  std::vector<uint8_t> file = WriteCapture(layout, b.events);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()),
             static_cast<std::streamsize>(file.size()));
  return path;
}

const CaptureLayout kStyles[] = {
    {false, true, 189, 0, false},  // pcap, big-endian, 48-byte headers
    {true, false, 220, 0, true},   // pcapng, nanoseconds
    {true, false, 249, 0, false},  // USBPcap
};

// capture_host's session on two devices, recorded by BRELK_CAPTURE, then
// replayed from each Wireshark-style form of it: the same results line by
// line, no divergence, nothing on standard error.
TEST_F(Wireshark, ASessionReplaysFromItsWiresharkStyleCapture) {
  const std::string ours = dir_ + "/ours.pcapng";
  RunResult recorded = RunCommand(
      {BRELK_CAPTURE_HOST}, {"BRELK_SIM=loopback,loopback:stall=0x81", "BRELK_CAPTURE=" + ours});
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  int k = 0;
  for (const CaptureLayout &style : kStyles) {
    const std::string path = WiresharkStyle(ours, dir_ + "/style" + std::to_string(k++), style);
    SCOPED_TRACE(path);
    ExpectTsharkReadsAsWeDo(path);
    for (const char *pace : {"", ":speed=recorded"}) {
      RunResult replayed =
          RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=replay:file=" + path + ":device=3.5" + pace +
                                            ",replay:file=" + path + ":device=3.6" + pace});
      ASSERT_TRUE(replayed.exited && replayed.status == 0) << replayed.Describe();
      EXPECT_EQ(replayed.out, recorded.out) << pace;
      EXPECT_EQ(replayed.err, "") << pace;
    }
  }
}

// duoloop on a loopback, recorded, made Wireshark-style, and run again on
// the chip replayed from it: every cycle checks out, no divergence.
TEST_F(Wireshark, DuoloopReplaysFromAWiresharkStyleCapture) {
  const std::string ours = dir_ + "/duoloop.pcapng";
  // Recorded well past where the replays stop: duoloop's output comes in
  // 64 KiB blocks (some 1,260 cycles), and a pipe holds one more, so a key
  // may be seen up to three blocks after its mark on a busy machine.
  RunResult recorded = RunDuoloop("loopback", ours, 6000);
  ASSERT_TRUE(recorded.exited && recorded.status == 2) << recorded.Describe();
  int k = 0;
  for (const CaptureLayout &style : kStyles) {
    const std::string path = WiresharkStyle(ours, dir_ + "/duo" + std::to_string(k++), style);
    SCOPED_TRACE(path);
    RunResult replayed = RunDuoloop("replay:file=" + path + ":device=3.5:speed=recorded", "", 200);
    ASSERT_TRUE(replayed.exited && replayed.status == 2) << replayed.Describe();
    EXPECT_EQ(replayed.out.find("error"), std::string::npos) << replayed.Describe();
    EXPECT_NE(replayed.out.find("Cnt= 200,"), std::string::npos) << replayed.Describe();
    EXPECT_EQ(replayed.err, "") << replayed.Describe();
  }
}

}  // namespace
}  // namespace brelk::test
