// Commands.h - faults and plugging on command, one line each, from clients of
// a control socket (--control PATH) and from standard input (--commands -):
//
//   unplug          disconnects the device; transfers in flight end with it
//   plug            connects it again (a fresh device: nothing buffered)
//   replug [MS]     unplug, and plug MS milliseconds later (default 200)
//   stall EP        endpoint EP (hex, bit 7 for IN) halts until the host
//                   clears the halt
//   babble EP       the next IN transfer of EP ends in a babble
//   serve DESCRIPTION  the device is unplugged and comes back 300 ms later
//                   as DESCRIPTION (a fresh model, at the same port)
//   waiting EP      "ok N": N transfers of endpoint EP (hex) wait in the
//                   device
//   status          "plugged" or "unplugged"
//   quit            ends brelk-device
//
// Each command is answered on the same connection by one line, "ok COMMAND"
// or "error: WHY". Lines that are themselves such answers are ignored, so a
// client behind a serial line that echoes does not loop.
//
// Threads: the loop's thread only.
#pragma once

#include <map>
#include <string>

#include "Loop.h"
#include "Served.h"

namespace brelk::device {

class Commands {
 public:
  Commands(Served *served, Loop *loop) : served_(served), loop_(loop) {}
  ~Commands();
  Commands(const Commands &) = delete;
  Commands &operator=(const Commands &) = delete;

  void SetTransport(Transport *transport) { transport_ = transport; }
  // Listens on a unix socket at `path`. False (with *error) when it cannot.
  bool Listen(const std::string &path, std::string *error);
  // Reads commands from `fd` (standard input); its end is not an error.
  void Read(int fd);
  // Runs one command line; the answer, without its newline.
  std::string Run(const std::string &line);
  // Called on every loop tick: a replug whose time has come.
  void Tick();

 private:
  void Readable(int fd);
  void Drop(int fd);

  Served *const served_;
  Loop *const loop_;
  Transport *transport_ = nullptr;
  int listener_ = -1;
  std::string path_;
  std::map<int, std::string> clients_;  // fd -> the partial line read so far
  long long replugAtMs_ = 0;            // 0: none due
};

}  // namespace brelk::device
