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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// kRandJumps[k]: the map of k + 1 draws.
struct RandJumps {
  RandJump step[16];
  constexpr const RandJump &operator[](unsigned k) const { return step[k]; }
};
constexpr RandJumps MakeRandJumps() {
  RandJumps t{};
  for (unsigned k = 0; k < 16; ++k) t.step[k] = RandJumpOf(k + 1);
  return t;
}
inline constexpr RandJumps kRandJumps = MakeRandJumps();
}  // namespace detail

// Stores the low 8 bits of the next `n` draws in out[0..n-1], in order; the
// same as n calls of Rand(), and leaves the generator where they would.
//
// The draws form one serial chain of multiplications, about 1.7 ns a byte.
// Instead this runs 16 interleaved chains, each stepping 16 draws at a time
// with the map of 16 draws. A byte needs only state bits 16-23, and those
// depend only on the state modulo 2^24, so each chain is kept as two 16-bit
// halves (low: bits 0-15, high: bits 16-23 and garbage above) and stepped
// with 16-bit SSE2 multiplies, eight chains to a register.
inline void FillRandomBytes(uint8_t *out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  constexpr unsigned kChains = 16;
  constexpr detail::RandJump kJump = detail::RandJumpOf(kChains);
  if (n >= kChains) {
    const __m128i mulLow = _mm_set1_epi16(static_cast<short>(kJump.mul & 0xFFFFu));
    const __m128i mulHigh = _mm_set1_epi16(static_cast<short>((kJump.mul >> 16) & 0xFFFFu));
    const __m128i addLow = _mm_set1_epi16(static_cast<short>(kJump.add & 0xFFFFu));
    // +1: the carry below comes as 0 (carry) or -1 (none).
    const __m128i addHigh1 = _mm_set1_epi16(static_cast<short>(((kJump.add >> 16) + 1u) & 0xFFFFu));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    // Chain k starts at draw k + 1: independent multiplies, not a chain of 16.
    alignas(16) uint16_t low[kChains], high[kChains];
    uint32_t s = 0;
    for (unsigned k = 0; k < kChains; ++k) {
      s = gRandState * detail::kRandJumps[k].mul + detail::kRandJumps[k].add;
      low[k] = static_cast<uint16_t>(s);
      high[k] = static_cast<uint16_t>(s >> 16);
    }
    __m128i lo0 = _mm_load_si128(reinterpret_cast<const __m128i *>(low));
    __m128i lo1 = _mm_load_si128(reinterpret_cast<const __m128i *>(low + 8));
    __m128i hi0 = _mm_load_si128(reinterpret_cast<const __m128i *>(high));
    __m128i hi1 = _mm_load_si128(reinterpret_cast<const __m128i *>(high + 8));
    // (hi:lo) = (hi:lo) * (mulHigh:mulLow) + (addHigh:addLow), modulo 2^24.
    auto step = [&](__m128i &lo, __m128i &hi) {
      __m128i productLow = _mm_mullo_epi16(lo, mulLow);
      __m128i productCarry = _mm_mulhi_epu16(lo, mulLow);
      __m128i newLow = _mm_add_epi16(productLow, addLow);
      __m128i noCarry = _mm_cmpeq_epi16(_mm_subs_epu16(productLow, newLow), zero);
      __m128i h = _mm_add_epi16(_mm_add_epi16(productCarry, _mm_mullo_epi16(hi, mulLow)),
                                _mm_mullo_epi16(lo, mulHigh));
      hi = _mm_add_epi16(_mm_add_epi16(h, addHigh1), noCarry);
      lo = newLow;
    };
    // The full 32-bit state of the last chain, stepped alongside, is the
    // generator's state after the last block.
    uint32_t last = s;
    uint32_t state = s;
    for (; i + kChains <= n; i += kChains) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                       _mm_packus_epi16(_mm_and_si128(hi0, lowByte), _mm_and_si128(hi1, lowByte)));
      state = last;
      last = last * kJump.mul + kJump.add;
      step(lo0, hi0);
      step(lo1, hi1);
    }
    gRandState = state;
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(Rand());
}

}  // namespace brelkprog
