// Progress.h - duoloop's progress line, formatted by hand.
//
// The line is printed once per cycle, ten million times a run; formatting it
// with printf costs more than the cycle's transfers. This writes the same
// bytes as
//   printf("Cnt=%4ld, Len=%2ld, Data: %02XH,%02XH,%02XH,%02XH,%02XH,%02XH...\r",
//          (long)count, (long)length, data[0], ..., data[5])
// in one stdio call, so on an unbuffered terminal the line still shows at once.
// Header-only so that the benchmark's reference loop prints exactly as duoloop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace brelkprog {

constexpr size_t kProgressLineMax = 80;

namespace detail {
struct ProgressTables {
  char pairs[200];   // "00" to "99"
  char hex[256][4];  // "00H," to "FFH,"
  constexpr ProgressTables() : pairs(), hex() {
    const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 100; ++i) {
      pairs[2 * i] = digits[i / 10];
      pairs[2 * i + 1] = digits[i % 10];
    }
    for (int b = 0; b < 256; ++b) {
      hex[b][0] = digits[b >> 4];
      hex[b][1] = digits[b & 15];
      hex[b][2] = 'H';
      hex[b][3] = ',';
    }
  }
};
inline constexpr ProgressTables kProgressTables{};

// Decimal, right-aligned in at least `width` characters, padded with blanks.
inline char *PutDecimal(char *p, uint32_t value, unsigned width) {
  char digits[10];
  char *end = digits + sizeof digits;
  char *q = end;
  while (value >= 100) {
    uint32_t pair = value % 100;
    value /= 100;
    q -= 2;
    memcpy(q, &kProgressTables.pairs[2 * pair], 2);
  }
  if (value >= 10) {
    q -= 2;
    memcpy(q, &kProgressTables.pairs[2 * value], 2);
  } else {
    *--q = static_cast<char>('0' + value);
  }
  unsigned n = static_cast<unsigned>(end - q);
  for (unsigned pad = n; pad < width; ++pad) *p++ = ' ';
  memcpy(p, q, n);
  return p + n;
}
}  // namespace detail

// Formats the line into out (room for kProgressLineMax bytes); returns its length.
inline size_t FormatProgress(char *out, uint32_t count, uint32_t length, const uint8_t *data) {
  char *p = out;
  memcpy(p, "Cnt=", 4);
  p = detail::PutDecimal(p + 4, count, 4);
  memcpy(p, ", Len=", 6);
  p = detail::PutDecimal(p + 6, length, 2);
  memcpy(p, ", Data: ", 8);
  p += 8;
  for (int k = 0; k < 6; ++k, p += 4) memcpy(p, detail::kProgressTables.hex[data[k]], 4);
  memcpy(p - 1, "...\r", 4);  // over the sixth byte's comma
  return static_cast<size_t>(p + 3 - out);
}

inline void PrintProgress(FILE *stream, uint32_t count, uint32_t length, const uint8_t *data) {
  char line[kProgressLineMax];
  size_t n = FormatProgress(line, count, length, data);
  fwrite_unlocked(line, 1, n, stream);
}

}  // namespace brelkprog
