// ByteStream.h - the fuzzer's model of one loopback byte stream: every byte
// handed to a write gets the next position, and its value is a hash of the
// stream's salt and that position. Reads must return a subsequence of the
// positions in strictly increasing order (nothing duplicated, reordered or
// foreign); a position may be skipped only where the model marked it "lossy"
// (a documented way to lose bytes happened while it was at risk).
//
// Matching is an NFA simulation. A state p means "the next byte read is at
// position q >= p, and every position in [p, q) was lost". From p a read byte
// may match any position up to and including the first position that is not
// lossy (that one cannot be skipped). States in one lossy run dominate the
// later states of the same run, so only a handful of states are ever kept.
// Skipping is decided lazily: a lossy position stays matchable until a later
// position has been read, so late arrivals of at-risk bytes are accepted
// while they are still in order.
//
// Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "FuzzCommon.h"

namespace brelk::fuzz {

class ByteStream {
 public:
  explicit ByteStream(uint64_t salt = 0) : salt_(Mix64(salt)) {}

  uint8_t At(uint64_t p) const {
    return static_cast<uint8_t>(Mix64(salt_ ^ (p * 0x2545F4914F6CDD1Dull)) >> 56);
  }
  void Fill(uint64_t from, uint8_t *out, size_t n) const {
    for (size_t i = 0; i < n; ++i) out[i] = At(from + i);
  }

  uint64_t Written() const { return w_; }
  // Bytes fed so far (read by the host).
  uint64_t Fed() const { return fed_; }
  // Takes n more positions; returns the first.
  uint64_t Append(uint64_t n) {
    uint64_t first = w_;
    w_ += n;
    return first;
  }
  // Positions [a, b) may have been lost.
  void MarkLossy(uint64_t a, uint64_t b) { AddInterval(&lossy_, a, std::min(b, w_)); }
  // Everything not yet read may have been lost.
  void MarkAllUnreadLossy() { MarkLossy(MinState(), w_); }
  // Positions [a, b) are known to sit in the device (a synchronous write of
  // them succeeded).
  void MarkSure(uint64_t a, uint64_t b) { AddInterval(&sure_, a, std::min(b, w_)); }

  uint64_t MinState() const { return states_.front(); }
  uint64_t MaxState() const { return states_.back(); }
  // An upper bound of the bytes written and not read yet (wherever they are).
  uint64_t UnreadBound() const { return w_ - MinState(); }
  // Every written position was either read or skipped as lost: nothing of the
  // stream can still be anywhere between the host and the device.
  bool Drained() const { return states_.size() == 1 && states_.front() == w_; }
  // Some position that is sure to sit in the device has certainly not been
  // read: a read of the device finds at least one byte.
  bool SureAvailable() const {
    uint64_t from = MaxState();
    auto it = sure_.upper_bound(from);
    if (it != sure_.begin()) --it;
    for (; it != sure_.end(); ++it) {
      for (uint64_t p = std::max(it->first, from); p < it->second;) {
        uint64_t next = NextNonLossy(p);
        if (next == p) return true;
        p = next;
      }
    }
    return false;
  }
  // Everything written has arrived or may have been lost: some state can reach
  // the end by skipping only lossy positions.
  bool Complete() const {
    for (uint64_t s : states_) {
      if (NextNonLossy(s) >= w_) return true;
    }
    return false;
  }
  // The first position that has certainly not arrived and may not be lost.
  uint64_t FirstMissing() const {
    uint64_t best = w_;
    for (uint64_t s : states_) best = std::min(best, NextNonLossy(s));
    return best;
  }

  // The position just after the first n positions at or after `from` that are
  // not lossy (the end of the stream when there are fewer).
  uint64_t CountForward(uint64_t from, uint64_t n) const {
    uint64_t p = from;
    while (p < w_ && n > 0) {
      uint64_t next = NextNonLossy(p);
      if (next != p) {
        p = next;
        continue;
      }
      auto it = lossy_.upper_bound(p);
      uint64_t runEnd = it == lossy_.end() ? w_ : std::min(it->first, w_);
      uint64_t take = std::min(runEnd - p, n);
      p += take;
      n -= take;
    }
    return std::min(p, w_);
  }

  // Feeds the bytes of one read. Returns n when all fit the stream, else the
  // index of the first byte that does not (nothing after it is fed).
  size_t Feed(const uint8_t *data, size_t n) {
    fed_ += n;
    for (size_t i = 0; i < n; ++i) {
      if (!FeedOne(data[i])) return i;
    }
    Prune();
    return n;
  }

  // Where the bytes of a read really came from: the written positions whose
  // content matches runs of it (at least 8 bytes long), as text.
  std::string Locate(const uint8_t *data, size_t n) const {
    std::string out;
    size_t i = 0;
    int runs = 0;
    const uint64_t from = w_ > 200000 ? w_ - 200000 : 0;
    while (i + 8 <= n && runs < 6) {
      uint64_t found = UINT64_MAX;
      for (uint64_t p = from; p + 8 <= w_; ++p) {
        size_t k = 0;
        while (k < 8 && At(p + k) == data[i + k]) ++k;
        if (k == 8) {
          found = p;
          break;
        }
      }
      if (found == UINT64_MAX) {
        ++i;
        continue;
      }
      size_t len = 8;
      while (i + len < n && found + len < w_ && At(found + len) == data[i + len]) ++len;
      char buf[128];
      std::snprintf(buf, sizeof buf, "%sread bytes %zu..%zu are written positions %llu..%llu",
                    out.empty() ? "" : "; ", i, i + len - 1, static_cast<unsigned long long>(found),
                    static_cast<unsigned long long>(found + len - 1));
      out += buf;
      i += len;
      ++runs;
    }
    return out.empty() ? "no run of 8 bytes matches anything written" : out;
  }

  std::string Describe() const {
    std::string s = "written " + std::to_string(w_) + ", possible read positions {";
    for (size_t i = 0; i < states_.size() && i < 8; ++i) {
      s += (i ? "," : "") + std::to_string(states_[i]);
    }
    if (states_.size() > 8) s += ",...";
    s += "}, expected next byte(s)";
    for (size_t i = 0; i < states_.size() && i < 4; ++i) {
      if (states_[i] < w_) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " %02x", At(states_[i]));
        s += buf;
      }
    }
    uint64_t lossyAhead = 0;
    for (auto &iv : lossy_) {
      if (iv.second > MinState()) lossyAhead += iv.second - std::max(iv.first, MinState());
    }
    return s + ", lossy positions ahead " + std::to_string(lossyAhead);
  }

 private:
  using Intervals = std::map<uint64_t, uint64_t>;  // start -> end, disjoint, not adjacent

  static void AddInterval(Intervals *set, uint64_t a, uint64_t b) {
    if (a >= b) return;
    auto it = set->upper_bound(a);
    if (it != set->begin()) {
      auto prev = std::prev(it);
      if (prev->second >= a) {
        a = prev->first;
        b = std::max(b, prev->second);
        it = set->erase(prev);
      }
    }
    while (it != set->end() && it->first <= b) {
      b = std::max(b, it->second);
      it = set->erase(it);
    }
    (*set)[a] = b;
  }

  bool IsLossy(uint64_t p) const { return NextNonLossy(p) != p; }
  // The first position at or after p that is not lossy (may be >= w_).
  uint64_t NextNonLossy(uint64_t p) const {
    auto it = lossy_.upper_bound(p);
    if (it == lossy_.begin()) return p;
    --it;
    return p < it->second ? it->second : p;
  }

  bool FeedOne(uint8_t v) {
    std::vector<uint64_t> next;
    for (uint64_t p : states_) {
      uint64_t run = NextNonLossy(p);  // positions [p, run) may be skipped
      uint64_t lim = std::min(run, w_);
      for (uint64_t q = p; q < lim; ++q) {
        if (At(q) == v) {
          next.push_back(q + 1);
          break;
        }
      }
      if (run < w_ && At(run) == v) next.push_back(run + 1);
    }
    if (next.empty()) return false;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    states_.clear();
    for (uint64_t s : next) {
      if (!states_.empty() && NextNonLossy(states_.back()) >= s) continue;  // dominated
      states_.push_back(s);
    }
    if (states_.size() > 256) {
      // Far more ambiguity than a sane stream produces: keep the model sound
      // by widening it (everything unread may be lost) rather than slowing down.
      uint64_t lo = states_.front();
      states_.assign(1, lo);
      MarkLossy(lo, w_);
    }
    return true;
  }

  void Prune() {
    uint64_t lo = MinState();
    for (Intervals *set : {&lossy_, &sure_}) {
      while (!set->empty() && set->begin()->second <= lo) set->erase(set->begin());
    }
  }

  uint64_t salt_;
  uint64_t w_ = 0;
  uint64_t fed_ = 0;
  std::vector<uint64_t> states_{0};
  Intervals lossy_;
  Intervals sure_;
};

}  // namespace brelk::fuzz
