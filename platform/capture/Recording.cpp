// Recording.cpp - reads the pcapng captures that BRELK_CAPTURE writes.
//
// The file is outside input: every length is checked against what is really
// there before it is used, and a block that does not fit ends the reading
// (a capture cut short by a killed writer reads up to its last whole record).
#include "Recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "Usbmon.h"

namespace brelk::sim {
namespace {

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Key {
  uint16_t bus;
  uint8_t address;
  bool operator<(const Key &o) const { return bus != o.bus ? bus < o.bus : address < o.address; }
};

// What a device's arrival comment names: "brelk: arrived 0x01100000 ...".
bool ArrivalLocation(const std::string &comment, uint32_t *location) {
  unsigned value = 0;
  if (std::sscanf(comment.c_str(), "brelk: arrived 0x%8x", &value) != 1) return false;
  *location = value;
  return true;
}

// The comment option of an enhanced packet block's options, if any.
std::string CommentOf(const uint8_t *options, size_t size) {
  size_t at = 0;
  while (at + 4 <= size) {
    uint16_t code, length;
    std::memcpy(&code, options + at, 2);
    std::memcpy(&length, options + at + 2, 2);
    at += 4;
    if (code == 0 || at + length > size) break;
    if (code == 1) return std::string(reinterpret_cast<const char *>(options + at), length);
    at += (length + 3u) & ~3u;
  }
  return std::string();
}

}  // namespace

bool LoadRecording(const std::string &path, std::vector<RecordedDevice> *devices,
                   std::string *error) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);

  if (bytes.size() < 12 || Get32(bytes.data()) != 0x0A0D0D0A ||
      Get32(bytes.data() + 8) != 0x1A2B3C4D) {
    *error = path + ": not a capture (a pcapng file in this machine's byte order)";
    return false;
  }
  devices->clear();
  std::map<Key, size_t> current;                       // present devices: key -> index in *devices
  std::map<uint64_t, std::pair<size_t, size_t>> open;  // URB id -> (device, transfer)
  std::map<uint64_t, std::pair<size_t, int>> descriptorReads;  // URB id -> (device, what)
  std::map<size_t, int64_t> arrivalUs;
  bool linkOk = false;
  size_t record = 0;
  size_t at = 0;
  while (at + 12 <= bytes.size()) {
    uint32_t type = Get32(bytes.data() + at);
    uint32_t total = Get32(bytes.data() + at + 4);
    if (total < 12 || total % 4 != 0 || total > bytes.size() - at) break;  // cut short
    const uint8_t *body = bytes.data() + at + 8;
    size_t bodySize = total - 12;
    at += total;
    if (type == 1) {  // interface description
      uint16_t link;
      if (bodySize < 8) continue;
      std::memcpy(&link, body, 2);
      linkOk = link == kLinktypeUsbLinuxMmapped;
      continue;
    }
    if (type != 6 || bodySize < 20) continue;
    uint32_t capturedLength = Get32(body + 12);
    if (capturedLength < sizeof(UsbmonHeader) || capturedLength > bodySize - 20) continue;
    ++record;
    UsbmonHeader h;
    std::memcpy(&h, body + 20, sizeof h);
    const uint8_t *data = body + 20 + sizeof h;
    uint32_t dataBytes =
        std::min<uint32_t>(h.captured, capturedLength - static_cast<uint32_t>(sizeof h));
    size_t optionsAt = 20 + ((capturedLength + 3u) & ~3u);
    std::string comment =
        optionsAt < bodySize ? CommentOf(body + optionsAt, bodySize - optionsAt) : std::string();
    int64_t us = h.tsSec * 1000000 + h.tsUsec;
    Key key{h.bus, h.device};

    uint32_t location = 0;
    if (h.type == 'S' && ArrivalLocation(comment, &location)) {
      RecordedDevice device;
      device.locationID = location;
      devices->push_back(std::move(device));
      current[key] = devices->size() - 1;
      arrivalUs[devices->size() - 1] = us;
    }
    auto dev = current.find(key);
    if (dev == current.end()) continue;
    size_t d = dev->second;
    RecordedDevice &device = (*devices)[d];
    if (h.type == 'E' && comment.rfind("brelk: removed", 0) == 0) {
      current.erase(dev);
      continue;
    }
    int64_t since = us - arrivalUs[d];
    if (h.xferType == 2) {  // control: only the descriptor reads matter here
      if (h.type == 'S' && h.setupFlag == 0 && h.setup[0] == 0x80 && h.setup[1] == 6) {
        int what = h.setup[3] == 1 ? 1 : (h.setup[3] == 2 && h.setup[2] == 0 ? 2 : 0);
        if (what != 0) descriptorReads[h.id] = {d, what};
      } else if (h.type == 'C') {
        auto read = descriptorReads.find(h.id);
        if (read != descriptorReads.end() && read->second.first == d) {
          std::vector<uint8_t> &target =
              read->second.second == 1 ? device.deviceDescriptor : device.configDescriptor;
          target.assign(data, data + dataBytes);
          descriptorReads.erase(read);
        }
      }
      continue;
    }
    if (h.xferType != 1 && h.xferType != 3) continue;
    if (h.type == 'S') {
      RecordedTransfer t;
      t.record = record;
      t.endpoint = h.endpoint;
      t.asked = h.length;
      if ((h.endpoint & 0x80) == 0) t.out.assign(data, data + dataBytes);
      t.submittedUs = since;
      device.transfers.push_back(std::move(t));
      open[h.id] = {d, device.transfers.size() - 1};
    } else if (h.type == 'C' || (h.type == 'E' && h.id != 0)) {
      auto it = open.find(h.id);
      if (it == open.end() || it->second.first != d) continue;
      RecordedTransfer &t = device.transfers[it->second.second];
      open.erase(it);
      if (h.type == 'E') {  // refused at submission: the device never saw it
        t.completed = false;
        t.status = h.status;
        t.asked = 0xFFFFFFFFu;  // marks it to be dropped below
        continue;
      }
      t.completed = true;
      t.status = h.status;
      t.reported = h.length;
      if (t.endpoint & 0x80) t.in.assign(data, data + dataBytes);
      t.completedUs = since;
    }
  }
  if (!linkOk) {
    *error = path + ": not a USB capture (link type 220)";
    return false;
  }
  for (RecordedDevice &device : *devices) {
    auto &t = device.transfers;
    t.erase(std::remove_if(t.begin(), t.end(),
                           [](const RecordedTransfer &x) { return x.asked == 0xFFFFFFFFu; }),
            t.end());
  }
  if (devices->empty()) {
    *error = path + ": no device arrived in this capture";
    return false;
  }
  return true;
}

}  // namespace brelk::sim
