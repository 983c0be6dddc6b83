// Console.cpp - keys, ticks, sleep and stdout set-up for the test programs.
#include "Console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace brelkprog {
namespace {

constexpr int kEscape = 27;
constexpr int kExtendedKey = 224;  // what an arrow or function key reads as

// Big enough that a run printing a progress line per cycle writes in large blocks.
char gOutBuffer[1 << 16];

bool gInitialised = false;
bool gStdinTty = false;
int gPendingKey = -1;      // key read ahead by _kbhit, handed out by the next _getch
int gPushedBack = -1;      // byte read ahead while telling Escape from a key sequence
bool gInputEnded = false;  // end of input seen: no key will ever come again

// Terminal state; read by signal handlers, so written only before they are
// installed (gSaved) or as a sig_atomic_t (gRawActive).
struct termios gSaved;
struct termios gRaw;
volatile sig_atomic_t gRawActive = 0;
volatile sig_atomic_t gLeaving = 0;  // exiting: never go back to raw mode

void RestoreTerminal() {
  if (gRawActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);  // async-signal-safe
    gRawActive = 0;
  }
}

void RestoreAtExit() {
  gLeaving = 1;
  RestoreTerminal();
}

void EnterRaw() {
  if (!gLeaving && tcsetattr(STDIN_FILENO, TCSANOW, &gRaw) == 0) gRawActive = 1;
}

// The actions our handlers replaced (the platform's, which writes the end of
// a capture, or the default), by signal number; written before installing.
struct sigaction gPrevious[NSIG];

// Ends the process as the signal would have, with the terminal restored first
// and the handler found before ours run. SA_RESETHAND has put the default
// action back; the re-raised signal is delivered as soon as this handler
// returns.
void OnTerminatingSignal(int sig) {
  int savedErrno = errno;
  RestoreTerminal();
  const struct sigaction &previous = gPrevious[sig];
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
      previous.sa_handler != SIG_IGN)
    previous.sa_handler(sig);
  raise(sig);
  errno = savedErrno;
}

void InstallHandler(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, nullptr);
}

void OnContinue(int);

// Ctrl-Z: give the shell its terminal modes back while stopped.
void OnStop(int) {
  int savedErrno = errno;
  RestoreTerminal();
  InstallHandler(SIGTSTP, SIG_DFL, 0);
  raise(SIGTSTP);  // stops once this handler returns
  errno = savedErrno;
}

void OnContinue(int) {
  int savedErrno = errno;
  InstallHandler(SIGTSTP, OnStop, SA_RESTART);
  EnterRaw();
  errno = savedErrno;
}

// Reads one byte of standard input; EOF at end of input or on an error.
int ReadByte() {
  if (gPushedBack >= 0) {
    int pushed = gPushedBack;
    gPushedBack = -1;
    return pushed;
  }
  unsigned char byte;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

bool InputWaiting() {
  if (gPushedBack >= 0) return true;
  struct pollfd pfd {
    STDIN_FILENO, POLLIN, 0
  };
  int n;
  do {
    n = poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;  // readable, hung up or in error: a read will not block
}

// One key press. On a terminal an escape sequence (arrow and function keys)
// arrives as one burst: it reads as one extended key, so that it does not
// pass for the Escape key. A lone Escape has nothing queued behind it.
int ReadKey() {
  int key = ReadByte();
  if (key == EOF) {
    gInputEnded = true;
    return EOF;
  }
  if (!gStdinTty) return key == '\n' ? '\r' : key;
  if (key == kEscape && InputWaiting()) {
    int next = ReadByte();
    if (next != '[' && next != 'O') {
      gPushedBack = next;  // two keys typed at once (EOF here: none)
      return key;
    }
    // Parameters and intermediates, up to the final byte 0x40-0x7E.
    int c;
    do {
      c = InputWaiting() ? ReadByte() : EOF;
    } while (c != EOF && (c < 0x40 || c > 0x7E));
    return kExtendedKey;
  }
  return key;
}

}  // namespace

void ConsoleInit() {
  if (gInitialised) return;
  gInitialised = true;
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IONBF, 0);
  else
    setvbuf(stdout, gOutBuffer, _IOFBF, sizeof gOutBuffer);

  gStdinTty = isatty(STDIN_FILENO) != 0;
  if (!gStdinTty || tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
  gRaw = gSaved;
  gRaw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);         // keys at once, unechoed
  gRaw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);  // Enter is 13; ^S/^Q are keys
  gRaw.c_cc[VMIN] = 1;
  gRaw.c_cc[VTIME] = 0;
  // ISIG stays on: Ctrl-C ends the program, through the handler below.
  atexit(RestoreAtExit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    sigaction(sig, nullptr, &gPrevious[sig]);
    InstallHandler(sig, OnTerminatingSignal, SA_RESETHAND);
  }
  InstallHandler(SIGTSTP, OnStop, SA_RESTART);
  InstallHandler(SIGCONT, OnContinue, SA_RESTART);
  EnterRaw();
}

int _kbhit() {
  if (gPendingKey >= 0) return 1;
  // After end of input nothing can arrive: no more system calls per poll.
  if (gInputEnded || !InputWaiting()) return 0;
  gPendingKey = ReadKey();
  return gPendingKey >= 0;
}

int _getch() {
  if (gPendingKey >= 0) {
    int key = gPendingKey;
    gPendingKey = -1;
    return key;
  }
  if (gInputEnded) return EOF;
  return ReadKey();
}

uint32_t GetTickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t ms) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000u);
  left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace brelkprog
