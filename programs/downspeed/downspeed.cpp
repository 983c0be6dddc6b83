// downspeed - host-to-device bulk rate of device 0: 10000 writes of one
// 4096-byte block, timed with the millisecond tick count.
#include <cstdint>
#include <cstdio>

#include "Frame.h"
#include "TestRandom.h"

namespace {
uint8_t gBuffer[brelkprog::kThroughputBlock];
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  // Filled once; every write sends these same bytes (29H, 23H, BEH, 84H, ...).
  FillRandomBytes(gBuffer, kThroughputBlock);
  return RunThroughput(brelkidx::BrelkWriteData, "BrelkWriteData", gBuffer);
}
