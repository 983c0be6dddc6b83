// StdoutCapture.h - standard output of the code under test (the library and
// the programs' pieces print with printf), captured through a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace brelk::test {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  ~StdoutCapture() {
    if (!taken_) Take();
  }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  std::string Take() {
    std::fflush(stdout);
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// What `f` prints on standard output. Keep assertions out of `f`: their
// failure messages would land in the capture.
template <typename F>
std::string Captured(F f) {
  StdoutCapture capture;
  f();
  return capture.Take();
}

}  // namespace brelk::test
