// Console.h - the console layer of the test programs: single key presses,
// a millisecond tick count, sleeping, and standard output set up for the
// programs' progress lines.
//
// Keys: when standard input is a terminal it is put in raw mode (no echo, no
// line editing, Enter reads as 13) by ConsoleInit, and restored on every way
// out: return from main, exit(), and SIGINT/SIGTERM/SIGHUP/SIGQUIT/SIGPIPE
// (Ctrl-Z restores it while stopped). When standard input is not a terminal,
// each byte on it is one key press (a line feed reads as 13, like Enter); at
// end of input _kbhit returns 0 and _getch returns EOF.
//
// Output: on a terminal stdout is unbuffered, so each printf shows at once,
// a line ending in '\r' included; otherwise it is fully buffered in a large
// buffer, written out by exit() and by the return from main.
//
// Threads: all of this is for the program's single thread.
#pragma once

#include <cstdint>

namespace brelkprog {

// Sets up stdout and, when stdin is a terminal, raw mode with its restoring.
// Call first in main, before anything is printed. Idempotent.
void ConsoleInit();

// Nonzero when a key press is waiting; never blocks.
int _kbhit();
// Reads one key press, blocking until there is one; EOF at end of input.
int _getch();

// Milliseconds from the monotonic clock, wrapping at 2^32.
uint32_t GetTickCount();
// Waits `ms` milliseconds (whole, even across signals).
void Sleep(uint32_t ms);

}  // namespace brelkprog
