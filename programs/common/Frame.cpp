// Frame.cpp - banner, presence check, open, closing lines and final wait.
#include "Frame.h"

#include <cstdio>
#include <cstdlib>

namespace brelkprog {
namespace {

constexpr char kNotice[] = "Linux";
constexpr char kPassedLine[] = "*** passed                                             \n";
constexpr char kBreakLine[] = "*** BrelkCloseDevice by break: 0              \n";
static_assert(sizeof kPassedLine == sizeof "*** passed" + 45 + 1, "45 blanks");
static_assert(sizeof kBreakLine == sizeof "*** BrelkCloseDevice by break: 0" + 14 + 1, "14 blanks");

constexpr int kEscape = 27;
constexpr int kSpace = 32;

// "Exit.", then one key. Output is flushed first: whoever waits at the other
// end of a pipe sees everything before the program blocks.
int FinalWait(bool failed) {
  printf("\nExit.\n");
  fflush(stdout);
  int key = _getch();
  if (key == EOF) return failed ? 1 : 0;
  return key;
}

}  // namespace

bool BeginRun(int *status) {
  ConsoleInit();
  printf("\nDrisk/Brelk Bulk Data Test Program V1.1 ,%s\n", kNotice);
  printf("test data correctness \n");
  printf("*** Load DLL: BrelkDLL.DLL \n");
  fflush(stdout);  // the load may print its reason on stderr
  if (!brelkidx::LoadBrelkLibrary()) {
    *status = 0;
    return false;
  }
  printf("*** BrelkOpenDevice: 0# \n");
  if (brelkidx::BrelkOpenDevice(kDevice) == -1) {
    *status = -1;
    return false;
  }
  brelkidx::BrelkSetTimeout(kDevice, kTimeoutMs, kTimeoutMs);
  return true;
}

void KeyBreakSlow() {
  int key = _getch();
  if (key != kEscape && key != kSpace) return;
  printf("%s", kBreakLine);
  brelkidx::BrelkCloseDevice(kDevice);
  exit(2);
}

int RunThroughput(BlockTransfer transfer, const char *callName, uint8_t *block) {
  constexpr uint32_t kTransfers = 10000;
  uint32_t total = 0;
  uint32_t errors = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i < kTransfers; ++i) {
    if (i == 0) start = GetTickCount();
    uint32_t length = kThroughputBlock;
    if (transfer(kDevice, block, &length) != 0) {
      total += length;
    } else {
      ++errors;
      printf("S1-T%0ld-C%ld %s return error, length=%ld\n", static_cast<long>(i),
             static_cast<long>(i), callName, static_cast<long>(total));
    }
  }
  uint32_t end = GetTickCount();

  double rate = total * 1000.0 / static_cast<uint32_t>(end - start);
  printf("*** upload speed = %7.1f Bytes/Sec, total=%ld bytes\n", rate, static_cast<long>(total));
  brelkidx::BrelkCloseDevice(kDevice);
  return FinalWait(errors != 0);
}

int EndEndpointRun(const ErrorCount &errors) {
  // A count that wrapped to 0 after 2^32 errors is no pass.
  if (!errors.Any()) printf("%s", kPassedLine);
  printf("*** Total error = %ld \n", static_cast<long>(errors.Printed()));
  printf("*** BrelkCloseDevice: 0 \n");
  brelkidx::BrelkCloseDevice(kDevice);
  return FinalWait(errors.Any());
}

}  // namespace brelkprog
