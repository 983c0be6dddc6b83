// Runner.h - one sequence of random steps in this process: generated from a
// seed (or read from a file), each step logged before it runs, then checked
// against the model. Ends the process with exit code 3 on a failed check and
// 4 when a step hangs.
#pragma once

#include <cstdint>
#include <string>

namespace brelk::fuzz {

struct RunnerOptions {
  uint64_t seed = 0;         // the sequence's seed (generated mode)
  int steps = 400;           // steps to generate
  std::string replayPath;    // replay these steps instead of generating
  std::string logPath;       // every step is appended here before it runs
  int watchdogSeconds = 30;  // a step that takes longer is a hang
  bool verbose = false;      // print every step and the library's output
};

int RunSequence(const RunnerOptions &options);

}  // namespace brelk::fuzz
