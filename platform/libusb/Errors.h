// Errors.h - libusb's error codes and transfer statuses as the platform's
// status codes (the statuses each operation returns: Backend.h).
#pragma once

#include <libusb.h>

#include "IOKit.h"

namespace brelk::platform::libusb {

IOReturn FromLibusb(int r);
// Open, SetConfiguration and ClaimInterface: busy or refused means someone
// else has the device (ExclusiveAccess).
IOReturn FromLibusbForAccess(int r);
IOReturn FromTransferStatus(libusb_transfer_status status);

}  // namespace brelk::platform::libusb
