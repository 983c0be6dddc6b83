// Transfers.cpp - brelk loopback, brelk read and brelk write: the bulk pipes
// of one open device (pipe 2 OUT: BrelkWriteData, pipe 1 IN: BrelkReadData).
//
// Everything runs on the main thread. In buffered mode the library's queues
// are moved by completions delivered on this thread's default main context, so
// the waits below iterate it rather than sleep.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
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

std::string Duration(double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Opens the device at the command's LOCATION, or says why not.
int OpenLocation(const char *command, uint32_t location) {
  if (!IsListed(location)) {
    return Fail(command, kFailed, "no device at location %s (see 'brelk list')",
                LocationText(location).c_str());
  }
  if (BrelkOpenDevice(location) != 0) {
    return Fail(command, kFailed,
                "could not open the device at %s (another program may hold it open)",
                LocationText(location).c_str());
  }
  return kOk;
}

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
  Progress(uint64_t blocks, uint64_t blockSize)
      : blocks_(blocks),
        size_(blockSize),
        terminal_(isatty(STDOUT_FILENO) == 1),
        start_(Seconds()) {}

  void Update(uint64_t done, bool last) {
    const double now = Seconds();
    if (terminal_) {
      if (!last && now - shown_ < 0.1) return;
      shown_ = now;
      const double fraction = static_cast<double>(done) / static_cast<double>(blocks_);
      const int filled = static_cast<int>(fraction * 30);
      const double rate = Rate(done, now);
      const double eta = rate > 0 ? static_cast<double>((blocks_ - done) * size_ * 2) / rate : 0;
      std::printf("\r[%.*s%.*s] %3d%%  %s  %s  ETA %s ", filled, "##############################",
                  30 - filled, "------------------------------", static_cast<int>(fraction * 100),
                  Amount(static_cast<double>(done * size_), "B").c_str(),
                  Amount(rate, "B/s").c_str(), Duration(eta).c_str());
      if (last) std::printf("\n");
      std::fflush(stdout);
    } else {
      // A line for every tenth of the run.
      const uint64_t tenth = done * 10 / blocks_;
      if (tenth == lastTenth_ && !(last && done != lastDone_)) return;
      lastTenth_ = tenth;
      lastDone_ = done;
      std::printf("%llu/%llu blocks  %s  %s\n", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(blocks_),
                  Amount(static_cast<double>(done * size_), "B").c_str(),
                  Amount(Rate(done, now), "B/s").c_str());
      std::fflush(stdout);
    }
  }

  // Bytes moved per second, both directions counted.
  double Rate(uint64_t done, double now) const {
    const double elapsed = now - start_;
    return elapsed > 0 ? static_cast<double>(done * size_ * 2) / elapsed : 0;
  }
  double Elapsed() const { return Seconds() - start_; }

 private:
  const uint64_t blocks_;
  const uint64_t size_;
  const bool terminal_;
  const double start_;
  double shown_ = 0;
  uint64_t lastTenth_ = 0;
  uint64_t lastDone_ = 0;
};

uint32_t TimeoutSetting(uint64_t ms) {
  return ms == 0 ? BRELK_TIMEOUT_NONE : static_cast<uint32_t>(ms);
}

}  // namespace

int Loopback(int argc, char **argv) {
  Args args("loopback", argc, argv);
  args.Option("count", true);
  args.Option("size", true);
  args.Option("timeout", true);
  uint32_t location = 0;
  uint64_t count = 0, size = 0, timeout = 0;
  if (!args.Parse() || !args.ExpectPositional(1, "LOCATION") || !args.Location(0, &location) ||
      !args.Number("count", 1, UINT32_MAX, 1000, &count) ||
      !args.Number("size", 1, 65536, 512, &size) ||
      !args.Number("timeout", 1, UINT32_MAX - 1, 5000, &timeout)) {
    return kUsage;
  }
  if (OpenLocation("loopback", location) != kOk) return kFailed;
  BrelkSetTimeout(location, static_cast<uint32_t>(timeout), static_cast<uint32_t>(timeout));

  std::vector<uint8_t> sent(size), back(size);
  uint64_t blocks = 0, bytesSent = 0, bytesBack = 0, badBlocks = 0, badBytes = 0;
  std::string stopped;
  Progress progress(count, size);
  for (uint64_t block = 0; block < count && stopped.empty(); ++block) {
    FillBlock(sent.data(), size, block);
    uint32_t length = static_cast<uint32_t>(size);
    if (!BrelkWriteData(location, sent.data(), &length)) {
      stopped = "the write of block " + std::to_string(block) + " failed or timed out";
      break;
    }
    bytesSent += size;
    // A device may return a block in several pieces.
    uint32_t got = 0;
    while (got < size) {
      uint32_t piece = static_cast<uint32_t>(size) - got;
      const bool ok = BrelkReadData(location, back.data() + got, &piece) != 0;
      got += piece;
      if (!ok || piece == 0) break;
    }
    bytesBack += got;
    uint64_t differing = static_cast<uint64_t>(size - got);
    for (uint32_t i = 0; i < got; ++i) differing += back[i] != sent[i];
    if (differing != 0) {
      ++badBlocks;
      badBytes += differing;
    }
    ++blocks;
    if (got < size) {
      stopped = "block " + std::to_string(block) + ": " + std::to_string(got) + " of " +
                std::to_string(size) + " bytes came back before the read failed or timed out";
    }
    progress.Update(blocks, got < size || blocks == count);
  }
  BrelkCloseDevice(location);

  const double elapsed = progress.Elapsed();
  std::printf(
      "loopback %s: %llu block%s of %llu bytes, %llu bytes sent, %llu back, "
      "%llu byte%s wrong in %llu block%s, %s in %.2f s\n",
      LocationText(location).c_str(), static_cast<unsigned long long>(blocks),
      blocks == 1 ? "" : "s", static_cast<unsigned long long>(size),
      static_cast<unsigned long long>(bytesSent), static_cast<unsigned long long>(bytesBack),
      static_cast<unsigned long long>(badBytes), badBytes == 1 ? "" : "s",
      static_cast<unsigned long long>(badBlocks), badBlocks == 1 ? "" : "s",
      Amount(progress.Rate(blocks, Seconds()), "B/s").c_str(), elapsed);
  if (!stopped.empty()) return Fail("loopback", kFailed, "stopped: %s", stopped.c_str());
  if (badBytes != 0)
    return Fail("loopback", kFailed, "%llu bytes differ",
                static_cast<unsigned long long>(badBytes));
  std::printf("OK: every byte came back\n");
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
    if (length > 0) {
      if (std::fwrite(chunk.data(), 1, length, stdout) != length || std::fflush(stdout) != 0) {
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
  if (!failure.empty()) {
    return Fail("read", kFailed, "%s after %llu bytes", failure.c_str(),
                static_cast<unsigned long long>(total));
  }
  return kOk;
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
  if (!failure.empty()) {
    return Fail("write", kFailed, "%s after %llu bytes", failure.c_str(),
                static_cast<unsigned long long>(total));
  }
  return kOk;
}

}  // namespace brelktool
