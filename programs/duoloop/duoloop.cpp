// duoloop - endpoint echo test of device 0: ten million blocks of random
// length (1-512) and content written to endpoint 1 or 2 and read back from the
// same endpoint number; every failed call, length error and differing byte is
// printed and counted.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Frame.h"
#include "Progress.h"
#include "TestRandom.h"

namespace {
constexpr uint32_t kCycles = 10000000;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kFirstReadPauseMs = 200;
uint8_t gWrite[kBlock];
uint8_t gRead[kBlock];
}  // namespace

int main() {
  using namespace brelkprog;
  int status;
  if (!BeginRun(&status)) return status;

  ErrorCount errors;
  printf("*** Step-1: test data correctness: 10000000 times, random length and data\n");
  for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    const uint32_t kind = cycle & 3;  // the block's pattern
    if (kind == 0)
      memset(gWrite, 0x00, kBlock);
    else if (kind == 1)
      memset(gWrite, 0xFF, kBlock);
    else
      FillRandomBytes(gWrite, kBlock);
    const uint32_t endpoint = static_cast<uint32_t>(Rand() & 1) + 1;
    gWrite[0] = 0x21;  // every block starts with '!', compared like the rest
    uint32_t writeLength = static_cast<uint32_t>(Rand()) % kBlock;
    if (writeLength == 0) writeLength = kBlock;

    PrintProgress(stdout, cycle, writeLength, gWrite);
    PollKeyBreak();

    if (brelkidx::BrelkWriteEndP(kDevice, endpoint, gWrite, &writeLength) == 0) {
      errors.Add();
      printf("S1-T%0ld-C%ld BrelkWriteData return error, length=%ld\n", static_cast<long>(kind),
             static_cast<long>(cycle), static_cast<long>(writeLength));
      continue;
    }
    uint32_t readLength = kBlock;
    if (cycle == 0) Sleep(kFirstReadPauseMs);
    if (brelkidx::BrelkReadEndP(kDevice, endpoint, gRead, &readLength) == 0) {
      errors.Add();
      printf("S1-T%0ld-C%ld BrelkReadData return error, length=%ld\n", static_cast<long>(kind),
             static_cast<long>(cycle), static_cast<long>(writeLength));
      continue;
    }
    if (readLength != writeLength || readLength == 0) {
      errors.Add();
      printf("S1-T%0ld-C%ld return length error: %ld (%ld)\n", static_cast<long>(kind),
             static_cast<long>(cycle), static_cast<long>(readLength),
             static_cast<long>(writeLength));
      continue;
    }
    // Whole-block compare first; byte by byte only to report a difference.
    if (memcmp(gRead, gWrite, readLength) == 0) continue;
    for (uint32_t j = 0; j < readLength; ++j) {
      if (gRead[j] == gWrite[j]) continue;
      errors.Add();
      printf("S1-T%0ld-C%ld return data error at %ld: %02XH (%02XH)\n", static_cast<long>(kind),
             static_cast<long>(cycle), static_cast<long>(j), static_cast<unsigned>(gRead[j]),
             static_cast<unsigned>(gWrite[j]));
    }
  }
  return EndEndpointRun(errors);
}
