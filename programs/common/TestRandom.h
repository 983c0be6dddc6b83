// TestRandom.h - the test programs' pseudo-random source.
//
// One generator per program, never seeded, so every run draws the same
// sequence: state starts at 1, each draw sets state = state * 214013 + 2531011
// (mod 2^32) and yields bits 16-30 of the new state (0..32767). The first draw
// is 41. Header-only so that the benchmark's reference loop draws exactly as
// the programs do. Single-threaded, like the programs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brelkprog {

constexpr uint32_t kRandMul = 214013u;
constexpr uint32_t kRandAdd = 2531011u;

inline uint32_t gRandState = 1;

inline int Rand() {
  gRandState = gRandState * kRandMul + kRandAdd;
  return static_cast<int>((gRandState >> 16) & 0x7FFFu);
}

namespace detail {
struct RandJump {
  uint32_t mul;
  uint32_t add;
};
// The affine map of `steps` draws: state' = mul * state + add.
constexpr RandJump RandJumpOf(unsigned steps) {
  RandJump j{1u, 0u};
  for (unsigned i = 0; i < steps; ++i) {
    j.mul = j.mul * kRandMul;
    j.add = j.add * kRandMul + kRandAdd;
  }
  return j;
}
}  // namespace detail

// Stores the low 8 bits of the next `n` draws in out[0..n-1], in order; the
// same as n calls of Rand(). The draws form one serial chain, so it runs
// kLanes interleaved chains, each stepping kLanes draws at a time, which the
// compiler turns into vector code.
inline void FillRandomBytes(uint8_t *out, size_t n) {
  constexpr unsigned kLanes = 16;
  constexpr detail::RandJump kJump = detail::RandJumpOf(kLanes);
  size_t i = 0;
  if (n >= kLanes) {
    uint32_t lane[kLanes];
    uint32_t s = gRandState;
    for (unsigned k = 0; k < kLanes; ++k) {
      s = s * kRandMul + kRandAdd;
      lane[k] = s;
    }
    uint32_t last = s;
    for (; i + kLanes <= n; i += kLanes) {
      for (unsigned k = 0; k < kLanes; ++k) out[i + k] = static_cast<uint8_t>(lane[k] >> 16);
      last = lane[kLanes - 1];
      for (unsigned k = 0; k < kLanes; ++k) lane[k] = lane[k] * kJump.mul + kJump.add;
    }
    gRandState = last;
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(Rand());
}

}  // namespace brelkprog
