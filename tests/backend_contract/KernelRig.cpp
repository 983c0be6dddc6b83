// KernelRig.cpp - the behaviour suite's rig on a real Linux USB stack: the
// libusb backend in the kernel stage's guest (scripts/kernel-test.sh), its
// devices served by brelk-device, the same model code the other rigs run:
//  - over usbredir, one brelk-device on the host for each port of bus 1
//    (QEMU's xHCI) that BRELK_KTEST_PORTS names ("2 3 ... 9.3"; default 2),
//    commanded "@PORT COMMAND" through tests/kernel/control-mux.py;
//  - as a USB gadget in the guest on dummy_hcd (BRELK_KTEST_GADGET=3-1, the
//    device's sysfs name), one port, its endpoint addresses carried over
//    (Renumbered).
// The commands go through the guest's serial line or a control socket
// (BRELK_KTEST_CONTROL, default /dev/ttyS1): "serve DESCRIPTION" plugs a
// model, "unplug" removes it, "waiting EP" counts the transfers it holds.
// Cases that need more ports than the rig has are skipped, saying so (see
// Rig::Ports). Not a ctest test: it runs in the guest only.
//
// Threads: the test's main thread drives the rig; the command line is used
// from there only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"
#include "Rig.h"
#include "libusb/LibusbBackend.h"
#include "libusb/LocationID.h"

namespace brelk::test {
namespace {

constexpr const char *kPort = "2";  // the cases' name for the one port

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

// The location ID of the port a sysfs device name ("1-2", "3-1.4") names.
uint32_t LocationOfDevice(const std::string &name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return 0;
  uint8_t ports[8];
  int depth = 0;
  for (size_t at = dash + 1; at < name.size() && depth < 8;) {
    const size_t dot = name.find('.', at);
    ports[depth++] = static_cast<uint8_t>(std::atoi(name.substr(at, dot - at).c_str()));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return platform::PortLocation(static_cast<uint8_t>(std::atoi(name.c_str())), ports, depth);
}

// The endpoint addresses a configuration descriptor lists, in order.
std::vector<uint8_t> EndpointsOf(const std::vector<uint8_t> &config) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
    if (config[at + 1] == 5 && config[at] >= 7 && at + 3 <= config.size())
      out.push_back(config[at + 2]);
  }
  return out;
}

// A gadget's controller picks endpoint addresses of its own (dummy_hcd turns
// the family's 0x82 0x02 0x81 0x01 into 0x81 0x02 0x85 0x07), while the cases
// name the model's. This device, around the libusb backend's, carries each
// model address to the device's endpoint at the same place in descriptor
// order, as the library takes its pipes; an address the model lacks goes to
// one the device lacks too.
class Renumbered final : public platform::BackendDevice {
 public:
  Renumbered(std::shared_ptr<BackendDevice> inner, const std::vector<uint8_t> &model)
      : inner_(std::move(inner)) {
    const std::vector<uint8_t> actual = inner_->ConfigDescriptors().empty()
                                            ? std::vector<uint8_t>()
                                            : EndpointsOf(inner_->ConfigDescriptors()[0]);
    for (size_t i = 0; i < model.size() && i < actual.size(); ++i) to_[model[i]] = actual[i];
    auto listed = [&](uint8_t a) {
      for (uint8_t m : model)
        if (m == a) return true;
      for (uint8_t d : actual)
        if (d == a) return true;
      return false;
    };
    for (uint8_t d : actual) {
      if (to_.count(d) != 0) continue;
      uint8_t none = static_cast<uint8_t>((d & 0x80) | 0x0F);
      while ((none & 0x0F) > 1 && listed(none)) --none;
      to_[d] = none;
    }
  }
  const BackendDevice *Inner() const { return inner_.get(); }

  uint32_t LocationID() const override { return inner_->LocationID(); }
  uint16_t Vendor() const override { return inner_->Vendor(); }
  uint16_t Product() const override { return inner_->Product(); }
  std::string Name() const override { return inner_->Name(); }
  const std::vector<uint8_t> &DeviceDescriptor() const override {
    return inner_->DeviceDescriptor();
  }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override {
    return inner_->ConfigDescriptors();
  }
  std::string Speed() const override { return inner_->Speed(); }
  platform::IOReturn Open() override { return inner_->Open(); }
  void Close() override { inner_->Close(); }
  platform::IOReturn SetConfiguration(uint8_t value) override {
    return inner_->SetConfiguration(value);
  }
  platform::IOReturn ClaimInterface(uint8_t number) override {
    return inner_->ClaimInterface(number);
  }
  void ReleaseInterface(uint8_t number) override { inner_->ReleaseInterface(number); }
  platform::IOReturn Transfer(uint8_t endpoint, platform::TransferType type, void *buffer,
                              uint32_t *length, uint32_t timeoutMs) override {
    return inner_->Transfer(To(endpoint), type, buffer, length, timeoutMs);
  }
  platform::IOReturn Submit(platform::AsyncTransfer *transfer) override {
    if (transfer != nullptr) transfer->endpoint = To(transfer->endpoint);
    return inner_->Submit(transfer);
  }
  platform::IOReturn Abort(uint8_t endpoint) override { return inner_->Abort(To(endpoint)); }
  platform::IOReturn ClearHalt(uint8_t endpoint) override {
    return inner_->ClearHalt(To(endpoint));
  }
  platform::IOReturn Reset() override { return inner_->Reset(); }

 private:
  uint8_t To(uint8_t endpoint) const {
    const auto it = to_.find(endpoint);
    return it == to_.end() ? endpoint : it->second;
  }
  const std::shared_ptr<BackendDevice> inner_;
  std::map<uint8_t, uint8_t> to_;
};

// The libusb backend with each device it reports wrapped in Renumbered, for
// the model last plugged (`model`, read on the thread that reports).
class RenumberedBackend final : public platform::Backend, platform::HotplugSink {
 public:
  RenumberedBackend(std::unique_ptr<platform::Backend> inner, const std::vector<uint8_t> *model,
                    std::mutex *mu)
      : inner_(std::move(inner)), model_(model), mu_(mu) {}
  ~RenumberedBackend() override { inner_.reset(); }
  void Start(platform::HotplugSink *sink) override {
    if (sink == nullptr) return inner_->Start(nullptr);
    sink_ = sink;
    inner_->Start(this);
  }
  void AttachContext(GMainContext *context, GSource *parent) override {
    inner_->AttachContext(context, parent);
  }

 private:
  void Arrived(std::shared_ptr<platform::BackendDevice> device) override {
    std::shared_ptr<Renumbered> outer;
    {
      std::lock_guard<std::mutex> lock(*mu_);
      outer = std::make_shared<Renumbered>(std::move(device), *model_);
      outer_[outer->Inner()] = outer.get();
    }
    sink_->Arrived(outer);
  }
  void Left(const platform::BackendDevice *device) override {
    const platform::BackendDevice *outer = nullptr;
    {
      std::lock_guard<std::mutex> lock(*mu_);
      const auto it = outer_.find(device);
      if (it == outer_.end()) return;
      outer = it->second;
      outer_.erase(it);
    }
    sink_->Left(outer);
  }

  std::unique_ptr<platform::Backend> inner_;
  const std::vector<uint8_t> *const model_;
  std::mutex *const mu_;
  platform::HotplugSink *sink_ = nullptr;
  std::map<const platform::BackendDevice *, const platform::BackendDevice *> outer_;
};

class KernelRig final : public Rig {
 public:
  KernelRig() {
    const char *gadget = getenv("BRELK_KTEST_GADGET");
    const char *ports = getenv("BRELK_KTEST_PORTS");
    if (gadget != nullptr && *gadget != '\0') {
      gadget_ = true;
      ports_[kPort] = {gadget, LocationOfDevice(gadget)};
    } else {
      // Several brelk-devices behind the host's multiplexer
      // (tests/kernel/control-mux.py), one per port of bus 1.
      multiplexed_ = ports != nullptr && *ports != '\0';
      std::istringstream names(multiplexed_ ? ports : kPort);
      for (std::string port; names >> port;) ports_[port] = {"1-" + port, LocationOfPort(port)};
    }
    const char *control = getenv("BRELK_KTEST_CONTROL");
    const std::string path = control != nullptr ? control : "/dev/ttyS1";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
      }
    } else {
      fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios t;
      if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
      }
    }
    if (fd_ < 0) return;
    // Every case starts with empty ports.
    ok_ = true;
    for (auto &port : ports_) {
      const std::string sysfs = Sysfs(port.second);
      ok_ = ok_ && Command(port.first, "unplug") &&
            Within(10000, [&sysfs] { return !Exists(sysfs); });
    }
  }
  ~KernelRig() override {
    Stop();
    if (fd_ >= 0) {
      for (auto &port : ports_)
        if (port.second.plugged) Command(port.first, "unplug");
      close(fd_);
    }
  }

  Transport Kind() const override { return Transport::Libusb; }
  bool Ok() const override { return ok_; }
  int Ports() const override { return static_cast<int>(ports_.size()); }
  bool Is(Unlike what) const override {
    // A gadget on dummy_hcd: no QEMU xHCI between, packets move as the
    // device takes them. Over usbredir the device sees each transfer whole
    // with the chip's addresses.
    if (gadget_) return what != Unlike::PartialOut && what != Unlike::StopTakesAll;
    return what != Unlike::Renumbered && what != Unlike::PacketsOnly;
  }

  uint32_t Plug(const std::string &description, const std::string &port) override {
    const auto it = ports_.find(port);
    if (it == ports_.end() || it->second.plugged) return 0;
    sim::DeviceSpec spec;
    std::string error;
    if (!sim::ParseDeviceSpec(description, &spec, &error)) return 0;
    std::unique_ptr<sim::Model> model = sim::Model::Create(spec);
    if (!model) return 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      model_ = model->Endpoints();
    }
    if (!Command(port, "serve " + description)) return 0;
    it->second.plugged = true;
    if (Is(Unlike::KernelRefuses) && (spec.noConfig || spec.descriptor != 0)) {
      // usbcore tries, and never adds the device: nothing to wait for.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return it->second.location;
    }
    // Enumerated, configured (when the model has a configuration) and its
    // usbfs node made, so that a Start after this finds it.
    const std::string sysfs = Sysfs(it->second);
    const bool seen = Within(15000, [&sysfs] {
      return Exists(sysfs + "/bConfigurationValue") && Exists(sysfs + "/dev");
    });
    if (!seen) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the node's permissions
    return it->second.location;
  }

  bool Unplug(uint32_t location) override {
    for (auto &port : ports_) {
      if (port.second.location != location || !port.second.plugged) continue;
      port.second.plugged = false;
      const std::string sysfs = Sysfs(port.second);
      return Command(port.first, "unplug") && Within(10000, [&sysfs] { return !Exists(sysfs); });
    }
    return false;
  }

  uint32_t LocationOf(const std::string &port) const override {
    const auto it = ports_.find(port);
    return it != ports_.end() ? it->second.location : LocationOfPort(port);
  }

  std::string NameOf(const std::string &, const std::string &port) const override {
    const auto it = ports_.find(port);
    return "USB device " + (it != ports_.end() ? it->second.name : "1-" + port);
  }

  unsigned Waiting(platform::BackendDevice &device, uint8_t endpoint) override {
    char command[32];
    std::snprintf(command, sizeof command, "waiting %02x", endpoint);
    for (auto &port : ports_) {
      if (port.second.location != device.LocationID()) continue;
      std::string answer;
      if (!Command(port.first, command, &answer)) return ~0u;
      return static_cast<unsigned>(std::strtoul(answer.c_str() + 3, nullptr, 10));
    }
    return ~0u;
  }

 protected:
  std::unique_ptr<platform::Backend> MakeBackend() override {
    if (!gadget_) return platform::MakeLibusbBackend();
    return std::make_unique<RenumberedBackend>(platform::MakeLibusbBackend(), &model_, &mu_);
  }

 private:
  struct Port {
    std::string name;  // the device's sysfs name there
    uint32_t location = 0;
    bool plugged = false;
  };
  static std::string Sysfs(const Port &port) { return "/sys/bus/usb/devices/" + port.name; }

  // Sends one command line for `port` and reads its answer ("ok ..." or
  // "error: ..."); true for "ok". Input left over from earlier commands is
  // dropped first.
  bool Command(const std::string &port, const std::string &command, std::string *answer = nullptr) {
    if (fd_ < 0) return false;
    for (pollfd p = {fd_, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
      char stale[256];
      if (read(fd_, stale, sizeof stale) <= 0) break;
    }
    const std::string out = (multiplexed_ ? "@" + port + " " : "") + command + "\n";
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

  bool gadget_ = false;
  bool multiplexed_ = false;           // commands name their port: "@5 unplug"
  std::map<std::string, Port> ports_;  // by the cases' port names
  std::mutex mu_;
  std::vector<uint8_t> model_;  // the endpoints of the model last plugged (mu_)
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Rig> Rig::Make() { return std::make_unique<KernelRig>(); }

}  // namespace brelk::test
