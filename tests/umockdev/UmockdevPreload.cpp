// UmockdevPreload.cpp - see UmockdevPreload.h.
#include "UmockdevPreload.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brelk::test {
namespace {

// Appends `option` to the sanitizer options in `variable`.
void AddOption(const char *variable, const std::string &option) {
  const char *now = std::getenv(variable);
  // An unset or empty variable yields no leading colon; "a=1" becomes "a=1:" plus the option,
  // keeping what the caller set.
  std::string value = now != nullptr && *now != '\0' ? std::string(now) + ":" : "";
  setenv(variable, (value + option).c_str(), 1);
}

}  // namespace

bool RunUnderUmockdevPreload(char **argv) {
  const char *preload = std::getenv("LD_PRELOAD");
  // Ends the cycle: the process started by execv below finds the name set here and returns. A
  // substring match accepts any path or version suffix.
  if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return true;
  std::string value = "libumockdev-preload.so.0";
  if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  AddOption("ASAN_OPTIONS", "verify_asan_link_order=0");
#ifdef BRELK_TSAN_SUPPRESSIONS
  AddOption("TSAN_OPTIONS", "suppressions=" BRELK_TSAN_SUPPRESSIONS);
#endif
  // execv passes on the current environment, so every setenv must come earlier. It returns only on
  // failure.
  execv("/proc/self/exe", argv);
  std::perror("execv /proc/self/exe");
  return false;
}

}  // namespace brelk::test
