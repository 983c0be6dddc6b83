// LibraryFixture.h - what the library suites share beyond tests/support: the
// family's descriptor header, the library's chunk and queue sizes, the
// sourcesink pattern, and a fixture with one device open.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BrelkHost.h"
#include "Statuses.h"
#include "StdoutCapture.h"
#include "Waiting.h"

namespace brelk::test {

constexpr uint32_t kNone = 0xFFFFFFFFu;  // query result: mode off or device not open

// The configuration descriptor header of every family model (bLength 9,
// wTotalLength 46: one interface with four endpoints, configuration value 1).
inline const std::vector<uint8_t> kConfigHeader = {0x09, 0x02, 0x2E, 0x00, 0x01,
                                                   0x01, 0x00, 0x80, 0x32};

// Bytes one asynchronous transfer moves at most, bytes a buffered queue holds,
// and completions one iteration of the run loop runs at most: one iteration
// (Iterate) runs every completion that is due, also those that become due
// while it runs, up to kRunsPerIteration, so a chain on a sourcesink (each read
// complete as soon as it starts) moves exactly kRunsPerIteration chunks per
// iteration, one on a loopback moves what the device holds.
constexpr uint32_t kChunk = 64;
constexpr uint32_t kQueueBytes = 4096;
constexpr uint32_t kRunsPerIteration = 64;

// Byte k of every sourcesink IN stream.
inline uint8_t PatternAt(uint64_t k) { return static_cast<uint8_t>(k % 63); }

// Bytes k .. k+n-1 of a sourcesink IN stream.
inline std::vector<uint8_t> PatternFrom(uint64_t k, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = PatternAt(k + i);
  return out;
}

// Index of the first byte of `bytes` that does not follow its predecessor in
// the k % 63 pattern, or bytes.size() when the whole run is continuous.
inline size_t FirstBreak(const std::vector<uint8_t> &bytes) {
  for (size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] != (bytes[i - 1] + 1) % 63) return i;
  }
  return bytes.size();
}

// Bytes of a test stream that does not repeat within 251 bytes.
inline uint8_t StreamAt(uint64_t k) { return static_cast<uint8_t>((k * 7 + 3) % 251); }
inline std::vector<uint8_t> Stream(uint64_t from, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = StreamAt(from + i);
  return out;
}

// Calls `abort` every few milliseconds, after a first delay, until `done` is
// set; counts the calls made. Ends a blocking call whatever moment it started
// waiting at.
class Aborter {
 public:
  template <typename F>
  Aborter(F abort, int firstDelayMs) {
    thread_ = std::thread([this, abort, firstDelayMs] {
      auto start = std::chrono::steady_clock::now();
      while (!done_.load()) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(firstDelayMs)) {
          calls_.fetch_add(1);
          abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Aborter() { Stop(); }
  // Stops the thread; the number of abort calls made.
  int Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return calls_.load();
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

// A fixture with one device plugged and the library loaded.
class XferHost : public BrelkHost {
 protected:
  // Plugs `description`, loads the library and opens the device.
  uint32_t LoadAndOpen(const char *description) {
    uint32_t location = Plug(description);
    Load();
    EXPECT_EQ(api_.OpenDevice(location), 0) << description;
    return location;
  }

  // Synchronous read of up to `n` bytes with the device's read timeout.
  std::vector<uint8_t> Read(uint32_t location, uint32_t n) {
    std::vector<uint8_t> out(n);
    uint32_t count = n;
    api_.ReadData(location, out.data(), &count);
    out.resize(count <= n ? count : n);
    return out;
  }

  // Reads exactly `n` bytes, a timed read at a time (a read timeout must be set).
  std::vector<uint8_t> ReadAll(uint32_t location, size_t n, int maxReads = 1000) {
    std::vector<uint8_t> out;
    while (out.size() < n && maxReads-- > 0) {
      std::vector<uint8_t> part = Read(location, static_cast<uint32_t>(n - out.size()));
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  // Everything the upload queue holds now.
  std::vector<uint8_t> Drain(uint32_t location) {
    std::vector<uint8_t> out(4096);
    uint32_t count = 4096;
    EXPECT_EQ(api_.ReadData(location, out.data(), &count), 1u);
    out.resize(count);
    return out;
  }

  // A write of `bytes`, queued when download is buffered and synchronous
  // otherwise (then it feeds a loopback's IN side); the number accepted.
  uint32_t Put(uint32_t location, std::vector<uint8_t> bytes) {
    uint32_t count = static_cast<uint32_t>(bytes.size());
    uint8_t none = 0;  // a zero-length write still passes a buffer
    EXPECT_EQ(api_.WriteData(location, bytes.empty() ? &none : bytes.data(), &count), 1u);
    return count;
  }
};

}  // namespace brelk::test
