// Loop.h - the one-thread poll loop brelk-device runs on: file descriptors
// with a callback each, and a tick for what waits without a descriptor.
//
// Threads: one; every callback runs on the thread in Run. Quit may be called
// from a callback.
#pragma once

#include <poll.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

namespace brelk::device {

class Loop {
 public:
  // Calls `ready(revents)` whenever `fd` has one of `events`; replaces an
  // earlier watch of the same fd.
  void Watch(int fd, short events, std::function<void(short)> ready) {
    watches_[fd] = {events, std::move(ready)};
  }
  void SetEvents(int fd, short events) {
    auto it = watches_.find(fd);
    if (it != watches_.end()) it->second.events = events;
  }
  void Unwatch(int fd) { watches_.erase(fd); }
  // Called after every round of callbacks (and at least every `tickMs`).
  void SetTick(int tickMs, std::function<void()> tick) {
    tickMs_ = tickMs;
    tick_ = std::move(tick);
  }
  void Quit(int status) {
    quit_ = true;
    status_ = status;
  }
  int Run() {
    while (!quit_) {
      std::vector<pollfd> fds;
      for (auto &w : watches_) fds.push_back({w.first, w.second.events, 0});
      int n = poll(fds.data(), fds.size(), tick_ ? tickMs_ : -1);
      if (n < 0 && errno != EINTR) return 1;
      for (auto &p : fds) {
        if (p.revents == 0 || quit_) continue;
        auto it = watches_.find(p.fd);
        if (it == watches_.end()) continue;  // unwatched by an earlier callback
        auto ready = it->second.ready;       // the callback may unwatch itself
        ready(p.revents);
      }
      if (tick_ && !quit_) tick_();
    }
    return status_;
  }

 private:
  struct WatchEntry {
    short events;
    std::function<void(short)> ready;
  };
  std::map<int, WatchEntry> watches_;
  std::function<void()> tick_;
  int tickMs_ = -1;
  bool quit_ = false;
  int status_ = 0;
};

}  // namespace brelk::device
