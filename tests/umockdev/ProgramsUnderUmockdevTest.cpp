// ProgramsUnderUmockdevTest.cpp - the four test programs on real-USB code
// paths: each runs as a subprocess, with BRELK_SIM unset, against a device
// of the umockdev bus that this process holds.
//
// The child inherits the preload (LD_PRELOAD) and the testbed (UMOCKDEV_DIR,
// set by the testbed) from this process: its libusb reads the fake sysfs and
// opens the device node, and its usbdevfs ioctls travel over the testbed's
// socket to the handler attached here, answered on umockdev's worker thread
// of this process while this thread only collects the child's output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ProgramTexts.h"
#include "UmockdevBus.h"

extern char **environ;

namespace brelk {
namespace {

using test::MockDevice;
using test::UmockdevBus;

using namespace brelk::test;

#ifdef BRELK_SANITIZED
constexpr int kRunSeconds = 240;
#else
constexpr int kRunSeconds = 100;
#endif

std::string S(const char *s) { return s; }

struct Result {
  bool exited = false;  // normal exit (not a signal, not timed out)
  int status = -1;      // exit status or signal number
  bool timedOut = false;
  std::string out;
  std::string err;
};

std::string Describe(const Result &r) {
  std::string text = r.timedOut ? "timed out" : r.exited ? "exit " : "signal ";
  if (!r.timedOut) text += std::to_string(r.status);
  const std::string out =
      r.out.size() > 4000 ? r.out.substr(0, 2000) + "\n[...]\n" + r.out.substr(r.out.size() - 2000)
                          : r.out;
  return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + r.err;
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `path` with this process's environment minus BRELK_SIM (so the child's
// platform takes libusb); `input` is all of its standard input.
Result RunProgram(const char *path, const std::string &input) {
  Result r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    r.err = "pipe failed";
    return r;
  }
  // The keys are all there before the program starts: where it sees them is fixed.
  if (input.size() > 60000 ||
      write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    r.err = "input too long";
    return r;
  }
  close(in[1]);
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "BRELK_SIM=", 10) != 0) env.emplace_back(*e);
  }
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char *argv[] = {arg0.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) close(fd);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  bool outOpen = true, errOpen = true;
  const double deadline = Now() + kRunSeconds;
  while (outOpen || errOpen) {
    struct pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    const int left = static_cast<int>((deadline - Now()) * 1000);
    if (left <= 0 || poll(fds, 2, left) == 0) {
      r.timedOut = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (r.timedOut) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.exited = !r.timedOut && WIFEXITED(wstatus);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return r;
}

class ProgramsUnderUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("BRELK_SIM");
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->Ok());
    ASSERT_NE(nullptr, std::getenv("UMOCKDEV_DIR"));  // what the child finds the testbed by
  }
  void TearDown() override { bus_.reset(); }

  MockDevice *Plug(const char *description) {
    MockDevice *device = bus_->Plug(description, "2");
    EXPECT_NE(nullptr, device) << description;
    return device;
  }

  std::unique_ptr<UmockdevBus> bus_;
};

// ------------------------------------------------------- endpoint programs

// Keys piped in: some that do not break, then the break key (space). The run
// stops at the key poll of the cycle after them with status 2.
struct EndpointRun {
  const char *name;
  const char *path;
  const char *device;
  const char *input;
  std::string output;
};

void PrintTo(const EndpointRun &run, std::ostream *os) { *os << run.name; }

std::vector<EndpointRun> EndpointRuns() {
  const std::string duoloop = S(kBanner) + kOpenLine + kDuoloopStep;
  const std::string trioread = S(kBanner) + kOpenLine;
  std::string endpoints;  // every read of 100 bytes: a length error naming the endpoint
  for (int endpoint : {1, 3, 2, 1, 1, 1, 2, 2}) {
    endpoints += "ENDP " + std::to_string(endpoint) + " return length error: 100 \n";
  }
  return {
      {"DuoloopEchoes", BRELK_DUOLOOP, "loopback", "xx ",
       duoloop + kCycle0 + kCycle1 + kCycle2 + kBreakLine},
      // Cycle 0 writes endpoint 2: the stall comes back through usbfs.
      {"DuoloopStalledWrite", BRELK_DUOLOOP, "loopback:stall=0x02", "xx ",
       duoloop + kCycle0 + "S1-T0-C0 BrelkWriteData return error, length=35\n" + kCycle1 + kCycle2 +
           kBreakLine},
      {"DuoloopShortReads", BRELK_DUOLOOP, "loopback:short=10", "xx ",
       duoloop + kCycle0 + "S1-T0-C0 return length error: 10 (35)\n" + kCycle1 +
           "S1-T1-C1 return length error: 10 (388)\n" + kCycle2 + kBreakLine},
      {"TrioreadReads", BRELK_TRIOREAD, "trio", "xx ", trioread + kTrioreadStep + kBreakLine},
      {"TrioreadEndpoints", BRELK_TRIOREAD, "trio:short=100", "xxxxxxxx ",
       trioread + kTrioreadStep + endpoints + kBreakLine},
  };
}

class EndpointProgram : public ProgramsUnderUmockdev,
                        public ::testing::WithParamInterface<EndpointRun> {};

TEST_P(EndpointProgram, FirstCyclesThenBreak) {
  MockDevice *device = Plug(GetParam().device);
  ASSERT_NE(nullptr, device);
  const Result r = RunProgram(GetParam().path, GetParam().input);
  EXPECT_TRUE(r.exited) << Describe(r);
  EXPECT_EQ(2, r.status) << Describe(r);
  EXPECT_EQ(GetParam().output, r.out) << Describe(r);
  EXPECT_EQ("", r.err);
  // The transfers went through this process's usbfs emulation, and the
  // program closed the device before it left.
  EXPECT_GT(device->Count(USBDEVFS_SUBMITURB), 0u);
  EXPECT_EQ(1u, device->Count(USBDEVFS_RELEASEINTERFACE));
  EXPECT_FALSE(device->Claimed(0));
  EXPECT_EQ(0u, device->PendingUrbs());
}

INSTANTIATE_TEST_SUITE_P(Programs, EndpointProgram, ::testing::ValuesIn(EndpointRuns()),
                         [](const ::testing::TestParamInfo<EndpointRun> &p) {
                           return std::string(p.param.name);
                         });

// ----------------------------------------------------- throughput programs

struct ThroughputRun {
  const char *name;
  const char *path;
  std::string head;  // the output before the rate line
};

void PrintTo(const ThroughputRun &run, std::ostream *os) { *os << run.name; }

std::vector<ThroughputRun> ThroughputRuns() {
  return {{"Downspeed", BRELK_DOWNSPEED, S(kBanner) + kOpenLine},
          {"Upspeed", BRELK_UPSPEED, S(kBanner) + kOpenLine + kUpspeedStep}};
}

// "*** upload speed = <width 7, one decimal> Bytes/Sec, total=40960000 bytes",
// then the final wait's "\nExit.\n".
bool IsRateLineThenExit(const std::string &text) {
  const std::string front = "*** upload speed = ";
  const std::string back = " Bytes/Sec, total=40960000 bytes\n\nExit.\n";
  if (text.size() < front.size() + back.size() + 7) return false;
  if (text.compare(0, front.size(), front) != 0) return false;
  if (text.compare(text.size() - back.size(), back.size(), back) != 0) return false;
  const std::string rate = text.substr(front.size(), text.size() - front.size() - back.size());
  const size_t digits = rate.find_first_not_of(' ');
  const size_t point = rate.find('.');
  return rate.size() >= 7 && digits != std::string::npos && point != std::string::npos &&
         point > digits && point + 2 == rate.size() &&
         rate.find_first_not_of("0123456789", digits) == point &&
         std::isdigit(static_cast<unsigned char>(rate.back())) != 0;
}

class ThroughputProgram : public ProgramsUnderUmockdev,
                          public ::testing::WithParamInterface<ThroughputRun> {};

// The whole run, 10000 transfers of 4 KiB against a source/sink: the rate
// line with the full total, then "Exit." and, at end of input, status 0.
TEST_P(ThroughputProgram, WholeRunAgainstASourceSink) {
  MockDevice *device = Plug("sourcesink");
  ASSERT_NE(nullptr, device);
  const Result r = RunProgram(GetParam().path, "");
  EXPECT_TRUE(r.exited) << Describe(r);
  EXPECT_EQ(0, r.status) << Describe(r);
  const std::string &head = GetParam().head;
  ASSERT_EQ(0, r.out.compare(0, head.size(), head)) << Describe(r);
  EXPECT_TRUE(IsRateLineThenExit(r.out.substr(head.size()))) << Describe(r);
  EXPECT_EQ("", r.err);
  EXPECT_GE(device->Count(USBDEVFS_SUBMITURB), 10000u);
  EXPECT_FALSE(device->Claimed(0));
}

INSTANTIATE_TEST_SUITE_P(Programs, ThroughputProgram, ::testing::ValuesIn(ThroughputRuns()),
                         [](const ::testing::TestParamInfo<ThroughputRun> &p) {
                           return std::string(p.param.name);
                         });

// ------------------------------------------------------------- no device

// A bus without the device: each program stops after the open line with -1.
TEST_F(ProgramsUnderUmockdev, WithoutADeviceEveryProgramStopsAtTheOpen) {
  ASSERT_NE(nullptr, bus_->Plug("loopback:vid=1234", "3"));  // not one of ours
  for (const char *path : {BRELK_DOWNSPEED, BRELK_UPSPEED, BRELK_DUOLOOP, BRELK_TRIOREAD}) {
    SCOPED_TRACE(path);
    const Result r = RunProgram(path, "\r");
    EXPECT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(255, r.status) << Describe(r);
    EXPECT_EQ(S(kBanner) + kOpenLine, r.out) << Describe(r);
    EXPECT_EQ("", r.err);
  }
}

}  // namespace
}  // namespace brelk
