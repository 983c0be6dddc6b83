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
#include <memory>
#include <string>

#include "BenchMain.h"
#include "SimBus.h"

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

// The cost per device of the larger loads against 128 devices.
void Summary(const brelk::bench::Figures &f) {
  for (const char *name : {"BM_LoadListed", "BM_LoadRig"}) {
    const brelk::bench::Figure *base = f.Find(std::string(name) + "/128");
    if (base == nullptr) continue;
    const double per128 = base->cpuNs / 128;
    for (int n : {1024, 3825}) {
      const brelk::bench::Figure *other = f.Find(std::string(name) + "/" + std::to_string(n));
      if (other == nullptr) continue;
      const double perN = other->cpuNs / n;
      brelk::bench::PrintRatio(
          name, brelk::bench::Format("128: %7.0f ns, %4d: %7.0f ns", per128, n, perN),
          perN / per128, brelk::bench::Goal::AtMost(1.25));
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle = "Summary (CPU time per device; ratios of this run)";
  program.summary = Summary;
  return brelk::bench::Main(argc, argv, program);
}
