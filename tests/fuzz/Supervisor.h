// Supervisor.h - runs sequences in child processes (a fresh library, bus and
// set of threads each), classifies a failed child by what it printed, and
// shrinks a failing step list by replaying parts of it in fresh children.
#pragma once

#include <cstdint>
#include <string>

namespace brelk::fuzz {

struct SupervisorOptions {
  std::string self;          // this program's path
  uint64_t seed = 0;         // run seed: sequence i uses Mix64(seed + i)
  bool oneSequence = false;  // run exactly the sequence with seed `seed`
  double seconds = 0;        // stop starting sequences after this long (0: no limit)
  long sequences = 0;        // stop after this many sequences (0: no limit)
  int steps = 400;           // steps per sequence
  std::string replayPath;    // replay this step list instead
  bool shrink = true;
  int shrinkSeconds = 300;
  std::string outDir = ".";
  int watchdogSeconds = 30;
  bool keepGoing = false;
  bool verbose = false;
};

int Supervise(const SupervisorOptions &options);

}  // namespace brelk::fuzz
