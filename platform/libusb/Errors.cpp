// Errors.cpp - libusb's codes as the platform's status codes.
#include "Errors.h"

namespace brelk::platform::libusb {

// Only 0 counts as success: a positive r, such as the byte count some libusb calls return, falls
// to the default and becomes kIOReturnError.
IOReturn FromLibusb(int r) {
  switch (r) {
    case LIBUSB_SUCCESS:
      return kIOReturnSuccess;
    case LIBUSB_ERROR_TIMEOUT:
      return kIOReturnTimeout;
    case LIBUSB_ERROR_PIPE:
      return kIOUSBPipeStalled;
    case LIBUSB_ERROR_NO_DEVICE:
      return kIOReturnNoDevice;
    case LIBUSB_ERROR_OVERFLOW:
      return kIOReturnOverrun;
    case LIBUSB_ERROR_NO_MEM:
      return kIOReturnNoMemory;
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_FOUND:
      return kIOReturnBadArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kIOReturnUnsupported;
    // Busy and access errors end here too, so calls that need them told apart go through
    // FromLibusbForAccess.
    default:
      return kIOReturnError;
  }
}

IOReturn FromLibusbForAccess(int r) {
  // Tested before delegating, since FromLibusb would flatten both codes to kIOReturnError.
  if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_ACCESS) return kIOReturnExclusiveAccess;
  return FromLibusb(r);
}

// Transfer statuses are numbered apart from return codes: a timeout is 2 here but -7 in
// FromLibusb, so the two mappings are not interchangeable.
IOReturn FromTransferStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return kIOReturnSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kIOReturnTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return kIOReturnAborted;
    case LIBUSB_TRANSFER_STALL:
      return kIOUSBPipeStalled;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kIOReturnNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kIOReturnOverrun;
    // LIBUSB_TRANSFER_ERROR lands here.
    default:
      return kIOReturnError;
  }
}

}  // namespace brelk::platform::libusb
