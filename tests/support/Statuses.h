// Statuses.h - the platform's status codes by name, for tests (their one home
// is platform/hostapi/IOKit.h; hosts see them printed as %08x).
#pragma once

#include "IOKit.h"

namespace brelk::test {

using platform::E_NOINTERFACE;
using platform::IOReturn;
using platform::kIOReturnAborted;
using platform::kIOReturnBadArgument;
using platform::kIOReturnError;
using platform::kIOReturnExclusiveAccess;
using platform::kIOReturnNoDevice;
using platform::kIOReturnNoMemory;
using platform::kIOReturnNoResources;
using platform::kIOReturnNotOpen;
using platform::kIOReturnNotReady;
using platform::kIOReturnNotResponding;
using platform::kIOReturnOverrun;
using platform::kIOReturnSuccess;
using platform::kIOReturnTimeout;
using platform::kIOReturnUnsupported;
using platform::kIOUSBPipeStalled;

}  // namespace brelk::test
