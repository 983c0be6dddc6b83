// downspeed - host-to-device bulk rate of device 0: 10000 writes of one
// 4096-byte block, timed with the millisecond tick count.
#include <cstdint>
#include <cstdio>

#include "Frame.h"
#include "TestRandom.h"

namespace {
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kTransfers = 10000;
uint8_t gBuffer[kBlock];
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  // Filled once; every write sends these same bytes (29H, 23H, BEH, 84H, ...).
  FillRandomBytes(gBuffer, kBlock);

  uint32_t total = 0;
  uint32_t errors = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i < kTransfers; ++i) {
    if (i == 0) start = GetTickCount();
    uint32_t length = kBlock;
    if (brelkidx::BrelkWriteData(kDevice, gBuffer, &length) != 0) {
      total += length;
    } else {
      ++errors;
      printf("S1-T%0ld-C%ld BrelkWriteData return error, length=%ld\n", static_cast<long>(i),
             static_cast<long>(i), static_cast<long>(total));
    }
  }
  uint32_t end = GetTickCount();

  double rate = total * 1000.0 / static_cast<uint32_t>(end - start);
  printf("*** upload speed = %7.1f Bytes/Sec, total=%ld bytes\n", rate, static_cast<long>(total));
  return EndThroughputRun(errors);
}
