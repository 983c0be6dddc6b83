// BenchMain.cpp - the benchmark programs' main and summary reporter.
#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brelk::bench {

const Figure *Figures::Find(const std::string &name) const {
  auto it = figures_.find(name);
  // The pointer goes into the map's own node, so it stays valid while further figures are added.
  return it == figures_.end() ? nullptr : &it->second;
}

std::string Format(const char *format, ...) {
  // Longer text is cut to 255 characters; vsnprintf still terminates it.
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

void PrintRatio(const char *what, const std::string &figures, double ratio, Goal goal) {
  std::printf("  %s %s: ratio %.3f", what, figures.c_str(), ratio);
  // The unrounded ratio is judged, so 0.8996 prints as 0.900 yet misses a goal of 0.90. Goal::None
  // has op 0 and takes neither branch.
  if (goal.op == '<') {
    std::printf(" (goal <= %.2f) %s", goal.value, ratio <= goal.value ? "met" : "MISSED");
  } else if (goal.op == '>') {
    std::printf(" (goal >= %.2f) %s", goal.value, ratio >= goal.value ? "met" : "MISSED");
  }
  std::printf("\n");
}

namespace {

// The console report, then the program's summary of the figures it collected.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(const Program &program) : program_(program) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      // Plain runs, or the median when repetitions are asked for: it comes
      // after the repetitions it sums up, and replaces them.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Built from function name and arguments alone: the full name would also carry parts such as
      // "/iterations:500", and a lookup of "BM_LibraryEcho/64" would find nothing.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      Figure f;
      // The multiplier is units per second: 2.5 in milliseconds gives 2.5 * 1e9 / 1e3 = 2.5e6 ns.
      f.cpuNs = run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto rate = run.counters.find("bytes_per_second");
      f.bytesPerSecond = rate == run.counters.end() ? 0.0 : rate->second.value;
      figures_.Set(name, f);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!program_.summary) return;
    std::printf("\n%s:\n", program_.summaryTitle.c_str());
    program_.summary(figures_);
    std::fflush(stdout);
  }

 private:
  // Held by reference, so the Program must outlive the reporter.
  const Program &program_;
  Figures figures_;
};

}  // namespace

int Main(int argc, char **argv, const Program &program) {
  // Must precede Initialize, which takes its flags out of argv, while the new image needs them
  // all. Even an empty BRELK_SIM makes getenv non-null, so the second start goes on instead of
  // looping.
  if (program.simulatedBus && std::getenv("BRELK_SIM") == nullptr) {
    setenv("BRELK_SIM", "", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (program.setUp && !program.setUp()) return 1;
  SummaryReporter reporter(program);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (program.tearDown) program.tearDown();
  return 0;
}

}  // namespace brelk::bench
