// FuzzCommon.h - what the fuzzer's supervisor and its sequence runner share:
// the random source, the text form of one step, and the names of the platform
// operations that fault injection can make fail.
//
// A step is one line: an operation name followed by key=value pairs, e.g.
//   write t=0 d=2 len=300
//   plug d=1 desc="loopback@0x02200000:fifo=100"
// Strings are double-quoted with C escapes (\n, \xNN, \\, \"), so that any
// byte, control characters included, survives a round trip through a file.
// Every step carries all it needs: a recorded sequence replays without the
// random source that made it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace brelk::fuzz {

// splitmix64: seeds and mixes.
inline uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// xoshiro256** seeded through splitmix64; one per sequence, main thread only.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto &word : s_) {
      seed = Mix64(seed);
      word = seed;
    }
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n); n > 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Uniform in [lo, hi].
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
  // True with probability p.
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  // Small numbers more often than large ones: 0..max, log-uniform-ish.
  uint64_t Skewed(uint64_t max) {
    int bits = 0;
    while ((uint64_t{1} << bits) <= max && bits < 63) ++bits;
    uint64_t limit = uint64_t{1} << Below(static_cast<uint64_t>(bits) + 1);
    uint64_t v = Below(limit);
    return v > max ? max : v;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ---------------------------------------------------------------- step text

inline std::string Escape(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Step {
  std::string op;
  std::vector<std::pair<std::string, std::string>> args;  // values already in text form

  Step() = default;
  explicit Step(std::string name) : op(std::move(name)) {}

  Step &Set(const std::string &key, uint64_t value) {
    args.emplace_back(key, std::to_string(value));
    return *this;
  }
  Step &SetHex(const std::string &key, uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    args.emplace_back(key, buf);
    return *this;
  }
  Step &SetStr(const std::string &key, const std::string &value) {
    args.emplace_back(key, Escape(value));
    return *this;
  }
  bool Has(const std::string &key) const {
    for (auto &kv : args) {
      if (kv.first == key) return true;
    }
    return false;
  }
  uint64_t Int(const std::string &key, uint64_t fallback = 0) const {
    for (auto &kv : args) {
      if (kv.first == key) return std::strtoull(kv.second.c_str(), nullptr, 0);
    }
    return fallback;
  }
  std::string Str(const std::string &key, const std::string &fallback = "") const;

  std::string Text() const {
    std::string out = op;
    for (auto &kv : args) out += " " + kv.first + "=" + kv.second;
    return out;
  }
  // Parses one line; false for an empty or comment line.
  static bool Parse(const std::string &line, Step *step);
};

inline std::string Unescape(const std::string &quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return quoted;
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\' || i + 2 >= quoted.size()) {
      out += c;
      continue;
    }
    char e = quoted[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'x' && i + 2 < quoted.size()) {
      out += static_cast<char>(std::strtoul(quoted.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

inline std::string Step::Str(const std::string &key, const std::string &fallback) const {
  for (auto &kv : args) {
    if (kv.first == key) return Unescape(kv.second);
  }
  return fallback;
}

inline bool Step::Parse(const std::string &line, Step *step) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] == '#') return false;
  Step s;
  size_t end = line.find(' ', i);
  s.op = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  i = end;
  while (i != std::string::npos && i < line.size()) {
    i = line.find_first_not_of(' ', i);
    if (i == std::string::npos) break;
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    size_t v = eq + 1;
    size_t stop;
    if (v < line.size() && line[v] == '"') {
      stop = v + 1;
      while (stop < line.size() && line[stop] != '"') stop += line[stop] == '\\' ? 2 : 1;
      stop = stop < line.size() ? stop + 1 : line.size();
    } else {
      stop = line.find(' ', v);
      if (stop == std::string::npos) stop = line.size();
    }
    s.args.emplace_back(key, line.substr(v, stop - v));
    i = stop;
  }
  *step = std::move(s);
  return true;
}

// The platform operations that UsbSimFail can make fail (the names the
// platform layer checks before it does the real work).
inline const std::vector<std::string> &PlatformOperations() {
  static const std::vector<std::string> ops = {
      // discovery and hot-plug
      "IOServiceMatching", "CFNumberCreate", "IONotificationPortCreate",
      "IONotificationPortGetRunLoopSource", "IOServiceAddMatchingNotification", "IOIteratorNext",
      "IORegistryEntryGetName", "CFStringCreateWithCString", "IOCreatePlugInInterfaceForService",
      "QueryInterface", "GetLocationID", "IOServiceAddInterestNotification",
      // opening and closing
      "USBDeviceOpen", "USBDeviceClose", "GetNumberOfConfigurations",
      "GetConfigurationDescriptorPtr", "SetConfiguration", "CreateInterfaceIterator",
      "USBInterfaceOpen",
      // pipes
      "ReadPipe", "WritePipe", "ReadPipeTO", "WritePipeTO", "ReadPipeAsync", "WritePipeAsync",
      "AbortPipe", "ResetPipe", "GetInterfaceAsyncEventSource", "CreateInterfaceAsyncEventSource",
      // device queries
      "ResetDevice", "GetDeviceVendor", "GetDeviceProduct"};
  return ops;
}

// Status values of the platform, as the library prints them.
constexpr int32_t kStError = static_cast<int32_t>(0xe00002bc);
constexpr int32_t kStNoMemory = static_cast<int32_t>(0xe00002bd);
constexpr int32_t kStNoResources = static_cast<int32_t>(0xe00002be);
constexpr int32_t kStNoDevice = static_cast<int32_t>(0xe00002c0);
constexpr int32_t kStBadArgument = static_cast<int32_t>(0xe00002c2);
constexpr int32_t kStNotOpen = static_cast<int32_t>(0xe00002cd);
constexpr int32_t kStTimeout = static_cast<int32_t>(0xe00002d6);
constexpr int32_t kStAborted = static_cast<int32_t>(0xe00002eb);
constexpr int32_t kStNotResponding = static_cast<int32_t>(0xe00002ed);
constexpr int32_t kStStalled = static_cast<int32_t>(0xe000404f);

// Marker lines the runner prints on standard error; the supervisor classifies
// a failed run by them.
constexpr const char kFailureMarker[] = "BRELK-FUZZ FAILURE [";
constexpr const char kHangMarker[] = "BRELK-FUZZ HANG";

}  // namespace brelk::fuzz
