// BenchMain.h - what the benchmark programs share: their main, and the summary
// printed after Google Benchmark's console report, of ratios between figures
// of the same run (on a shared machine only figures of one run compare well).
//
// Figures are CPU time (the process's own, system time included: the wall
// clock also counts other processes' turns). With --benchmark_repetitions=N a
// benchmark's figure is the median of its repetitions.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace brelk::bench {

// One benchmark's figure in this run.
struct Figure {
  double cpuNs = 0;           // CPU time per iteration, in nanoseconds
  double bytesPerSecond = 0;  // bytes per CPU second; 0 when the benchmark counts no bytes
};

// The figures of this run by name: the function name, then "/" and the
// arguments when it has any ("BM_Load/128").
class Figures {
 public:
  // nullptr when that benchmark did not run (filtered out, or it failed).
  const Figure *Find(const std::string &name) const;
  void Set(const std::string &name, const Figure &figure) { figures_[name] = figure; }

 private:
  std::map<std::string, Figure> figures_;
};

// How a ratio is judged: "goal <= 1.25", "goal >= 0.75", or no goal.
struct Goal {
  static Goal AtMost(double v) { return {'<', v}; }
  static Goal AtLeast(double v) { return {'>', v}; }
  static Goal None() { return {0, 0}; }
  char op;
  double value;
};

// printf into a string, for the figures of a summary line.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints one summary line: what is compared, the two figures as the caller
// words them, the ratio and, with a goal, whether it was met.
void PrintRatio(const char *what, const std::string &figures, double ratio, Goal goal);

struct Program {
  // Heads the summary, e.g. "Summary (CPU time per call; ratios of this run)".
  std::string summaryTitle;
  std::function<void(const Figures &)> summary;
  // Runs on an empty simulated bus: the platform picks its backend when it
  // loads, before main, so without BRELK_SIM in the environment the program
  // executes itself again with BRELK_SIM set empty.
  bool simulatedBus = false;
  // After the command line is read, before the first benchmark; false ends
  // the program with status 1.
  std::function<bool()> setUp;
  // After the last benchmark.
  std::function<void()> tearDown;
};

// The whole main of a benchmark program: Google Benchmark's flags, the
// benchmarks, the console report and then the summary.
int Main(int argc, char **argv, const Program &program);

}  // namespace brelk::bench
