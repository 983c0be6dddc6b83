// A rig of many devices on one host, on the simulated bus, through the library
// and the platform (ratios are printed at the end of the run):
//  - arrival and removal: UsbSimPlug of N loopbacks and the run loop until the
//    library has announced every one (load), and UsbSimUnplug of all of them in
//    arrival order (and in a random one) and the run loop until every removal
//    is announced (unplug), for N = 128 and 1,024: the cost per device of the
//    larger rig against the smaller (goal: at most 1.5x);
//  - UsbSimPlug of the 1,024th device against the first (goal: at most 1.25x);
//  - one iteration of the run loop with nothing to deliver, with the event
//    sources of 1 and of 128 open interfaces on it;
//  - streaming: 1 or 128 devices, each with a 64-byte read chain and a 64-byte
//    write chain running at once, all completions on the one run loop: through
//    the platform's asynchronous pipe calls, and through the library's
//    buffered upload and download (goal: the 128 devices' bytes per CPU second
//    at least 0.8x of one device's).
//
// The devices are unlimited loopbacks (arrival and removal) and sourcesinks
// (streaming), so the simulated bus never limits a figure. The platform picks
// its backend when it loads, before main: without BRELK_SIM in the environment
// the program runs itself again with an empty simulated bus.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BrelkLib.h"
#include "IOKit.h"
#include "UsbSim.h"

namespace {

namespace platform = brelk::platform;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kChunk = 64;
constexpr int kStreamDevices = 128;

// Arrivals and removals the library announced (its notify routine runs on
// this thread, inside the run loop).
uint64_t gArrivals = 0;
uint64_t gRemovals = 0;
// The simulated bus gives these rigs buses below 0x80: an arrival's location
// is positive, a removal's negative.
void CountEvent(int32_t location) {
  if (location > 0) {
    ++gArrivals;
  } else {
    ++gRemovals;
  }
}

void RunUntil(const uint64_t &counter, uint64_t target) {
  while (counter < target) g_main_context_iteration(nullptr, FALSE);
}

// Plugs `count` loopbacks into `ids` and runs the loop until the library has
// them all. The figures reserve `ids` before their timed loop: its array is
// the benchmark's own bookkeeping, and a request of a rig's size (4 KiB for
// 1,024 IDs, against 512 bytes for 128) is one that makes malloc first sort
// every small chunk freed since (malloc_consolidate): a cost the larger rig
// alone would pay inside its timed region, for the harness's sake.
void PlugAll(int count, std::vector<uint32_t> *ids) {
  ids->clear();
  for (int i = 0; i < count; ++i) ids->push_back(UsbSimPlug("loopback"));
  RunUntil(gArrivals, gArrivals + static_cast<uint64_t>(count));
}

std::vector<uint32_t> PlugAll(int count) {
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(count));
  PlugAll(count, &ids);
  return ids;
}

// Unplugs them (in a random order when `random` is given) and runs the loop
// until every removal is told.
void UnplugAll(std::vector<uint32_t> *ids, std::mt19937 *random) {
  if (random != nullptr) std::shuffle(ids->begin(), ids->end(), *random);
  for (uint32_t id : *ids) UsbSimUnplug(id);
  RunUntil(gRemovals, gRemovals + ids->size());
}

bool AnyZero(const std::vector<uint32_t> &ids) {
  return std::find(ids.begin(), ids.end(), 0u) != ids.end();
}

void BM_Load(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(1);
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(n));
  for (auto _ : state) {
    PlugAll(n, &ids);
    state.PauseTiming();
    const bool failed = AnyZero(ids);
    UnplugAll(&ids, &random);
    state.ResumeTiming();
    if (failed) {
      state.SkipWithError("a device could not be plugged");
      break;
    }
  }
  state.counters["devices"] = n;
}

// The whole rig unplugged, in arrival order (BM_Unplug) or in a random one
// (BM_UnplugShuffled: the same work, with the memory of the devices met in a
// random order, which costs more per device once a rig outgrows the caches).
void Unplug(benchmark::State &state, bool shuffled) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(2);
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    PlugAll(n, &ids);
    const bool failed = AnyZero(ids);
    state.ResumeTiming();
    UnplugAll(&ids, shuffled ? &random : nullptr);
    if (failed) {
      state.SkipWithError("a device could not be plugged");
      break;
    }
  }
  state.counters["devices"] = n;
}

void BM_Unplug(benchmark::State &state) { Unplug(state, false); }
void BM_UnplugShuffled(benchmark::State &state) { Unplug(state, true); }

// UsbSimPlug of the n-th device, n - 1 being present (and known to the library).
void BM_PlugNth(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(3);
  std::vector<uint32_t> present = PlugAll(n - 1);
  for (auto _ : state) {
    const uint32_t id = UsbSimPlug("loopback");
    state.PauseTiming();
    if (id == 0) {
      state.SkipWithError("UsbSimPlug failed");
      state.ResumeTiming();
      break;
    }
    RunUntil(gArrivals, gArrivals + 1);
    UsbSimUnplug(id);
    RunUntil(gRemovals, gRemovals + 1);
    state.ResumeTiming();
  }
  UnplugAll(&present, &random);
}

// ------------------------------------------------------------ many interfaces

// Sourcesinks opened through the library; the first `open` of them are open.
// Plugged when the first figure that needs them runs (after the arrival and
// removal figures, which run on an otherwise empty bus).
std::vector<uint32_t> gStreamDevices;

bool OpenFirst(size_t open) {
  if (gStreamDevices.empty() && open > 0) {
    for (int i = 0; i < kStreamDevices; ++i) gStreamDevices.push_back(UsbSimPlug("sourcesink"));
    RunUntil(gArrivals, gArrivals + kStreamDevices);
    if (AnyZero(gStreamDevices)) return false;
  }
  for (size_t i = 0; i < gStreamDevices.size(); ++i) {
    BrelkCloseDevice(gStreamDevices[i]);  // closed, whatever it was
    if (i < open && BrelkOpenDevice(gStreamDevices[i]) != 0) return false;
  }
  for (int i = 0; i < 16; ++i) g_main_context_iteration(nullptr, FALSE);
  return true;
}

// The platform's 64-byte chains of one interface: the completion starts the
// next transfer at once.
struct Chains {
  platform::IOUSBInterfaceInterfaceHandle iface = nullptr;
  uint8_t readChunk[kChunk];
  uint8_t writeChunk[kChunk];
  uint64_t moved = 0;
  bool stop = false;
};

void ReadDone(void *refcon, platform::IOReturn result, void *arg0) {
  auto *c = static_cast<Chains *>(refcon);
  if (result != 0) return;
  c->moved += static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  if (!c->stop) (*c->iface)->ReadPipeAsync(c->iface, 1, c->readChunk, kChunk, ReadDone, c);
}

void WriteDone(void *refcon, platform::IOReturn result, void *arg0) {
  auto *c = static_cast<Chains *>(refcon);
  if (result != 0) return;
  c->moved += static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  if (!c->stop) (*c->iface)->WritePipeAsync(c->iface, 2, c->writeChunk, kChunk, WriteDone, c);
}

// Gives the first `n` open devices' interfaces an event source on this
// thread's run loop (as the library's first buffered call would).
bool AttachSources(std::vector<Chains> *chains, size_t n) {
  chains->resize(n);
  for (size_t i = 0; i < n; ++i) {
    Chains &c = (*chains)[i];
    c.iface = platform::CopyOpenInterfaceForLocation(gStreamDevices[i]);
    platform::CFRunLoopSourceRef source = nullptr;
    if (c.iface == nullptr || (*c.iface)->CreateInterfaceAsyncEventSource(c.iface, &source) != 0) {
      return false;
    }
    platform::CFRunLoopAddSource(platform::CFRunLoopGetCurrent(), source,
                                 platform::kCFRunLoopDefaultMode);
  }
  return true;
}

void ReleaseSources(std::vector<Chains> *chains) {
  for (Chains &c : *chains) {
    if (c.iface != nullptr) (*c.iface)->Release(c.iface);
  }
  chains->clear();
}

// One iteration of the run loop with nothing to deliver.
void BM_IdleSources(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<Chains> chains;
  if (!OpenFirst(n) || !AttachSources(&chains, n)) {
    state.SkipWithError("cannot open the devices");
    return;
  }
  for (auto _ : state) g_main_context_iteration(nullptr, FALSE);
  ReleaseSources(&chains);
}

void BM_PlatformStreams(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<Chains> chains;
  if (!OpenFirst(n) || !AttachSources(&chains, n)) {
    state.SkipWithError("cannot open the devices");
    return;
  }
  for (Chains &c : chains) {
    if ((*c.iface)->ReadPipeAsync(c.iface, 1, c.readChunk, kChunk, ReadDone, &c) != 0 ||
        (*c.iface)->WritePipeAsync(c.iface, 2, c.writeChunk, kChunk, WriteDone, &c) != 0) {
      state.SkipWithError("a chain did not start");
      return;
    }
  }
  for (auto _ : state) g_main_context_iteration(nullptr, FALSE);
  uint64_t moved = 0;
  for (Chains &c : chains) {
    c.stop = true;
    (*c.iface)->AbortPipe(c.iface, 1);
    (*c.iface)->AbortPipe(c.iface, 2);
    moved += c.moved;
  }
  for (int i = 0; i < 16; ++i) g_main_context_iteration(nullptr, FALSE);
  ReleaseSources(&chains);
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

// The library's buffered modes: each round tops up every download queue that
// ran empty with a block and takes out what every upload queue holds, then
// iterates the run loop once.
void BM_LibraryStreams(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  if (!OpenFirst(n)) {
    state.SkipWithError("cannot open the devices");
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (BrelkSetBufUpload(gStreamDevices[i], 1) != 1 ||
        BrelkSetBufDownload(gStreamDevices[i], 1) != 1) {
      state.SkipWithError("cannot switch the buffered modes on");
      return;
    }
  }
  std::vector<uint8_t> out(kBlock, 0x5A), in(kBlock);
  uint64_t moved = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t device = gStreamDevices[i];
      if (BrelkQueryBufDownload(device) == 0) {
        uint32_t count = kBlock;
        BrelkWriteData(device, out.data(), &count);
        moved += count;
      }
      uint32_t count = kBlock;
      BrelkReadData(device, in.data(), &count);
      moved += count;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
  for (size_t i = 0; i < n; ++i) {
    BrelkSetBufUpload(gStreamDevices[i], 0);
    BrelkSetBufDownload(gStreamDevices[i], 0);
  }
  for (int i = 0; i < 16; ++i) g_main_context_iteration(nullptr, FALSE);
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

BENCHMARK(BM_Load)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unplug)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnplugShuffled)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlugNth)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleSources)->Arg(1)->Arg(kStreamDevices);
BENCHMARK(BM_PlatformStreams)->Arg(1)->Arg(kStreamDevices);
BENCHMARK(BM_LibraryStreams)->Arg(1)->Arg(kStreamDevices);

// ------------------------------------------------------------------ the summary

using brelk::bench::Figure;
using brelk::bench::Figures;
using brelk::bench::Format;
using brelk::bench::Goal;
using brelk::bench::PrintRatio;

// The cost per device of the larger rig against the smaller.
void PerDevice(const Figures &f, const char *what, const std::string &name, int small, int large) {
  const Figure *s = f.Find(name + "/" + std::to_string(small));
  const Figure *l = f.Find(name + "/" + std::to_string(large));
  if (s == nullptr || l == nullptr || s->cpuNs <= 0) return;
  const double sNs = s->cpuNs / small, lNs = l->cpuNs / large;
  PrintRatio(what, Format("%4d devices %9.0f ns, %4d devices %9.0f ns", small, sNs, large, lNs),
             lNs / sNs, Goal::AtMost(1.5));
}

void Cost(const Figures &f, const char *what, const char *base, const char *other, Goal goal) {
  const Figure *b = f.Find(base), *o = f.Find(other);
  if (b == nullptr || o == nullptr || b->cpuNs <= 0) return;
  PrintRatio(what, Format("%-20s %9.0f ns, %-20s %9.0f ns", base, b->cpuNs, other, o->cpuNs),
             o->cpuNs / b->cpuNs, goal);
}

void Rate(const Figures &f, const char *what, const char *one, const char *many) {
  const Figure *o = f.Find(one), *m = f.Find(many);
  if (o == nullptr || m == nullptr || o->bytesPerSecond <= 0) return;
  PrintRatio(what,
             Format("1 device %12.0f B/s, %d devices %12.0f B/s", o->bytesPerSecond, kStreamDevices,
                    m->bytesPerSecond),
             m->bytesPerSecond / o->bytesPerSecond, Goal::AtLeast(0.8));
}

void Summary(const Figures &f) {
  PerDevice(f, "load, per device      ", "BM_Load", 128, 1024);
  PerDevice(f, "unplug, per device    ", "BM_Unplug", 128, 1024);
  PerDevice(f, "unplug, random order  ", "BM_UnplugShuffled", 128, 1024);
  Cost(f, "UsbSimPlug of the n-th", "BM_PlugNth/1", "BM_PlugNth/1024", Goal::AtMost(1.25));
  Cost(f, "idle run loop iteration", "BM_IdleSources/1", "BM_IdleSources/128", Goal::None());
  Rate(f, "platform streams       ", "BM_PlatformStreams/1", "BM_PlatformStreams/128");
  Rate(f, "library streams        ", "BM_LibraryStreams/1", "BM_LibraryStreams/128");
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle = "Summary (ratios of this run; CPU time)";
  program.summary = Summary;
  program.simulatedBus = true;
  program.setUp = [] {
    BrelkSetDeviceNotify(CountEvent);
    return true;
  };
  program.tearDown = [] { OpenFirst(0); };
  return brelk::bench::Main(argc, argv, program);
}
