// CaptureUnderUmockdevTest.cpp - captures on libusb's real Linux code path: a
// host session against a device of the umockdev bus that this process holds,
// recorded with BRELK_CAPTURE, read back by tshark and replayed on the
// simulated bus.
//
// The host runs as a subprocess with BRELK_SIM unset; it inherits the preload
// and the testbed (UMOCKDEV_DIR) from this process, whose umockdev worker
// thread answers its usbdevfs ioctls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Subprocess.h"
#include "UmockdevBus.h"

namespace brelk {
namespace {

using test::RunCommand;
using test::RunResult;
using test::UmockdevBus;

class CaptureUnderUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("BRELK_SIM");
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->Ok());
    char dir[] = "/tmp/brelk-umockdev-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/session.pcapng";
  }
  void TearDown() override {
    bus_.reset();
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }
  std::unique_ptr<UmockdevBus> bus_;
  std::string dir_, file_;
};

// Everything up to the last line (which tells divergences on the simulated
// bus only).
std::string Session(const std::string &out) {
  size_t at = out.find("divergences ");
  return at == std::string::npos ? out : out.substr(0, at);
}

TEST_F(CaptureUnderUmockdev, RecordsTheRealPathAndReplaysOnTheSimulatedBus) {
  ASSERT_NE(bus_->Plug("loopback", "2"), nullptr);
  RunResult recorded = RunCommand({BRELK_CAPTURE_HOST}, {"BRELK_SIM", "BRELK_CAPTURE=" + file_});
  ASSERT_TRUE(recorded.exited && recorded.status == 0) << recorded.Describe();
  EXPECT_NE(recorded.out.find("read 1 100 same\n"), std::string::npos) << recorded.out;
  EXPECT_NE(recorded.out.find("drained 1 300 same\n"), std::string::npos) << recorded.out;

  // tshark: the arrival at bus 1 port 2, the 100-byte echo with its data.
  RunResult decoded =
      RunCommand({"/usr/bin/tshark", "-r", file_, "-T", "fields", "-E", "separator=|", "-e",
                  "usb.urb_type", "-e", "usb.endpoint_address", "-e", "usb.urb_len", "-e",
                  "usb.data_len", "-e", "usb.urb_status", "-e", "frame.comment"},
                 {"LD_PRELOAD"});
  ASSERT_TRUE(decoded.exited && decoded.status == 0) << decoded.Describe();
  EXPECT_NE(decoded.out.find("brelk: arrived 0x01200000 5a17:6c2b"), std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("'S'|0x02|100|100|-115|"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("'C'|0x82|100|100|0|"), std::string::npos) << decoded.out;

  // The same host on the recording, on the simulated bus.
  RunResult replayed = RunCommand(
      {BRELK_CAPTURE_HOST}, {"BRELK_SIM=replay:file=" + file_, "BRELK_CAPTURE", "LD_PRELOAD"});
  ASSERT_TRUE(replayed.exited && replayed.status == 0) << replayed.Describe();
  EXPECT_EQ(Session(replayed.out), Session(recorded.out));
  EXPECT_NE(replayed.out.find("divergences 0\n"), std::string::npos) << replayed.out;
  EXPECT_EQ(replayed.err, "");
}

}  // namespace
}  // namespace brelk
