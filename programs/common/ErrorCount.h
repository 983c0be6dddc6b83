// ErrorCount.h - the endpoint tests' error count.
//
// The count is 32 bits wide and, in the original programs, a signed integer:
// past 2,147,483,647 errors (a bad device can add 512 a cycle for ten million
// cycles) it went on at -2,147,483,648. Signed overflow is undefined in C++,
// so the count is kept modulo 2^32 in an unsigned integer and turned into the
// same signed 32-bit value only for printing, with defined arithmetic.
#pragma once

#include <cstdint>

namespace brelkprog {

class ErrorCount {
 public:
  void Add() {
    ++count_;
    any_ = true;
  }
  // The number of errors modulo 2^32 (0 again after 2^32 errors).
  uint32_t Count() const { return count_; }
  // True once any error was counted, also when the count has wrapped to 0.
  bool Any() const { return any_; }
  // What the "Total error" line prints: the count as a signed 32-bit value.
  int32_t Printed() const { return AsSigned32(count_); }

  static int32_t AsSigned32(uint32_t value) {
    return value <= 0x7FFFFFFFu ? static_cast<int32_t>(value)
                                : static_cast<int32_t>(static_cast<int64_t>(value) - 0x100000000LL);
  }

 private:
  uint32_t count_ = 0;
  bool any_ = false;
};

}  // namespace brelkprog
