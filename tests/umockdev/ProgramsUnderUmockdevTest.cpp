// ProgramsUnderUmockdevTest.cpp - the four test programs on real-USB code
// paths: each runs as a subprocess, with BRELK_SIM unset, against a device
// of the umockdev bus that this process holds.
//
// The child inherits the preload (LD_PRELOAD) and the testbed (UMOCKDEV_DIR,
// set by the testbed) from this process: its libusb reads the fake sysfs and
// opens the device node, and its usbdevfs ioctls travel over the testbed's
// socket to the handler attached here, answered on umockdev's worker thread
// of this process while this thread only collects the child's output.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ProgramTexts.h"
#include "Subprocess.h"
#include "UmockdevBus.h"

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

// Runs `path` with this process's environment minus BRELK_SIM (so the child's
// platform takes libusb); `input` is all of its standard input, there before
// the program starts.
RunResult RunProgram(const char *path, const std::string &input) {
  return RunCommand({path}, {"BRELK_SIM"}, input, kRunSeconds);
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
  const RunResult r = RunProgram(GetParam().path, GetParam().input);
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_EQ(GetParam().output, r.out) << r.Describe();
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
  const RunResult r = RunProgram(GetParam().path, "");
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(0, r.status) << r.Describe();
  const std::string &head = GetParam().head;
  ASSERT_EQ(0, r.out.compare(0, head.size(), head)) << r.Describe();
  EXPECT_TRUE(IsRateLineThenExit(r.out.substr(head.size()))) << r.Describe();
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
    const RunResult r = RunProgram(path, "\r");
    EXPECT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(255, r.status) << r.Describe();
    EXPECT_EQ(S(kBanner) + kOpenLine, r.out) << r.Describe();
    EXPECT_EQ("", r.err);
  }
}

}  // namespace
}  // namespace brelk
