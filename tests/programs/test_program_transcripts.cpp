// Transcripts of the four test programs: each runs as a subprocess on the
// simulated bus (BRELK_SIM), with its keys piped on stdin or typed on a
// pseudo-terminal, and its output, exit status and terminal modes are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ProgramTexts.h"
#include "Subprocess.h"

namespace {

using namespace brelk::test;

const char kEsc[] = "\x1b";

std::string Str(const char *s) { return std::string(s); }

struct Program {
  const char *name;
  const char *path;
};
const Program kDownspeed{"downspeed", BRELK_DOWNSPEED};
const Program kUpspeed{"upspeed", BRELK_UPSPEED};
const Program kDuoloop{"duoloop", BRELK_DUOLOOP};
const Program kTrioread{"trioread", BRELK_TRIOREAD};
const Program kAll[] = {kDownspeed, kUpspeed, kDuoloop, kTrioread};
void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

#ifdef BRELK_SANITIZED
constexpr int kRunSeconds = 240;
#else
constexpr int kRunSeconds = 60;
#endif

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The environment changes that put a program on the simulated bus `sim` (or,
// null, on real USB), plus `extra`.
std::vector<std::string> SimEnvironment(const char *sim, const std::vector<std::string> &extra) {
  std::vector<std::string> env = {sim != nullptr ? std::string("BRELK_SIM=") + sim
                                                 : std::string("BRELK_SIM")};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs `path` with BRELK_SIM=sim (unset when null); `input` is all of its
// standard input, there before the program starts (closed after it: end of
// input).
RunResult RunProgram(const std::string &path, const char *sim, const std::string &input,
                     const std::vector<std::string> &extraEnv = {}) {
  return RunCommand({path}, SimEnvironment(sim, extraEnv), input, kRunSeconds);
}

void ExpectExit(const RunResult &r, int status) {
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.status, status) << r.Describe();
}

int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The frame, the same for all four programs.

class Frame : public testing::TestWithParam<Program> {};

TEST_P(Frame, NoDeviceEndsAfterTheOpenLineWithMinusOne) {
  RunResult r = RunProgram(GetParam().path, "", "\r");
  ExpectExit(r, 255);
  EXPECT_EQ(r.out, Str(kBanner) + kOpenLine);
}

// A copy of the program whose RUNPATH leads nowhere: the platform is found
// through LD_LIBRARY_PATH, libBrelkLib.so.1 is not.
TEST_P(Frame, MissingLibraryEndsAfterTheLoadLineWithZero) {
  char dir[] = "/tmp/brelk-nolib-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string nested = std::string(dir) + "/bin";
  std::string deeper = nested + "/x";
  ASSERT_EQ(mkdir(nested.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(deeper.c_str(), 0700), 0);
  std::string copy = deeper + "/" + GetParam().name;
  {
    FILE *from = fopen(GetParam().path, "rb");
    FILE *to = fopen(copy.c_str(), "wb");
    ASSERT_TRUE(from && to);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, from)) > 0) ASSERT_EQ(fwrite(buf, 1, n, to), n);
    fclose(from);
    fclose(to);
    ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
  }
  RunResult r =
      RunProgram(copy, "loopback", "\r", {std::string("LD_LIBRARY_PATH=") + BRELK_PLATFORM_DIR});
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, kBanner);
  unlink(copy.c_str());
  rmdir(deeper.c_str());
  rmdir(nested.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Programs, Frame, testing::ValuesIn(kAll),
                         [](const testing::TestParamInfo<Program> &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// downspeed and upspeed.

const std::regex kRateLine(
    R"(\*\*\* upload speed = ( *-?(\d+\.\d|inf|nan)) Bytes/Sec, total=(\d+) bytes\n)");

struct Throughput {
  Program program;
  const char *failingSim;  // every transfer of the timed loop fails
  const char *errorName;   // name in the error lines
  std::string head;        // everything before the loop's output
};

std::vector<Throughput> ThroughputCases() {
  std::string head = Str(kBanner) + kOpenLine;
  return {{kDownspeed, "sourcesink:stall=0x02", "BrelkWriteData", head},
          {kUpspeed, "sourcesink:stall=0x82", "BrelkReadData", head + kUpspeedStep}};
}

void PrintTo(const Throughput &t, std::ostream *os) { *os << t.program.name; }

class ThroughputRun : public testing::TestWithParam<Throughput> {};

// The loop's part of the output, between `head` and "\nExit.\n".
std::string Body(const RunResult &r, const std::string &head) {
  EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.Describe();
  const std::string tail = "\nExit.\n";
  EXPECT_GE(r.out.size(), head.size() + tail.size()) << r.Describe();
  if (r.out.size() < head.size() + tail.size()) return "";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.Describe();
  return r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
}

TEST_P(ThroughputRun, FullRunPrintsRateAndTotalThenExitsZeroAtEndOfInput) {
  const Throughput &t = GetParam();
  RunResult r = RunProgram(t.program.path, "sourcesink:speed=unlimited", "");
  ExpectExit(r, 0);
  std::string body = Body(r, t.head);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m, kRateLine)) << body;
  EXPECT_GE(m[1].length(), 7);
  EXPECT_EQ(m[3].str(), "40960000");
}

TEST_P(ThroughputRun, FinalKeyIsTheExitStatus) {
  const struct {
    const char *input;
    int status;
  } keys[] = {{"\r", 13}, {"\n", 13}, {" ", 32}, {"q", 113}};
  for (const auto &k : keys) {
    RunResult r = RunProgram(GetParam().program.path, "sourcesink", k.input);
    ExpectExit(r, k.status);
    EXPECT_NE(r.out.find(", total=40960000 bytes\n\nExit.\n"), std::string::npos) << r.out;
  }
}

// Every transfer fails: 10000 lines with the index twice and the total so
// far (0), a total of 0, and status 1 at end of input.
TEST_P(ThroughputRun, FailedTransfersArePrintedWithIndexAndTotalSoFar) {
  const Throughput &t = GetParam();
  RunResult r = RunProgram(t.program.path, t.failingSim, "");
  ExpectExit(r, 1);
  std::string body = Body(r, t.head);
  std::string expected;
  for (int i = 0; i < 10000; ++i)
    expected += "S1-T" + std::to_string(i) + "-C" + std::to_string(i) + " " + t.errorName +
                " return error, length=0\n";
  ASSERT_GE(body.size(), expected.size());
  EXPECT_EQ(body.substr(0, expected.size()), expected);
  std::smatch m;
  std::string rest = body.substr(expected.size());
  ASSERT_TRUE(std::regex_match(rest, m, kRateLine)) << rest;
  EXPECT_EQ(m[3].str(), "0");
  if (m[2].str() != "inf" && m[2].str() != "nan") {
    EXPECT_EQ(m[1].str(), "    0.0");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ThroughputRun, testing::ValuesIn(ThroughputCases()),
                         [](const testing::TestParamInfo<Throughput> &p) {
                           return std::string(p.param.program.name);
                         });

// Reads that deliver less than asked add only what they delivered.
TEST(Upspeed, ShortReadsAddWhatTheyDelivered) {
  RunResult r = RunProgram(kUpspeed.path, "sourcesink:short=1000", "");
  ExpectExit(r, 0);
  std::smatch m;
  std::string body = Body(r, Str(kBanner) + kOpenLine + kUpspeedStep);
  ASSERT_TRUE(std::regex_match(body, m, kRateLine)) << body;
  EXPECT_EQ(m[3].str(), "10000000");
}

// ---------------------------------------------------------------------------
// duoloop: the first cycles, the break, the error lines.

std::string DuoloopHead() { return Str(kBanner) + kOpenLine + kDuoloopStep; }

// Two keys that do not break, then the break key: the run stops at the key
// poll of cycle 2, after its progress line and before its transfers.
TEST(Duoloop, FirstCyclesThenBreakWithStatusTwo) {
  for (const char *key : {" ", kEsc}) {
    for (const char *others : {"ab", "\r\x01"}) {
      RunResult r = RunProgram(kDuoloop.path, "loopback", std::string(others) + key);
      ExpectExit(r, 2);
      EXPECT_EQ(r.out, DuoloopHead() + kCycle0 + kCycle1 + kCycle2 + kBreakLine);
    }
  }
}

struct DuoloopErrors {
  const char *name;
  const char *sim;
  std::string lines;  // the output of cycles 0 to 2, up to the break
};

std::vector<DuoloopErrors> DuoloopErrorCases() {
  return {
      // Cycle 0 writes endpoint 2, cycles 1 and 2 endpoint 1.
      {"WriteFails", "loopback:stall=0x02",
       Str(kCycle0) + "S1-T0-C0 BrelkWriteData return error, length=35\n" + kCycle1 + kCycle2},
      {"ReadFails", "loopback:stall=0x82",
       Str(kCycle0) + "S1-T0-C0 BrelkReadData return error, length=35\n" + kCycle1 + kCycle2},
      {"WriteFailsOnEndpointOne", "loopback:stall=0x01",
       Str(kCycle0) + kCycle1 + "S1-T1-C1 BrelkWriteData return error, length=388\n" + kCycle2},
      // Reads of at most 10 bytes: every read is a length error, its bytes
      // not compared.
      {"ShortReads", "loopback:short=10",
       Str(kCycle0) + "S1-T0-C0 return length error: 10 (35)\n" + kCycle1 +
           "S1-T1-C1 return length error: 10 (388)\n" + kCycle2},
      // A device that claims 10 bytes more than it sent: the claim is the
      // length seen.
      {"OverReport", "loopback:over=10",
       Str(kCycle0) + "S1-T0-C0 return length error: 45 (35)\n" + kCycle1 +
           "S1-T1-C1 return length error: 398 (388)\n" + kCycle2},
      // ... but never more than the room in the read buffer.
      {"OverReportBeyondTheBuffer", "loopback:over=600",
       Str(kCycle0) + "S1-T0-C0 return length error: 512 (35)\n" + kCycle1 +
           "S1-T1-C1 return length error: 512 (388)\n" + kCycle2},
  };
}

void PrintTo(const DuoloopErrors &e, std::ostream *os) { *os << e.name; }

class DuoloopError : public testing::TestWithParam<DuoloopErrors> {};

TEST_P(DuoloopError, IsPrintedAfterItsCycle) {
  RunResult r = RunProgram(kDuoloop.path, GetParam().sim, "xx ");
  ExpectExit(r, 2);
  EXPECT_EQ(r.out, DuoloopHead() + GetParam().lines + kBreakLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, DuoloopError, testing::ValuesIn(DuoloopErrorCases()),
                         [](const testing::TestParamInfo<DuoloopErrors> &p) {
                           return std::string(p.param.name);
                         });

// A device that answers with its own pattern, 35 bytes a read: cycle 0 (35
// bytes sent: 21H and 34 times 00H) gets one line per differing byte, in
// order; cycle 1 (388 bytes) is a length error.
TEST(Duoloop, EveryDifferingByteIsOneLine) {
  RunResult r = RunProgram(kDuoloop.path, "sourcesink:short=35", "x ");
  ExpectExit(r, 2);
  std::string head = DuoloopHead() + kCycle0;
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.Describe();
  std::string tail = Str(kCycle1) + kBreakLine;
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.Describe();
  std::string lines = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  const std::regex line(
      R"(S1-T0-C0 return data error at (\d+): ([0-9A-F]{2})H \(([0-9A-F]{2})H\)\n)");
  int count = 0;
  long previous = -1;
  for (std::sregex_iterator it(lines.begin(), lines.end(), line), end; it != end; ++it) {
    const std::smatch &m = *it;
    EXPECT_EQ(m.position(0), static_cast<long>(lines.size()) -
                                 static_cast<long>(std::string(m.suffix()).size() + m.length(0)));
    long at = std::stol(m[1]);
    EXPECT_GT(at, previous);
    EXPECT_LT(at, 35);
    previous = at;
    EXPECT_EQ(m[3].str(), at == 0 ? "21" : "00");
    EXPECT_NE(m[2].str(), m[3].str());
    ++count;
  }
  EXPECT_GT(count, 0) << lines;
  // Nothing but such lines between the two progress lines.
  EXPECT_EQ(std::regex_replace(lines, line, ""), "");
}

// ---------------------------------------------------------------------------
// trioread.

std::string TrioHead() { return Str(kBanner) + kOpenLine; }

TEST(Trioread, EndpointsOfTheFirstEightCycles) {
  // Every read delivers 100 bytes: a length error naming the cycle's endpoint.
  RunResult r = RunProgram(kTrioread.path, "trio:short=100", std::string(8, 'x') + " ");
  ExpectExit(r, 2);
  std::string expected = TrioHead() + kTrioreadStep;
  for (int endpoint : {1, 3, 2, 1, 1, 1, 2, 2})
    expected += "ENDP " + std::to_string(endpoint) + " return length error: 100 \n";
  EXPECT_EQ(r.out, expected + kBreakLine);
}

TEST(Trioread, FailedReadsShowTheCycleAndTheOpeningLength) {
  // Endpoint 1 stalls: cycles 0 and 3 fail, cycles 1 (endpoint 3) and 2
  // (endpoint 2) read 512 bytes.
  RunResult r = RunProgram(kTrioread.path, "trio:stall=0x81", "xxxx ");
  ExpectExit(r, 2);
  EXPECT_EQ(r.out, TrioHead() + "" + kTrioreadStep +
                       "S1-C0 BrelkReadData return error, length=1\n"
                       "S1-C3 BrelkReadData return error, length=1\n" +
                       kBreakLine);
}

TEST(Trioread, FailedOpeningWriteIsReportedAndTheRunGoesOn) {
  RunResult r = RunProgram(kTrioread.path, "trio:stall=0x04", " ");
  ExpectExit(r, 2);
  EXPECT_EQ(r.out, TrioHead() + "*** BrelkWriteEndP Error \n" + kTrioreadStep + kBreakLine);
}

// ---------------------------------------------------------------------------
// Whole endpoint runs (ten million cycles): too slow under the sanitizers.

#ifndef BRELK_SANITIZED
TEST(FullRun, TrioreadPassesAndExitsZeroAtEndOfInput) {
  RunResult r = RunProgram(kTrioread.path, "trio", "");
  ExpectExit(r, 0);
  EXPECT_EQ(r.out, TrioHead() + kTrioreadStep + kPassedLine + "*** Total error = 0 \n" +
                       "*** BrelkCloseDevice: 0 \n\nExit.\n");
}
#endif

// ---------------------------------------------------------------------------
// On a terminal: raw mode while running, restored on every way out.

struct Pty {
  int master = -1;
  std::string slave;
};

Pty OpenPty() {
  Pty p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) abort();
  p.slave = ptsname(p.master);
  return p;
}

// The terminal modes that matter here, as a shell leaves them.
bool Cooked(const struct termios &t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_iflag & ICRNL);
}

class TerminalRun {
 public:
  TerminalRun(const char *path, const char *sim, const std::vector<std::string> &extraEnv = {}) {
    pty_ = OpenPty();
    // Our own handle on the terminal, to read its modes after the program.
    slaveFd_ = open(pty_.slave.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(slaveFd_, &t);
    t.c_lflag |= ICANON | ECHO;
    t.c_iflag |= ICRNL;
    tcsetattr(slaveFd_, TCSANOW, &t);
    std::vector<std::string> env = ChangedEnvironment(SimEnvironment(sim, extraEnv));
    std::vector<char *> envp = Pointers(env);
    std::string arg0 = path;
    char *argv[] = {arg0.data(), nullptr};
    const char *slave = pty_.slave.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // the terminal becomes the controlling one at the open
      int fd = open(slave, O_RDWR);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
      close(pty_.master);
      close(slaveFd_);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) Reap(pid_, true);
    close(pty_.master);
    close(slaveFd_);
  }

  // Reads what output there is within `ms` milliseconds; false on none.
  bool ReadSome(int ms) {
    struct pollfd pfd {
      pty_.master, POLLIN, 0
    };
    if (poll(&pfd, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = read(pty_.master, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads output until `pred` holds (true) or the deadline passes (false).
  bool ReadUntil(const std::function<bool(const std::string &)> &pred) {
    double deadline = Now() + kRunSeconds;
    while (!pred(out_)) {
      if (Now() > deadline) return false;
      ReadSome(50);
    }
    return true;
  }
  bool Contains(const std::string &what, size_t from = 0) {
    return ReadUntil([&](const std::string &o) { return o.find(what, from) != std::string::npos; });
  }
  void Type(const std::string &keys) {
    ASSERT_EQ(write(pty_.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits for the program's end, draining its output meanwhile (our own
  // handle keeps the terminal open, so its end is not seen on the master).
  RunResult Wait() {
    double deadline = Now() + kRunSeconds;
    int wstatus = 0;
    for (;;) {
      ReadSome(20);
      if (waitpid(pid_, &wstatus, WNOHANG) == pid_) break;
      if (Now() > deadline) {
        RunResult r = Reap(std::exchange(pid_, -1), true);
        r.out = out_;
        return r;
      }
    }
    pid_ = -1;
    while (ReadSome(0)) {
    }
    RunResult r;
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    r.out = out_;
    return r;
  }
  pid_t Pid() const { return pid_; }
  bool TerminalCooked() {
    struct termios t;
    return tcgetattr(slaveFd_, &t) == 0 && Cooked(t);
  }
  const std::string &Output() const { return out_; }

 private:
  Pty pty_;
  int slaveFd_ = -1;
  pid_t pid_ = -1;
  std::string out_;
};

// The progress line shows at once on a terminal, the terminal is raw while
// the program runs, and an arrow key (an escape sequence) is not Escape.
TEST(Terminal, BreakKeyEndsTheRunAndRestoresTheTerminal) {
  TerminalRun run(kDuoloop.path, "loopback");
  ASSERT_TRUE(run.Contains("Cnt=   0, Len=35")) << run.Output();
  EXPECT_FALSE(run.TerminalCooked());
  size_t mark = run.Output().size();
  run.Type("\x1b[A");  // up arrow: swallowed, the run goes on
  ASSERT_TRUE(run.ReadUntil([&](const std::string &o) {
    return CountOf(o.substr(mark), "Cnt=") > 300;
  })) << run.Output().substr(mark);
  EXPECT_EQ(run.Output().find("by break"), std::string::npos);
  run.Type(kEsc);
  RunResult r = run.Wait();
  ExpectExit(r, 2);
  EXPECT_NE(r.out.find("*** BrelkCloseDevice by break: 0"), std::string::npos);
  EXPECT_EQ(r.out.find("Total error"), std::string::npos);
  EXPECT_TRUE(run.TerminalCooked());
}

TEST(Terminal, SignalsEndTheRunWithTheTerminalRestored) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TerminalRun run(kDuoloop.path, "loopback");
    ASSERT_TRUE(run.Contains("Cnt=   1")) << run.Output();
    EXPECT_FALSE(run.TerminalCooked());
    kill(run.Pid(), sig);
    RunResult r = run.Wait();
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, sig);
    EXPECT_TRUE(run.TerminalCooked());
  }
}

// On a terminal the program handles the signals itself; the capture still
// gets its last records and the release of the interface before the end.
TEST(Terminal, SignalsEndACaptureCleanly) {
  char dir[] = "/tmp/brelk-terminal-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/run.pcapng";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TerminalRun run(kDuoloop.path, "loopback", {"BRELK_CAPTURE=" + file});
    ASSERT_TRUE(run.Contains("Cnt=  20")) << run.Output();
    kill(run.Pid(), sig);
    RunResult r = run.Wait();
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, sig);
    EXPECT_TRUE(run.TerminalCooked());
    RunResult comments = RunCommand({"/usr/bin/tshark", "-r", file, "-Y", "frame.comment", "-T",
                                     "fields", "-e", "frame.comment"});
    EXPECT_TRUE(comments.exited && comments.status == 0) << comments.Describe();
    EXPECT_NE(comments.out.find(std::string("brelk: release interface 0 (the process ends by ") +
                                (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")\n"),
              std::string::npos)
        << comments.out;
  }
  std::remove(file.c_str());
  rmdir(dir);
}

// Enter reads as 13 at the final wait, and the terminal is cooked again after.
TEST(Terminal, EnterAtTheFinalWaitIsThirteen) {
  TerminalRun run(kDownspeed.path, "sourcesink");
  ASSERT_TRUE(run.Contains("Exit.")) << run.Output();
  run.Type("\r");
  RunResult r = run.Wait();
  ExpectExit(r, 13);
  EXPECT_TRUE(run.TerminalCooked());
}

}  // namespace
