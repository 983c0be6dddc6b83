// Recording.h - what a USB capture says each device on the bus did: its
// descriptors (from the GET_DESCRIPTOR answers recorded) and, endpoint by
// endpoint, every bulk and interrupt transfer in the order it was submitted,
// with what the host sent and what came back. For the replay model and for
// `brelk capture-info`.
//
// Any capture CaptureFile.h reads: ours (BRELK_CAPTURE, whose arrival and
// removal comments mark a device's life) and Wireshark's of a whole bus, where
// a device is known by its bus and address: it arrives with the SET_ADDRESS
// that gave it its address (what it answered at address 0 before that is its
// own), or else with its first packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureFile.h"

namespace brelk::sim {

struct RecordedTransfer {
  size_t record = 0;         // the frame number of its submission
  uint8_t endpoint = 0;      // address, bit 7 set for IN
  uint32_t asked = 0;        // bytes to send or room to fill (0: not recorded)
  std::vector<uint8_t> out;  // the bytes the host sent (OUT), as far as recorded
  bool completed = false;    // a completion was recorded
  int32_t status = 0;        // as usbmon shows it: 0, -EPIPE, -ENOENT, ...
  uint32_t reported = 0;     // bytes the device reported moved
  std::vector<uint8_t> in;   // the bytes that came back (IN), as far as recorded
  bool truncated = false;    // the capture kept less data than moved
  int64_t submittedUs = 0;   // since the device's arrival
  int64_t completedUs = 0;

  // The length of the data the host sent: `out`, or more when it was cut.
  uint32_t OutLength() const { return truncated ? asked : static_cast<uint32_t>(out.size()); }
};

struct RecordedEndpoint {
  uint8_t address = 0;   // 0x00 for the control endpoint, either direction
  uint8_t type = 0;      // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  size_t transfers = 0;  // submissions recorded (or completions, when no submission was)
};

struct RecordedDevice {
  uint32_t interface = 0;  // the capture's interface (pcapng), 0 for pcap
  uint16_t linkType = 0;
  uint16_t bus = 0;
  uint16_t address = 0;
  uint32_t locationID = 0;  // named by our arrival comment; 0 otherwise
  int64_t arrivalUs = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;    // configuration index 0, the longest answer
  bool descriptorCut = false;               // a descriptor answer lost bytes to the snap length
  std::vector<RecordedEndpoint> endpoints;  // by address
  std::vector<RecordedTransfer> transfers;  // bulk and interrupt, in submission order
  size_t truncated = 0;                     // transfers whose data the capture cut short
  size_t unanswered = 0;  // submissions whose completion the capture lost (dropped)
  size_t orphans = 0;     // completions whose submission came before the capture

  uint16_t Vendor() const;
  uint16_t Product() const;
  bool HasIds() const { return deviceDescriptor.size() >= 12; }
};

struct Recording {
  CaptureFormat format;
  std::vector<RecordedDevice> devices;  // in the order they arrived
};

// Reads the capture in `bytes`. `keepData`: keep the transfers' data (replay)
// or only count them (a description). False with *error set ("not a
// capture", "corrupt block at byte offset N", "not a USB capture", ...).
bool ParseRecording(const uint8_t *bytes, size_t size, bool keepData, Recording *out,
                    std::string *error);
// The same for a file; the errors start with the path.
bool LoadRecording(const std::string &path, bool keepData, Recording *out, std::string *error);

// What keeps the device from being replayed, in a few words ("no device
// descriptor recorded", ...), or "" when nothing does.
std::string ReplayProblem(const RecordedDevice &device);

// The index of the device at BUS.ADDRESS (the last to arrive there), or -1.
long FindRecordedDevice(const Recording &recording, uint16_t bus, uint16_t address);

}  // namespace brelk::sim
