// Buffered calls made on a worker thread while the main thread runs the run
// loop that delivers the completions. Meant to be clean under TSan: the
// library's one lock must order the worker's queue operations against the
// completion routines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"
#include "TsanGlibSources.h"

namespace brelk::test {
namespace {

using Threads = XferHost;
using Clock = std::chrono::steady_clock;

// Runs `work` on a thread of its own while this thread iterates the default
// context (only while `mayIterate` allows it); returns when the work is done.
template <typename Work, typename MayIterate>
void RunAlongsideTheLoop(Work work, MayIterate mayIterate) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!done.load()) {
    if (!mayIterate() || !g_main_context_iteration(nullptr, FALSE)) g_usleep(20);
  }
  worker.join();
}

TEST_F(Threads, WorkerStreamsThroughALoopbackInBothBufferedModes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  const size_t total = 64 * 1024;
  size_t offered = 0, received = 0, firstWrong = SIZE_MAX;
  const BrelkApi &api = api_;
  RunAlongsideTheLoop(
      [&] {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
        std::vector<uint8_t> in(4096);
        for (uint64_t step = 0; received < total && Clock::now() < deadline; ++step) {
          // At most 4096 bytes between the two queues: the upload queue never
          // has to discard.
          size_t room = 4096 - (offered - received);
          size_t n = std::min<size_t>({total - offered, room, 1 + step * 97 % 700});
          if (n > 0) {
            std::vector<uint8_t> out = Stream(offered, n);
            uint32_t count = static_cast<uint32_t>(n);
            if (api.WriteData(location, out.data(), &count) != 1) break;
            offered += count;
          }
          uint32_t count = static_cast<uint32_t>(1 + step * 131 % 4096);
          if (api.ReadData(location, in.data(), &count) != 1) break;
          for (uint32_t i = 0; i < count && firstWrong == SIZE_MAX; ++i) {
            if (in[i] != StreamAt(received + i)) firstWrong = received + i;
          }
          received += count;
          if (firstWrong != SIZE_MAX) break;
          if (count == 0) std::this_thread::yield();
        }
      },
      [] { return true; });
  EXPECT_EQ(firstWrong, SIZE_MAX) << "byte " << firstWrong << " came back changed";
  EXPECT_EQ(offered, total);
  EXPECT_EQ(received, total);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
}

TEST_F(Threads, WorkerReadsTheSourceSinkPatternAndWritesWhileSwitchingDownload) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  const size_t total = 64 * 1024;
  size_t received = 0, written = 0, firstWrong = SIZE_MAX;
  int failedCalls = 0;
  const BrelkApi &api = api_;
  RunAlongsideTheLoop(
      [&] {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
        std::vector<uint8_t> in(4096), out = Stream(0, 700);
        for (uint64_t step = 0; (received < total || written < total) && Clock::now() < deadline &&
                                firstWrong == SIZE_MAX;
             ++step) {
          uint32_t count = static_cast<uint32_t>(1 + step * 131 % 300);
          if (api.ReadData(location, in.data(), &count) != 1) ++failedCalls;
          for (uint32_t i = 0; i < count && firstWrong == SIZE_MAX; ++i) {
            if (in[i] != PatternAt(received + i)) firstWrong = received + i;
          }
          received += count;
          count = static_cast<uint32_t>(1 + step * 97 % 700);
          if (api.WriteData(location, out.data(), &count) != 1) ++failedCalls;
          written += count;
          if (step % 64 == 63) {
            // Switching download from this thread too; queued bytes are dropped.
            if (api.SetBufDownload(location, 0) != 1) ++failedCalls;
            if (api.SetBufDownload(location, 1) != 1) ++failedCalls;
          }
        }
      },
      // Host-side flow control: an iteration brings up to kRunsPerIteration
      // chunks, which fit only in an empty queue; only this thread adds to it,
      // so no byte of the stream is ever discarded.
      [&] { return api_.QueryBufUpload(location) == 0; });
  EXPECT_EQ(failedCalls, 0);
  EXPECT_EQ(firstWrong, SIZE_MAX) << "pattern broken at byte " << firstWrong;
  EXPECT_GE(received, total);
  EXPECT_GE(written, total);
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  for (int i = 0; i < 200 && api_.QueryBufDownload(location) != 0; ++i) Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

TEST_F(Threads, SwitchingAndClosingOnAWorkerWhileTheLoopDeliversIsSafe) {
  uint32_t location = LoadAndOpen("sourcesink");
  std::atomic<int> failedCalls{0};
  const BrelkApi &api = api_;
  RunAlongsideTheLoop(
      [&] {
        std::vector<uint8_t> buffer(512);
        for (int round = 0; round < 100; ++round) {
          if (api.SetBufUpload(location, 1) != 1) ++failedCalls;
          if (api.SetBufDownload(location, 1) != 1) ++failedCalls;
          for (int i = 0; i < 20; ++i) {
            uint32_t count = 512;
            api.ReadData(location, buffer.data(), &count);
            count = 512;
            api.WriteData(location, buffer.data(), &count);
          }
          if (round % 10 == 9) {
            api.CloseDevice(location);
            if (api.OpenDevice(location) != 0) ++failedCalls;
          } else {
            if (api.SetBufUpload(location, 0) != 1) ++failedCalls;
            if (api.SetBufDownload(location, 0) != 1) ++failedCalls;
          }
        }
      },
      [] { return true; });
  EXPECT_EQ(failedCalls.load(), 0);
  // Still a working device with exactly one read in flight once switched on
  // again. The last round closed and reopened it (both modes off); what is
  // still in flight from the rounds completes now and is dropped.
  Iterate(8);
  // A synchronous read marks where the stream stands; from there one chain
  // queues one iteration's chunks and leaves one read in flight, whose chunk
  // the stream has given already: the next synchronous read lies exactly one
  // chunk beyond. A second chain would have taken a second one.
  std::vector<uint8_t> before = Read(location, kChunk);
  ASSERT_EQ(before.size(), kChunk);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  std::vector<uint8_t> stream = before;
  std::vector<uint8_t> queued = Drain(location);
  stream.insert(stream.end(), queued.begin(), queued.end());
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  Iterate(8);
  std::vector<uint8_t> after = Read(location, kChunk);
  ASSERT_EQ(after.size(), kChunk);
  EXPECT_EQ(FirstBreak(stream), stream.size());
  EXPECT_EQ(stream.size(), kChunk + kQueueBytes);
  EXPECT_EQ(after.front(), (stream.back() + 1 + kChunk) % 63) << "not one read in flight";
  EXPECT_EQ(FirstBreak(after), after.size());
}

// A reader that chose the synchronous path just before another thread
// switched buffered upload on must not get bytes newer than the chunk that
// the switch's first read takes: the chain starts after the reader's transfer.
// The written words count up; whatever the switches drop, every word read
// must be greater than the one before.
TEST_F(Threads, ReadsRacingSwitchesOfUploadOnAnotherThreadStayInOrder) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1, 1), 1u);
  std::atomic<bool> stop{false};
  std::atomic<int> failedSwitches{0};
  const BrelkApi &api = api_;
  std::thread switcher([&] {
    for (int i = 0; i < 4000 && !stop.load(); ++i) {
      if (api.SetBufUpload(location, i % 2 == 0 ? 1 : 0) != 1) ++failedSwitches;
      if (i % 64 == 0) std::this_thread::yield();
    }
    stop.store(true);
  });
  uint32_t nextWord = 1, lastRead = 0, outOfOrder = 0, wordsRead = 0;
  while (!stop.load() && outOfOrder == 0) {
    uint32_t words[16];
    for (uint32_t &w : words) w = nextWord++;
    uint32_t count = sizeof words;
    api_.WriteData(location, words, &count);
    uint32_t got[32];
    count = sizeof got;
    if (api_.ReadData(location, got, &count) == 1) {
      for (uint32_t k = 0; k < count / 4; ++k, ++wordsRead) {
        if (got[k] <= lastRead) ++outOfOrder;
        lastRead = got[k];
      }
    }
    g_main_context_iteration(nullptr, FALSE);
  }
  stop.store(true);
  switcher.join();
  EXPECT_EQ(failedSwitches.load(), 0);
  EXPECT_EQ(outOfOrder, 0u) << "word " << lastRead << " came after a newer one";
  EXPECT_GT(wordsRead, 0u);
}

// The same with the read already waiting in the device when the switch comes:
// it gets the first bytes written, the chain the ones after.
TEST_F(Threads, ASwitchOnWhileAReadWaitsStartsTheChainAfterIt) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 2000), 1u);
  std::vector<uint8_t> first = Stream(0, 64), second = Stream(64, 64), waited(64);
  uint32_t waitedCount = 64;
  std::thread reader([&] { api_.ReadData(location, waited.data(), &waitedCount); });
  g_usleep(50 * 1000);  // the read now waits in the device
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  EXPECT_EQ(Put(location, first), 64u);
  reader.join();
  EXPECT_EQ(Put(location, second), 64u);
  ASSERT_TRUE(RunLoopUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  waited.resize(waitedCount);
  EXPECT_EQ(waited, first);
  EXPECT_EQ(Drain(location), second);
}

}  // namespace
}  // namespace brelk::test
