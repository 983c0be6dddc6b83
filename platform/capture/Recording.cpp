// Recording.cpp - the devices of a USB capture and what each did (see
// Recording.h): the file is read whole, its packets walked (CaptureFile.cpp),
// and each packet goes to the device at its bus and address, whose control
// transfers give its descriptors and address and whose bulk and interrupt
// transfers are kept for replay. Single-threaded.
#include "Recording.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace brelk::sim {
namespace {

// What our own captures (BRELK_CAPTURE) say in a frame comment at a device's
// arrival: "brelk: arrived 0x01100000 ...".
bool ArrivalLocation(const std::string &comment, uint32_t *location) {
  unsigned value = 0;
  if (std::sscanf(comment.c_str(), "brelk: arrived 0x%8x", &value) != 1) return false;
  *location = value;
  return true;
}

enum class Request { Other, DeviceDescriptor, ConfigDescriptor, SetAddress };

Request RequestOf(const uint8_t setup[8]) {
  if (setup[0] == 0x80 && setup[1] == 6 && setup[3] == 1) return Request::DeviceDescriptor;
  if (setup[0] == 0x80 && setup[1] == 6 && setup[3] == 2 && setup[2] == 0)
    return Request::ConfigDescriptor;
  if (setup[0] == 0x00 && setup[1] == 5) return Request::SetAddress;
  return Request::Other;
}

class Tracker {
 public:
  Tracker(bool keepData, std::vector<RecordedDevice> *devices)
      : keepData_(keepData), devices_(*devices) {}

  void Add(const UsbPacket &p) {
    const Key key{p.interface, p.bus, p.address};
    if (p.event == 'E' && p.id == 0) {  // our notes: only a removal matters
      if (p.comment.rfind("brelk: removed", 0) == 0) current_.erase(key);
      return;
    }
    uint32_t location = 0;
    if (p.event == 'S' && ArrivalLocation(p.comment, &location)) {
      current_.erase(key);
      devices_[DeviceAt(p)].locationID = location;
    }
    if (p.transferType == 2) {
      Control(p);
    } else if (p.transferType <= 3) {
      Data(p);
    }
  }

  // Drops what cannot be replayed: transfers refused at submission, those
  // whose completion the capture lost (a later one on the endpoint completed),
  // and the devices still at address 0 (enumerations that went nowhere).
  void Finish() {
    for (size_t d = 0; d < devices_.size(); ++d) {
      RecordedDevice &device = devices_[d];
      std::map<uint8_t, size_t> lastCompleted;
      for (size_t i = 0; i < device.transfers.size(); ++i) {
        if (device.transfers[i].completed) lastCompleted[device.transfers[i].endpoint] = i + 1;
      }
      std::vector<RecordedTransfer> kept;
      kept.reserve(device.transfers.size());
      for (size_t i = 0; i < device.transfers.size(); ++i) {
        RecordedTransfer &t = device.transfers[i];
        if (refused_.count({d, i}) != 0) continue;
        if (!t.completed && i + 1 < lastCompleted[t.endpoint]) {
          ++device.unanswered;
          continue;
        }
        kept.push_back(std::move(t));
      }
      device.transfers = std::move(kept);
    }
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [](const RecordedDevice &d) { return d.address == 0; }),
                   devices_.end());
  }

 private:
  struct Key {
    uint32_t interface;
    uint16_t bus, address;
    bool operator<(const Key &o) const {
      return std::tie(interface, bus, address) < std::tie(o.interface, o.bus, o.address);
    }
  };
  // A URB in flight: the control request it carries, or its bulk or
  // interrupt transfer.
  struct Pending {
    size_t device = 0;
    bool control = false;
    Request request = Request::Other;
    uint16_t value = 0;
    size_t transfer = 0;
    std::vector<uint8_t> data;  // USBPcap: a control IN's data stage
  };

  size_t DeviceAt(const UsbPacket &p) {
    const Key key{p.interface, p.bus, p.address};
    auto it = current_.find(key);
    if (it != current_.end()) return it->second;
    RecordedDevice device;
    device.interface = p.interface;
    device.linkType = p.linkType;
    device.bus = p.bus;
    device.address = p.address;
    device.arrivalUs = p.timeUs;
    devices_.push_back(std::move(device));
    current_[key] = devices_.size() - 1;
    return devices_.size() - 1;
  }

  static void Count(RecordedDevice &device, uint8_t endpoint, uint8_t type) {
    const uint8_t address = type == 2 ? 0 : endpoint;
    auto it = std::find_if(device.endpoints.begin(), device.endpoints.end(),
                           [address](const RecordedEndpoint &e) { return e.address == address; });
    if (it == device.endpoints.end()) {
      RecordedEndpoint e;
      e.address = address;
      e.type = type;
      it = device.endpoints.insert(
          std::upper_bound(device.endpoints.begin(), device.endpoints.end(), e,
                           [](const RecordedEndpoint &a, const RecordedEndpoint &b) {
                             return a.address < b.address;
                           }),
          e);
    }
    ++it->transfers;
  }

  // The pending URB that `p` completes, taken out of the table; null for a
  // completion whose submission is not in the capture.
  bool Take(const UsbPacket &p, size_t device, Pending *out) {
    auto it = pending_.find({p.interface, p.id});
    if (it == pending_.end() || it->second.device != device) return false;
    *out = std::move(it->second);
    pending_.erase(it);
    return true;
  }

  void Control(const UsbPacket &p) {
    const size_t d = DeviceAt(p);
    if (p.event == 'S') {
      if (!p.hasSetup) return;  // USBPcap: the data stage of an OUT request
      Count(devices_[d], p.endpoint, 2);
      Pending pending;
      pending.device = d;
      pending.control = true;
      pending.request = RequestOf(p.setup);
      pending.value = static_cast<uint16_t>(p.setup[2] | p.setup[3] << 8);
      pending_[{p.interface, p.id}] = std::move(pending);
      return;
    }
    if (p.event == 'C' && p.controlStage == 1) {  // USBPcap: the IN data, then the status
      auto it = pending_.find({p.interface, p.id});
      if (it != pending_.end() && it->second.control)
        it->second.data.assign(p.data, p.data + p.dataBytes);
      return;
    }
    Pending pending;
    if (!Take(p, d, &pending)) {
      if (p.event == 'C') {
        Count(devices_[d], p.endpoint, 2);
        ++devices_[d].orphans;
      }
      return;
    }
    if (p.event != 'C' || !pending.control || p.status != 0) return;
    RecordedDevice &device = devices_[d];
    const uint8_t *data = p.data;
    uint32_t bytes = p.dataBytes, length = p.dataLength;
    if (bytes == 0 && !pending.data.empty()) {
      data = pending.data.data();
      bytes = length = static_cast<uint32_t>(pending.data.size());
    }
    switch (pending.request) {
      case Request::DeviceDescriptor:
      case Request::ConfigDescriptor: {
        std::vector<uint8_t> &target = pending.request == Request::DeviceDescriptor
                                           ? device.deviceDescriptor
                                           : device.configDescriptor;
        if (bytes >= target.size()) {  // the longest answer: the whole descriptor
          target.assign(data, data + bytes);
          device.descriptorCut = bytes < length;
        }
        break;
      }
      case Request::SetAddress:
        if (device.address == 0 && pending.value >= 1 && pending.value <= 127) {
          // The device at address 0 takes its new address; one that was there
          // before has left.
          current_.erase(Key{device.interface, device.bus, 0});
          device.address = pending.value;
          current_[Key{device.interface, device.bus, device.address}] = d;
        }
        break;
      case Request::Other:
        break;
    }
  }

  void Data(const UsbPacket &p) {
    const size_t d = DeviceAt(p);
    RecordedDevice &device = devices_[d];
    const bool in = (p.endpoint & 0x80) != 0;
    if (p.transferType == 0) {  // isochronous: counted, not replayed
      if (p.event == 'S') Count(device, p.endpoint, 0);
      return;
    }
    if (p.event == 'S') {
      Count(device, p.endpoint, p.transferType);
      RecordedTransfer t;
      t.record = p.frame;
      t.endpoint = p.endpoint;
      t.asked = in && p.linkType == kLinktypeUsbPcap ? 0 : p.urbLength;
      if (!in) {
        if (keepData_) t.out.assign(p.data, p.data + p.dataBytes);
        t.asked = p.dataLength > t.asked ? p.dataLength : t.asked;
        t.truncated = p.dataBytes < p.dataLength;
      }
      t.submittedUs = p.timeUs - device.arrivalUs;
      if (t.truncated) ++device.truncated;
      device.transfers.push_back(std::move(t));
      Pending pending;
      pending.device = d;
      pending.transfer = device.transfers.size() - 1;
      pending_[{p.interface, p.id}] = std::move(pending);
      return;
    }
    Pending pending;
    if (!Take(p, d, &pending) || pending.control) {
      if (p.event == 'C') {
        Count(device, p.endpoint, p.transferType);
        ++device.orphans;
      }
      return;
    }
    RecordedTransfer &t = device.transfers[pending.transfer];
    if (p.event == 'E') {  // refused at submission: the device never saw it
      refused_.insert({d, pending.transfer});
      return;
    }
    t.completed = true;
    t.status = p.status;
    t.reported = p.urbLength;
    if (!in && p.linkType == kLinktypeUsbPcap && p.status == 0) t.reported = t.OutLength();
    if (in) {
      if (keepData_) t.in.assign(p.data, p.data + p.dataBytes);
      if (p.dataBytes < p.dataLength && !t.truncated) {
        t.truncated = true;
        ++device.truncated;
      }
    }
    t.completedUs = p.timeUs - device.arrivalUs;
  }

  const bool keepData_;
  std::vector<RecordedDevice> &devices_;
  std::map<Key, size_t> current_;  // the device now at each bus and address
  std::map<std::pair<uint32_t, uint64_t>, Pending> pending_;  // by interface and URB ID
  std::set<std::pair<size_t, size_t>> refused_;               // (device, transfer)
};

}  // namespace

uint16_t RecordedDevice::Vendor() const {
  return HasIds() ? static_cast<uint16_t>(deviceDescriptor[8] | deviceDescriptor[9] << 8)
                  : uint16_t{0};
}

uint16_t RecordedDevice::Product() const {
  return HasIds() ? static_cast<uint16_t>(deviceDescriptor[10] | deviceDescriptor[11] << 8)
                  : uint16_t{0};
}

bool ParseRecording(const uint8_t *bytes, size_t size, bool keepData, Recording *out,
                    std::string *error) {
  out->devices.clear();
  Tracker tracker(keepData, &out->devices);
  if (!ReadUsbPackets(
          bytes, size, &out->format, [&tracker](const UsbPacket &p) { tracker.Add(p); }, error))
    return false;
  tracker.Finish();
  return true;
}

bool LoadRecording(const std::string &path, bool keepData, Recording *out, std::string *error) {
  std::vector<uint8_t> bytes;
  if (!ReadCaptureFile(path, &bytes, error)) return false;
  if (!ParseRecording(bytes.data(), bytes.size(), keepData, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

std::string ReplayProblem(const RecordedDevice &device) {
  const std::vector<uint8_t> &d = device.deviceDescriptor, &c = device.configDescriptor;
  const char *cut = device.descriptorCut ? " (the snap length cut it)" : "";
  if (d.empty() && c.empty()) return "no descriptors recorded";
  if (d.empty()) return "no device descriptor recorded";
  if (d.size() < 18)
    return "only " + std::to_string(d.size()) + " bytes of its device descriptor recorded" + cut;
  if (c.empty()) return "no configuration descriptor recorded";
  const size_t total = c.size() >= 4 ? static_cast<size_t>(c[2] | c[3] << 8) : 9;
  if (c.size() < 9 || c.size() < total)
    return "only " + std::to_string(c.size()) + " of the " + std::to_string(total < 9 ? 9 : total) +
           " bytes of its configuration descriptor recorded" + cut;
  return std::string();
}

long FindRecordedDevice(const Recording &recording, uint16_t bus, uint16_t address) {
  for (size_t i = recording.devices.size(); i-- > 0;) {
    if (recording.devices[i].bus == bus && recording.devices[i].address == address)
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace brelk::sim
