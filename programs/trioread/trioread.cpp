// trioread - IN endpoint test of device 0: one byte to endpoint 4, then ten
// million reads of 512 bytes from endpoint 1, 2 or 3 chosen at random; a read
// that fails or returns other than 512 bytes is printed and counted.
#include <cstdint>
#include <cstdio>

#include "Frame.h"
#include "TestRandom.h"

namespace {
constexpr uint32_t kCycles = 10000000;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kFirstReadPauseMs = 20;
uint8_t gWrite[kBlock];  // never set: the opening write sends its first byte, 0
uint8_t gRead[kBlock];
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  // Starts the device's IN endpoints; a failure here is reported, not counted.
  uint32_t openingLength = 1;
  if (brelkidx::BrelkWriteEndP(kDevice, 4, gWrite, &openingLength) == 0)
    printf("*** BrelkWriteEndP Error \n");

  ErrorCount errors;
  printf("*** Step-1: test data 10000000 times 512 data\n");
  for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    uint32_t endpoint = static_cast<uint32_t>(Rand()) & 3;  // 1 in half the cycles
    if (endpoint == 0) endpoint = 1;
    PollKeyBreak();
    uint32_t readLength = kBlock;
    if (cycle == 0) Sleep(kFirstReadPauseMs);
    uint32_t ok = brelkidx::BrelkReadEndP(kDevice, endpoint, gRead, &readLength);
    if (ok != 0 && readLength != kBlock) {
      errors.Add();
      printf("ENDP %d return length error: %ld \n", static_cast<int>(endpoint),
             static_cast<long>(readLength));
    }
    if (ok == 0) {
      errors.Add();
      printf("S1-C%ld BrelkReadData return error, length=%ld\n", static_cast<long>(cycle),
             static_cast<long>(openingLength));
    }
  }
  return EndEndpointRun(errors);
}
