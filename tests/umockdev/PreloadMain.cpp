// PreloadMain.cpp - test main that puts itself under umockdev.
//
// libusb must see umockdev's fake /sys and /dev from its first call, so the
// preload library has to be there when the process starts: without it in
// LD_PRELOAD, the process executes itself again with it (and with ASan's
// link-order check off, since the preload then comes before the ASan runtime;
// and, under ThreadSanitizer, with the suppressions for GLib and umockdev).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    std::string value = "libumockdev-preload.so.0";
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
#ifdef BRELK_TSAN_SUPPRESSIONS
    const char *tsan = std::getenv("TSAN_OPTIONS");
    options = tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : "";
    setenv("TSAN_OPTIONS", (options + "suppressions=" BRELK_TSAN_SUPPRESSIONS).c_str(), 1);
#endif
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
