// Model.h - what the fuzzer believes about the simulated bus and the library:
// the devices plugged in (with their byte streams), and the library's list of
// records with each open session's state, as far as it can be known from the
// calls made and their answers. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ByteStream.h"

namespace brelk::fuzz {

constexpr uint32_t kTimeoutNone = 0xFFFFFFFFu;
constexpr uint32_t kQueueBytes = 4096;
constexpr uint32_t kChunk = 64;

enum class Kind : uint8_t { Loopback, SourceSink, Trio };

// A device description as UsbSim.h documents it:
//   model[@locationID][:key=value...]
struct DevSpec {
  Kind kind = Kind::Loopback;
  uint32_t loc = 0;  // 0: the bus picks one
  uint16_t vid = 0x5A17, pid = 0x6C2B;
  int speed = 0;  // 0 unlimited, 1 full, 2 high
  bool noConfig = false, noIface = false;
  int desc = 0;  // -1 short, 1 long
  uint8_t stall = 0;
  uint32_t shortN = 0, overN = 0;
  uint32_t fifo = 8192;

  bool Matching() const { return (vid == 0x5A17 || vid == 0x2E4D) && pid == 0x6C2B; }
  // Open can succeed: a configuration with an interface whose descriptor can be read.
  bool Openable() const { return !noConfig && !noIface && desc == 0; }
  // Endpoint address of pipe n (1..4): the interface's endpoints in order.
  uint8_t Pipe(int n) const {
    static const uint8_t family[4] = {0x82, 0x02, 0x81, 0x01};
    static const uint8_t trio[4] = {0x81, 0x82, 0x83, 0x04};
    return (kind == Kind::Trio ? trio : family)[n - 1];
  }
  bool Stalls(int pipe) const { return stall != 0 && stall == Pipe(pipe); }
  // The configuration descriptor as the device sends it (empty: none).
  std::vector<uint8_t> ConfigDescriptor() const;
  std::string Render() const;
};

enum class Validity { Valid, Invalid, Unknown };
// Reads a description by the documented grammar.
Validity ParseSpec(const std::string &text, DevSpec *spec);

// One device plugged into the simulated bus.
struct SimDev {
  DevSpec spec;
  uint32_t loc = 0;
  int slot = 0;
  uint64_t serial = 0;
  bool present = true;
  bool mayBeSkipped = false;  // its arrival may have failed part-way (faults armed)
  ByteStream data;            // loopback: OUT 0x02 -> IN 0x82 (pipes 2 -> 1)
  ByteStream aux;             // loopback: OUT 0x01 -> IN 0x81 (pipes 4 -> 3)
  // Data positions accepted by buffered writes, oldest first (recent ones only).
  std::deque<std::pair<uint64_t, uint64_t>> buffered;
  bool trioArmed = false;
  bool drainedAtUnplug = false;
  // sourcesink / trio: the next pattern byte of each IN pipe's stream, or -1
  // when it is not known (a reset, an asynchronous chain reading too).
  int nextPattern[4] = {0, -1, 0, -1};

  SimDev(const DevSpec &s, uint32_t location, int slotIndex, uint64_t n)
      : spec(s), loc(location), slot(slotIndex), serial(n), data(n * 2 + 1), aux(n * 2 + 2) {}
  bool Loopback() const { return spec.kind == Kind::Loopback; }
  // Content checks are possible: a device that reports bytes it never sent
  // hands the host garbage, whatever the library does.
  bool Checkable() const { return spec.overN == 0; }

  // Marks the newest `n` bytes accepted by buffered writes as possibly lost
  // (a queue that was discarded, a chunk in flight that was aborted).
  void LoseNewestBuffered(uint64_t n) {
    for (auto it = buffered.rbegin(); it != buffered.rend() && n > 0; ++it) {
      uint64_t len = it->second - it->first;
      uint64_t take = len < n ? len : n;
      data.MarkLossy(it->second - take, it->second);
      n -= take;
    }
  }
  void NoteBuffered(uint64_t a, uint64_t b) {
    if (a >= b) return;
    if (!buffered.empty() && buffered.back().second == a) {
      buffered.back().second = b;
    } else {
      buffered.emplace_back(a, b);
    }
    // Keep what a discard can still reach: a queue and a chunk or two.
    uint64_t keep = 0;
    for (auto it = buffered.rbegin(); it != buffered.rend(); ++it) keep += it->second - it->first;
    while (buffered.size() > 1 &&
           keep - (buffered.front().second - buffered.front().first) > kQueueBytes + 4 * kChunk) {
      keep -= buffered.front().second - buffered.front().first;
      buffered.pop_front();
    }
  }
};

enum class Tri : uint8_t { No, Yes, Unknown };

// Bounds of a queue's fill.
struct Bounds {
  uint32_t lo = 0, hi = 0;
  void Exact(uint32_t v) { lo = hi = v; }
  void Any() { lo = 0, hi = kQueueBytes; }
};

// One record of the library's device list.
struct Record {
  std::shared_ptr<SimDev> dev;
  uint32_t loc = 0;
  bool removalSure = true;  // its removal notification was surely registered
  Tri open = Tri::No;
  bool stuckOpenPossible = false;  // a failed device close may keep the device held

  // The open session.
  bool timeoutsKnown = true;
  uint32_t wto = kTimeoutNone, rto = kTimeoutNone;
  Tri up = Tri::No, down = Tri::No;
  Bounds U, D;          // upload and download queue fill
  int srcSlot = -1;     // context of the session's event source: -1 none yet
  uint64_t srcGen = 0;  // generation of that context slot
  bool srcUnknown = false;
  bool readChainEnded = false;  // BrelkAbortRead ended the read chain: no read starts any more
  bool readTail = false;        // ... but the read in flight then may still bring its chunk
  bool writeChainEnded =
      false;                // BrelkAbortWrite ended the write chain until the next buffered write
  bool orphanRead = false;  // an asynchronous read may wait on pipe 1 outside any chain
  uint64_t retiresAtOpen = 0;  // worker contexts retired before the session began

  void ResetSession() {
    timeoutsKnown = true;
    wto = rto = kTimeoutNone;
    up = down = Tri::No;
    U.Exact(0);
    D.Exact(0);
    srcSlot = -1;
    srcGen = 0;
    srcUnknown = false;
    readChainEnded = false;
    readTail = false;
    writeChainEnded = false;
    orphanRead = false;
  }
};

}  // namespace brelk::fuzz
