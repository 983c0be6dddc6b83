// Buffered upload and download: the queues, the read and write chains driven by
// the run loop, their failures, and completions that arrive late (after a
// switch-off, a close, an unplug or a reopen).
#include <algorithm>
#include <string>
#include <vector>

#include "IOKit.h"
#include "LibraryFixture.h"

namespace brelk::test {
namespace {

using Buffered = XferHost;

// Iterates until `done` holds, one iteration at a time; false after `max`.
template <typename Pred>
bool IterateUntil(Pred done, int max = 2000) {
  for (int i = 0; i < max; ++i) {
    if (done()) return true;
    Iterate(1);
  }
  return done();
}

// ---------------------------------------------------------------------------
// Upload

// A loopback holds more than one iteration moves: the chain takes 64 bytes a
// completion and one completion at a time, so an iteration queues exactly
// kRunsPerIteration chunks and leaves the rest in the device. A read moving more
// than a chunk would overflow the queue and lose bytes; a second read in flight
// (both fill the same chunk) would duplicate or reorder them.
TEST_F(Buffered, UploadQueueIsEmptyUntilTheLoopDeliversAndThenGrows64ChunksAnIteration) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  ASSERT_EQ(Put(location, Stream(0, 5000)), 5000u);  // synchronous: download is not buffered
  EXPECT_EQ(api_.QueryBufUpload(location), 0u) << "a completion ran outside the run loop";
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kRunsPerIteration * kChunk);
  EXPECT_EQ(Drain(location), Stream(0, 4096));
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 5000u - 4096);
  Iterate(2);  // the device is empty: the read waits
  EXPECT_EQ(Drain(location), Stream(4096, 5000 - 4096));
}

TEST_F(Buffered, UploadFillsTo4096KeepingThePatternThenDiscardsAndGoesOn) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  // From empty, one iteration runs exactly kRunsPerIteration reads of a chunk.
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  // While full, the chain goes on reading: 3 iterations of chunks discarded.
  Iterate(3);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  std::vector<uint8_t> first = Drain(location);
  ASSERT_EQ(first.size(), 4096u);
  for (size_t k = 0; k < first.size(); ++k) {
    ASSERT_EQ(first[k], PatternAt(k)) << "byte " << k << " of the stream (overwritten while full?)";
  }
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  // Exactly 4 * 64 reads have been delivered; the next iteration starts with
  // read 257, whose chunk is stream byte 256 * 64 on.
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  std::vector<uint8_t> later = Drain(location);
  EXPECT_EQ(later, PatternFrom(4 * kRunsPerIteration * kChunk, kQueueBytes))
      << "not exactly the full iterations' chunks were discarded";
}

// One iteration fills the empty queue from a sourcesink, so "in time" means
// emptied before the next iteration; taken in pieces of every size (across
// chunk boundaries and the queue's wrap), the stream comes out whole.
TEST_F(Buffered, UploadStreamLosesNothingWhenReadInTime) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  const uint32_t iterations = 100;
  std::vector<uint8_t> all;
  uint32_t piece = 0;
  for (uint32_t i = 0; i < iterations; ++i) {
    Iterate(1);
    uint32_t held = api_.QueryBufUpload(location);
    ASSERT_EQ(held, kQueueBytes) << "iteration " << i;
    while (held > 0) {
      uint32_t want = ++piece * 131 % 700 + 1;
      std::vector<uint8_t> part(want);
      uint32_t count = want;
      ASSERT_EQ(api_.ReadData(location, part.data(), &count), 1u);
      ASSERT_EQ(count, std::min(want, held)) << "iteration " << i;
      held -= count;
      ASSERT_EQ(api_.QueryBufUpload(location), held);
      all.insert(all.end(), part.begin(), part.begin() + count);
    }
  }
  ASSERT_EQ(all.size(), size_t{iterations} * kQueueBytes);
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], PatternAt(k)) << "byte " << k;
}

TEST_F(Buffered, BufferedReadsNeverWaitAndReportWhatTheyTook) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  uint8_t buffer[64] = {};
  uint32_t count = 64;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 1u) << "asked for bytes: true";
  EXPECT_EQ(count, 0u);
  count = 0;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  // 100 bytes in: the two completions bring 64 and 36.
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  std::vector<uint8_t> data = Stream(0, 100);
  count = 100;
  ASSERT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  EXPECT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 100; }));
  count = 30;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 1u);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 30), Stream(0, 30));
  EXPECT_EQ(api_.QueryBufUpload(location), 70u);
  EXPECT_EQ(Drain(location), Stream(30, 70));
}

// On a loopback every byte written comes back once: a second read started by
// the repeated switch (it would fill the same chunk as the first) shows as
// duplicated or reordered bytes, a queue bound afresh as lost ones.
TEST_F(Buffered, AskingForTheModeAlreadySetChangesNothing) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  EXPECT_EQ(api_.SetBufUpload(location, 0), 1u);
  EXPECT_EQ(api_.SetBufDownload(location, 0), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(Put(location, Stream(0, 100)), 100u);
  Iterate(1);
  ASSERT_EQ(api_.QueryBufUpload(location), 100u);
  EXPECT_EQ(api_.SetBufUpload(location, 1), 1u);  // the read waits for data meanwhile
  EXPECT_EQ(api_.QueryBufUpload(location), 100u) << "the queue was bound afresh";
  ASSERT_EQ(Put(location, Stream(100, 300)), 300u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 400u) << "a second read was started";
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(400, 10)), 10u);  // in flight at once
  EXPECT_EQ(Put(location, Stream(410, 10)), 10u);  // left to the chain
  EXPECT_EQ(api_.QueryBufDownload(location), 10u);
  EXPECT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufDownload(location), 10u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Drain(location), Stream(0, 420));
}

// Ten chunks waiting in a loopback that claims 100 bytes more on each: ten
// completions, each believed for one chunk only.
TEST_F(Buffered, DeviceClaimingMoreThanAChunkIsClampedToTheChunk) {
  uint32_t location = LoadAndOpen("loopback:over=100");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(Put(location, Stream(0, 10 * kChunk)), 10 * kChunk);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 10 * kChunk);
  Iterate(2);
  EXPECT_EQ(Drain(location), Stream(0, 10 * kChunk));
}

// Every read of a short=10 sourcesink completes at once with 10 bytes: an
// iteration queues exactly kRunsPerIteration of them.
TEST_F(Buffered, ShortChunksAreQueuedAsTheyCome) {
  uint32_t location = LoadAndOpen("sourcesink:short=10");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kRunsPerIteration * 10);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 2 * kRunsPerIteration * 10);
  EXPECT_EQ(Drain(location), PatternFrom(0, 2 * kRunsPerIteration * 10));
}

TEST_F(Buffered, SwitchingUploadOffDiscardsTheQueueAndEndsTheReadQuietly) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::vector<uint8_t> old = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, old.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  std::string printed = Captured([&] {
    api_.SetBufUpload(location, 0);
    Iterate(8);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  // The pipe is synchronous again, and it holds nothing: the pending read ended.
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  EXPECT_TRUE(Read(location, 64).empty());
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  std::vector<uint8_t> fresh = Stream(500, 32);
  count = 32;
  ASSERT_EQ(api_.WriteData(location, fresh.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 32; }));
  Iterate(4);
  EXPECT_EQ(Drain(location), fresh);
}

TEST_F(Buffered, AbortReadEndsTheReadChainForGoodAndTheQueueKeepsItsBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::vector<uint8_t> a = Stream(0, 64), b = Stream(64, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, a.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  std::string printed = Captured([&] {
    api_.AbortRead(location);
    Iterate(4);
  });
  EXPECT_EQ(printed, "");
  ASSERT_EQ(api_.WriteData(location, b.data(), &count), 1u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 64u) << "the chain went on after the abort";
  EXPECT_EQ(Drain(location), a);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  // Switching on a mode that is on does not restart the chain...
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  // ...switching off and on does.
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  EXPECT_EQ(Drain(location), b);
}

// Switching upload off and on again many times, with or without the run loop
// running in between, keeps exactly one read in flight, and each switch-off
// ends the read in flight for good: a chunk it already holds is dropped with
// the queue, whether its completion runs before the next switch-on or not (it
// would otherwise come after bytes read meanwhile). Every byte is accounted
// for, so a second read (both would fill the same chunk) or a stale chunk
// shows:
// - on a loopback, which holds only what the test wrote, as duplicated,
//   reordered or extra bytes;
// - on a sourcesink, whose reads take their chunk from the stream as they
//   start, as a chunk of the stream skipped or repeated: each round must start
//   exactly where the stream stands.
// A read switched off while it still waits for data ends aborted; one that has
// its chunk already (always on a sourcesink, on odd rounds on a loopback) is
// what a second read would race with.
struct Toggle {
  const char *name;
  const char *device;
  int loopBetween;  // iterations between switching off and on again
};

std::ostream &operator<<(std::ostream &os, const Toggle &t) { return os << t.name; }

class UploadToggle : public XferHost, public testing::WithParamInterface<Toggle> {};

TEST_P(UploadToggle, KeepsOneReadInFlight) {
  const Toggle &t = GetParam();
  const bool loopback = std::string(t.device) == "loopback";
  uint32_t location = LoadAndOpen(t.device);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  uint64_t at = 0;               // loopback: bytes written so far; sourcesink: stream position
  std::vector<uint8_t> carried;  // loopback: what the device still has for the next round
  // Completions of switched-off reads still queued: each takes one of the
  // iteration's runs and adds nothing.
  uint32_t stale = 0;
  const int rounds = 20;
  for (int round = 0; round <= rounds; ++round) {
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u) << "round " << round;
    // The queue gets exactly the next bytes, all in one iteration; on a
    // sourcesink as many chunks as the iteration runs live completions, and in
    // the last round two more iterations find the queue full.
    std::vector<uint8_t> expected = carried;
    if (loopback) {
      std::vector<uint8_t> fresh = Stream(at, 200);
      ASSERT_EQ(Put(location, fresh), 200u);
      expected.insert(expected.end(), fresh.begin(), fresh.end());
      at += fresh.size();
    } else {
      uint32_t bytes = round < rounds ? kQueueBytes - stale * kChunk : kQueueBytes;
      expected = PatternFrom(at, bytes);
      at += bytes;
    }
    Iterate(round < rounds ? 1 : 3);
    ASSERT_EQ(api_.QueryBufUpload(location), expected.size()) << "round " << round;
    ASSERT_EQ(Drain(location), expected) << "round " << round;
    if (round == rounds) break;
    // On a loopback, 100 bytes more: the waiting read takes 64 at once.
    const bool chunkInFlight = !loopback || round % 2 == 1;
    if (loopback && chunkInFlight) {
      ASSERT_EQ(Put(location, Stream(at, 100)), 100u);
    }
    ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
    Iterate(t.loopBetween);
    int switchOffs = 1;
    if (round % 3 == 2) {  // a few extra switches with nothing run in between
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
      switchOffs += 2;
    }
    // Each switch-off drops the chunk its read holds. On a loopback the first
    // drops the 64 bytes the waiting read took; the device keeps the other 36,
    // which the first extra switch-on's read takes and the next switch-off
    // drops. On a sourcesink every switch-off drops one chunk of the stream.
    carried.clear();
    if (loopback && chunkInFlight) {
      if (switchOffs == 1) carried = Stream(at + kChunk, 100 - kChunk);
      at += 100;
    } else if (!loopback) {
      at += kChunk * static_cast<uint64_t>(switchOffs);
    }
    // The main switch-off's completion ran in the iterations between when
    // there were any; the extra switches' completions are still queued.
    stale = static_cast<uint32_t>(t.loopBetween > 0 ? switchOffs - 1 : switchOffs);
  }
}

INSTANTIATE_TEST_SUITE_P(LoopRunsBetween, UploadToggle,
                         testing::Values(Toggle{"SourceSinkIterations0", "sourcesink", 0},
                                         Toggle{"SourceSinkIterations1", "sourcesink", 1},
                                         Toggle{"SourceSinkIterations3", "sourcesink", 3},
                                         Toggle{"LoopbackIterations0", "loopback", 0},
                                         Toggle{"LoopbackIterations1", "loopback", 1},
                                         Toggle{"LoopbackIterations3", "loopback", 3}),
                         [](const testing::TestParamInfo<Toggle> &p) {
                           return std::string(p.param.name);
                         });

// The same for download: a write still in flight when the mode is switched off
// and on again either carries the new chain on or ends, never a second write.
class DownloadToggle : public XferHost, public testing::WithParamInterface<int> {};

TEST_P(DownloadToggle, KeepsOneWriteInFlightAndSendsTheNewBytes) {
  const int loopBetween = GetParam();
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 200)), 200u);  // the first 64 in flight
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);
  Iterate(loopBetween);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::string printed = Captured([&] {
    Put(location, Stream(1000, 100));
    Iterate(8);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  std::vector<uint8_t> expected = Stream(0, 64), fresh = Stream(1000, 100);
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(Read(location, 1000), expected);
}

TEST_P(DownloadToggle, AWriteAfterTheSwitchWaitsForTheOneInFlight) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);
  Iterate(GetParam());
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(10, 100)), 100u);
  // With the old write's completion still to come, it carries the chain on;
  // once it has come, the new write starts at once.
  EXPECT_EQ(api_.QueryBufDownload(location), GetParam() == 0 ? 100u : 36u);
}

INSTANTIATE_TEST_SUITE_P(LoopRunsBetween, DownloadToggle, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &p) {
                           return "Iterations" + std::to_string(p.param);
                         });

// ---------------------------------------------------------------------------
// Download

TEST_F(Buffered, A5000ByteWriteQueues4096AndSendsTheFirstChunkAtOnce) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  std::vector<uint8_t> data = Stream(0, 5000);
  uint32_t count = 5000;
  EXPECT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(api_.QueryBufDownload(location), 4096u - 64);
  // The rest of the buffer was not taken: only the first 4096 bytes arrive.
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  Iterate(4);
  EXPECT_EQ(ReadAll(location, 4096), Stream(0, 4096));
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  EXPECT_TRUE(Read(location, 64).empty());
}

TEST_F(Buffered, AFullQueueAcceptsNothingAndStillReturnsTrue) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 4096)), 4096u);
  EXPECT_EQ(Put(location, Stream(4096, 64)), 64u);
  EXPECT_EQ(api_.QueryBufDownload(location), 4096u);
  EXPECT_EQ(Put(location, Stream(4160, 10)), 0u);
  EXPECT_EQ(api_.QueryBufDownload(location), 4096u);
}

TEST_F(Buffered, AZeroLengthWriteStartsAZeroLengthTransfer) {
  // On a stalled pipe even a zero-length transfer fails, and says so.
  uint32_t location = LoadAndOpen("loopback:stall=0x02");
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::string printed = Captured([&] {
    uint8_t none = 0;
    uint32_t count = 0;
    api_.WriteData(location, &none, &count);
    Iterate(4);
  });
  EXPECT_EQ(printed, "error from asynchronous bulk write (e000404f)\n");
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

// Once the queue is empty the chain stops: no zero-length writes go on for
// ever, and the run loop has nothing left to dispatch (for either direction of
// an idle device).
TEST_F(Buffered, WriteChainGoesIdleOnceTheQueueIsEmpty) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::vector<uint8_t> bytes(1000, 0x33);
  uint32_t count = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(api_.WriteData(location, bytes.data(), &count), 1u);
  ASSERT_EQ(count, 1000u);
  Iterate(4);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "the chain is still sending";
  // A zero-length write starts one zero-length transfer, and no more.
  count = 0;
  ASSERT_EQ(api_.WriteData(location, bytes.data(), &count), 1u);
  EXPECT_TRUE(g_main_context_iteration(nullptr, FALSE));
  EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "zero-length writes go on";
}

TEST_F(Buffered, DownloadThroughTheChainArrivesInOrder) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  const size_t total = 20000;
  size_t offered = 0;
  std::vector<uint8_t> received;
  std::string printed = Captured([&] {
    for (int step = 0; step < 5000 && received.size() < total; ++step) {
      if (offered < total) {
        size_t n = std::min<size_t>(total - offered, static_cast<size_t>(step * 131 % 3000));
        offered += Put(location, Stream(offered, n));
      }
      Iterate(step % 5);
      std::vector<uint8_t> part = Read(location, 1000);
      received.insert(received.end(), part.begin(), part.end());
    }
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(offered, total);
  EXPECT_EQ(received, Stream(0, total));
}

// A 64-byte FIFO paces the chain: a write that finds no room waits until the
// host reads, so each step below moves a known number of chunks.
TEST_F(Buffered, WritesWhileAWriteIsInFlightAreLeftToTheChain) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Put(location, Stream(10, 10)), 10u);
  EXPECT_EQ(Put(location, Stream(20, 100)), 100u);
  EXPECT_EQ(api_.QueryBufDownload(location), 110u) << "a second write was started";
  // The first write's completion starts the next 64 bytes, of which 54 fit.
  Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 46u);
  Iterate(2);
  EXPECT_EQ(api_.QueryBufDownload(location), 46u) << "a write started while one waits";
  EXPECT_EQ(Read(location, 64), Stream(0, 64));  // room: the waiting write completes
  Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Read(location, 64), Stream(64, 56));
  Iterate(4);
  EXPECT_TRUE(Read(location, 64).empty());
}

TEST_F(Buffered, SwitchingDownloadOffDiscardsQueuedBytesAndLetsTheWriteFinishQuietly) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 1000)), 1000u);
  EXPECT_EQ(api_.QueryBufDownload(location), 936u);
  std::string printed = Captured([&] {
    api_.SetBufDownload(location, 0);
    Iterate(8);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
  EXPECT_EQ(Read(location, 1000), Stream(0, 64)) << "only the chunk in flight went out";
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Put(location, {}), 0u);
  Iterate(8);
  EXPECT_TRUE(Read(location, 1000).empty()) << "discarded bytes were sent";
  EXPECT_EQ(Put(location, Stream(7, 5)), 5u);
  Iterate(8);
  EXPECT_EQ(Read(location, 1000), Stream(7, 5));
}

TEST_F(Buffered, AbortWritePrintsTheAbortAndTheNextWriteResumesTheChain) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 200)), 200u);
  EXPECT_EQ(api_.QueryBufDownload(location), 136u);  // the FIFO took the first 64
  Iterate(1);                                        // the second chunk waits for room
  EXPECT_EQ(api_.QueryBufDownload(location), 72u);
  std::string printed = Captured([&] {
    api_.AbortWrite(location);
    Iterate(8);
  });
  EXPECT_EQ(printed, "error from asynchronous bulk write (e00002eb)\n");
  EXPECT_EQ(api_.QueryBufDownload(location), 72u) << "the chain went on after the abort";
  EXPECT_EQ(Read(location, 64), Stream(0, 64));
  Iterate(8);
  EXPECT_TRUE(Read(location, 64).empty());
  // A write of nothing restarts the chain with the bytes still queued; the
  // aborted chunk is not sent again.
  EXPECT_EQ(Captured([&] { Put(location, {}); }), "");
  EXPECT_EQ(api_.QueryBufDownload(location), 8u);
  EXPECT_EQ(Captured([] { Iterate(1); }), "");  // the last 8 bytes wait for room
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Read(location, 64), Stream(128, 64));
  EXPECT_EQ(Captured([] { Iterate(4); }), "");
  EXPECT_EQ(Read(location, 64), Stream(192, 8));
}

TEST_F(Buffered, UploadAndDownloadTogetherCarryAStreamThroughALoopback) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  const size_t total = 30000;
  size_t offered = 0;
  std::vector<uint8_t> received;
  for (int step = 0; step < 20000 && received.size() < total; ++step) {
    // At most 4096 bytes between the two queues: the upload queue never overflows.
    size_t room = 4096 - (offered - received.size());
    if (offered < total && room > 0) {
      size_t n = std::min<size_t>({total - offered, room, static_cast<size_t>(step * 97 % 700)});
      offered += Put(location, Stream(offered, n));
    }
    Iterate(1);
    std::vector<uint8_t> part = Drain(location);
    received.insert(received.end(), part.begin(), part.end());
  }
  EXPECT_EQ(received, Stream(0, total));
}

// ---------------------------------------------------------------------------
// Faults

TEST_F(Buffered, EventSourceThatCannotBeCreatedFailsTheUploadSwitch) {
  uint32_t location = LoadAndOpen("sourcesink");
  UsbSimFail("CreateInterfaceAsyncEventSource", kIOReturnNoMemory, 1);
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }),
            "Unable to create asynchronous event source (e00002bd)\n");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }), "");
  EXPECT_EQ(result, 1u);
  // One chain, and the failed switch took nothing from the stream.
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  EXPECT_EQ(Drain(location), PatternFrom(0, kQueueBytes));
}

TEST_F(Buffered, EventSourceThatCannotBeCreatedKeepsTheWrittenBytesQueued) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  UsbSimFail("CreateInterfaceAsyncEventSource", kIOReturnNoMemory, 1);
  uint32_t accepted = 0;
  EXPECT_EQ(Captured([&] { accepted = Put(location, Stream(0, 100)); }),
            "Unable to create asynchronous event source (e00002bd)\n");
  EXPECT_EQ(accepted, 100u);
  EXPECT_EQ(api_.QueryBufDownload(location), 100u);
  Iterate(4);
  EXPECT_TRUE(Read(location, 1000).empty());
  EXPECT_EQ(Put(location, {}), 0u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  Iterate(4);
  EXPECT_EQ(Read(location, 1000), Stream(0, 100));
}

TEST_F(Buffered, FirstReadThatCannotStartFailsTheUploadSwitchQuietly) {
  uint32_t location = LoadAndOpen("sourcesink");
  UsbSimFail("ReadPipeAsync", kIOReturnNotResponding, 1);
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }), "");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  // Buffered reads are off: a read is synchronous and gets the device's bytes,
  // from the start of the stream (the read that failed took nothing).
  EXPECT_EQ(Read(location, 64), PatternFrom(0, 64));
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), kQueueBytes);
  EXPECT_EQ(Drain(location), PatternFrom(64, kQueueBytes));
}

// On a loopback the restart to fail is chosen by what the device holds: the
// chain runs dry after 128 bytes, and the read that takes the third chunk is
// the one whose completion cannot start the next.
TEST_F(Buffered, ReadThatCannotRestartEndsTheChainAndKeepsTheChunk) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(Put(location, Stream(0, 128)), 128u);
  Iterate(1);
  ASSERT_EQ(api_.QueryBufUpload(location), 128u);
  UsbSimFail("ReadPipeAsync", kIOReturnError, 1);
  ASSERT_EQ(Put(location, Stream(128, 64)), 64u);
  EXPECT_EQ(Captured([] { Iterate(1); }), "Unable to perform asynchronous bulk read (e00002bc)\n");
  EXPECT_EQ(api_.QueryBufUpload(location), 192u);
  // The chain has ended: new bytes stay in the device.
  ASSERT_EQ(Put(location, Stream(192, 64)), 64u);
  EXPECT_EQ(Captured([] { Iterate(8); }), "");
  EXPECT_EQ(api_.QueryBufUpload(location), 192u);
  EXPECT_EQ(Drain(location), Stream(0, 192));
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 64u);
  EXPECT_EQ(Drain(location), Stream(192, 64));
}

TEST_F(Buffered, WriteThatCannotStartInTheChainLosesNoBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 200)), 200u);
  EXPECT_EQ(api_.QueryBufDownload(location), 136u);
  UsbSimFail("WritePipeAsync", kIOReturnError, 1);
  EXPECT_EQ(Captured([] { Iterate(1); }), "Unable to perform asynchronous bulk write (e00002bc)\n");
  EXPECT_EQ(api_.QueryBufDownload(location), 136u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufDownload(location), 136u) << "the chain went on";
  EXPECT_EQ(Put(location, {}), 0u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  Iterate(4);
  EXPECT_EQ(Read(location, 1000), Stream(0, 200));
}

TEST_F(Buffered, FirstWriteThatCannotStartLosesNoBytesAndPrintsNothing) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  UsbSimFail("WritePipeAsync", kIOReturnError, 1);
  uint32_t accepted = 0;
  EXPECT_EQ(Captured([&] { accepted = Put(location, Stream(0, 100)); }), "");
  EXPECT_EQ(accepted, 100u);
  EXPECT_EQ(api_.QueryBufDownload(location), 100u);
  EXPECT_EQ(Put(location, Stream(100, 20)), 20u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  Iterate(4);
  EXPECT_EQ(Read(location, 1000), Stream(0, 120));
}

// ---------------------------------------------------------------------------
// Late completions: transfers still in flight when the device is closed,
// unplugged or reopened. Run under ASan, these show any use of freed memory.

// What is in flight: on a sourcesink both transfers have already completed and
// wait for the run loop; on a loopback the read waits for data in the device
// (empty FIFO) or the second write waits for room (64-byte FIFO).
struct InFlight {
  const char *name;
  const char *description;
  bool upload;
  size_t download;  // bytes written buffered (0: download off)
};

std::ostream &operator<<(std::ostream &os, const InFlight &f) { return os << f.name; }

class LateCompletion : public XferHost, public testing::WithParamInterface<InFlight> {
 protected:
  void StartTransfers(uint32_t location) {
    const InFlight &f = GetParam();
    if (f.upload) {
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
    }
    if (f.download > 0) {
      ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
      EXPECT_EQ(Put(location, Stream(0, f.download)), f.download);
      Iterate(1);
    }
  }
};

TEST_P(LateCompletion, CloseThenRunTheLoopThenReopen) {
  uint32_t location = LoadAndOpen(GetParam().description);
  StartTransfers(location);
  api_.CloseDevice(location);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

TEST_P(LateCompletion, UnplugThenRunTheLoop) {
  uint32_t location = LoadAndOpen(GetParam().description);
  StartTransfers(location);
  Unplug(location);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.SetBufUpload(location, 1), 0u);
  // A device plugged at the same place is a new record that works.
  std::string again = std::string(GetParam().description);
  char at[16];
  std::snprintf(at, sizeof at, "@0x%08X", location);
  again.insert(again.find(':') == std::string::npos ? again.size() : again.find(':'), at);
  ASSERT_EQ(Plug(again.c_str()), location);
  RunLoop();
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

TEST_P(LateCompletion, UnplugWhileClosedWithTransfersStillInFlight) {
  uint32_t location = LoadAndOpen(GetParam().description);
  StartTransfers(location);
  api_.CloseDevice(location);
  Unplug(location);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, LateCompletion,
    testing::Values(InFlight{"BothCompletedWaitingForTheLoop", "sourcesink", true, 200},
                    InFlight{"ReadWaitingForData", "loopback", true, 0},
                    InFlight{"WriteWaitingForRoom", "loopback:fifo=64", false, 200}),
    [](const testing::TestParamInfo<InFlight> &p) { return std::string(p.param.name); });

TEST_F(Buffered, ReopenWhileAnOldReadHasCompletedButNotBeenDelivered) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  api_.CloseDevice(location);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  // The old read's chunk (the stream's first) went with the closed session:
  // the new chain starts with the next chunk, and each iteration queues a
  // continuous run of the stream. The old chunk delivered late would show as
  // a repeat or a gap.
  for (uint32_t i = 0; i < 2; ++i) {
    Iterate(1);
    ASSERT_EQ(api_.QueryBufUpload(location), kQueueBytes);
    EXPECT_EQ(Drain(location), PatternFrom(kChunk + i * kQueueBytes, kQueueBytes))
        << "iteration " << i;
  }
}

TEST_F(Buffered, ReopenWhileAnOldReadWaitsForData) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  api_.CloseDevice(location);  // the waiting read ends aborted, not yet delivered
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::string printed = Captured([] { Iterate(4); });
  EXPECT_EQ(printed, "");
  std::vector<uint8_t> data = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }))
      << "no read chain after the reopen";
  EXPECT_EQ(Drain(location), data);
}

TEST_F(Buffered, ReopenAfterTheLoopSettledTheOldRead) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  api_.CloseDevice(location);
  Iterate(8);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::vector<uint8_t> data = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  EXPECT_EQ(Drain(location), data);
}

TEST_F(Buffered, ReopenWhileAnOldWriteIsInFlightSendsTheNewBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 100)), 100u);  // 64 sent, completion not yet delivered
  api_.CloseDevice(location);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::string printed = Captured([&] {
    Put(location, Stream(1000, 50));
    for (int i = 0; i < 8; ++i) Iterate(1);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(api_.QueryBufDownload(location), 0u) << "the new bytes were not sent";
  std::vector<uint8_t> expected = Stream(0, 64), fresh = Stream(1000, 50);
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(Read(location, 1000), expected);
}

// ---------------------------------------------------------------------------
// The platform contract the chains rely on: starting an asynchronous transfer
// that cannot be started fails with a status (the chains print it and keep
// their bytes); it must not bring the host down.

void IgnoreCompletion(void *, platform::IOReturn, void *) {}

struct AsyncStart {
  const char *name;
  bool closeFirst;  // the interface was closed (the library closed the device)
  bool read;
};

std::ostream &operator<<(std::ostream &os, const AsyncStart &a) { return os << a.name; }

class PlatformAsyncStart : public XferHost, public testing::WithParamInterface<AsyncStart> {};

TEST_P(PlatformAsyncStart, FailsWithAStatusWhenItCannotStart) {
  const AsyncStart &a = GetParam();
  uint32_t location = LoadAndOpen("loopback");
  // An interface whose event source was never created (no buffered mode).
  platform::IOUSBInterfaceInterfaceHandle iface = platform::CopyOpenInterfaceForLocation(location);
  ASSERT_NE(iface, nullptr);
  if (a.closeFirst) api_.CloseDevice(location);
  static uint8_t chunk[64];
  platform::IOReturn kr =
      a.read ? (*iface)->ReadPipeAsync(iface, 1, chunk, 64, IgnoreCompletion, nullptr)
             : (*iface)->WritePipeAsync(iface, 2, chunk, 64, IgnoreCompletion, nullptr);
  EXPECT_NE(kr, platform::kIOReturnSuccess);
  (*iface)->Release(iface);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, PlatformAsyncStart,
                         testing::Values(AsyncStart{"WriteWithoutEventSource", false, false},
                                         AsyncStart{"ReadWithoutEventSource", false, true},
                                         AsyncStart{"WriteOnClosedInterface", true, false},
                                         AsyncStart{"ReadOnClosedInterface", true, true}),
                         [](const testing::TestParamInfo<AsyncStart> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace brelk::test
