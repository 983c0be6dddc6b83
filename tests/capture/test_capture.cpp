// Captures of host sessions (BRELK_CAPTURE), read back by tshark: the decoded
// USB fields (endpoint, direction, transfer type, lengths, status, data) must
// be what the host did and the device answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuoloopRun.h"
#include "Model.h"
#include "Subprocess.h"

namespace brelk::test {
namespace {

// One decoded packet.
struct Packet {
  std::string urbType;  // S, C or E
  unsigned endpoint = 0;
  unsigned transferType = 0;  // usbmon's: 1 interrupt, 2 control, 3 bulk
  unsigned urbLength = 0;
  unsigned dataLength = 0;
  int status = 0;
  std::string data;  // hex, no separators
  std::string comment;
  std::string vendor;  // idVendor of a decoded device descriptor
};

// Starts duoloop on a loopback, captured to `file`, with /dev/null for its
// input and output; its process ID (-1 when fork failed).
pid_t StartCapturedDuoloop(const std::string &file) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("BRELK_SIM", "loopback", 1);
    setenv("BRELK_CAPTURE", file.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(BRELK_DUOLOOP, BRELK_DUOLOOP, static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

class Capture : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/brelk-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/session.pcapng";
  }
  void TearDown() override {
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }

  RunResult Host(const std::string &sim, const std::string &capture,
                 const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {BRELK_CAPTURE_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {"BRELK_SIM=" + sim, "BRELK_CAPTURE=" + capture});
  }

  // The packets of `file` as tshark decodes them.
  std::vector<Packet> Decode(const std::string &file, std::string *problems = nullptr) {
    RunResult r = RunCommand({"/usr/bin/tshark",
                              "-r",
                              file,
                              "-T",
                              "fields",
                              "-E",
                              "separator=|",
                              "-e",
                              "usb.urb_type",
                              "-e",
                              "usb.endpoint_address",
                              "-e",
                              "usb.transfer_type",
                              "-e",
                              "usb.urb_len",
                              "-e",
                              "usb.data_len",
                              "-e",
                              "usb.urb_status",
                              "-e",
                              "usb.capdata",
                              "-e",
                              "frame.comment",
                              "-e",
                              "usb.idVendor"});
    // A file whose last record was cut short (the writer was killed) still
    // decodes up to there; tshark then says so and ends with status 2.
    EXPECT_TRUE(r.exited && (r.status == 0 || (problems != nullptr && r.status == 2)))
        << r.Describe();
    if (problems != nullptr) *problems = r.err;
    std::vector<Packet> packets;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '|')) f.push_back(field);
      f.resize(9);
      Packet p;
      p.urbType = f[0].size() >= 2 ? f[0].substr(1, 1) : f[0];  // 'S'
      p.endpoint = static_cast<unsigned>(std::stoul(f[1].empty() ? "0" : f[1], nullptr, 16));
      p.transferType = static_cast<unsigned>(std::stoul(f[2].empty() ? "0" : f[2], nullptr, 16));
      p.urbLength = static_cast<unsigned>(std::stoul(f[3].empty() ? "0" : f[3]));
      p.dataLength = static_cast<unsigned>(std::stoul(f[4].empty() ? "0" : f[4]));
      p.status = std::stoi(f[5].empty() ? "0" : f[5]);
      for (char c : f[6]) {
        if (c != ':') p.data += c;
      }
      p.comment = f[7];
      p.vendor = f[8];
      packets.push_back(p);
    }
    return packets;
  }

  std::string dir_, file_;
};

std::string Hex(size_t n, uint8_t seed) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(seed + i * 7));
    out += two;
  }
  return out;
}

// The index of the first packet from `from` on that `match` accepts, or -1.
template <typename F>
int Find(const std::vector<Packet> &packets, F match, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < packets.size(); ++i) {
    if (match(packets[i])) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(Capture, TsharkDecodesTheSessionAsUsbTraffic) {
  RunResult run = Host("loopback,loopback:stall=0x81", file_);
  ASSERT_TRUE(run.exited && run.status == 0) << run.Describe();
  std::vector<Packet> p = Decode(file_);
  ASSERT_GT(p.size(), 20u);

  // Arrival: the device descriptor read, named in a comment.
  EXPECT_EQ(p[0].urbType, "S");
  EXPECT_EQ(p[0].transferType, 2u);
  EXPECT_NE(p[0].comment.find("brelk: arrived 0x01100000 5a17:6c2b"), std::string::npos)
      << p[0].comment;
  EXPECT_EQ(p[1].urbType, "C");
  EXPECT_EQ(p[1].dataLength, 18u);
  EXPECT_EQ(p[1].vendor, "0x5a17");

  // The synchronous echo: 100 bytes out on 0x02, the same 100 back on 0x82.
  int out = Find(p, [](const Packet &q) {
    return q.urbType == "S" && q.endpoint == 0x02 && q.urbLength == 100;
  });
  ASSERT_GE(out, 0);
  EXPECT_EQ(p[out].transferType, 3u);
  EXPECT_EQ(p[out].dataLength, 100u);
  EXPECT_EQ(p[out].data, Hex(100, 1));
  int in = Find(
      p,
      [](const Packet &q) { return q.urbType == "C" && q.endpoint == 0x82 && q.urbLength == 100; },
      out);
  ASSERT_GE(in, 0);
  EXPECT_EQ(p[in].status, 0);
  EXPECT_EQ(p[in].data, Hex(100, 1));

  // The timed read that found nothing.
  int timedOut = Find(
      p, [](const Packet &q) { return q.urbType == "C" && q.endpoint == 0x82 && q.status == -110; },
      in);
  ASSERT_GE(timedOut, 0);
  EXPECT_EQ(p[timedOut].urbLength, 0u);

  // The buffered chains: 64-byte asynchronous transfers, 300 bytes each way.
  unsigned sent = 0, received = 0;
  for (const Packet &q : p) {
    if (q.urbType == "S" && q.endpoint == 0x02 && q.urbLength <= 64) sent += q.dataLength;
    if (q.urbType == "C" && q.endpoint == 0x82 && q.status == 0 && q.urbLength <= 64)
      received += q.urbLength;
  }
  EXPECT_EQ(sent, 300u);
  EXPECT_EQ(received, 300u);

  // The abort: an event that says so, then the read it ended.
  int abort = Find(p, [](const Packet &q) {
    return q.urbType == "E" && q.comment == "brelk: abort endpoint 0x82";
  });
  ASSERT_GE(abort, 0);
  EXPECT_GE(
      Find(
          p,
          [](const Packet &q) { return q.urbType == "C" && q.endpoint == 0x82 && q.status == -2; },
          abort),
      0);

  // The pipe reset: CLEAR_FEATURE(ENDPOINT_HALT) on endpoint 0x82.
  EXPECT_GE(Find(
                p,
                [](const Packet &q) {
                  return q.urbType == "S" && q.transferType == 2u && q.endpoint == 0x00 &&
                         q.comment.empty() && q.urbLength == 0 && q.status == -115;
                },
                abort),
            0);

  // The stall on the second device's interrupt pipe.
  int stall = Find(
      p, [](const Packet &q) { return q.urbType == "C" && q.endpoint == 0x81 && q.status == -32; });
  ASSERT_GE(stall, 0);
  EXPECT_EQ(p[stall].transferType, 1u);

  // The removal of the second device.
  EXPECT_GE(Find(
                p, [](const Packet &q) { return q.comment == "brelk: removed 0x01200000"; }, stall),
            0);
}

TEST_F(Capture, AnUnwritablePathSaysSoOnceAndTheHostCarriesOn) {
  RunResult plain = Host("loopback", "");
  RunResult run = Host("loopback", dir_ + "/no/such/dir/x.pcapng");
  ASSERT_TRUE(run.exited && run.status == 0) << run.Describe();
  EXPECT_EQ(run.out, plain.out);
  EXPECT_EQ(run.err, "brelk: cannot capture to " + dir_ +
                         "/no/such/dir/x.pcapng: No such file or directory; carrying on without "
                         "capture\n");
}

// A program killed in the middle of a stream leaves a file that decodes up to
// its last complete record (only a record cut by the kill itself may be lost).
TEST_F(Capture, AKilledProgramLeavesAReadableFile) {
  const pid_t pid = StartCapturedDuoloop(file_);
  ASSERT_NE(pid, -1);
  // Killed once a good part of a megabyte is written (or after 30 s).
  for (int i = 0; i < 3000; ++i) {
    struct stat st {};
    if (stat(file_.c_str(), &st) == 0 && st.st_size > (512 << 10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string problems;
  std::vector<Packet> p = Decode(file_, &problems);
  EXPECT_GT(p.size(), 10u);
  // At worst tshark says the last record was cut short; never that the file is
  // damaged.
  EXPECT_EQ(problems.find("damaged"), std::string::npos) << problems;
}

// ---------------------------------------------------------------------------
// Replay

// The session recorded, then played back by the same host on the recorded
// devices: the same results, line by line, and no divergence.
TEST_F(Capture, ReplayReproducesTheRecordedSession) {
  RunResult recorded = Host("loopback,loopback:stall=0x81", file_);
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  for (const char *pace : {"", ":speed=recorded"}) {
    std::string sim = "replay:file=" + file_ + pace + ",replay:file=" + file_ + ":device=1" + pace;
    RunResult replayed = Host(sim, "");
    ASSERT_TRUE(replayed.exited && replayed.status == 0) << replayed.Describe();
    EXPECT_EQ(replayed.out, recorded.out) << pace;
    EXPECT_EQ(replayed.err, "") << pace;
  }
  EXPECT_NE(recorded.out.find("divergences 0\n"), std::string::npos) << recorded.out;
}

// A transport that offers IN data ahead of the host's reads (a USB gadget)
// asks the replay only while its recording has more for the endpoint: asked
// so, the replay delivers every recorded read and departs nowhere.
TEST_F(Capture, AReplaySaysWhenAnEndpointHasNothingMoreRecorded) {
  RunResult recorded = Host("loopback", file_);
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  brelk::sim::DeviceSpec spec;
  std::string error;
  ASSERT_TRUE(brelk::sim::ParseDeviceSpec("replay:file=" + file_, &spec, &error)) << error;
  std::unique_ptr<brelk::sim::Model> model = brelk::sim::Model::Create(spec);
  ASSERT_NE(nullptr, model);
  EXPECT_TRUE(model->InExhausted(0x83));  // no such endpoint
  ASSERT_FALSE(model->InExhausted(0x82));
  std::vector<uint8_t> data(1 << 16);
  int reads = 0;
  while (!model->InExhausted(0x82) && reads < 10000) {
    uint32_t produced = 0, reported = 0;
    const brelk::sim::Result r =
        model->In(0x82, data.data(), static_cast<uint32_t>(data.size()), &produced, &reported);
    ASSERT_NE(brelk::sim::Result::Stall, r) << "read " << reads;
    if (r == brelk::sim::Result::NotReady) model->Ended(0x82);  // recorded as timed out
    ++reads;
  }
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(model->InExhausted(0x82));
  EXPECT_EQ(0u, model->Divergences());
}

// A host that writes other bytes than it did when recorded: one line naming
// the record (tshark's frame number) and the byte, and the write fails.
TEST_F(Capture, ADeviatingHostIsToldWhereAndItsTransferFails) {
  RunResult recorded = Host("loopback", file_);
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  RunResult replayed = Host("replay:file=" + file_, "", {"deviate"});
  ASSERT_TRUE(replayed.exited && replayed.status == 0) << replayed.Describe();
  EXPECT_NE(replayed.out.find("write 0 100\n"), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find("aux 0\n"), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find("divergences 2\n"), std::string::npos) << replayed.out;
  EXPECT_EQ(replayed.err,
            "brelk: replay of " + file_ +
                ": record 8 (endpoint 0x02 OUT): byte 0 differs: the host sent 0x09, the "
                "recording 0x01\n"
                "brelk: replay of " +
                file_ +
                ": record 40 (endpoint 0x01 OUT): byte 0 differs: the host sent 0x09, the "
                "recording 0x01\n");
}

// Descriptions that cannot be replayed are refused as any bad description is.
TEST_F(Capture, ReplayDescriptionsThatCannotWork) {
  RunResult recorded = Host("loopback", file_);
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  struct Case {
    std::string sim, message;
  } cases[] = {
      {"replay", "replay needs file=<capture>"},
      {"replay:file=" + dir_ + "/none", dir_ + "/none: No such file or directory"},
      {"replay:file=" + file_ + ":device=1", "device=1: the capture has 1 device(s)"},
      {"replay:file=" + std::string(BRELK_CAPTURE_HOST), "not a capture"},
      {"loopback:file=x", "unknown key 'file'"},
  };
  for (const Case &c : cases) {
    RunResult r = Host(c.sim, "");
    EXPECT_EQ(r.out, "devices 0\n") << c.sim;
    EXPECT_NE(r.err.find("cannot plug"), std::string::npos) << c.sim << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.sim << ": " << r.err;
  }
}

// duoloop recorded on a loopback, stopped by its break key, then the same
// program on the recording, paced as recorded and stopped earlier: every cycle
// checks out (a divergence would fail a transfer and print an error line).
TEST_F(Capture, DuoloopReplaysItsOwnRun) {
  RunResult recorded = RunDuoloop("loopback", file_, 6000);
  ASSERT_TRUE(recorded.exited && recorded.status == 2) << recorded.Describe();
  // Stopped well before the recording ended: every transfer is in the
  // recording. The program's output comes in 64 KiB blocks (some 1,260
  // cycles), and a pipe holds one more, so a key may be seen up to three
  // blocks after its mark on a busy machine.
  RunResult replayed = RunDuoloop("replay:file=" + file_ + ":speed=recorded", "", 200);
  ASSERT_TRUE(replayed.exited && replayed.status == 2) << replayed.Describe();
  EXPECT_EQ(replayed.out.find("error"), std::string::npos) << replayed.Describe();
  EXPECT_NE(replayed.out.find("Cnt= 200,"), std::string::npos) << replayed.Describe();
}

// ---------------------------------------------------------------------------
// Long runs

namespace longruns {

// The frame comments of `file`, in order, and tshark's exit status (0: the
// file ends at a complete record).
std::vector<std::string> Comments(const std::string &file, int *status) {
  RunResult r = RunCommand({"/usr/bin/tshark", "-r", file, "-Y", "frame.comment", "-T", "fields",
                            "-e", "frame.comment"});
  *status = r.exited ? r.status : -1;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace longruns

// SIGINT and SIGTERM to a program that leaves them at their default: the
// records up to then are written, the release of the claimed interface is
// recorded last, and the signal ends the program as it would have.
TEST_F(Capture, AnEndingSignalWritesTheLastRecordsAndTheRelease) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::remove(file_.c_str());
    const pid_t pid = StartCapturedDuoloop(file_);
    ASSERT_NE(pid, -1);
    for (int i = 0; i < 3000; ++i) {
      struct stat st {};
      if (stat(file_.c_str(), &st) == 0 && st.st_size > (256 << 10)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    int tshark = -1;
    std::vector<std::string> comments = longruns::Comments(file_, &tshark);
    EXPECT_EQ(tshark, 0);
    ASSERT_GE(comments.size(), 3u);
    EXPECT_EQ(comments[comments.size() - 2], "brelk: claim interface 0");
    EXPECT_EQ(comments.back(), std::string("brelk: release interface 0 (the process ends by ") +
                                   (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  }
}

// BRELK_CAPTURE=...%p...: a file per process, named by its process ID.
TEST_F(Capture, APatternGivesEachProcessItsOwnFile) {
  const std::string pattern = dir_ + "/cap-%p-100%%.pcapng";
  RunResult first = Host("loopback", pattern), second = Host("loopback", pattern);
  ASSERT_TRUE(first.exited && first.status == 0) << first.Describe();
  ASSERT_TRUE(second.exited && second.status == 0) << second.Describe();
  RunResult list = RunCommand({"/bin/ls", dir_});
  std::istringstream names(list.out);
  std::string name;
  std::vector<std::string> files;
  while (std::getline(names, name)) files.push_back(name);
  ASSERT_EQ(files.size(), 2u) << list.out;
  for (const std::string &f : files) {
    EXPECT_EQ(f.rfind("cap-", 0), 0u) << f;
    EXPECT_NE(f.find("-100%.pcapng"), std::string::npos) << f;
    EXPECT_GT(Decode(dir_ + "/" + f).size(), 20u);
    std::remove((dir_ + "/" + f).c_str());
  }
  EXPECT_NE(files[0], files[1]);
}

// BRELK_CAPTURE_LIMIT: the capture stops cleanly at the limit (a note ends
// the file, one message says so) and the program carries on; a limit that
// cannot be read gives one message and no capture.
TEST_F(Capture, ACaptureStopsCleanlyAtItsLimit) {
  RunResult plain = Host("loopback", "");
  RunResult run = RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=loopback", "BRELK_CAPTURE=" + file_,
                                                    "BRELK_CAPTURE_LIMIT=5k"});
  ASSERT_TRUE(run.exited && run.status == 0) << run.Describe();
  EXPECT_EQ(run.out, plain.out);
  EXPECT_EQ(run.err, "brelk: capture to " + file_ +
                         " stopped at its limit of 5120 bytes (BRELK_CAPTURE_LIMIT); carrying on "
                         "without capture\n");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 5120);
  EXPECT_GT(st.st_size, 4096);
  int tshark = -1;
  std::vector<std::string> comments = longruns::Comments(file_, &tshark);
  EXPECT_EQ(tshark, 0);
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(comments.back(),
            "brelk: capture stopped at its limit of 5120 bytes (BRELK_CAPTURE_LIMIT)");
  std::remove(file_.c_str());

  for (const char *limit : {"5q", "100", "0", "2G", "k", "1025M", "99999999999999999999"}) {
    RunResult bad =
        RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM=loopback", "BRELK_CAPTURE=" + file_,
                                          std::string("BRELK_CAPTURE_LIMIT=") + limit});
    ASSERT_TRUE(bad.exited && bad.status == 0) << bad.Describe();
    EXPECT_EQ(bad.out, plain.out);
    EXPECT_EQ(bad.err, std::string("brelk: BRELK_CAPTURE_LIMIT=") + limit +
                           ": expected a size from 4k to 1G (bytes, or with k, M or G); carrying "
                           "on without capture\n");
    EXPECT_NE(access(file_.c_str(), F_OK), 0) << limit;
  }
}

}  // namespace
}  // namespace brelk::test
