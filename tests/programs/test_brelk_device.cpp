// test_brelk_device.cpp - brelk-device before bad input: an unknown model, an
// address in use, a host that closes the socket, a host that sends garbage.
// Each ends the program with one clear line on standard error, status 1 for
// what it cannot do and 0 for a host that simply went away. (Serving real
// hosts is the kernel stage's: scripts/kernel-test.sh.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "Subprocess.h"

namespace {

using brelk::test::RunCommand;
using brelk::test::RunResult;

size_t Lines(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The lines of `text` that are not the program's own progress note.
std::string Complaints(const std::string &text) {
  std::string out, line;
  for (char c : text) {
    line += c;
    if (c != '\n') continue;
    if (line.find(": serving ") == std::string::npos) out += line;
    line.clear();
  }
  return out + line;
}

class BrelkDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/brelk-device-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf " + dir_).c_str())); }

  // A unix socket listening at dir_/host.sock, whose first connection is
  // handed to `host` on a thread of its own.
  template <typename F>
  std::thread Host(F host) {
    const std::string path = dir_ + "/host.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    EXPECT_EQ(0, listen(listener, 1));
    return std::thread([listener, host] {
      const int fd = accept(listener, nullptr, nullptr);
      close(listener);
      if (fd < 0) return;
      host(fd);
      close(fd);
    });
  }

  std::string dir_;
};

TEST_F(BrelkDevice, AnUnknownModelIsOneLineAndStatus1) {
  RunResult r = RunCommand({BRELK_DEVICE, "--listen", dir_ + "/x.sock", "toaster"});
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(1, r.status) << r.Describe();
  EXPECT_EQ(1u, Lines(r.err)) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("toaster")) << r.Describe();
}

TEST_F(BrelkDevice, AnAddressInUseIsOneLineAndStatus1) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address));
  ASSERT_EQ(0, listen(taken, 1));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length));
  const std::string port = std::to_string(ntohs(address.sin_port));
  RunResult r = RunCommand({BRELK_DEVICE, "--listen", "127.0.0.1:" + port, "loopback"});
  close(taken);
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(1, r.status) << r.Describe();
  EXPECT_EQ(1u, Lines(r.err)) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("127.0.0.1:" + port)) << r.Describe();
}

TEST_F(BrelkDevice, AHostThatClosesTheSocketEndsItWithStatus0) {
  std::thread host = Host([](int fd) {
    char hello[256];
    ssize_t ignored = read(fd, hello, sizeof hello);  // its hello, then gone
    (void)ignored;
  });
  RunResult r = RunCommand({BRELK_DEVICE, "--connect", dir_ + "/host.sock", "loopback"});
  host.join();
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ(1u, Lines(Complaints(r.err))) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("closed")) << r.Describe();
}

TEST_F(BrelkDevice, AHostThatSendsGarbageIsOneLineAndStatus1) {
  std::thread host = Host([](int fd) {
    const std::string garbage(4096, '\xff');
    ssize_t ignored = write(fd, garbage.data(), garbage.size());
    (void)ignored;
    char rest[4096];
    while (read(fd, rest, sizeof rest) > 0) {
    }
  });
  RunResult r = RunCommand({BRELK_DEVICE, "--connect", dir_ + "/host.sock", "loopback"});
  host.join();
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(1, r.status) << r.Describe();
  EXPECT_EQ(1u, Lines(Complaints(r.err))) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("not usbredir")) << r.Describe();
}

// Without gadget support here (no configfs gadgets, no controller, not
// root), --gadget says which in one line.
TEST_F(BrelkDevice, AGadgetThatCannotBeMadeIsOneLineAndStatus1) {
  if (access("/sys/kernel/config/usb_gadget", F_OK) == 0 && access("/sys/class/udc", F_OK) == 0)
    GTEST_SKIP() << "this machine can make USB gadgets";
  RunResult r = RunCommand({BRELK_DEVICE, "--gadget", "loopback"});
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(1, r.status) << r.Describe();
  EXPECT_EQ(1u, Lines(r.err)) << r.Describe();
}

}  // namespace
