// Recording.h - what a capture (BRELK_CAPTURE) says each device did, for the
// replay model: its descriptors and, endpoint by endpoint, every transfer in
// the order it was submitted, with what the host sent and what came back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brelk::sim {

struct RecordedTransfer {
  size_t record = 0;         // 1-based number of its submission in the file
  uint8_t endpoint = 0;      // address, bit 7 set for IN
  uint32_t asked = 0;        // bytes to send or room to fill
  std::vector<uint8_t> out;  // the bytes the host sent (OUT)
  bool completed = false;    // a completion was recorded
  int32_t status = 0;        // as usbmon shows it: 0, -EPIPE, -ENOENT, ...
  uint32_t reported = 0;     // bytes the device reported moved
  std::vector<uint8_t> in;   // the bytes that came back (IN)
  int64_t submittedUs = 0;   // since the device's arrival
  int64_t completedUs = 0;
};

struct RecordedDevice {
  uint32_t locationID = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;    // configuration index 0, as sent
  std::vector<RecordedTransfer> transfers;  // bulk and interrupt, in submission order
};

// Reads a capture; the devices in the order they arrived. False with *error
// set for a file that cannot be read or is not such a capture.
bool LoadRecording(const std::string &path, std::vector<RecordedDevice> *devices,
                   std::string *error);

}  // namespace brelk::sim
