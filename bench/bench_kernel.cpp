// Transfers on real USB, through the library against a plain libusb-1.0
// program making the same transfers (what a user would write instead), in one
// process so that both figures come from one boot of one machine. Run by the
// kernel stage in its guest (scripts/kernel-test.sh), where brelk-device
// serves the device over usbredir; absolute rates under emulation mean
// nothing, the ratios do (goal: the library at least 0.9 of plain libusb).
//  - synchronous echo round trips of 64 and 4096 bytes on a loopback: one
//    write to the bulk OUT pipe, then reads from the bulk IN pipe until all
//    came back (BrelkWriteData/BrelkReadData against libusb_bulk_transfer);
//  - buffered upload and download on a sourcesink: the library's 64-byte
//    read and write chains with its queues and run loop, against one
//    64-byte asynchronous libusb transfer kept in flight the same way.
//    What each 64-byte transfer costs in system calls, counted in the guest
//    (libusb 1.0.26, GLib 2.74; counted with an LD_PRELOAD counter, not
//    strace, whose slow system calls let the device end every transfer
//    before the next reap): plain libusb 4 (its poll, which waits for the
//    device, the reap, the reap that ends with EAGAIN, the submission); the
//    library 5 and one iteration of the run loop (GLib's poll, which waits,
//    then libusb's own poll with no wait, as libusb_handle_events_* always
//    polls, and the same three ioctls). The extra poll and the iteration are
//    what completing on the host's run loop with one transfer in flight
//    costs; under emulation each costs several percent of a transfer. The
//    same chains with libusb's events handled from a GLib loop of their own
//    (a program that uses libusb itself and completes on its run loop) split
//    the shortfall into that cost and the library's own share.
//  - hot-plug latency: brelk-device connects the device (usbredir connect,
//    commanded over the guest's serial line to it), and the times until the
//    kernel shows it in sysfs and until the library's notify routine hears of
//    it are taken; the same for a disconnect. Medians of a few rounds.
// The first device present is used; the echo benchmarks need a loopback
// (--benchmark_filter=Echo), the buffered ones a sourcesink
// (--benchmark_filter=load); the hot-plug one (--benchmark_filter=Hotplug)
// any device at the port brelk-device serves, and that device present when
// it starts and again when it ends. Run the hot-plug one on its own: without
// a udev daemon the plain libusb side never learns of a re-plugged device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "BrelkLib.h"

namespace {

constexpr uint8_t kOut = 0x02;  // the family's bulk OUT and IN endpoints (pipes 2 and 1)
constexpr uint8_t kIn = 0x82;
constexpr uint32_t kChunk = 64;  // the library's buffered transfers
constexpr uint32_t kBlock = 4096;
// Fixed counts per run (a few tenths of a second each in the guest), so that
// repetitions may be interleaved at random (--benchmark_enable_random_
// interleaving): on a shared host a busy moment then falls on the library
// and on plain libusb alike.
constexpr int kEchoes = 500;
constexpr int kBlocks = 32;

uint32_t gLocation = 0;
libusb_context *gContext = nullptr;

// ---------------------------------------------------------------- library

bool LibraryOpen(benchmark::State &state) {
  if (BrelkOpenDevice(gLocation) != 0) {
    state.SkipWithError("BrelkOpenDevice failed");
    return false;
  }
  BrelkSetTimeout(gLocation, 5000, 5000);
  return true;
}

void BM_LibraryEcho(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  if (!LibraryOpen(state)) return;
  std::vector<uint8_t> out(size, 0x5a), in(size);
  for (auto _ : state) {
    uint32_t length = size;
    if (BrelkWriteData(gLocation, out.data(), &length) == 0 || length != size) {
      state.SkipWithError("write failed");
      break;
    }
    uint32_t got = 0;
    while (got < size) {
      length = size - got;
      if (BrelkReadData(gLocation, in.data() + got, &length) == 0) break;
      got += length;
    }
    if (got != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryEcho)->Arg(64)->Arg(4096)->Iterations(kEchoes)->UseRealTime();

void BM_LibraryUpload(benchmark::State &state) {
  if (!LibraryOpen(state)) return;
  BrelkSetBufUpload(gLocation, 1);
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    uint32_t got = 0;
    while (got < kBlock) {
      uint32_t length = kBlock - got;
      BrelkReadData(gLocation, block.data() + got, &length);
      got += length;
      if (length == 0) g_main_context_iteration(nullptr, TRUE);  // the read chain runs here
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  BrelkSetBufUpload(gLocation, 0);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryUpload)->Iterations(kBlocks)->UseRealTime();

void BM_LibraryDownload(benchmark::State &state) {
  if (!LibraryOpen(state)) return;
  BrelkSetBufDownload(gLocation, 1);
  std::vector<uint8_t> block(kBlock, 0x33);
  for (auto _ : state) {
    uint32_t put = 0;
    while (put < kBlock) {
      uint32_t length = kBlock - put;
      BrelkWriteData(gLocation, block.data() + put, &length);
      put += length;
      if (length == 0) g_main_context_iteration(nullptr, TRUE);  // the write chain runs here
    }
  }
  while (BrelkQueryBufDownload(gLocation) != 0 && BrelkQueryBufDownload(gLocation) != 0xFFFFFFFFu)
    g_main_context_iteration(nullptr, TRUE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  BrelkSetBufDownload(gLocation, 0);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryDownload)->Iterations(kBlocks)->UseRealTime();

// ---------------------------------------------------------------- plain libusb

// The first device of the family's vendor IDs, opened with interface 0
// claimed; null (and the state skipped) when there is none.
libusb_device_handle *PlainOpen(benchmark::State &state) {
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(gContext, &list);
  libusb_device_handle *handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != 0x5a17 && d.idVendor != 0x2e4d) continue;
    if (libusb_open(list[i], &handle) != 0) handle = nullptr;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (handle != nullptr && libusb_claim_interface(handle, 0) != 0) {
    libusb_close(handle);
    handle = nullptr;
  }
  if (handle == nullptr) state.SkipWithError("no device for libusb");
  return handle;
}

void PlainClose(libusb_device_handle *handle) {
  libusb_release_interface(handle, 0);
  libusb_close(handle);
}

void BM_LibusbEcho(benchmark::State &state) {
  const auto size = static_cast<int>(state.range(0));
  libusb_device_handle *handle = PlainOpen(state);
  if (handle == nullptr) return;
  std::vector<uint8_t> out(static_cast<size_t>(size), 0x5a), in(static_cast<size_t>(size));
  for (auto _ : state) {
    int moved = 0;
    if (libusb_bulk_transfer(handle, kOut, out.data(), size, &moved, 5000) != 0 || moved != size) {
      state.SkipWithError("write failed");
      break;
    }
    int got = 0;
    while (got < size) {
      moved = 0;
      if (libusb_bulk_transfer(handle, kIn, in.data() + got, size - got, &moved, 5000) != 0) break;
      got += moved;
    }
    if (got != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  PlainClose(handle);
}
BENCHMARK(BM_LibusbEcho)->Arg(64)->Arg(4096)->Iterations(kEchoes)->UseRealTime();

// One 64-byte transfer kept in flight: each completion counts its bytes and
// submits the transfer again, as the library's chains do, and like theirs
// with no timeout (a timeout would arm and disarm libusb's timerfd at every
// transfer, work the library's chains do not do).
struct Chain {
  libusb_transfer *transfer = nullptr;
  uint8_t buffer[kChunk] = {};
  uint64_t moved = 0;
  bool failed = false;
  bool stop = false;
  bool inFlight = false;
};

void LIBUSB_CALL ChainDone(libusb_transfer *transfer) {
  auto *chain = static_cast<Chain *>(transfer->user_data);
  chain->inFlight = false;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    chain->failed = true;
    return;
  }
  chain->moved += static_cast<uint64_t>(transfer->actual_length);
  if (!chain->stop) chain->inFlight = libusb_submit_transfer(transfer) == 0;
}

// libusb's file descriptors watched by a GLib source on a context of its own,
// as a GLib program that uses libusb directly would do it: GLib polls them,
// then libusb handles the events (and, inside, polls once more without
// waiting). The fds are taken once, after the device was opened: nothing
// opens or closes meanwhile.
gboolean LibusbDispatch(GSource *, GSourceFunc, gpointer) {
  timeval zero = {0, 0};
  libusb_handle_events_timeout_completed(gContext, &zero, nullptr);
  return G_SOURCE_CONTINUE;
}
GSourceFuncs gLibusbSourceFuncs = {nullptr, nullptr, LibusbDispatch, nullptr, nullptr, nullptr};

GMainContext *LibusbLoop() {
  GMainContext *loop = g_main_context_new();
  GSource *source = g_source_new(&gLibusbSourceFuncs, sizeof(GSource));
  const libusb_pollfd **fds = libusb_get_pollfds(gContext);
  for (int i = 0; fds != nullptr && fds[i] != nullptr; ++i)
    g_source_add_unix_fd(source, fds[i]->fd, static_cast<GIOCondition>(fds[i]->events));
  libusb_free_pollfds(fds);
  g_source_attach(source, loop);
  g_source_unref(source);
  return loop;
}

// `underGLib`: libusb's events are handled from a GLib context of its own
// (LibusbLoop) instead of by libusb_handle_events.
void PlainChain(benchmark::State &state, uint8_t endpoint, bool underGLib) {
  libusb_device_handle *handle = PlainOpen(state);
  if (handle == nullptr) return;
  GMainContext *loop = underGLib ? LibusbLoop() : nullptr;
  auto pump = [loop] {
    if (loop != nullptr) {
      g_main_context_iteration(loop, TRUE);
    } else {
      libusb_handle_events(gContext);
    }
  };
  Chain chain;
  chain.transfer = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(chain.transfer, handle, endpoint, chain.buffer, kChunk, ChainDone,
                            &chain, 0);
  chain.inFlight = libusb_submit_transfer(chain.transfer) == 0;
  uint64_t target = 0;
  for (auto _ : state) {
    target += kBlock;
    while (chain.moved < target && !chain.failed) pump();
    if (chain.failed) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  chain.stop = true;
  if (chain.inFlight) libusb_cancel_transfer(chain.transfer);
  while (chain.inFlight) libusb_handle_events(gContext);
  libusb_free_transfer(chain.transfer);
  if (loop != nullptr) g_main_context_unref(loop);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  PlainClose(handle);
}

void BM_LibusbUpload(benchmark::State &state) { PlainChain(state, kIn, false); }
BENCHMARK(BM_LibusbUpload)->Iterations(kBlocks)->UseRealTime();

void BM_LibusbDownload(benchmark::State &state) { PlainChain(state, kOut, false); }
BENCHMARK(BM_LibusbDownload)->Iterations(kBlocks)->UseRealTime();

// The same chains with libusb's events handled from a GLib main loop: what
// completing on the host's run loop costs a program that uses libusb itself.
void BM_LibusbGLibUpload(benchmark::State &state) { PlainChain(state, kIn, true); }
BENCHMARK(BM_LibusbGLibUpload)->Iterations(kBlocks)->UseRealTime();

void BM_LibusbGLibDownload(benchmark::State &state) { PlainChain(state, kOut, true); }
BENCHMARK(BM_LibusbGLibDownload)->Iterations(kBlocks)->UseRealTime();

// ---------------------------------------------------------------- hot-plug

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Where the kernel stage's brelk-device plugs its device (QEMU's xHCI, bus 1,
// port 2), and the serial line to its command socket.
constexpr const char *kSysfsDevice = "/sys/bus/usb/devices/1-2";
constexpr const char *kControlLine = "/dev/ttyS1";

// brelk-device's command line: one command, one answer ("ok ..." or
// "error: ..."), as the contract suite's kernel rig uses it.
class ControlLine {
 public:
  ControlLine() {
    fd_ = open(kControlLine, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~ControlLine() {
    if (fd_ >= 0) close(fd_);
  }
  ControlLine(const ControlLine &) = delete;
  ControlLine &operator=(const ControlLine &) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Sends the command; the answer is read later by Answered, so that nothing
  // waits for it while the device comes or goes.
  bool Send(const std::string &command) {
    tcflush(fd_, TCIFLUSH);  // answers left over from earlier commands
    const std::string line = command + "\n";
    return write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // True when the answer to the last command is "ok" (within 5 s).
  bool Answered() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      const size_t newline = got_.find('\n');
      if (newline != std::string::npos) {
        const std::string first = got_.substr(0, newline);
        got_.erase(0, newline + 1);
        if (first.rfind("ok", 0) == 0) return true;
        if (first.rfind("error", 0) == 0) return false;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[128];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      got_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// Looks at sysfs every millisecond, on a thread of its own, for the moment
// the device appears there (its idVendor, written when the kernel has
// enumerated it) and then is configured (its bConfigurationValue holds one:
// what the library waits for, up to a limit, before it reports an arrival),
// or for the moment it is gone; gives up after 10 s (1 s for the
// configuration). The guest has one CPU,
// busy with the kernel's enumeration and the library at that moment: the
// thread runs at a real-time priority where it may (the guest's tests run as
// root), so that it looks when its millisecond is up rather than when the
// scheduler gets round to it.
class SysfsWatch {
 public:
  explicit SysfsWatch(bool appear)
      : thread_([this, appear] {
          sched_param priority{};
          priority.sched_priority = 1;
          pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);  // or as it is
          const std::string path = std::string(kSysfsDevice) + (appear ? "/idVendor" : "");
          const std::string configuration = std::string(kSysfsDevice) + "/bConfigurationValue";
          const auto end = Clock::now() + std::chrono::seconds(10);
          while (!stop_.load() && Clock::now() < end) {
            if (seen_ == Clock::time_point{} && (access(path.c_str(), F_OK) == 0) == appear)
              seen_ = Clock::now();
            if (seen_ != Clock::time_point{} && (!appear || HasValue(configuration))) {
              configured_ = appear ? Clock::now() : seen_;
              return;
            }
            // A device the kernel does not configure (at once) is reported
            // without its configuration (see the libusb backend's Core).
            if (seen_ != Clock::time_point{} && Clock::now() - seen_ > std::chrono::seconds(1))
              return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SysfsWatch() { Stop(); }
  SysfsWatch(const SysfsWatch &) = delete;
  SysfsWatch &operator=(const SysfsWatch &) = delete;

  // When the change was seen, and when the device was configured; the
  // clock's epoch for what was not seen (in 10 s).
  Clock::time_point Seen() {
    Finish();
    return seen_;
  }
  Clock::time_point Configured() {
    Finish();
    return configured_;
  }
  void Stop() {
    stop_ = true;
    Finish();
  }

 private:
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  static bool HasValue(const std::string &path) {
    char text[8] = {};
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const bool has =
        std::fgets(text, sizeof text, f) != nullptr && text[0] >= '0' && text[0] <= '9';
    std::fclose(f);
    return has;
  }

  std::atomic<bool> stop_{false};
  // Written by the thread, read after the join.
  Clock::time_point seen_{};
  Clock::time_point configured_{};
  std::thread thread_;
};

// What the notify routine heard, and when. The routine runs on the loading
// thread (this program's main thread) inside its run loop.
struct Notice {
  int32_t location;
  Clock::time_point at;
};
std::vector<Notice> gNotices;

void Notified(int32_t location) { gNotices.push_back({location, Clock::now()}); }

// Iterates the main thread's context until the routine hears `location`
// (at most 10 s); when it was heard, or the clock's epoch.
Clock::time_point AwaitNotice(int32_t location) {
  // A tick, so that a notice that never comes ends the wait.
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto end = Clock::now() + std::chrono::seconds(10);
  Clock::time_point at{};
  while (at == Clock::time_point{} && Clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    for (const Notice &n : gNotices) {
      if (n.location == location) at = n.at;
    }
  }
  g_source_remove(tick);
  return at;
}

// The medians of the last hot-plug run, for the summary (0: not run).
struct HotplugFigures {
  int rounds = 0;
  // Arrival: connect to sysfs, to the notify routine, and the library's
  // share (notify less sysfs, per round); the same for the removal.
  double sysfs = 0, configured = 0, notify = 0, share = 0;
  double removedSysfs = 0, removedNotify = 0, removedShare = 0;
} gHotplug;

// Per round: disconnect, then connect again. The times run from the command
// sent to brelk-device (the serial line's trip included) to the kernel's
// sysfs and to the notify routine; the benchmark's own time is connect to
// notify.
void BM_Hotplug(benchmark::State &state) {
  ControlLine control;
  if (!control.Ok()) {
    state.SkipWithError("no serial line to brelk-device");
    return;
  }
  BrelkSetDeviceNotify(Notified);
  const auto arrival = static_cast<int32_t>(gLocation);
  const auto removal = static_cast<int32_t>(0u - gLocation);
  std::vector<double> sysfs, configured, notify, share, removedSysfs, removedNotify, removedShare;
  for (auto _ : state) {
    gNotices.clear();
    SysfsWatch gone(false);
    auto t0 = Clock::now();
    if (!control.Send("unplug")) {
      state.SkipWithError("cannot write to the serial line");
      break;
    }
    const Clock::time_point removedAt = AwaitNotice(removal);
    const Clock::time_point goneAt = gone.Seen();
    if (!control.Answered() || removedAt == Clock::time_point{} || goneAt == Clock::time_point{}) {
      state.SkipWithError("no removal seen (sysfs or notify routine) within 10 s");
      break;
    }
    removedSysfs.push_back(Ms(goneAt - t0));
    removedNotify.push_back(Ms(removedAt - t0));
    removedShare.push_back(Ms(removedAt - goneAt));

    SysfsWatch appeared(true);
    t0 = Clock::now();
    if (!control.Send("plug")) {
      state.SkipWithError("cannot write to the serial line");
      break;
    }
    const Clock::time_point arrivedAt = AwaitNotice(arrival);
    const Clock::time_point shownAt = appeared.Seen();
    const Clock::time_point configuredAt = appeared.Configured();
    if (!control.Answered() || arrivedAt == Clock::time_point{} || shownAt == Clock::time_point{}) {
      state.SkipWithError("no arrival seen (sysfs or notify routine) within 10 s");
      break;
    }
    sysfs.push_back(Ms(shownAt - t0));
    if (configuredAt != Clock::time_point{}) configured.push_back(Ms(configuredAt - t0));
    notify.push_back(Ms(arrivedAt - t0));
    share.push_back(Ms(arrivedAt - shownAt));
    state.SetIterationTime(Ms(arrivedAt - t0) / 1000);
  }
  BrelkSetDeviceNotify(nullptr);
  if (notify.empty()) return;
  gHotplug.rounds = static_cast<int>(notify.size());
  gHotplug.sysfs = Median(sysfs);
  gHotplug.configured = Median(configured);
  gHotplug.notify = Median(notify);
  gHotplug.share = Median(share);
  gHotplug.removedSysfs = Median(removedSysfs);
  gHotplug.removedNotify = Median(removedNotify);
  gHotplug.removedShare = Median(removedShare);
  state.counters["sysfs_ms"] = gHotplug.sysfs;
  state.counters["configured_ms"] = gHotplug.configured;
  state.counters["notify_ms"] = gHotplug.notify;
  state.counters["share_ms"] = gHotplug.share;
  state.counters["removed_sysfs_ms"] = gHotplug.removedSysfs;
  state.counters["removed_notify_ms"] = gHotplug.removedNotify;
  state.counters["removed_share_ms"] = gHotplug.removedShare;
}
// A few rounds, once each (each takes the kernel's enumeration under
// emulation, a good part of a second).
BENCHMARK(BM_Hotplug)
    ->Iterations(8)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- summary

void Summary(const brelk::bench::Figures &figures) {
  using brelk::bench::Format;
  using brelk::bench::Goal;
  using brelk::bench::PrintRatio;
  auto rate = [&](const char *what, const char *library, const char *plain,
                  Goal goal = Goal::AtLeast(0.9)) {
    const brelk::bench::Figure *a = figures.Find(library);
    const brelk::bench::Figure *b = figures.Find(plain);
    if (a == nullptr || b == nullptr || b->bytesPerSecond <= 0) return;
    PrintRatio(what, Format("%.0f against %.0f B/s", a->bytesPerSecond, b->bytesPerSecond),
               a->bytesPerSecond / b->bytesPerSecond, goal);
  };
  rate("echo 64 B, library / libusb", "BM_LibraryEcho/64", "BM_LibusbEcho/64");
  rate("echo 4096 B, library / libusb", "BM_LibraryEcho/4096", "BM_LibusbEcho/4096");
  rate("buffered upload, library / libusb", "BM_LibraryUpload", "BM_LibusbUpload");
  rate("buffered download, library / libusb", "BM_LibraryDownload", "BM_LibusbDownload");
  // Where the buffered shortfall lies: libusb under a GLib loop against
  // libusb alone (what any program that completes on its run loop pays), and
  // the library against libusb under a GLib loop (the library's own share).
  rate("buffered upload, libusb in GLib / libusb", "BM_LibusbGLibUpload", "BM_LibusbUpload",
       Goal::None());
  rate("buffered download, libusb in GLib / libusb", "BM_LibusbGLibDownload", "BM_LibusbDownload",
       Goal::None());
  rate("buffered upload, library / libusb in GLib", "BM_LibraryUpload", "BM_LibusbGLibUpload",
       Goal::None());
  rate("buffered download, library / libusb in GLib", "BM_LibraryDownload", "BM_LibusbGLibDownload",
       Goal::None());
  if (gHotplug.rounds > 0) {
    std::printf(
        "  hot-plug, medians of %d rounds: connect to sysfs %.1f ms (configured %.1f ms), to "
        "the notify routine %.1f ms, the library's share %.1f ms; disconnect to sysfs %.1f ms, "
        "to the notify routine %.1f ms, the library's share %.1f ms\n",
        gHotplug.rounds, gHotplug.sysfs, gHotplug.configured, gHotplug.notify, gHotplug.share,
        gHotplug.removedSysfs, gHotplug.removedNotify, gHotplug.removedShare);
  }
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle = "Summary (rates on real USB; ratios of this run)";
  program.summary = Summary;
  program.setUp = [] {
    uint32_t *locations = nullptr;
    if (BrelkGetDeviceLocation(&locations) < 1 || locations == nullptr) {
      std::fprintf(stderr, "bench_kernel: no device present\n");
      return false;
    }
    gLocation = locations[0];
    free(locations);
    if (libusb_init(&gContext) != 0) {
      std::fprintf(stderr, "bench_kernel: libusb_init failed\n");
      return false;
    }
    return true;
  };
  program.tearDown = [] {
    if (gContext != nullptr) libusb_exit(gContext);
  };
  return brelk::bench::Main(argc, argv, program);
}
