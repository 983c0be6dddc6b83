// TsanGlibSources.h - the one ThreadSanitizer suppression of a test program
// whose GLib sources are made on one thread and run by another. Include it in
// exactly one file of such a program.
//
// GLib's GMutex is futex based and invisible to ThreadSanitizer. A source
// created on one thread and attached to a context that another thread runs is
// handed over under that mutex, so the first lock of the source's own
// std::mutex on the loop's thread looks unordered against GLib zero-filling
// the new source. Only races against that zero-fill are hidden; every other
// access stays checked.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
  return "race:g_malloc0\n";
}
#endif
