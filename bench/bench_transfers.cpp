// Transfer throughput on the simulated bus, each figure next to what it costs
// without the library (ratios are printed at the end of the run):
//  - the endpoint test's write and read back of 1-512 bytes through the
//    platform, against a memcpy;
//  - synchronous 4096-byte bulk write, read, and write+read on a loopback
//    through libBrelkLib against the platform's WritePipe / ReadPipe on the
//    interface the library opened (goals: the read costs at most 1.25x, the
//    write+read 1.15x);
//  - buffered upload (read chain + run loop + BrelkReadData from the queue) and
//    buffered download (BrelkWriteData into the queue + write chain + run loop)
//    against the platform's own 64-byte read and write chains without the
//    library (goal: at least 0.75 of their rate), and against a bare GLib loop
//    that moves the same bytes through one dispatch of an always-ready GSource
//    per 64 bytes (goal: at least half of its rate, and never below the
//    53,248,000 B/s of high-speed bulk); the three split the cost per chunk
//    into bare loop, platform and library.
//
// The devices are unlimited sourcesinks, so the simulated bus never limits a
// figure. The platform picks its backend when it loads, before main: without
// BRELK_SIM in the environment the program runs itself again with an empty
// simulated bus and plugs its devices at start.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchMain.h"
#include "BrelkLib.h"
#include "IOKit.h"
#include "UsbSim.h"

namespace {

namespace platform = brelk::platform;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kChunk = 64;
constexpr uint32_t kChunksPerBlock = kBlock / kChunk;
constexpr double kHighSpeedBulk = 53248000.0;

// The devices, plugged and opened in main before any benchmark runs. Every
// buffered figure, the library's and the platform chains', comes from the same
// device, so the run loop holds the same sources (the library's notification
// port and that one interface's event source) for each of them.
uint32_t gSyncDevice = 0;
uint32_t gBufferedDevice = 0;
platform::IOUSBInterfaceInterfaceHandle gSyncInterface = nullptr;
// A loopback: each write of a block is read back, so both calls move bytes.
uint32_t gEchoDevice = 0;
platform::IOUSBInterfaceInterfaceHandle gEchoInterface = nullptr;
platform::IOUSBInterfaceInterfaceHandle gChainInterface = nullptr;  // gBufferedDevice's

// The one block every synchronous figure moves, library and platform alike: a
// 4 KiB copy runs at a speed that depends on where its source and destination
// sit relative to the device's buffer (loads and stores 4 KiB apart alias), so
// two figures that are compared must copy between the same addresses.
uint8_t *SyncBlock() {
  alignas(64) static uint8_t block[kBlock];
  return block;
}

// ---------------------------------------------------------------- synchronous

void BM_LibraryWrite4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    if (BrelkWriteData(gSyncDevice, block, &count) != 1) {
      state.SkipWithError("BrelkWriteData failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_PlatformWrite4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    if ((*gSyncInterface)->WritePipe(gSyncInterface, 2, block, kBlock) != 0) {
      state.SkipWithError("WritePipe failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// Write a block to the loopback and read it back: library calls...
void BM_LibraryEcho4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    if (BrelkWriteData(gEchoDevice, block, &count) != 1 ||
        BrelkReadData(gEchoDevice, block, &count) != 1 || count != kBlock) {
      state.SkipWithError("echo through the library failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}

// ...and the platform's pipes called directly.
void BM_PlatformEcho4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    if ((*gEchoInterface)->WritePipe(gEchoInterface, 2, block, kBlock) != 0 ||
        (*gEchoInterface)->ReadPipe(gEchoInterface, 1, block, &count) != 0 || count != kBlock) {
      state.SkipWithError("echo through the platform failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}

// ...and the platform's pipes with the least a call must do when it keeps no
// state per thread: find the device in a table under a lock and hold a
// reference to its interface while the transfer runs. No design of that kind
// can be cheaper; the library does a little more (it counts the calls inside
// for an unload, and a read counts itself among the device's readers).
void BM_LockedEcho4096(benchmark::State &state) {
  std::mutex lock;
  std::unordered_map<uint32_t, platform::IOUSBInterfaceInterfaceHandle> table{
      {gEchoDevice, gEchoInterface}};
  auto held = [&] {
    std::lock_guard<std::mutex> guard(lock);
    platform::IOUSBInterfaceInterfaceHandle iface = table.find(gEchoDevice)->second;
    (*iface)->AddRef(iface);
    return iface;
  };
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    platform::IOUSBInterfaceInterfaceHandle iface = held();
    platform::IOReturn wrote = (*iface)->WritePipe(iface, 2, block, kBlock);
    (*iface)->Release(iface);
    iface = held();
    platform::IOReturn read = (*iface)->ReadPipe(iface, 1, block, &count);
    (*iface)->Release(iface);
    if (wrote != 0 || read != 0 || count != kBlock) {
      state.SkipWithError("echo through the platform failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}

// The endpoint test's transfers without the rest of its cycle: blocks of 1-512
// bytes written to OUT endpoint 1 or 2 of a loopback and read back from the IN
// endpoint of the same number, through the platform's timed pipe calls (as
// the test programs make them), next to the memcpy echo that stands for them
// in that test's floor. The difference is what the platform and the simulated
// device cost per cycle.
struct EchoCycle {
  uint32_t length;
  uint8_t outPipe, inPipe;
};

const std::vector<EchoCycle> &EchoCycles() {
  static const std::vector<EchoCycle> cycles = [] {
    std::vector<EchoCycle> v(4096);
    uint32_t state = 12345;
    for (EchoCycle &c : v) {
      state = state * 1103515245u + 12345u;
      c.length = (state >> 8) % 512 + 1;
      // Pipes of the family's interface: 1 IN 2, 2 OUT 2, 3 IN 1, 4 OUT 1.
      const bool one = (state >> 30) & 1;
      c.outPipe = one ? 4 : 2;
      c.inPipe = one ? 3 : 1;
    }
    return v;
  }();
  return cycles;
}

// What both echo figures run on, so that they differ only in the echo.
struct EchoRun {
  alignas(64) uint8_t out[512];
  alignas(64) uint8_t in[512];
  const std::vector<EchoCycle> &cycles = EchoCycles();
  size_t next = 0;
  EchoRun() { std::memset(out, 0x21, sizeof out); }
  const EchoCycle &Next() { return cycles[next++ & (cycles.size() - 1)]; }
};

void BM_PlatformEchoCycle(benchmark::State &state) {
  EchoRun run;
  for (auto _ : state) {
    const EchoCycle &c = run.Next();
    uint32_t count = sizeof run.in;
    if ((*gEchoInterface)->WritePipeTO(gEchoInterface, c.outPipe, run.out, c.length, 1000, 1000) !=
            0 ||
        (*gEchoInterface)->ReadPipeTO(gEchoInterface, c.inPipe, run.in, &count, 1000, 1000) != 0 ||
        count != c.length) {
      state.SkipWithError("echo cycle through the platform failed");
      break;
    }
    benchmark::DoNotOptimize(run.in);
  }
}

void BM_MemcpyEchoCycle(benchmark::State &state) {
  EchoRun run;
  for (auto _ : state) {
    const EchoCycle &c = run.Next();
    benchmark::DoNotOptimize(c);
    std::memcpy(run.in, run.out, c.length);
    benchmark::ClobberMemory();
  }
}

void BM_LibraryRead4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    if (BrelkReadData(gSyncDevice, block, &count) != 1 || count != kBlock) {
      state.SkipWithError("BrelkReadData failed");
      break;
    }
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_PlatformRead4096(benchmark::State &state) {
  uint8_t *block = SyncBlock();
  for (auto _ : state) {
    uint32_t count = kBlock;
    if ((*gSyncInterface)->ReadPipe(gSyncInterface, 1, block, &count) != 0 || count != kBlock) {
      state.SkipWithError("ReadPipe failed");
      break;
    }
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// ------------------------------------------------------------------- buffered

// Lets the chains of a switched-off mode settle, so that nothing of one
// benchmark is delivered while the next one runs.
void Settle() {
  for (int i = 0; i < 16; ++i) g_main_context_iteration(nullptr, FALSE);
}

// One block: the run loop delivers chunks into the upload queue until it holds
// a block (64 chunks), then the host takes the block out.
void BM_BufferedUpload(benchmark::State &state) {
  if (BrelkSetBufUpload(gBufferedDevice, 1) != 1) {
    state.SkipWithError("BrelkSetBufUpload failed");
    return;
  }
  std::vector<uint8_t> block(kBlock);
  uint64_t moved = 0;
  for (auto _ : state) {
    while (BrelkQueryBufUpload(gBufferedDevice) < kBlock) g_main_context_iteration(nullptr, FALSE);
    uint32_t count = kBlock;
    BrelkReadData(gBufferedDevice, block.data(), &count);
    moved += count;
    benchmark::DoNotOptimize(block.data());
  }
  BrelkSetBufUpload(gBufferedDevice, 0);
  Settle();
  if (moved < static_cast<uint64_t>(state.iterations()) * kBlock * 9 / 10) {
    state.SkipWithError("the read chain delivered too little");
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

// One block: the host queues up to 4096 bytes, then the run loop delivers the
// write completions, each sending the next chunk, until the queue is empty.
void BM_BufferedDownload(benchmark::State &state) {
  if (BrelkSetBufDownload(gBufferedDevice, 1) != 1) {
    state.SkipWithError("BrelkSetBufDownload failed");
    return;
  }
  std::vector<uint8_t> block(kBlock, 0x5A);
  uint64_t moved = 0;
  for (auto _ : state) {
    uint32_t count = kBlock;
    BrelkWriteData(gBufferedDevice, block.data(), &count);
    moved += count;
    while (BrelkQueryBufDownload(gBufferedDevice) != 0) g_main_context_iteration(nullptr, FALSE);
  }
  BrelkSetBufDownload(gBufferedDevice, 0);
  Settle();
  if (moved < static_cast<uint64_t>(state.iterations()) * kBlock * 9 / 10) {
    state.SkipWithError("the write chain sent too little");
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

// The bare loop: an always-ready GSource on a private context; each dispatch
// moves one 64-byte chunk with memcpy, like a completion that queues a chunk.
struct BareSource {
  GSource base;
  const uint8_t *from;
  uint8_t *to;
  uint32_t offset;
};

gboolean BarePrepare(GSource *, gint *timeout) {
  *timeout = 0;
  return TRUE;
}
gboolean BareCheck(GSource *) { return TRUE; }
gboolean BareDispatch(GSource *source, GSourceFunc, gpointer) {
  auto *self = reinterpret_cast<BareSource *>(source);
  std::memcpy(self->to + self->offset, self->from + self->offset, kChunk);
  self->offset = (self->offset + kChunk) % kBlock;
  return G_SOURCE_CONTINUE;
}
GSourceFuncs gBareFuncs = {BarePrepare, BareCheck, BareDispatch, nullptr, nullptr, nullptr};

void BM_BareGSourceLoop(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  std::vector<uint8_t> from(kBlock, 0x5A), to(kBlock), block(kBlock);
  auto *source = reinterpret_cast<BareSource *>(g_source_new(&gBareFuncs, sizeof(BareSource)));
  source->from = from.data();
  source->to = to.data();
  source->offset = 0;
  g_source_attach(&source->base, context);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kChunksPerBlock; ++i) g_main_context_iteration(context, FALSE);
    benchmark::DoNotOptimize(to.data());
  }
  g_source_destroy(&source->base);
  g_source_unref(&source->base);
  g_main_context_unref(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// The platform's own chains on the same device, without the library (its
// buffered modes are off meanwhile): the completion copies the chunk out
// (read) or counts it (write) and starts the next 64-byte transfer at once.
// Splits the buffered figures into what the platform's delivery costs and what
// the library adds on top.

struct Chain {
  uint8_t chunk[kChunk];
  uint8_t sink[kBlock];
  uint32_t offset = 0;
  uint64_t moved = 0;
  bool stop = false;
};

void ReadChainCompletion(void *refcon, platform::IOReturn result, void *arg0) {
  auto *chain = static_cast<Chain *>(refcon);
  if (result != 0) return;
  auto n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  if (n > kChunk) n = kChunk;
  std::memcpy(chain->sink + chain->offset, chain->chunk, n);
  chain->offset = (chain->offset + kChunk) % kBlock;
  chain->moved += n;
  if (!chain->stop) {
    (*gChainInterface)
        ->ReadPipeAsync(gChainInterface, 1, chain->chunk, kChunk, ReadChainCompletion, chain);
  }
}

void WriteChainCompletion(void *refcon, platform::IOReturn result, void *arg0) {
  auto *chain = static_cast<Chain *>(refcon);
  if (result != 0) return;
  chain->moved += static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
  if (!chain->stop) {
    (*gChainInterface)
        ->WritePipeAsync(gChainInterface, 2, chain->chunk, kChunk, WriteChainCompletion, chain);
  }
}

void RunPlatformChain(benchmark::State &state, bool read) {
  Chain chain;
  std::memset(chain.chunk, 0x5A, sizeof chain.chunk);
  platform::IOReturn kr = read ? (*gChainInterface)
                                     ->ReadPipeAsync(gChainInterface, 1, chain.chunk, kChunk,
                                                     ReadChainCompletion, &chain)
                               : (*gChainInterface)
                                     ->WritePipeAsync(gChainInterface, 2, chain.chunk, kChunk,
                                                      WriteChainCompletion, &chain);
  if (kr != 0) {
    state.SkipWithError("the platform chain did not start");
    return;
  }
  for (auto _ : state) {
    for (uint32_t i = 0; i < kChunksPerBlock; ++i) g_main_context_iteration(nullptr, FALSE);
    benchmark::DoNotOptimize(chain.sink);
  }
  chain.stop = true;
  (*gChainInterface)->AbortPipe(gChainInterface, read ? 1 : 2);
  Settle();
  state.SetBytesProcessed(static_cast<int64_t>(chain.moved));
}

void BM_PlatformReadChain(benchmark::State &state) { RunPlatformChain(state, true); }
void BM_PlatformWriteChain(benchmark::State &state) { RunPlatformChain(state, false); }

BENCHMARK(BM_LibraryWrite4096);
BENCHMARK(BM_PlatformWrite4096);
BENCHMARK(BM_LibraryRead4096);
BENCHMARK(BM_LibraryEcho4096);
BENCHMARK(BM_PlatformEcho4096);
BENCHMARK(BM_LockedEcho4096);
BENCHMARK(BM_PlatformRead4096);
BENCHMARK(BM_PlatformEchoCycle);
BENCHMARK(BM_MemcpyEchoCycle);
BENCHMARK(BM_BufferedUpload);
BENCHMARK(BM_BufferedDownload);
BENCHMARK(BM_PlatformReadChain);
BENCHMARK(BM_PlatformWriteChain);
BENCHMARK(BM_BareGSourceLoop);

// ------------------------------------------------------------------ the summary

using brelk::bench::Figure;
using brelk::bench::Figures;
using brelk::bench::Format;
using brelk::bench::Goal;
using brelk::bench::PrintRatio;

// CPU time per call of the library against the platform's own call.
void Cost(const Figures &f, const char *what, const char *library, const char *platform,
          Goal goal) {
  const Figure *l = f.Find(library), *p = f.Find(platform);
  if (l == nullptr || p == nullptr || p->cpuNs <= 0) return;
  PrintRatio(what, Format("library %9.1f ns, platform %9.1f ns", l->cpuNs, p->cpuNs),
             l->cpuNs / p->cpuNs, goal);
}

void Extra(const Figures &f, const char *what, const char *platform, const char *bare) {
  const Figure *p = f.Find(platform), *b = f.Find(bare);
  if (p == nullptr || b == nullptr) return;
  std::printf("  %s platform echo %7.1f ns, memcpy echo %7.1f ns: %.1f ns more\n", what, p->cpuNs,
              b->cpuNs, p->cpuNs - b->cpuNs);
}

// Bytes per CPU second of the library against another way to move them.
void Rate(const Figures &f, const char *what, const char *library, const char *other,
          const char *otherName, Goal goal) {
  const Figure *l = f.Find(library), *o = f.Find(other);
  if (l == nullptr || o == nullptr || o->bytesPerSecond <= 0) return;
  PrintRatio(
      what,
      Format("library %12.0f B/s, %s %12.0f B/s", l->bytesPerSecond, otherName, o->bytesPerSecond),
      l->bytesPerSecond / o->bytesPerSecond, goal);
}

// Time per 64-byte chunk: the bare loop's, what the platform's chain adds,
// and what the library adds on top of that.
void Split(const Figures &f, const char *what, const char *library, const char *chain) {
  const Figure *l = f.Find(library), *c = f.Find(chain), *b = f.Find("BM_BareGSourceLoop");
  if (l == nullptr || c == nullptr || b == nullptr || l->bytesPerSecond <= 0 ||
      c->bytesPerSecond <= 0 || b->bytesPerSecond <= 0) {
    return;
  }
  double lNs = kChunk / l->bytesPerSecond * 1e9, cNs = kChunk / c->bytesPerSecond * 1e9,
         bNs = kChunk / b->bytesPerSecond * 1e9;
  std::printf(
      "    %s per chunk %6.0f ns = bare loop %6.0f + platform chain %6.0f + "
      "library %6.0f\n",
      what, lNs, bNs, cNs - bNs, lNs - cNs);
}

void Summary(const Figures &f) {
  Cost(f, "synchronous write 4096 B", "BM_LibraryWrite4096", "BM_PlatformWrite4096", Goal::None());
  Cost(f, "synchronous read 4096 B ", "BM_LibraryRead4096", "BM_PlatformRead4096",
       Goal::AtMost(1.25));
  Cost(f, "loopback write+read 4096", "BM_LibraryEcho4096", "BM_PlatformEcho4096",
       Goal::AtMost(1.15));
  // What any design with a lock and a reference per call pays at least.
  if (const Figure *l = f.Find("BM_LockedEcho4096"), *p = f.Find("BM_PlatformEcho4096");
      l != nullptr && p != nullptr && p->cpuNs > 0) {
    std::printf("  with a lock and a reference per call: %.1f ns, %.3f x the platform\n", l->cpuNs,
                l->cpuNs / p->cpuNs);
  }
  Extra(f, "endpoint test cycle     ", "BM_PlatformEchoCycle", "BM_MemcpyEchoCycle");
  Rate(f, "buffered upload         ", "BM_BufferedUpload", "BM_PlatformReadChain", "platform chain",
       Goal::AtLeast(0.75));
  Rate(f, "buffered download       ", "BM_BufferedDownload", "BM_PlatformWriteChain",
       "platform chain", Goal::AtLeast(0.75));
  Rate(f, "buffered upload         ", "BM_BufferedUpload", "BM_BareGSourceLoop", "bare loop",
       Goal::AtLeast(0.5));
  Rate(f, "buffered download       ", "BM_BufferedDownload", "BM_BareGSourceLoop", "bare loop",
       Goal::AtLeast(0.5));
  for (const char *name : {"BM_BufferedUpload", "BM_BufferedDownload"}) {
    const Figure *l = f.Find(name);
    if (l == nullptr) continue;
    std::printf("  %-24s %12.0f B/s (goal >= %.0f B/s, high-speed bulk) %s\n", name,
                l->bytesPerSecond, kHighSpeedBulk,
                l->bytesPerSecond >= kHighSpeedBulk ? "met" : "MISSED");
  }
  std::printf("  where the buffered rate goes (library / platform chain / bare loop):\n");
  Split(f, "upload  ", "BM_BufferedUpload", "BM_PlatformReadChain");
  Split(f, "download", "BM_BufferedDownload", "BM_PlatformWriteChain");
}

// Plugs a device and runs the run loop until the library lists it.
uint32_t PlugListed(const char *description) {
  uint32_t location = UsbSimPlug(description);
  if (location == 0) return 0;
  for (int i = 0; i < 1000; ++i) {
    uint32_t *list = nullptr;
    int32_t count = BrelkGetDeviceLocation(&list);
    bool listed = false;
    for (int32_t j = 0; j < count; ++j) listed = listed || list[j] == location;
    std::free(list);
    if (listed) return location;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return 0;
}

bool SetUp() {
  gSyncDevice = PlugListed("sourcesink");
  gBufferedDevice = PlugListed("sourcesink");
  if (gSyncDevice == 0 || gBufferedDevice == 0 || BrelkOpenDevice(gSyncDevice) != 0 ||
      BrelkOpenDevice(gBufferedDevice) != 0) {
    std::fprintf(stderr, "bench_transfers: cannot set up the simulated devices\n");
    return false;
  }
  gEchoDevice = PlugListed("loopback");
  if (gEchoDevice == 0 || BrelkOpenDevice(gEchoDevice) != 0) {
    std::fprintf(stderr, "bench_transfers: cannot set up the loopback device\n");
    return false;
  }
  gEchoInterface = platform::CopyOpenInterfaceForLocation(gEchoDevice);
  gSyncInterface = platform::CopyOpenInterfaceForLocation(gSyncDevice);
  if (gSyncInterface == nullptr || gEchoInterface == nullptr) {
    std::fprintf(stderr, "bench_transfers: no open interface for the synchronous device\n");
    return false;
  }

  // The buffered device's interface gets its event source on this thread's
  // run loop now, as the library's first buffered call would give it (the
  // library then finds it and uses it as it is).
  gChainInterface = platform::CopyOpenInterfaceForLocation(gBufferedDevice);
  platform::CFRunLoopSourceRef source = nullptr;
  if (gChainInterface == nullptr ||
      (*gChainInterface)->CreateInterfaceAsyncEventSource(gChainInterface, &source) != 0) {
    std::fprintf(stderr, "bench_transfers: no event source for the chain device\n");
    return false;
  }
  platform::CFRunLoopAddSource(platform::CFRunLoopGetCurrent(), source,
                               platform::kCFRunLoopDefaultMode);
  return true;
}

void TearDown() {
  (*gSyncInterface)->Release(gSyncInterface);
  (*gEchoInterface)->Release(gEchoInterface);
  (*gChainInterface)->Release(gChainInterface);
  BrelkCloseDevice(gSyncDevice);
  BrelkCloseDevice(gEchoDevice);
  BrelkCloseDevice(gBufferedDevice);
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle = "Summary (CPU time per call and bytes per CPU second; ratios of this run)";
  program.summary = Summary;
  program.simulatedBus = true;
  program.setUp = SetUp;
  program.tearDown = TearDown;
  return brelk::bench::Main(argc, argv, program);
}
