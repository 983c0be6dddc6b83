// brelk_fuzz - a randomized call-sequence fuzzer of libBrelkLib on the
// simulated bus.
//
//   brelk_fuzz                       one sequence from a fresh seed
//   brelk_fuzz --seconds 60          sequences for a minute (--minutes 30 for a long run)
//   brelk_fuzz --seed S --sequences N
//   brelk_fuzz --seq-seed S          exactly the sequence with that seed
//   brelk_fuzz --replay FILE         replay a recorded (or shrunk) step list
//
// A failing sequence is reported with its seed and its steps, shrunk by
// replaying parts of it in fresh processes; the step lists are written to
// --out DIR (default: the current directory). See Supervisor.h and Runner.h.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "Runner.h"
#include "Supervisor.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: brelk_fuzz [--seconds N | --minutes N] [--sequences N] [--seed S]\n"
               "                  [--seq-seed S] [--steps N] [--replay FILE] [--out DIR]\n"
               "                  [--no-shrink] [--shrink-seconds N] [--watchdog SECONDS]\n"
               "                  [--keep-going] [--verbose]\n");
}

uint64_t FreshSeed() {
  std::random_device rd;
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return brelk::fuzz::Mix64((uint64_t{rd()} << 32 | rd()) ^ t ^ static_cast<uint64_t>(getpid()));
}

}  // namespace

int main(int argc, char **argv) {
  // The platform picks its backend when it loads, from BRELK_SIM: make sure
  // this process (and every child) runs on a simulated bus that starts empty.
  if (std::getenv("BRELK_SIM") == nullptr) {
    setenv("BRELK_SIM", "", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 2;
  }
  brelk::fuzz::SupervisorOptions sup;
  brelk::fuzz::RunnerOptions run;
  bool child = false, seedGiven = false;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  sup.self = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--child") {
      child = true;
    } else if (a == "--seconds") {
      sup.seconds = std::atof(value());
    } else if (a == "--minutes") {
      sup.seconds = 60 * std::atof(value());
    } else if (a == "--sequences") {
      sup.sequences = std::atol(value());
    } else if (a == "--seed") {
      sup.seed = std::strtoull(value(), nullptr, 0);
      seedGiven = true;
    } else if (a == "--seq-seed") {
      sup.seed = run.seed = std::strtoull(value(), nullptr, 0);
      sup.oneSequence = seedGiven = true;
    } else if (a == "--steps") {
      sup.steps = run.steps = std::atoi(value());
    } else if (a == "--replay") {
      sup.replayPath = run.replayPath = value();
    } else if (a == "--log") {
      run.logPath = value();
    } else if (a == "--out") {
      sup.outDir = value();
    } else if (a == "--no-shrink") {
      sup.shrink = false;
    } else if (a == "--shrink-seconds") {
      sup.shrinkSeconds = std::atoi(value());
    } else if (a == "--watchdog") {
      sup.watchdogSeconds = run.watchdogSeconds = std::atoi(value());
    } else if (a == "--keep-going") {
      sup.keepGoing = true;
    } else if (a == "--verbose") {
      sup.verbose = run.verbose = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (child) return brelk::fuzz::RunSequence(run);
  if (!seedGiven) sup.seed = FreshSeed();
  return brelk::fuzz::Supervise(sup);
}
