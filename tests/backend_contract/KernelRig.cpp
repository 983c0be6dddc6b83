// KernelRig.cpp - the behaviour suite's rig on a real Linux USB stack: the
// libusb backend in the kernel stage's guest (scripts/kernel-test.sh), its
// one device served by brelk-device on the host over usbredir at port 2 of
// bus 1 (QEMU's xHCI), the same model code the other rigs run. The rig
// commands brelk-device through the guest's serial line to it
// (BRELK_KTEST_CONTROL, default /dev/ttyS1): "serve DESCRIPTION" plugs a
// model, "unplug" removes it, "waiting EP" counts the transfers it holds.
//
// One port: a case that needs another port or a second device is skipped,
// saying so (see Rig::Ports). Not a ctest test: it runs in the guest only.
//
// Threads: the test's main thread drives the rig; the serial line is used
// from there only.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Rig.h"
#include "libusb/LibusbBackend.h"

namespace brelk::test {
namespace {

constexpr const char *kPort = "2";
constexpr const char *kSysfsDevice = "/sys/bus/usb/devices/1-2";

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Polls `done` every 20 ms for at most `ms`.
template <typename F>
bool Within(int ms, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class KernelRig final : public Rig {
 public:
  KernelRig() {
    const char *path = getenv("BRELK_KTEST_CONTROL");
    fd_ = open(path != nullptr ? path : "/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t;
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
    // Every case starts with an empty port.
    ok_ = Command("unplug") && Within(10000, [] { return !Exists(kSysfsDevice); });
  }
  ~KernelRig() override {
    Stop();
    if (fd_ >= 0) {
      Command("unplug");
      close(fd_);
    }
  }

  Transport Kind() const override { return Transport::Libusb; }
  bool Ok() const override { return ok_; }
  int Ports() const override { return 1; }
  bool Is(Unlike) const override { return true; }

  uint32_t Plug(const std::string &description, const std::string &port) override {
    if (port != kPort || plugged_) return 0;
    if (!Command("serve " + description)) return 0;
    plugged_ = true;
    // Enumerated, configured (when the model has a configuration) and its
    // usbfs node made, so that a Start after this finds it.
    const bool seen = Within(15000, [] {
      return Exists(std::string(kSysfsDevice) + "/bConfigurationValue") &&
             Exists(std::string(kSysfsDevice) + "/dev");
    });
    if (!seen) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the node's permissions
    return LocationOfPort(kPort);
  }

  bool Unplug(uint32_t location) override {
    if (location != LocationOfPort(kPort) || !plugged_) return false;
    plugged_ = false;
    return Command("unplug") && Within(10000, [] { return !Exists(kSysfsDevice); });
  }

  std::string NameOf(const std::string &, const std::string &port) const override {
    return "USB device 1-" + port;
  }

  unsigned Waiting(platform::BackendDevice &, uint8_t endpoint) override {
    char command[32];
    std::snprintf(command, sizeof command, "waiting %02x", endpoint);
    std::string answer;
    if (!Command(command, &answer)) return ~0u;
    return static_cast<unsigned>(std::strtoul(answer.c_str() + 3, nullptr, 10));
  }

 protected:
  std::unique_ptr<platform::Backend> MakeBackend() override {
    return platform::MakeLibusbBackend();
  }

 private:
  // Sends one command line and reads its answer ("ok ..." or "error: ...");
  // true for "ok". Input left over from earlier commands is dropped first.
  bool Command(const std::string &line, std::string *answer = nullptr) {
    if (fd_ < 0) return false;
    tcflush(fd_, TCIFLUSH);
    const std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t newline = got.find('\n');
      if (newline != std::string::npos) {
        std::string first = got.substr(0, newline);
        if (!first.empty() && first.back() == '\r') first.pop_back();
        got.erase(0, newline + 1);
        if (first.rfind("ok", 0) == 0 || first.rfind("error", 0) == 0) {
          if (answer != nullptr) *answer = first;
          if (first.rfind("ok", 0) != 0) std::fprintf(stderr, "brelk-device: %s\n", first.c_str());
          return first.rfind("ok", 0) == 0;
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[256];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool plugged_ = false;
};

}  // namespace

std::unique_ptr<Rig> Rig::Make() { return std::make_unique<KernelRig>(); }

}  // namespace brelk::test
