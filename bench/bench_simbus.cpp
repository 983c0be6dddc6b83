// The simulated bus alone (no registry, no library): what loading BRELK_SIM
// costs per device, for a list of N devices without @ and for a rig
// (loopback*N), N = 128, 1,024 and 3,825 (every root port of the 255 buses for
// the list). Goal: the cost per device at most 1.25x that of 128 devices.
// Ratios are printed at the end of the run.
//
// Built from the bus's own sources (like its tests), so the backend is made
// and dropped here as often as the figures need, without loading the platform.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Backend.h"

namespace {

namespace platform = brelk::platform;

class NullSink final : public platform::HotplugSink {
 public:
  void Arrived(std::shared_ptr<platform::BackendDevice>) override { ++arrivals; }
  void Left(const platform::BackendDevice *) override {}
  size_t arrivals = 0;
};

void Load(benchmark::State &state, const std::string &description, size_t devices) {
  for (auto _ : state) {
    NullSink sink;
    std::unique_ptr<platform::Backend> bus = platform::MakeSimBackend(description.c_str());
    bus->Start(&sink);
    state.PauseTiming();
    const bool all = sink.arrivals == devices;
    bus.reset();
    state.ResumeTiming();
    if (!all) {
      state.SkipWithError("not every device was plugged");
      break;
    }
  }
}

void BM_LoadListed(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string description;
  for (size_t i = 0; i < n; ++i) description += i == 0 ? "loopback" : ",loopback";
  Load(state, description, n);
}

void BM_LoadRig(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  Load(state, "loopback*" + std::to_string(n), n);
}

BENCHMARK(BM_LoadListed)->Arg(128)->Arg(1024)->Arg(3825)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRig)->Arg(128)->Arg(1024)->Arg(3825)->Unit(benchmark::kMicrosecond);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      cpuUs_[name.substr(0, name.find("_median"))] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSummary (CPU time per device; ratios of this run):\n");
    for (const char *name : {"BM_LoadListed", "BM_LoadRig"}) {
      auto base = cpuUs_.find(std::string(name) + "/128");
      if (base == cpuUs_.end()) continue;
      const double per128 = base->second / 128;
      for (int n : {1024, 3825}) {
        auto other = cpuUs_.find(std::string(name) + "/" + std::to_string(n));
        if (other == cpuUs_.end()) continue;
        const double perN = other->second / n, ratio = perN / per128;
        std::printf("  %-14s 128: %7.0f ns, %4d: %7.0f ns: ratio %.3f (goal <= 1.25) %s\n", name,
                    per128 * 1000, n, perN * 1000, ratio, ratio <= 1.25 ? "met" : "MISSED");
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> cpuUs_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
