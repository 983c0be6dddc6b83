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

namespace brelkprog {

constexpr size_t kProgressLineMax = 80;

namespace detail {
// Decimal, right-aligned in at least `width` characters, padded with blanks.
inline char *PutDecimal(char *p, uint32_t value, unsigned width) {
  char digits[10];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  for (unsigned pad = n; pad < width; ++pad) *p++ = ' ';
  while (n != 0) *p++ = digits[--n];
  return p;
}
}  // namespace detail

// Formats the line into out (room for kProgressLineMax bytes); returns its length.
inline size_t FormatProgress(char *out, uint32_t count, uint32_t length, const uint8_t *data) {
  static const char kHex[] = "0123456789ABCDEF";
  char *p = out;
  *p++ = 'C', *p++ = 'n', *p++ = 't', *p++ = '=';
  p = detail::PutDecimal(p, count, 4);
  *p++ = ',', *p++ = ' ', *p++ = 'L', *p++ = 'e', *p++ = 'n', *p++ = '=';
  p = detail::PutDecimal(p, length, 2);
  *p++ = ',', *p++ = ' ', *p++ = 'D', *p++ = 'a', *p++ = 't', *p++ = 'a', *p++ = ':';
  for (int k = 0; k < 6; ++k) {
    *p++ = k == 0 ? ' ' : ',';
    *p++ = kHex[data[k] >> 4];
    *p++ = kHex[data[k] & 15];
    *p++ = 'H';
  }
  *p++ = '.', *p++ = '.', *p++ = '.', *p++ = '\r';
  return static_cast<size_t>(p - out);
}

inline void PrintProgress(FILE *stream, uint32_t count, uint32_t length, const uint8_t *data) {
  char line[kProgressLineMax];
  size_t n = FormatProgress(line, count, length, data);
  fwrite_unlocked(line, 1, n, stream);
}

}  // namespace brelkprog
