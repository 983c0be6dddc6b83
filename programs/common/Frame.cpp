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

int EndThroughputRun(uint32_t errors) {
  brelkidx::BrelkCloseDevice(kDevice);
  return FinalWait(errors != 0);
}

int EndEndpointRun(int32_t errors) {
  if (errors == 0) printf("%s", kPassedLine);
  printf("*** Total error = %ld \n", static_cast<long>(errors));
  printf("*** BrelkCloseDevice: 0 \n");
  brelkidx::BrelkCloseDevice(kDevice);
  return FinalWait(errors != 0);
}

}  // namespace brelkprog
