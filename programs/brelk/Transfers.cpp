// Transfers.cpp - brelk loopback, brelk read and brelk write: the bulk pipes
// of one open device (pipe 2 OUT: BrelkWriteData, pipe 1 IN: BrelkReadData).
//
// Everything runs on the main thread. In buffered mode the library's queues
// are moved by completions delivered on this thread's default main context, so
// the waits below iterate it rather than sleep.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrelkLib.h"
#include "Tool.h"

namespace brelktool {
namespace {

double Seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string Amount(double bytes, const char *unit) {
  static const char *const kPrefixes[] = {"", "k", "M", "G"};
  int prefix = 0;
  while (bytes >= 1000 && prefix < 3) {
    bytes /= 1000;
    ++prefix;
  }
  char text[32];
  std::snprintf(text, sizeof text, prefix == 0 ? "%.0f %s%s" : "%.1f %s%s", bytes,
                kPrefixes[prefix], unit);
  return text;
}

// "7s", "2m05s", "1h02m05s": units on every figure, so that no reader takes
// minutes for hours.
std::string Duration(double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ldh%02ldm%02lds", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

// The signal (SIGINT, SIGTERM) that asked a command to stop, or 0. Set by
// the handler on whichever thread took the signal; read by the command's
// threads between transfers and by the Watchdog.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int signal) { gStopSignal.store(signal); }

// While it lives, Ctrl-C and SIGTERM ask the command to stop (it prints what
// it has and ends with 128 + the signal) instead of ending the process.
class StopSignals {
 public:
  StopSignals() {
    gStopSignal.store(0);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  static bool Stopped() { return gStopSignal.load() != 0; }
  // The exit status of a run a signal stopped (130 for Ctrl-C, as shells show it).
  static int Status() { return 128 + gStopSignal.load(); }

 private:
  struct sigaction oldInt_, oldTerm_;
};

// Ends the transfers a command waits in, from a thread of its own: when a
// stop signal came, and when a deadline the command armed has passed (the
// library's interrupt and auxiliary calls have no timeout of their own).
// `abort` is a library call that ends the transfers waiting on the command's
// pipes (callable from any thread); it runs again every 50 ms until the
// watchdog is destroyed, so that a transfer that started just after an abort
// is ended too. The command checks StopSignals::Stopped and TimedOut after
// every transfer and destroys the watchdog before it closes the device.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> abort)
      : abort_(std::move(abort)), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // The transfers are ended when Disarm was not called within `ms`.
  void Arm(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    armed_ = true;
    wake_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    return timedOut_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
      Clock::time_point until = Clock::now() + std::chrono::milliseconds(50);
      if (armed_ && deadline_ < until) until = deadline_;
      wake_.wait_until(lock, until);
      if (quit_) break;
      if (armed_ && Clock::now() >= deadline_) timedOut_ = true;
      if (timedOut_ || StopSignals::Stopped()) {
        lock.unlock();
        abort_();
        lock.lock();
      }
    }
  }

  const std::function<void()> abort_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool quit_ = false;           // guarded by mu_
  bool armed_ = false;          // guarded by mu_
  bool timedOut_ = false;       // guarded by mu_
  Clock::time_point deadline_;  // guarded by mu_
  std::thread thread_;          // last: starts once the rest is made
};

// One pass of the default main context, waiting at most `ms` for an event:
// lets buffered completions run on this thread.
void Pump(guint ms) {
  GSource *tick = g_timeout_source_new(ms);
  g_source_set_callback(
      tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
}

// A pseudo-random block, different for every block number.
void FillBlock(uint8_t *data, size_t size, uint64_t block) {
  uint64_t x = block * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<uint8_t>(x >> 24);
  }
}

class Progress {
 public:
  // `quiet`: no progress at all (the output is one JSON object).
  Progress(uint64_t blocks, uint64_t blockSize, bool quiet)
      : blocks_(blocks),
        size_(blockSize),
        terminal_(isatty(fileno(Out())) == 1),
        quiet_(quiet),
        start_(Seconds()) {}

  void Update(uint64_t done, bool last) {
    const double now = Seconds();
    if (quiet_) return;
    if (terminal_) {
      if (!last && now - shown_ < 0.1) return;
      shown_ = now;
      const double fraction = static_cast<double>(done) / static_cast<double>(blocks_);
      const int filled = static_cast<int>(fraction * 30);
      const double rate = Rate(done, now);
      const double eta = rate > 0 ? static_cast<double>((blocks_ - done) * size_ * 2) / rate : 0;
      // ETA: the time left at the rate so far.
      std::fprintf(Out(), "\r[%.*s%.*s] %3d%%  %s  %s  ETA %s ", filled,
                   "##############################", 30 - filled, "------------------------------",
                   static_cast<int>(fraction * 100),
                   Amount(static_cast<double>(done * size_), "B").c_str(),
                   Amount(rate, "B/s").c_str(), Duration(eta).c_str());
      lineOpen_ = !last;
      if (last) std::fprintf(Out(), "\n");
      std::fflush(Out());
    } else {
      // A line for every tenth of the run.
      const uint64_t tenth = done * 10 / blocks_;
      if (tenth == lastTenth_ && !(last && done != lastDone_)) return;
      lastTenth_ = tenth;
      lastDone_ = done;
      std::fprintf(Out(), "%llu/%llu blocks  %s  %s\n", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(blocks_),
                   Amount(static_cast<double>(done * size_), "B").c_str(),
                   Amount(Rate(done, now), "B/s").c_str());
      std::fflush(Out());
    }
  }

  // Bytes moved per second, both directions counted.
  double Rate(uint64_t done, double now) const {
    const double elapsed = now - start_;
    return elapsed > 0 ? static_cast<double>(done * size_ * 2) / elapsed : 0;
  }
  double Elapsed() const { return Seconds() - start_; }
  // Ends a progress bar that a stop left standing.
  void End() {
    if (lineOpen_) std::fprintf(Out(), "\n");
    lineOpen_ = false;
  }

 private:
  const uint64_t blocks_;
  const uint64_t size_;
  const bool terminal_;
  const bool quiet_;
  const double start_;
  double shown_ = 0;
  bool lineOpen_ = false;
  uint64_t lastTenth_ = 0;
  uint64_t lastDone_ = 0;
};

uint32_t TimeoutSetting(uint64_t ms) {
  return ms == 0 ? BRELK_TIMEOUT_NONE : static_cast<uint32_t>(ms);
}

// The end of a command that moves bytes, its device closed: interrupted by a
// stop signal (its status), failed, or done; the first two told in one line
// with the bytes moved.
int Ended(const char *command, const std::string &failure, uint64_t total) {
  const auto bytes = static_cast<unsigned long long>(total);
  if (StopSignals::Stopped()) {
    Fail(command, kFailed, "interrupted after %llu bytes", bytes);
    return StopSignals::Status();
  }
  if (!failure.empty())
    return Fail(command, kFailed, "%s after %llu bytes", failure.c_str(), bytes);
  return kOk;
}

}  // namespace

int Loopback(int argc, char **argv) {
  Args args("loopback", argc, argv);
  args.Option("count", true);
  args.Option("size", true);
  args.Option("timeout", true);
  args.Option("json", false);
  uint32_t location = 0;
  uint64_t count = 0, size = 0, timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("count", 1, UINT32_MAX, 1000, &count) ||
      !args.Number("size", 1, 65536, 512, &size) ||
      !args.Number("timeout", 1, UINT32_MAX - 1, 5000, &timeout)) {
    return kUsage;
  }
  const bool json = args.Has("json");
  if (OpenLocation("loopback", location) != kOk) return kFailed;
  // Reads wait in slices, so that a stop signal or a failed write is seen
  // soon; `timeout` is the time a block may take to come back.
  const uint32_t slice = static_cast<uint32_t>(timeout < 100 ? timeout : 100);
  BrelkSetTimeout(location, static_cast<uint32_t>(timeout), slice);
  StopSignals signals;

  // The blocks are written by a thread of their own while this one reads
  // them back: a device echoes through a FIFO of its own size, and a block
  // larger than that FIFO goes out only while its beginning is read back.
  std::atomic<uint64_t> writeFailedAt{UINT64_MAX};  // the block whose write failed
  std::atomic<uint64_t> written{0};                 // blocks wholly written
  std::atomic<bool> stopWriting{false};
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::vector<uint8_t> block(size);
    for (uint64_t b = 0; b < count && !stopWriting.load(); ++b) {
      FillBlock(block.data(), size, b);
      uint32_t length = static_cast<uint32_t>(size);
      if (!BrelkWriteData(location, block.data(), &length)) {
        writeFailedAt.store(b);
        break;
      }
      written.store(b + 1);
    }
    writerDone.store(true);
  });

  std::vector<uint8_t> sent(size), back(size);
  uint64_t blocks = 0, bytesBack = 0, badBlocks = 0, badBytes = 0;
  std::string stopped;
  Progress progress(count, size, json);
  for (uint64_t block = 0; block < count && stopped.empty(); ++block) {
    FillBlock(sent.data(), size, block);
    // A device may return a block in several pieces.
    uint32_t got = 0;
    double quietSince = Seconds();
    while (got < size) {
      uint32_t piece = static_cast<uint32_t>(size) - got;
      const double before = Seconds();
      const bool ok = BrelkReadData(location, back.data() + got, &piece) != 0;
      // A device that is gone (or closed) answers 0 and leaves the length as asked.
      if (!ok) piece = 0;
      got += piece;
      if (piece > 0) {
        quietSince = Seconds();
        continue;
      }
      if (StopSignals::Stopped() || writeFailedAt.load() <= block) break;
      // A read that fails well before its slice is up failed (a stall, an
      // unplug) rather than timed out.
      if (!ok && Seconds() - before < static_cast<double>(slice) / 1000 * 0.9) break;
      if (Seconds() - quietSince >= static_cast<double>(timeout) / 1000) break;
    }
    bytesBack += got;
    if (got < size) {
      if (StopSignals::Stopped()) {
        stopped = "interrupted";
      } else if (writeFailedAt.load() <= block) {
        stopped =
            "the write of block " + std::to_string(writeFailedAt.load()) + " failed or timed out";
      } else {
        stopped = "block " + std::to_string(block) + ": " + std::to_string(got) + " of " +
                  std::to_string(size) + " bytes came back before the read failed or timed out";
      }
      // A block cut short by a stop signal, or of which nothing came, is not counted.
      if (got == 0 || StopSignals::Stopped()) break;
    }
    uint64_t differing = static_cast<uint64_t>(size - got);
    for (uint32_t i = 0; i < got; ++i) differing += back[i] != sent[i];
    if (differing != 0) {
      ++badBlocks;
      badBytes += differing;
    }
    ++blocks;
    progress.Update(blocks, got < size || blocks == count);
    if (StopSignals::Stopped() && stopped.empty() && blocks < count) stopped = "interrupted";
  }
  // A run that ended early leaves the writer in a write that nothing reads
  // any more; a whole run lets it finish its writes (each ends by its timeout).
  if (blocks < count) {
    stopWriting.store(true);
    while (!writerDone.load()) {
      BrelkAbortWrite(location);
      g_usleep(10000);
    }
  }
  writer.join();
  progress.End();
  BrelkCloseDevice(location);
  const uint64_t bytesSent = written.load() * size;

  const double elapsed = progress.Elapsed();
  const double rate = progress.Rate(blocks, Seconds());
  if (json) {
    std::fprintf(Out(),
                 "{\"location\":\"%s\",\"blocks\":%llu,\"size\":%llu,\"sent\":%llu,\"back\":%llu,"
                 "\"wrong_bytes\":%llu,\"wrong_blocks\":%llu,\"seconds\":%.3f,"
                 "\"bytes_per_second\":%.0f,\"ok\":%s,\"stopped\":",
                 LocationText(location).c_str(), static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(bytesSent),
                 static_cast<unsigned long long>(bytesBack),
                 static_cast<unsigned long long>(badBytes),
                 static_cast<unsigned long long>(badBlocks), elapsed, rate,
                 stopped.empty() && badBytes == 0 ? "true" : "false");
    std::fprintf(Out(), stopped.empty() ? "null}\n" : "\"%s\"}\n", stopped.c_str());
  } else {
    std::fprintf(Out(),
                 "loopback %s: %llu block%s of %llu bytes, %llu bytes sent, %llu back, "
                 "%llu byte%s wrong in %llu block%s, %s in %.2f s\n",
                 LocationText(location).c_str(), static_cast<unsigned long long>(blocks),
                 blocks == 1 ? "" : "s", static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(bytesSent),
                 static_cast<unsigned long long>(bytesBack),
                 static_cast<unsigned long long>(badBytes), badBytes == 1 ? "" : "s",
                 static_cast<unsigned long long>(badBlocks), badBlocks == 1 ? "" : "s",
                 Amount(rate, "B/s").c_str(), elapsed);
  }
  if (StopSignals::Stopped()) {
    Fail("loopback", kFailed, "interrupted after %llu of %llu blocks",
         static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(count));
    return StopSignals::Status();
  }
  if (!stopped.empty()) return Fail("loopback", kFailed, "stopped: %s", stopped.c_str());
  if (badBytes != 0)
    return Fail("loopback", kFailed, "%llu bytes differ",
                static_cast<unsigned long long>(badBytes));
  if (!json) std::fprintf(Out(), "OK: every byte came back\n");
  return kOk;
}

int Read(int argc, char **argv) {
  Args args("read", argc, argv);
  args.Option("count", true);
  args.Option("timeout", true);
  args.Option("buffered", false);
  uint32_t location = 0;
  uint64_t count = 0, timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("count", 1, UINT64_MAX >> 1, 0, &count) ||
      !args.Number("timeout", 0, UINT32_MAX - 1, 1000, &timeout)) {
    return kUsage;
  }
  const bool buffered = args.Has("buffered");
  if (OpenLocation("read", location) != kOk) return kFailed;
  BrelkSetTimeout(location, TimeoutSetting(timeout), TimeoutSetting(timeout));
  if (buffered && !BrelkSetBufUpload(location, 1)) {
    BrelkCloseDevice(location);
    return Fail("read", kFailed, "could not switch buffered upload on");
  }

  std::vector<uint8_t> chunk(4096);
  uint64_t total = 0;
  std::string failure;
  double lastData = Seconds();
  while (count == 0 || total < count) {
    uint64_t want = chunk.size();
    if (count != 0 && count - total < want) want = count - total;
    uint32_t length = static_cast<uint32_t>(want);
    const double before = Seconds();
    const bool ok = BrelkReadData(location, chunk.data(), &length) != 0;
    // A device that is gone (or closed) answers 0 and leaves the length as asked.
    if (!ok) length = 0;
    if (length > 0) {
      if (std::fwrite(chunk.data(), 1, length, Out()) != length || std::fflush(Out()) != 0) {
        failure = std::string("standard output: ") + std::strerror(errno);
        break;
      }
      total += length;
      lastData = Seconds();
      continue;
    }
    if (buffered) {
      if (!ok || BrelkQueryBufUpload(location) == 0xFFFFFFFFu) {
        failure = "the buffered upload stopped (device gone?)";
        break;
      }
      if (timeout != 0 && Seconds() - lastData >= static_cast<double>(timeout) / 1000) break;
      Pump(10);
      continue;
    }
    // A synchronous read that returns nothing timed out, or failed (then it
    // returns well before the timeout).
    if (timeout == 0 || Seconds() - before < static_cast<double>(timeout) / 1000 * 0.9) {
      failure = "a read failed";
    }
    break;
  }
  if (failure.empty() && count != 0 && total < count) {
    failure = "the device sent nothing for " + std::to_string(timeout) + " ms";
  }
  if (buffered) BrelkSetBufUpload(location, 0);
  BrelkCloseDevice(location);
  return Ended("read", failure, total);
}

int Write(int argc, char **argv) {
  Args args("write", argc, argv);
  args.Option("timeout", true);
  args.Option("buffered", false);
  uint32_t location = 0;
  uint64_t timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("timeout", 0, UINT32_MAX - 1, 1000, &timeout)) {
    return kUsage;
  }
  const bool buffered = args.Has("buffered");
  if (OpenLocation("write", location) != kOk) return kFailed;
  BrelkSetTimeout(location, TimeoutSetting(timeout), TimeoutSetting(timeout));
  if (buffered && !BrelkSetBufDownload(location, 1)) {
    BrelkCloseDevice(location);
    return Fail("write", kFailed, "could not switch buffered download on");
  }
  const double limit = timeout == 0 ? 1e300 : static_cast<double>(timeout) / 1000;

  std::vector<uint8_t> chunk(4096);
  uint64_t total = 0;
  std::string failure;
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
    if (n == 0) {
      if (std::ferror(stdin)) failure = std::string("standard input: ") + std::strerror(errno);
      break;
    }
    if (!buffered) {
      uint32_t length = static_cast<uint32_t>(n);
      if (!BrelkWriteData(location, chunk.data(), &length)) {
        failure = "a write failed or timed out";
        break;
      }
      total += n;
      continue;
    }
    // Buffered: the queue takes what it has room for; completions make room.
    size_t offset = 0;
    double progress = Seconds();
    while (offset < n && failure.empty()) {
      uint32_t length = static_cast<uint32_t>(n - offset);
      if (!BrelkWriteData(location, chunk.data() + offset, &length)) {
        failure = "the buffered download stopped (device gone?)";
      } else if (length > 0) {
        offset += length;
        total += length;
        progress = Seconds();
      } else if (Seconds() - progress >= limit) {
        failure = "the download queue did not move for " + std::to_string(timeout) + " ms";
      } else {
        Pump(10);
      }
    }
    if (!failure.empty()) break;
  }
  if (buffered && failure.empty()) {
    // Wait until the queue has reached the device.
    uint32_t held = BrelkQueryBufDownload(location);
    double progress = Seconds();
    while (held != 0 && held != 0xFFFFFFFFu) {
      Pump(10);
      const uint32_t now = BrelkQueryBufDownload(location);
      if (now != held) progress = Seconds();
      held = now;
      if (Seconds() - progress >= limit) {
        failure = "the download queue did not drain within " + std::to_string(timeout) + " ms";
        total -= held;
        break;
      }
    }
    if (held == 0xFFFFFFFFu) failure = "the buffered download stopped (device gone?)";
  }
  if (buffered) BrelkSetBufDownload(location, 0);
  BrelkCloseDevice(location);
  return Ended("write", failure, total);
}

// The interrupt IN pipe (pipe 3) to standard output. BrelkReadInter has no
// timeout: a watchdog ends a read after the timeout with BrelkAbortInter.
int Inter(int argc, char **argv) {
  Args args("inter", argc, argv);
  args.Option("count", true);
  args.Option("timeout", true);
  uint32_t location = 0;
  uint64_t count = 0, timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("count", 1, UINT64_MAX >> 1, 0, &count) ||
      !args.Number("timeout", 0, UINT32_MAX - 1, 1000, &timeout)) {
    return kUsage;
  }
  if (OpenLocation("inter", location) != kOk) return kFailed;
  StopSignals signals;
  std::vector<uint8_t> chunk(4096);
  uint64_t total = 0;
  std::string failure;
  bool quiet = false;
  {
    Watchdog watchdog([location] { BrelkAbortInter(location); });
    while ((count == 0 || total < count) && !StopSignals::Stopped()) {
      uint64_t want = chunk.size();
      if (count != 0 && count - total < want) want = count - total;
      uint32_t length = static_cast<uint32_t>(want);
      if (timeout != 0) watchdog.Arm(timeout);
      const bool ok = BrelkReadInter(location, chunk.data(), &length) != 0;
      watchdog.Disarm();
      // A device that is gone (or closed) answers 0 and leaves the length as
      // asked; a read cut short keeps what it brought.
      if (!ok && length == want) length = 0;
      if (length > 0) {
        if (std::fwrite(chunk.data(), 1, length, Out()) != length || std::fflush(Out()) != 0) {
          failure = std::string("standard output: ") + std::strerror(errno);
          break;
        }
        total += length;
      }
      if (watchdog.TimedOut()) {
        quiet = true;
        break;
      }
      if (!ok && length == 0 && !StopSignals::Stopped()) {
        failure = "an interrupt read failed";
        break;
      }
    }
  }
  BrelkCloseDevice(location);
  if (failure.empty() && quiet && count != 0 && total < count) {
    failure = "the device sent nothing for " + std::to_string(timeout) + " ms";
  }
  return Ended("inter", failure, total);
}

// Standard input to the auxiliary OUT pipe (pipe 4). BrelkWriteAuxData has no
// timeout and no abort of its own: after the timeout the watchdog closes the
// device, which ends the write.
int Aux(int argc, char **argv) {
  Args args("aux", argc, argv);
  args.Option("timeout", true);
  uint32_t location = 0;
  uint64_t timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("timeout", 0, UINT32_MAX - 1, 1000, &timeout)) {
    return kUsage;
  }
  if (OpenLocation("aux", location) != kOk) return kFailed;
  StopSignals signals;
  std::vector<uint8_t> chunk(4096);
  uint64_t total = 0;
  std::string failure;
  {
    Watchdog watchdog([location] { BrelkCloseDevice(location); });
    while (!StopSignals::Stopped()) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
      if (n == 0) {
        if (std::ferror(stdin)) failure = std::string("standard input: ") + std::strerror(errno);
        break;
      }
      uint32_t length = static_cast<uint32_t>(n);
      if (timeout != 0) watchdog.Arm(timeout);
      const bool ok = BrelkWriteAuxData(location, chunk.data(), &length) != 0;
      watchdog.Disarm();
      if (!ok) {
        if (!StopSignals::Stopped()) {
          failure = watchdog.TimedOut() ? "an auxiliary write did not complete within " +
                                              std::to_string(timeout) + " ms"
                                        : "an auxiliary write failed";
        }
        break;
      }
      total += n;
    }
  }
  BrelkCloseDevice(location);
  return Ended("aux", failure, total);
}

namespace {

struct ResetTarget {
  const char *name;
  const char *what;
  uint32_t (*call)(uint32_t);
};
const ResetTarget kResetTargets[] = {
    {"read", "bulk IN pipe 1", BrelkResetRead},
    {"write", "bulk OUT pipe 2", BrelkResetWrite},
    {"inter", "interrupt IN pipe 3", BrelkResetInter},
    {"aux", "auxiliary OUT pipe 4", BrelkResetAux},
    {"device", "device (USB reset)", BrelkResetDevice},
};

}  // namespace

int Reset(int argc, char **argv) {
  Args args("reset", argc, argv);
  args.Option("json", false);
  uint32_t location = 0;
  if (!args.Parse()) return kUsage;
  if (args.Positional().size() < 2) {
    return UsageError("reset", "missing %s (see 'brelk reset --help')",
                      args.Positional().empty() ? "LOCATION" : "what to reset");
  }
  if (!args.Location(0, &location)) return kUsage;
  std::vector<const ResetTarget *> targets;
  for (size_t i = 1; i < args.Positional().size(); ++i) {
    const std::string &name = args.Positional()[i];
    const ResetTarget *found = nullptr;
    for (const ResetTarget &t : kResetTargets) {
      if (name == t.name) found = &t;
    }
    if (name == "pipes") {
      for (size_t p = 0; p < 4; ++p) targets.push_back(&kResetTargets[p]);
      continue;
    }
    if (found == nullptr) {
      return UsageError("reset", "'%s' is not read, write, inter, aux, pipes or device",
                        name.c_str());
    }
    targets.push_back(found);
  }
  if (OpenLocation("reset", location) != kOk) return kFailed;
  const bool json = args.Has("json");
  bool allOk = true;
  if (json) std::fprintf(Out(), "{\"location\":\"%s\"", LocationText(location).c_str());
  for (const ResetTarget *t : targets) {
    const bool ok = t->call(location) != 0;
    allOk = allOk && ok;
    if (json) {
      std::fprintf(Out(), ",\"%s\":%s", t->name, ok ? "true" : "false");
    } else {
      std::fprintf(Out(), "%s %s: %s\n", ok ? "reset" : "could not reset", t->what,
                   ok ? "done" : "failed");
    }
  }
  if (json) std::fprintf(Out(), "}\n");
  BrelkCloseDevice(location);
  return allOk ? kOk : kFailed;
}

// Bulk throughput, like the upspeed and downspeed programs but on any device
// and with a count: blocks written to the bulk OUT pipe (a device that
// swallows them) and read from the bulk IN pipe (one that always has data).
int Throughput(int argc, char **argv) {
  Args args("throughput", argc, argv);
  args.Option("direction", true);
  args.Option("count", true);
  args.Option("size", true);
  args.Option("timeout", true);
  args.Option("json", false);
  uint32_t location = 0;
  uint64_t count = 0, size = 0, timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("count", 1, UINT32_MAX, 1000, &count) ||
      !args.Number("size", 1, 65536, 4096, &size) ||
      !args.Number("timeout", 1, UINT32_MAX - 1, 5000, &timeout)) {
    return kUsage;
  }
  const std::string direction = args.Has("direction") ? args.Value("direction") : "both";
  if (direction != "in" && direction != "out" && direction != "both") {
    return UsageError("throughput", "--direction: '%s' is not in, out or both", direction.c_str());
  }
  const bool json = args.Has("json");
  if (OpenLocation("throughput", location) != kOk) return kFailed;
  BrelkSetTimeout(location, static_cast<uint32_t>(timeout), static_cast<uint32_t>(timeout));
  StopSignals signals;
  struct Run {
    const char *direction;
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    std::string failure;
  };
  std::vector<Run> runs;
  {
    Watchdog watchdog([location] {
      BrelkAbortWrite(location);
      BrelkAbortRead(location);
    });
    std::vector<uint8_t> block(size);
    FillBlock(block.data(), size, 0);
    for (const char *way : {"out", "in"}) {
      if (direction != "both" && direction != way) continue;
      if (StopSignals::Stopped()) break;
      const bool out = way[0] == 'o';
      Run run;
      run.direction = way;
      const double start = Seconds();
      while (run.blocks < count && !StopSignals::Stopped()) {
        uint32_t length = static_cast<uint32_t>(size);
        const bool ok = out ? BrelkWriteData(location, block.data(), &length) != 0
                            : BrelkReadData(location, block.data(), &length) != 0;
        if (!ok) {
          if (!StopSignals::Stopped()) {
            run.failure = std::string(out ? "the write" : "the read") + " of block " +
                          std::to_string(run.blocks) + " failed or timed out";
          }
          break;
        }
        run.bytes += length;
        ++run.blocks;
      }
      run.seconds = Seconds() - start;
      runs.push_back(run);
      if (!run.failure.empty()) break;
    }
  }
  BrelkCloseDevice(location);
  if (json) std::fprintf(Out(), "[");
  std::string failure;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run &r = runs[i];
    const double rate = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0;
    if (json) {
      std::fprintf(Out(),
                   "%s{\"location\":\"%s\",\"direction\":\"%s\",\"blocks\":%llu,\"size\":%llu,"
                   "\"bytes\":%llu,\"seconds\":%.3f,\"bytes_per_second\":%.0f,\"complete\":%s}",
                   i ? "," : "", LocationText(location).c_str(), r.direction,
                   static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(r.bytes), r.seconds, rate,
                   r.blocks == count ? "true" : "false");
    } else {
      std::fprintf(Out(), "%-3s %s: %llu block%s of %llu bytes, %llu bytes in %.2f s: %s\n",
                   r.direction, LocationText(location).c_str(),
                   static_cast<unsigned long long>(r.blocks), r.blocks == 1 ? "" : "s",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(r.bytes),
                   r.seconds, Amount(rate, "B/s").c_str());
    }
    if (failure.empty()) failure = r.failure;
  }
  if (json) std::fprintf(Out(), "]\n");
  if (StopSignals::Stopped()) {
    Fail("throughput", kFailed, "interrupted");
    return StopSignals::Status();
  }
  if (!failure.empty()) return Fail("throughput", kFailed, "%s", failure.c_str());
  return kOk;
}

}  // namespace brelktool
