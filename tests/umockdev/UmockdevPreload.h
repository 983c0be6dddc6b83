// UmockdevPreload.h - puts a test process under umockdev's preload library.
//
// libusb must see umockdev's fake /sys and /dev from its first call, so the
// preload library has to be there when the process starts: without it in
// LD_PRELOAD, the process executes itself again with it (and with ASan's
// link-order check off, since the preload then comes before the ASan runtime;
// and, under ThreadSanitizer, with the suppressions for GLib and umockdev).
#pragma once

namespace brelk::test {

// Returns true in a process that runs under the preload. Otherwise executes
// the process again (argv: main's) under it, and returns false only when
// that failed, after saying why on standard error.
bool RunUnderUmockdevPreload(char **argv);

}  // namespace brelk::test
