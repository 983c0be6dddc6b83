// Byte queue throughput: one AddToQueue plus one RemoveFromQueue of N bytes against one
// memcpy of N bytes, at the buffered-transfer chunk (64) and the queue capacity (4096).
// Every byte goes through the queue twice (in, then out), so half the memcpy rate is the
// ceiling; read the ratio off the bytes_per_second columns of one run.
//
// The queue starts part way into its storage, at an offset that is not a multiple of
// 64: put+get of 4096 then always splits at the end of the storage, and put+get of 64
// splits there once every 64 rounds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ByteQueue.h"

namespace {

constexpr uint64_t kCapacity = 4096;  // the library's queue capacity
constexpr uint64_t kStartOffset = 1000;

void BM_Memcpy(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n, 0x5A), dst(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_QueuePutGet(benchmark::State &state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> storage(kCapacity), src(n, 0x5A), dst(n);
  brelk::ByteQueue queue{};
  brelk::InitQueue(&queue, storage.data(), kCapacity);
  // Move both pointers to the start offset.
  std::vector<uint8_t> scratch(kStartOffset);
  brelk::AddToQueue(&queue, scratch.data(), kStartOffset);
  brelk::RemoveFromQueue(&queue, scratch.data(), kStartOffset);

  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    const uint64_t in = brelk::AddToQueue(&queue, src.data(), n);
    const uint64_t out = brelk::RemoveFromQueue(&queue, dst.data(), n);
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  if (brelk::UsedSpaceInQueue(&queue) != 0 || dst != src) state.SkipWithError("queue lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096);
BENCHMARK(BM_QueuePutGet)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
