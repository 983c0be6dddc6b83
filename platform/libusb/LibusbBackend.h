// LibusbBackend.h - real USB through libusb-1.0 as a backend
// (LibusbBackend.cpp); made once at platform load when BRELK_SIM is unset.
#pragma once

#include <memory>

#include "Backend.h"

namespace brelk::platform {

std::unique_ptr<Backend> MakeLibusbBackend();

}  // namespace brelk::platform
