// SimBus.h - the simulated bus as a backend (SimBus.cpp), and what the tests
// ask of it that the backend contract does not.
#pragma once

#include <cstdint>
#include <memory>

#include "Backend.h"

namespace brelk::platform {

// The bus with the devices `description` lists (BRELK_SIM's grammar); made
// once at platform load when BRELK_SIM is set, and by tests.
std::unique_ptr<Backend> MakeSimBackend(const char *description);

// For tests: how many transfers wait in the queue of `endpoint` of a device of
// the simulated bus (0 for any other device).
uint32_t SimQueuedTransfers(BackendDevice &device, uint8_t endpoint);

}  // namespace brelk::platform
