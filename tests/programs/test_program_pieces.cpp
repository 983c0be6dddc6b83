// The programs' random source, block fill and progress line against their
// plain definitions: one draw at a time, and printf; the endpoint tests' error
// count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ErrorCount.h"
#include "Progress.h"
#include "TestRandom.h"

namespace {

using brelkprog::gRandState;

// Advances the state modulo 2^32 through unsigned wraparound and returns bits 16 to 30. From state
// 1 the new state is 214013 + 2531011 = 2745024, and 2745024 >> 16 is 41, the first value expected
// below.
uint32_t Reference(uint32_t *state) {
  *state = *state * 214013u + 2531011u;
  return (*state >> 16) & 0x7FFFu;
}

TEST(TestRandom, DrawsTheUnseededSequence) {
  gRandState = 1;
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int e : expected) EXPECT_EQ(brelkprog::Rand(), e);
  uint32_t state = 1;
  // Rand() has already made ten draws, so the reference skips the same ten before the two are
  // compared step by step.
  for (int i = 0; i < 10; ++i) Reference(&state);
  for (int i = 0; i < 100000; ++i)
    ASSERT_EQ(static_cast<uint32_t>(brelkprog::Rand()), Reference(&state));
}

// The interleaved fill must give the draws' low bytes in order and leave the
// generator exactly where n single draws would, whatever n and start state.
TEST(TestRandom, FillEqualsSingleDraws) {
  // Sizes of zero, just below, at and just above multiples of 16 exercise whole groups as well as
  // every kind of short remainder around them.
  const size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 511, 512, 513, 4096};
  const uint32_t starts[] = {1u, 0u, 0xFFFFFFFFu, 0x12345678u};
  for (uint32_t start : starts) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "start " << start << " n " << n);
      // The extra element keeps both vectors non-empty when n is 0, so data() points at real
      // storage even then.
      std::vector<uint8_t> got(n + 1, 0xA5), want(n + 1, 0xA5);
      gRandState = start;
      brelkprog::FillRandomBytes(got.data(), n);
      // Taken before anything else can draw, since the generator's state is a global shared by all
      // callers.
      uint32_t afterFill = gRandState;
      uint32_t state = start;
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(Reference(&state));
      EXPECT_EQ(got, want);  // the byte past the end is untouched too
      EXPECT_EQ(afterFill, state);
    }
  }
}

TEST(TestRandom, ThroughputBlockStartsWithKnownBytes) {
  gRandState = 1;
  uint8_t block[4096];
  brelkprog::FillRandomBytes(block, sizeof block);
  // These are the low bytes of the first four draws from state 1: 41 is 0x29, 18467 is 0x4823,
  // 6334 is 0x18BE and 26500 is 0x6784.
  EXPECT_EQ(block[0], 0x29);
  EXPECT_EQ(block[1], 0x23);
  EXPECT_EQ(block[2], 0xBE);
  EXPECT_EQ(block[3], 0x84);
}

// The longest line, with ten digits in both numbers, is 65 characters, so the buffer never
// truncates it and n is the true length.
std::string Printf(uint32_t count, uint32_t length, const uint8_t *d) {
  char line[128];
  int n = snprintf(
      line, sizeof line, "Cnt=%4ld, Len=%2ld, Data: %02XH,%02XH,%02XH,%02XH,%02XH,%02XH...\r",
      static_cast<long>(count), static_cast<long>(length), d[0], d[1], d[2], d[3], d[4], d[5]);
  return std::string(line, static_cast<size_t>(n));
}

TEST(ProgressLine, SameTextAsPrintf) {
  // The values lie on both sides of the minimum field widths: 7 is padded to "   7", 9999 fills
  // the four columns and 10000 widens the line. The lengths do the same around two columns.
  const uint32_t counts[] = {0, 7, 10, 999, 1000, 9999, 10000, 123456, 9999999, 0xFFFFFFFFu};
  const uint32_t lengths[] = {1, 9, 10, 99, 100, 371, 512, 0xFFFFFFFFu};
  const uint8_t blocks[][6] = {{0x21, 0, 0, 0, 0, 0},
                               {0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               {0x21, 0x6C, 0xD6, 0xAE, 0x52, 0x90},
                               {0x0A, 0x09, 0xF0, 0x0F, 0x80, 0x7F}};
  for (uint32_t count : counts)
    for (uint32_t length : lengths)
      for (const auto &block : blocks) {
        char line[brelkprog::kProgressLineMax];
        size_t n = brelkprog::FormatProgress(line, count, length, block);
        ASSERT_LE(n, sizeof line);
        // The string is built from the returned length, so the test does not depend on a
        // terminating null.
        ASSERT_EQ(std::string(line, n), Printf(count, length, block));
      }
}

TEST(ProgressLine, PrintWritesTheLineToTheStream) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  const uint8_t block[6] = {0x21, 0, 0, 0, 0, 0};
  brelkprog::PrintProgress(stream, 0, 35, block);
  brelkprog::PrintProgress(stream, 1, 388, block);
  // Closing the stream flushes it and makes text and size final; the buffer then belongs to this
  // test, which frees it.
  fclose(stream);
  EXPECT_EQ(std::string(text, size),
            "Cnt=   0, Len=35, Data: 21H,00H,00H,00H,00H,00H...\r"
            "Cnt=   1, Len=388, Data: 21H,00H,00H,00H,00H,00H...\r");
  free(text);
}

// The total line prints the 32-bit count as the original's signed counter
// showed it, also past 2^31 errors, where that counter wrapped to negative.
TEST(ErrorCount, PrintsTheCountAsASigned32BitValue) {
  struct Case {
    uint32_t count;
    const char *printed;
  };
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {5120, "5120"},
                        {0x7FFFFFFFu, "2147483647"},
                        {0x80000000u, "-2147483648"},
                        {0x80000001u, "-2147483647"},
                        {0xFFFFFFFFu, "-1"}};
  for (const Case &c : cases) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld",
                  static_cast<long>(brelkprog::ErrorCount::AsSigned32(c.count)));
    EXPECT_EQ(std::string(c.printed), text) << c.count;
  }
  // A fresh counter must start at zero; below 2^31 the unsigned count and the printed signed value
  // agree.
  brelkprog::ErrorCount errors;
  EXPECT_FALSE(errors.Any());
  EXPECT_EQ(0, errors.Printed());
  for (int i = 0; i < 3; ++i) errors.Add();
  EXPECT_TRUE(errors.Any());
  EXPECT_EQ(3u, errors.Count());
  EXPECT_EQ(3, errors.Printed());
}

}  // namespace
