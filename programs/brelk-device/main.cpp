// brelk-device - serves a device of the simulated bus as a real USB device.
//
//   brelk-device [options] DESCRIPTION
//
// DESCRIPTION is what BRELK_SIM takes for one device: loopback, sourcesink,
// trio or replay:file=CAPTURE, with the knobs (stall=, short=, over=, fifo=,
// speed=, desc=, config=, iface=, vid=, pid=). The device's behaviour is the
// simulated bus's own: the same model code answers every transfer.
//
// Transports (one of):
//   --connect ADDR   usbredir: connects to ADDR, a unix socket PATH or
//                    HOST:PORT (QEMU's usb-redir chardev as the server),
//                    trying for --wait seconds (10)
//   --listen ADDR    usbredir: listens on PATH or [HOST:]PORT for one host
//   --gadget         FunctionFS: a USB gadget of this machine's own (root),
//                    on the UDC --udc NAME or the first one (Gadget.h)
// Commands (Commands.h): --control PATH (a unix socket), --commands - (stdin).
// --unplugged: the device starts unplugged (see "plug").
//
// Ends with 0 when the host goes away, on "quit" or on SIGINT or SIGTERM
// (a gadget is taken down first); 1 with one line on standard error for
// anything it cannot do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Commands.h"
#include "Gadget.h"
#include "Loop.h"
#include "Redir.h"
#include "Served.h"

namespace {

using brelk::device::Commands;
using brelk::device::GadgetTransport;
using brelk::device::Loop;
using brelk::device::RedirTransport;
using brelk::device::Served;

int Fail(const std::string &why) {
  fprintf(stderr, "brelk-device: %s\n", why.c_str());
  return 1;
}

void Usage(FILE *out) {
  fprintf(
      out,
      "usage: brelk-device (--connect ADDR | --listen ADDR | --gadget [--udc NAME])\n"
      "                    [--wait S] [--control PATH] [--commands -] [--unplugged] DESCRIPTION\n"
      "  ADDR: a unix socket path, HOST:PORT or (listen) PORT\n"
      "  --gadget: a USB gadget through configfs and FunctionFS (root)\n"
      "  DESCRIPTION: loopback, sourcesink, trio or replay:file=CAPTURE, with knobs\n");
}

// A stream socket for ADDR: a unix path (with a '/', or no ':'), else HOST:PORT.
bool Address(const std::string &text, bool listening, sockaddr_storage *out, socklen_t *length,
             std::string *error) {
  memset(out, 0, sizeof *out);
  const size_t colon = text.rfind(':');
  if (text.find('/') != std::string::npos || colon == std::string::npos) {
    if (!listening && text.find('/') == std::string::npos && !text.empty() &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      // A bare number to connect to: localhost's port.
      return Address("127.0.0.1:" + text, false, out, length, error);
    }
    if (listening && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      return Address("0.0.0.0:" + text, true, out, length, error);
    auto *un = reinterpret_cast<sockaddr_un *>(out);
    if (text.empty() || text.size() >= sizeof un->sun_path) {
      *error = "not a socket path: \"" + text + "\"";
      return false;
    }
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, text.c_str(), text.size() + 1);
    *length = sizeof(sockaddr_un);
    return true;
  }
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.empty()) host = listening ? "0.0.0.0" : "127.0.0.1";
  char *end = nullptr;
  long number = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 1 || number > 65535) {
    *error = "not a port: \"" + port + "\"";
    return false;
  }
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = "unknown host: \"" + host + "\"";
    return false;
  }
  memcpy(out, found->ai_addr, found->ai_addrlen);
  *length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

int Connect(const std::string &text, double waitSeconds, std::string *error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!Address(text, false, &address, &length, error)) return -1;
  const int tries = waitSeconds <= 0 ? 1 : static_cast<int>(waitSeconds * 10) + 1;
  for (int i = 0; i < tries; ++i) {
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    const int why = errno;
    close(fd);
    *error = "cannot connect to " + text + ": " + strerror(why);
    if (i + 1 < tries) usleep(100000);
  }
  return -1;
}

int Accept(const std::string &text, std::string *error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!Address(text, true, &address, &length, error)) return -1;
  int listener = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (address.ss_family != AF_UNIX) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      listen(listener, 1) != 0) {
    *error = "cannot listen on " + text + ": " + strerror(errno);
    if (listener >= 0) close(listener);
    return -1;
  }
  fprintf(stderr, "brelk-device: waiting for the host on %s\n", text.c_str());
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) *error = "accept on " + text + ": " + strerror(errno);
  close(listener);
  if (address.ss_family == AF_UNIX) unlink(reinterpret_cast<sockaddr_un *>(&address)->sun_path);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a closed socket is a write error, handled where it happens
  std::string connectTo, listenOn, controlPath, description, udc;
  bool commandsOnStdin = false, unplugged = false, gadget = false;
  double waitSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string *into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--connect") {
      if (!value(&connectTo)) return Fail("--connect needs an address");
    } else if (arg == "--listen") {
      if (!value(&listenOn)) return Fail("--listen needs an address");
    } else if (arg == "--gadget") {
      gadget = true;
    } else if (arg == "--udc") {
      if (!value(&udc) || udc.empty() || udc.find('/') != std::string::npos || udc[0] == '.')
        return Fail("--udc needs a controller's name, as /sys/class/udc lists it");
    } else if (arg == "--control") {
      if (!value(&controlPath)) return Fail("--control needs a socket path");
    } else if (arg == "--commands") {
      if (!value(&text) || text != "-") return Fail("--commands takes - (standard input)");
      commandsOnStdin = true;
    } else if (arg == "--wait") {
      char *end = nullptr;
      if (!value(&text) || (waitSeconds = strtod(text.c_str(), &end), *end != '\0') ||
          waitSeconds < 0 || waitSeconds > 3600)
        return Fail("--wait takes seconds, 0 to 3600");
    } else if (arg == "--unplugged") {
      unplugged = true;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage(stderr);
      return Fail("unknown option " + arg);
    } else if (description.empty()) {
      description = arg;
    } else {
      return Fail("one device description only (got \"" + description + "\" and \"" + arg + "\")");
    }
  }
  const int transports = !connectTo.empty() + !listenOn.empty() + gadget;
  if (description.empty() || transports != 1 || (!udc.empty() && !gadget)) {
    Usage(stderr);
    return 1;
  }
  std::string error;
  std::unique_ptr<Served> served = Served::Make(description, &error);
  if (!served) return Fail(error);

  Loop loop;
  Commands commands(served.get(), &loop);
  if (!controlPath.empty() && !commands.Listen(controlPath, &error)) return Fail(error);
  if (commandsOnStdin) commands.Read(STDIN_FILENO);
  std::unique_ptr<brelk::device::Transport> transport;
  loop.SetTick(20, [&commands, &transport] {
    commands.Tick();
    if (transport) transport->Tick();
  });
  if (gadget) {
    transport = GadgetTransport::Make(served.get(), &loop, udc, !unplugged, &error);
    if (!transport) return Fail(error);
    fprintf(stderr, "brelk-device: serving %s as a USB gadget\n", description.c_str());
  } else {
    const int fd =
        !connectTo.empty() ? Connect(connectTo, waitSeconds, &error) : Accept(listenOn, &error);
    if (fd < 0) return Fail(error);
    fprintf(stderr, "brelk-device: serving %s over usbredir\n", description.c_str());
    transport = std::make_unique<RedirTransport>(served.get(), &loop, fd, !unplugged);
  }
  // SIGINT and SIGTERM end the loop, so that what was set up is taken down (from
  // here on: a wait for the host above may be interrupted as usual).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int signals = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals >= 0) loop.Watch(signals, POLLIN, [&loop](short) { loop.Quit(0); });

  commands.SetTransport(transport.get());
  const int status = loop.Run();
  commands.SetTransport(nullptr);
  transport.reset();
  if (signals >= 0) close(signals);
  return status;
}
