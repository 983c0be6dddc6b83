// brelk - the command-line tool for Brelk USB interface chips.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Tool.h"

namespace {

// Runs from the executable's pre-initialisation array, before the initialisers
// of any shared library: GLib and libBrelkLib open descriptors as they load
// (an eventfd of the main context), and a closed standard descriptor would be
// handed to them, so that "standard input" became that eventfd. Each closed
// one of 0, 1 and 2 is opened on /dev/null, for reading only: input then ends
// at once, and a write to a closed standard output or error still fails (as
// it would have) instead of vanishing. Plain system calls: no library is
// initialised yet, not even one that wraps open() (umockdev's preload does).
void OpenClosedStandardDescriptors(int, char **, char **) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (syscall(SYS_fcntl, fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd`, since those below it are open by now.
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      syscall(SYS_dup2, null, fd);
      syscall(SYS_close, null);
    }
  }
}

__attribute__((section(".preinit_array"), used)) void (*const kOpenClosedStandardDescriptors)(
    int, char **, char **) = OpenClosedStandardDescriptors;

}  // namespace

int main(int argc, char **argv) { return brelktool::Main(argc, argv); }
