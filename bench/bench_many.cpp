// A rig of many chips on one host: what the library's calls cost on one device
// while 1 or 1,024 devices are present, and what 1 or 128 devices streaming
// buffered both ways through one run loop move per CPU second. The ratios
// printed at the end compare the two sizes of the same run (goals: a call's
// cost at most 1.25x with 1,024 devices; 128 streams together at least 0.8x
// the bytes per CPU second of one).
//
// The devices are unlimited loopbacks on the simulated bus; the idle ones are
// plugged before the measured device, so that it is the last of the list.
// Without BRELK_SIM in the environment the program runs itself again with an
// empty simulated bus.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BrelkLib.h"
#include "UsbSim.h"

namespace {

constexpr uint32_t kQueue = 4096;

std::vector<uint32_t> gIdle;  // plugged, listed, never opened
uint32_t gSubject = 0;        // the device every call names, last in the list

// Runs the loop until the library lists exactly `expected`, in that order.
void RunLoopUntilListed(const std::vector<uint32_t> &expected) {
  for (int i = 0; i < 100000; ++i) {
    uint32_t *list = nullptr;
    int32_t n = BrelkGetDeviceLocation(&list);
    bool done = std::vector<uint32_t>(list, list + (n > 0 ? n : 0)) == expected;
    std::free(list);
    if (done) return;
    g_main_context_iteration(nullptr, FALSE);
  }
  std::fprintf(stderr, "bench_many: the library does not list the %zu devices\n", expected.size());
  std::exit(1);
}

// `present` devices in all, the subject last; the subject opened afresh.
void Present(size_t present, const char *subject = "loopback") {
  if (gSubject != 0) {
    BrelkCloseDevice(gSubject);
    UsbSimUnplug(gSubject);
  }
  while (gIdle.size() + 1 > present) {
    UsbSimUnplug(gIdle.back());
    gIdle.pop_back();
  }
  RunLoopUntilListed(gIdle);
  while (gIdle.size() + 1 < present) gIdle.push_back(UsbSimPlug("loopback"));
  gSubject = UsbSimPlug(subject);
  std::vector<uint32_t> all = gIdle;
  all.push_back(gSubject);
  RunLoopUntilListed(all);
  if (BrelkOpenDevice(gSubject) != 0) {
    std::fprintf(stderr, "bench_many: cannot open the measured device\n");
    std::exit(1);
  }
}

void BM_QueryBufUpload(benchmark::State &state) {
  Present(static_cast<size_t>(state.range(0)));
  BrelkSetBufUpload(gSubject, 1);
  for (auto _ : state) benchmark::DoNotOptimize(BrelkQueryBufUpload(gSubject));
}

// BrelkReadData taking 16 bytes a call from a full upload queue (refilled
// outside the timing when it runs dry).
void BM_BufferedRead(benchmark::State &state) {
  Present(static_cast<size_t>(state.range(0)), "sourcesink");
  BrelkSetBufUpload(gSubject, 1);
  uint8_t bytes[16];
  for (auto _ : state) {
    uint32_t count = sizeof bytes;
    BrelkReadData(gSubject, bytes, &count);
    if (count == 0) {
      state.PauseTiming();
      while (BrelkQueryBufUpload(gSubject) < kQueue) g_main_context_iteration(nullptr, FALSE);
      state.ResumeTiming();
    }
  }
}

void BM_OpenClose(benchmark::State &state) {
  Present(static_cast<size_t>(state.range(0)));
  BrelkCloseDevice(gSubject);
  for (auto _ : state) {
    if (BrelkOpenDevice(gSubject) != 0) {
      state.SkipWithError("BrelkOpenDevice failed");
      break;
    }
    BrelkCloseDevice(gSubject);
  }
  BrelkOpenDevice(gSubject);
}

// `range(0)` loopbacks with buffered upload and download on, all completions on
// the default context: per iteration each device gets 4096 bytes through the
// write chain and returns them through the read chain.
void BM_Streaming(benchmark::State &state) {
  auto devices = static_cast<size_t>(state.range(0));
  Present(1);
  std::vector<uint32_t> streams{gSubject};
  while (streams.size() < devices) {
    gIdle.push_back(UsbSimPlug("loopback"));
    streams.push_back(gIdle.back());
  }
  RunLoopUntilListed(streams);
  for (uint32_t location : streams) {
    if (location != gSubject && BrelkOpenDevice(location) != 0) {
      state.SkipWithError("BrelkOpenDevice failed");
      return;
    }
    BrelkSetBufUpload(location, 1);
    BrelkSetBufDownload(location, 1);
  }
  std::vector<uint8_t> block(kQueue, 0xA5), back(kQueue);
  for (auto _ : state) {
    for (uint32_t location : streams) {
      uint32_t count = kQueue;
      BrelkWriteData(location, block.data(), &count);
    }
    size_t done = 0;
    while (done < streams.size()) {
      g_main_context_iteration(nullptr, FALSE);
      done = 0;
      for (uint32_t location : streams) done += BrelkQueryBufUpload(location) == kQueue;
    }
    for (uint32_t location : streams) {
      uint32_t count = kQueue;
      BrelkReadData(location, back.data(), &count);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * devices * kQueue));
  for (uint32_t location : streams) {
    if (location != gSubject) BrelkCloseDevice(location);
  }
}

BENCHMARK(BM_QueryBufUpload)->Arg(1)->Arg(1024);
BENCHMARK(BM_BufferedRead)->Arg(1)->Arg(1024);
BENCHMARK(BM_OpenClose)->Arg(1)->Arg(1024);
BENCHMARK(BM_Streaming)->Arg(1)->Arg(128);

using brelk::bench::Figure;
using brelk::bench::Figures;
using brelk::bench::Format;
using brelk::bench::Goal;
using brelk::bench::PrintRatio;

// CPU time per call with many devices present against one (per byte, for a
// figure that counts bytes).
void Ratio(const Figures &f, const char *what, const std::string &name, const char *many,
           const char *one, Goal goal) {
  const Figure *m = f.Find(name + "/" + many), *o = f.Find(name + "/" + one);
  if (m == nullptr || o == nullptr) return;
  const bool perByte = o->bytesPerSecond > 0 && m->bytesPerSecond > 0;
  const double mCost = perByte ? 1e9 / m->bytesPerSecond : m->cpuNs;
  const double oCost = perByte ? 1e9 / o->bytesPerSecond : o->cpuNs;
  if (oCost <= 0) return;
  PrintRatio(
      what,
      Format("%s %9.2f ns, %s %9.2f ns%s", many, mCost, one, oCost, perByte ? " per byte" : ""),
      mCost / oCost, goal);
}

void Summary(const Figures &f) {
  Ratio(f, "BrelkQueryBufUpload, 1024 devices / 1    ", "BM_QueryBufUpload", "1024", "1",
        Goal::AtMost(1.25));
  Ratio(f, "BrelkReadData buffered, 1024 devices / 1 ", "BM_BufferedRead", "1024", "1",
        Goal::AtMost(1.25));
  Ratio(f, "BrelkOpenDevice+Close, 1024 devices / 1  ", "BM_OpenClose", "1024", "1",
        Goal::AtMost(1.25));
  Ratio(f, "streaming, CPU per byte, 128 devices / 1 ", "BM_Streaming", "128", "1",
        Goal::AtMost(1.25));
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle =
      "Many devices against one (CPU time per call, or per byte; ratios of this run)";
  program.summary = Summary;
  program.simulatedBus = true;
  return brelk::bench::Main(argc, argv, program);
}
