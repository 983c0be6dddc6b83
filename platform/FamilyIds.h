// FamilyIds.h - the USB identity of the chip family: one product ID under two
// vendor IDs. The libusb backend lists these devices only; the simulated bus
// gives its devices the first vendor ID unless a description says otherwise.
// (The udev rules in platform/libusb/70-brelk.rules name the same IDs.)
#pragma once

#include <cstdint>

namespace brelk::platform {

constexpr uint16_t kFamilyVendor = 0x5A17;
constexpr uint16_t kFamilySecondVendor = 0x2E4D;
constexpr uint16_t kFamilyProduct = 0x6C2B;

constexpr bool IsFamilyDevice(uint16_t vendor, uint16_t product) {
  return (vendor == kFamilyVendor || vendor == kFamilySecondVendor) && product == kFamilyProduct;
}

}  // namespace brelk::platform
