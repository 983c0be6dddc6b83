// Commands.cpp - faults and plugging on command (Commands.h).
#include "Commands.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace brelk::device {

namespace {

// Steady rather than wall-clock time, so setting the system clock cannot bring a pending replug
// forward or hold it back.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Accepts a whole word of hex that fits a byte and has a non-zero endpoint number: "81" gives
// 0x81, while "80" (number 0), "181" (above 0xFF) and "8x" (a character left over) are refused.
// *endpoint is written only on success.
bool ParseEndpoint(const std::string &text, uint8_t *endpoint) {
  if (text.empty()) return false;
  char *end = nullptr;
  unsigned long value = strtoul(text.c_str(), &end, 16);
  if (*end != '\0' || value > 0xFF || (value & 0x0F) == 0) return false;
  *endpoint = static_cast<uint8_t>(value);
  return true;
}

// Long enough for the host to take a removal before the next arrival.
constexpr long long kServeGapMs = 300;

}  // namespace

// The loop's callbacks hold this object, so each descriptor is unwatched before it is closed. The
// loop must therefore outlive this object. Standard input belongs to the process and stays open.
Commands::~Commands() {
  for (auto &c : clients_) {
    loop_->Unwatch(c.first);
    if (c.first != STDIN_FILENO) close(c.first);
  }
  if (listener_ >= 0) {
    loop_->Unwatch(listener_);
    close(listener_);
    unlink(path_.c_str());
  }
}

bool Commands::Listen(const std::string &path, std::string *error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof address.sun_path) {
    *error = "control socket path too long: " + path;
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0) {
    *error = "cannot listen on control socket " + path + ": " + strerror(errno);
    // Closed only after the message is built, because close may change the errno that strerror
    // reads.
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return false;
  }
  // Set only on success: the destructor unlinks the socket file only if this object bound it.
  path_ = path;
  loop_->Watch(listener_, POLLIN, [this](short) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    clients_[fd];
    loop_->Watch(fd, POLLIN, [this, fd](short) { Readable(fd); });
  });
  return true;
}

void Commands::Read(int fd) {
  clients_[fd];
  loop_->Watch(fd, POLLIN, [this, fd](short) { Readable(fd); });
}

void Commands::Drop(int fd) {
  loop_->Unwatch(fd);
  if (fd != STDIN_FILENO) close(fd);
  clients_.erase(fd);
}

void Commands::Readable(int fd) {
  char buffer[512];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Drop(fd);
    return;
  }
  // A command may arrive split over several reads; its beginning waits here until a line end
  // comes.
  std::string &partial = clients_[fd];
  partial.append(buffer, static_cast<size_t>(n));
  // Earlier reads leave no line end behind, so only an unfinished line can grow this far.
  if (partial.size() > 4096) {  // no command is that long
    Drop(fd);
    return;
  }
  size_t newline;
  // Either character ends a line, so "\r\n" gives an additional empty line, which is skipped
  // below.
  while ((newline = partial.find_first_of("\r\n")) != std::string::npos) {
    std::string line = partial.substr(0, newline);
    partial.erase(0, newline + 1);
    if (line.empty() || line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0) continue;
    std::string answer = Run(line) + "\n";
    served_->Wake();  // a halt, say, ends transfers that wait
    // Answers are short; a client that does not read them loses them.
    const int out = fd == STDIN_FILENO ? STDOUT_FILENO : fd;
    ssize_t ignored = write(out, answer.data(), answer.size());
    (void)ignored;
    // `partial` refers into clients_, so the loop must not go round again once the entry is gone.
    if (clients_.find(fd) == clients_.end()) return;
  }
}

std::string Commands::Run(const std::string &line) {
  std::istringstream words(line);
  std::string command, argument, extra;
  words >> command >> argument >> extra;
  if (!extra.empty()) return "error: too many words: " + line;
  if (transport_ == nullptr) return "error: no host connected yet";
  if (command == "unplug" && argument.empty()) {
    // A replug still pending is dropped, or Tick would soon undo this explicit unplug.
    replugAtMs_ = 0;
    transport_->Unplug();
  } else if (command == "plug" && argument.empty()) {
    replugAtMs_ = 0;
    transport_->Plug();
  } else if (command == "replug") {
    long ms = 200;
    if (!argument.empty()) {
      char *end = nullptr;
      ms = strtol(argument.c_str(), &end, 10);
      if (*end != '\0' || ms < 0 || ms > 600000) return "error: replug MS: 0 to 600000";
    }
    transport_->Unplug();
    // Only the time is noted here, so "ok" is answered before the device is back. Tick does the
    // plugging: "replug 0" waits for the next tick, and a second replug replaces the first one's
    // time.
    replugAtMs_ = NowMs() + ms;
  } else if (command == "stall" || command == "babble") {
    uint8_t endpoint = 0;
    if (!ParseEndpoint(argument, &endpoint) || !served_->HasEndpoint(endpoint))
      return "error: " + command + " EP: an endpoint address of the device, in hex";
    if (command == "stall")
      served_->Halt(endpoint);
    else if (!transport_->Babbles())
      return "error: babble: a gadget's controller sends no packet larger than its endpoint's";
    else if (endpoint & 0x80)
      served_->Babble(endpoint);
    else
      return "error: babble EP: an IN endpoint";
  } else if (command == "serve" && !argument.empty()) {
    std::string error;
    // Comes before the unplug, so a refused description does not disconnect the device.
    if (!served_->Describe(argument, &error, transport_)) return "error: " + error;
    // The host sees the device leave, and the new one arrive at the same port.
    transport_->Unplug();
    replugAtMs_ = NowMs() + kServeGapMs;
  } else if (command == "waiting") {
    uint8_t endpoint = 0;
    if (!ParseEndpoint(argument, &endpoint) || !served_->HasEndpoint(endpoint))
      return "error: waiting EP: an endpoint address of the device, in hex";
    return "ok " + std::to_string(transport_->Waiting(endpoint));
  } else if (command == "status" && argument.empty()) {
    return std::string("ok ") + (transport_->Plugged() ? "plugged" : "unplugged");
  } else if (command == "quit" && argument.empty()) {
    loop_->Quit(0);
  } else {
    return "error: unknown command: " + line;
  }
  return "ok " + line;
}

void Commands::Tick() {
  if (replugAtMs_ != 0 && NowMs() >= replugAtMs_) {
    // Cleared first, so that one replug plugs only once.
    replugAtMs_ = 0;
    if (transport_ != nullptr) transport_->Plug();
  }
}

}  // namespace brelk::device
