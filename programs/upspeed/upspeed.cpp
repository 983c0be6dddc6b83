// upspeed - device-to-host bulk rate of device 0: one 1-byte write, then
// 10000 reads into a 4096-byte buffer, timed with the millisecond tick count.
#include <cstdint>
#include <cstdio>

#include "Frame.h"

namespace {
// Its first byte, never set, is what the opening write sends: 0.
uint8_t gBuffer[brelkprog::kThroughputBlock];
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  printf("*** BrelkReadData: 10000 times 4096 Byte ***\n");
  // Wakes a device that sends only after it was written to; outside the timing.
  uint32_t opening = 1;
  brelkidx::BrelkWriteData(kDevice, gBuffer, &opening);
  return RunThroughput(brelkidx::BrelkReadData, "BrelkReadData", gBuffer);
}
