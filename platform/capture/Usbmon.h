// Usbmon.h - the record layout of captures: Linux usbmon's memory-mapped
// packet header, as Wireshark reads it under link type 220.
#pragma once

#include <cstdint>

namespace brelk::sim {

// usbmon's fixed header (64 bytes, host byte order).
struct UsbmonHeader {
  uint64_t id;
  uint8_t type;      // 'S' submission, 'C' completion, 'E' error
  uint8_t xferType;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t endpoint;  // address, bit 7 set for IN
  uint8_t device;    // device address on its bus
  uint16_t bus;
  uint8_t setupFlag;  // 0: setup bytes present
  uint8_t dataFlag;   // 0: data present
  int64_t tsSec;
  int32_t tsUsec;
  int32_t status;
  uint32_t length;    // asked (S) or moved (C)
  uint32_t captured;  // bytes of data that follow the header
  uint8_t setup[8];
  int32_t interval;
  int32_t startFrame;
  uint32_t xferFlags;
  uint32_t ndesc;
};
static_assert(sizeof(UsbmonHeader) == 64, "usbmon's memory-mapped header is 64 bytes");

constexpr uint16_t kLinktypeUsbLinuxMmapped = 220;

}  // namespace brelk::sim
