// Transfers on real USB, through the library against a plain libusb-1.0
// program making the same transfers (what a user would write instead), in one
// process so that both figures come from one boot of one machine. Run by the
// kernel stage in its guest (scripts/kernel-test.sh), where brelk-device
// serves the device over usbredir; absolute rates under emulation mean
// nothing, the ratios do (goal: the library at least 0.9 of plain libusb).
//  - synchronous echo round trips of 64 and 4096 bytes on a loopback: one
//    write to the bulk OUT pipe, then reads from the bulk IN pipe until all
//    came back (BrelkWriteData/BrelkReadData against libusb_bulk_transfer);
//  - buffered upload and download on a sourcesink: the library's 64-byte
//    read and write chains with its queues and run loop, against one
//    64-byte asynchronous libusb transfer kept in flight the same way.
// The first device present is used; the echo benchmarks need a loopback
// (--benchmark_filter=Echo), the buffered ones a sourcesink
// (--benchmark_filter=load).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchMain.h"
#include "BrelkLib.h"

namespace {

constexpr uint8_t kOut = 0x02;  // the family's bulk OUT and IN endpoints (pipes 2 and 1)
constexpr uint8_t kIn = 0x82;
constexpr uint32_t kChunk = 64;  // the library's buffered transfers
constexpr uint32_t kBlock = 4096;

uint32_t gLocation = 0;
libusb_context *gContext = nullptr;

// ---------------------------------------------------------------- library

bool LibraryOpen(benchmark::State &state) {
  if (BrelkOpenDevice(gLocation) != 0) {
    state.SkipWithError("BrelkOpenDevice failed");
    return false;
  }
  BrelkSetTimeout(gLocation, 5000, 5000);
  return true;
}

void BM_LibraryEcho(benchmark::State &state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  if (!LibraryOpen(state)) return;
  std::vector<uint8_t> out(size, 0x5a), in(size);
  for (auto _ : state) {
    uint32_t length = size;
    if (BrelkWriteData(gLocation, out.data(), &length) == 0 || length != size) {
      state.SkipWithError("write failed");
      break;
    }
    uint32_t got = 0;
    while (got < size) {
      length = size - got;
      if (BrelkReadData(gLocation, in.data() + got, &length) == 0) break;
      got += length;
    }
    if (got != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryEcho)->Arg(64)->Arg(4096)->UseRealTime();

void BM_LibraryUpload(benchmark::State &state) {
  if (!LibraryOpen(state)) return;
  BrelkSetBufUpload(gLocation, 1);
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    uint32_t got = 0;
    while (got < kBlock) {
      uint32_t length = kBlock - got;
      BrelkReadData(gLocation, block.data() + got, &length);
      got += length;
      if (length == 0) g_main_context_iteration(nullptr, TRUE);  // the read chain runs here
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  BrelkSetBufUpload(gLocation, 0);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryUpload)->UseRealTime();

void BM_LibraryDownload(benchmark::State &state) {
  if (!LibraryOpen(state)) return;
  BrelkSetBufDownload(gLocation, 1);
  std::vector<uint8_t> block(kBlock, 0x33);
  for (auto _ : state) {
    uint32_t put = 0;
    while (put < kBlock) {
      uint32_t length = kBlock - put;
      BrelkWriteData(gLocation, block.data() + put, &length);
      put += length;
      if (length == 0) g_main_context_iteration(nullptr, TRUE);  // the write chain runs here
    }
  }
  while (BrelkQueryBufDownload(gLocation) != 0 && BrelkQueryBufDownload(gLocation) != 0xFFFFFFFFu)
    g_main_context_iteration(nullptr, TRUE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  BrelkSetBufDownload(gLocation, 0);
  BrelkCloseDevice(gLocation);
}
BENCHMARK(BM_LibraryDownload)->UseRealTime();

// ---------------------------------------------------------------- plain libusb

// The first device of the family's vendor IDs, opened with interface 0
// claimed; null (and the state skipped) when there is none.
libusb_device_handle *PlainOpen(benchmark::State &state) {
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(gContext, &list);
  libusb_device_handle *handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != 0x5a17 && d.idVendor != 0x2e4d) continue;
    if (libusb_open(list[i], &handle) != 0) handle = nullptr;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (handle != nullptr && libusb_claim_interface(handle, 0) != 0) {
    libusb_close(handle);
    handle = nullptr;
  }
  if (handle == nullptr) state.SkipWithError("no device for libusb");
  return handle;
}

void PlainClose(libusb_device_handle *handle) {
  libusb_release_interface(handle, 0);
  libusb_close(handle);
}

void BM_LibusbEcho(benchmark::State &state) {
  const auto size = static_cast<int>(state.range(0));
  libusb_device_handle *handle = PlainOpen(state);
  if (handle == nullptr) return;
  std::vector<uint8_t> out(static_cast<size_t>(size), 0x5a), in(static_cast<size_t>(size));
  for (auto _ : state) {
    int moved = 0;
    if (libusb_bulk_transfer(handle, kOut, out.data(), size, &moved, 5000) != 0 || moved != size) {
      state.SkipWithError("write failed");
      break;
    }
    int got = 0;
    while (got < size) {
      moved = 0;
      if (libusb_bulk_transfer(handle, kIn, in.data() + got, size - got, &moved, 5000) != 0) break;
      got += moved;
    }
    if (got != size) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  PlainClose(handle);
}
BENCHMARK(BM_LibusbEcho)->Arg(64)->Arg(4096)->UseRealTime();

// One 64-byte transfer kept in flight: each completion counts its bytes and
// submits the transfer again, as the library's chains do, and like theirs
// with no timeout (a timeout would arm and disarm libusb's timerfd at every
// transfer, work the library's chains do not do).
struct Chain {
  libusb_transfer *transfer = nullptr;
  uint8_t buffer[kChunk] = {};
  uint64_t moved = 0;
  bool failed = false;
  bool stop = false;
  bool inFlight = false;
};

void LIBUSB_CALL ChainDone(libusb_transfer *transfer) {
  auto *chain = static_cast<Chain *>(transfer->user_data);
  chain->inFlight = false;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    chain->failed = true;
    return;
  }
  chain->moved += static_cast<uint64_t>(transfer->actual_length);
  if (!chain->stop) chain->inFlight = libusb_submit_transfer(transfer) == 0;
}

void PlainChain(benchmark::State &state, uint8_t endpoint) {
  libusb_device_handle *handle = PlainOpen(state);
  if (handle == nullptr) return;
  Chain chain;
  chain.transfer = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(chain.transfer, handle, endpoint, chain.buffer, kChunk, ChainDone,
                            &chain, 0);
  chain.inFlight = libusb_submit_transfer(chain.transfer) == 0;
  uint64_t target = 0;
  for (auto _ : state) {
    target += kBlock;
    while (chain.moved < target && !chain.failed) libusb_handle_events(gContext);
    if (chain.failed) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  chain.stop = true;
  if (chain.inFlight) libusb_cancel_transfer(chain.transfer);
  while (chain.inFlight) libusb_handle_events(gContext);
  libusb_free_transfer(chain.transfer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  PlainClose(handle);
}

void BM_LibusbUpload(benchmark::State &state) { PlainChain(state, kIn); }
BENCHMARK(BM_LibusbUpload)->UseRealTime();

void BM_LibusbDownload(benchmark::State &state) { PlainChain(state, kOut); }
BENCHMARK(BM_LibusbDownload)->UseRealTime();

// ---------------------------------------------------------------- summary

void Summary(const brelk::bench::Figures &figures) {
  using brelk::bench::Format;
  using brelk::bench::Goal;
  using brelk::bench::PrintRatio;
  auto rate = [&](const char *what, const char *library, const char *plain) {
    const brelk::bench::Figure *a = figures.Find(library);
    const brelk::bench::Figure *b = figures.Find(plain);
    if (a == nullptr || b == nullptr || b->bytesPerSecond <= 0) return;
    PrintRatio(what, Format("%.0f against %.0f B/s", a->bytesPerSecond, b->bytesPerSecond),
               a->bytesPerSecond / b->bytesPerSecond, Goal::AtLeast(0.9));
  };
  rate("echo 64 B, library / libusb", "BM_LibraryEcho/64", "BM_LibusbEcho/64");
  rate("echo 4096 B, library / libusb", "BM_LibraryEcho/4096", "BM_LibusbEcho/4096");
  rate("buffered upload, library / libusb", "BM_LibraryUpload", "BM_LibusbUpload");
  rate("buffered download, library / libusb", "BM_LibraryDownload", "BM_LibusbDownload");
}

}  // namespace

int main(int argc, char **argv) {
  brelk::bench::Program program;
  program.summaryTitle = "Summary (rates on real USB; ratios of this run)";
  program.summary = Summary;
  program.setUp = [] {
    uint32_t *locations = nullptr;
    if (BrelkGetDeviceLocation(&locations) < 1 || locations == nullptr) {
      std::fprintf(stderr, "bench_kernel: no device present\n");
      return false;
    }
    gLocation = locations[0];
    free(locations);
    if (libusb_init(&gContext) != 0) {
      std::fprintf(stderr, "bench_kernel: libusb_init failed\n");
      return false;
    }
    return true;
  };
  program.tearDown = [] {
    if (gContext != nullptr) libusb_exit(gContext);
  };
  return brelk::bench::Main(argc, argv, program);
}
