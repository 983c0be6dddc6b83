// upspeed - device-to-host bulk rate of device 0: one 1-byte write, then
// 10000 reads into a 4096-byte buffer, timed with the millisecond tick count.
#include <cstdint>
#include <cstdio>

#include "Frame.h"

namespace {
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kTransfers = 10000;
uint8_t gBuffer[kBlock];  // its first byte, never set, is what the opening write sends: 0
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  printf("*** BrelkReadData: 10000 times 4096 Byte ***\n");
  // Wakes a device that sends only after it was written to; outside the timing.
  uint32_t opening = 1;
  brelkidx::BrelkWriteData(kDevice, gBuffer, &opening);

  uint32_t total = 0;
  uint32_t errors = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i < kTransfers; ++i) {
    if (i == 0) start = GetTickCount();
    uint32_t length = kBlock;
    if (brelkidx::BrelkReadData(kDevice, gBuffer, &length) != 0) {
      total += length;
    } else {
      ++errors;
      printf("S1-T%0ld-C%ld BrelkReadData return error, length=%ld\n", static_cast<long>(i),
             static_cast<long>(i), static_cast<long>(total));
    }
  }
  uint32_t end = GetTickCount();

  double rate = total * 1000.0 / static_cast<uint32_t>(end - start);
  printf("*** upload speed = %7.1f Bytes/Sec, total=%ld bytes\n", rate, static_cast<long>(total));
  return EndThroughputRun(errors);
}
