// Buffered upload and download: the queues, the read and write chains driven by
// the run loop, their failures, and completions that arrive late (after a
// switch-off, a close, an unplug or a reopen).
#include <algorithm>
#include <string>
#include <vector>

#include "IOKit.h"
#include "XferSupport.h"

namespace brelk::test {
namespace {

using Buffered = XferHost;

// Iterates until `done` holds, one iteration at a time; false after `max`.
template <typename Pred>
bool IterateUntil(Pred done, int max = 2000) {
  // The condition is tested before each iteration, so one that already holds runs no iteration,
  // and once more after the last. Stepping singly lets a caller stop at the first iteration that
  // meets the condition. The limit turns a stalled chain into a failed check instead of a hang.
  for (int i = 0; i < max; ++i) {
    if (done()) return true;
    Iterate(1);
  }
  return done();
}

// ---------------------------------------------------------------------------
// Upload

TEST_F(Buffered, UploadQueueIsEmptyUntilTheLoopDeliversAndThenGrowsByOneChunk) {
  uint32_t location = LoadAndOpen("sourcesink");
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  // Switching on only gets the first read going. The queue stays at 0 until the run loop delivers
  // a completion, and the loop below then sees 64, 128 and so on up to 512.
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  for (uint32_t i = 1; i <= 8; ++i) {
    Iterate(1);
    EXPECT_EQ(api_.QueryBufUpload(location), 64u * i) << "one read in flight, 64 bytes each";
  }
}

// One hundred iterations bring 100 * 64 = 6400 bytes against a queue limit of 4096, which is 64
// whole chunks. The first 4096 bytes must survive untouched, and the 2304 that come after them are
// dropped: a full queue discards the newest bytes, not the oldest.
TEST_F(Buffered, UploadFillsTo4096KeepingThePatternThenDiscardsAndGoesOn) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(100);
  EXPECT_EQ(api_.QueryBufUpload(location), 4096u);
  std::vector<uint8_t> first = Drain(location);
  ASSERT_EQ(first.size(), 4096u);
  for (size_t k = 0; k < first.size(); ++k) {
    ASSERT_EQ(first[k], PatternAt(k)) << "byte " << k << " of the stream";
  }
  EXPECT_EQ(api_.QueryBufUpload(location), 0u);
  // The chain kept reading while the queue was full.
  Iterate(3);
  EXPECT_EQ(api_.QueryBufUpload(location), 192u);
  std::vector<uint8_t> later = Drain(location);
  // Where this stretch starts depends on how much was discarded, so the check asks for an unbroken
  // pattern and not for fixed offsets. A FirstBreak equal to the size means no break was found.
  EXPECT_EQ(FirstBreak(later), later.size());
  EXPECT_NE(later.front(), PatternAt(4096)) << "nothing was discarded while full";
}

// The backlog has to stay below 4096 for this to hold. Reads of 1 to 64 bytes against 64 arriving
// let it grow to 64 * 64 - 2080 = 2016 bytes, and the larger reads bring it back to 0 by the end
// of each run of 128 steps. The last 44 steps take 990 of 2816 bytes, so 1826 are left for the
// final drain.
TEST_F(Buffered, UploadStreamLosesNothingWhenReadInTime) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < 300; ++i) {
    Iterate(1);
    uint32_t want = i % 128 + 1;  // 1..128: on average a little more than comes in
    std::vector<uint8_t> part(want);
    uint32_t count = want;
    ASSERT_EQ(api_.ReadData(location, part.data(), &count), 1u);
    ASSERT_LE(count, want);
    // The count passed in is the room in the buffer and comes back as the bytes taken. It can be
    // smaller: the step that asks for 128 bytes finds just the 64 that have come in. Only that
    // many bytes may be appended.
    all.insert(all.end(), part.begin(), part.begin() + count);
  }
  std::vector<uint8_t> rest = Drain(location);
  all.insert(all.end(), rest.begin(), rest.end());
  ASSERT_EQ(all.size(), 300u * 64);
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], PatternAt(k)) << "byte " << k;
}

TEST_F(Buffered, BufferedReadsNeverWaitAndReportWhatTheyTook) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  uint8_t buffer[64] = {};
  uint32_t count = 64;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 1u) << "asked for bytes: true";
  EXPECT_EQ(count, 0u);
  // In buffered mode the return value tells whether bytes were asked for, not whether any came: 64
  // asked and 0 taken gives 1, while 0 asked gives 0. A caller has to look at the count to learn
  // what it got.
  count = 0;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  // 100 bytes in: the two completions bring 64 and 36.
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  std::vector<uint8_t> data = Stream(0, 100);
  count = 100;
  ASSERT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  // The write is split into two completions on the way back, so the test waits for the total of
  // 100 and does not assume how many iterations that takes.
  EXPECT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 100; }));
  count = 30;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 1u);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 30), Stream(0, 30));
  // A partial read takes bytes from the front and leaves the rest in order: 100 - 30 = 70, and the
  // drain must then start at stream position 30.
  EXPECT_EQ(api_.QueryBufUpload(location), 70u);
  EXPECT_EQ(Drain(location), Stream(30, 70));
}

TEST_F(Buffered, AskingForTheModeAlreadySetChangesNothing) {
  uint32_t location = LoadAndOpen("sourcesink");
  EXPECT_EQ(api_.SetBufUpload(location, 0), 1u);
  EXPECT_EQ(api_.SetBufDownload(location, 0), 1u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(2);
  EXPECT_EQ(api_.SetBufUpload(location, 1), 1u);
  // Two chunks are queued before the repeated switch. A queue that was set up again would show 0
  // here, and a second chain would show up in the next step as more than one extra chunk.
  EXPECT_EQ(api_.QueryBufUpload(location), 128u) << "the queue was bound afresh";
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 192u) << "a second read was started";
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  EXPECT_EQ(Put(location, Stream(10, 10)), 10u);
  // The first 10 bytes left the queue at once as the write in flight, and the second 10 wait
  // behind it. The repeated switch below must neither drop those waiting bytes nor send them.
  EXPECT_EQ(api_.QueryBufDownload(location), 10u);
  EXPECT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.QueryBufDownload(location), 10u);
  EXPECT_EQ(FirstBreak(Drain(location)), 192u);
}

// The length a completion reports comes from the device and cannot be taken as it stands: copying
// more than 64 bytes would run past the chunk buffer. Ten iterations must therefore give 10 * 64 =
// 640 bytes, with the pattern unbroken across the chunks.
TEST_F(Buffered, DeviceClaimingMoreThanAChunkIsClampedToTheChunk) {
  uint32_t location = LoadAndOpen("sourcesink:over=100");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(10);
  EXPECT_EQ(api_.QueryBufUpload(location), 640u);
  std::vector<uint8_t> all = Drain(location);
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], PatternAt(k)) << "byte " << k;
}

// A completion of 10 bytes adds exactly 10, with no padding up to 64, and does not end the chain:
// seven iterations give 70 bytes.
TEST_F(Buffered, ShortChunksAreQueuedAsTheyCome) {
  uint32_t location = LoadAndOpen("sourcesink:short=10");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(7);
  EXPECT_EQ(api_.QueryBufUpload(location), 70u);
  std::vector<uint8_t> all = Drain(location);
  for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], PatternAt(k)) << "byte " << k;
}

TEST_F(Buffered, SwitchingUploadOffDiscardsTheQueueAndEndsTheReadQuietly) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  std::vector<uint8_t> old = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, old.data(), &count), 1u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  // Completions are delivered by the run loop, so the iterations have to be inside the capture.
  // The ended read reports back there, after the switch has returned, and must print nothing.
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
  // The extra iterations give a leftover or doubled completion the chance to show itself. The
  // drain must then hold the 32 fresh bytes alone, without the 64 discarded earlier.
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
  // These bytes reach the device but no read is pending to fetch them, so they stay there while
  // the queue keeps the first 64. They turn up after the mode has been switched off and on, which
  // shows that the abort stopped the chain without losing data in the device.
  ASSERT_EQ(api_.WriteData(location, b.data(), &count), 1u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 64u) << "the chain went on after the abort";
  EXPECT_EQ(Drain(location), a);
  // Draining the queue makes room but does not start a read either. Only a completion carries the
  // chain on, and after the abort none is to come.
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
// running in between, keeps exactly one read in flight: every iteration adds
// one chunk, and no chunk is duplicated or reordered.
class UploadToggle : public XferHost, public testing::WithParamInterface<int> {};

// With no iterations in between, the read of the previous round has not been delivered when the
// mode comes on again. The new round must then not end up with two reads at work, which the count
// of 64 * i after every single iteration would reveal.
TEST_P(UploadToggle, KeepsOneReadInFlight) {
  const int loopBetween = GetParam();
  uint32_t location = LoadAndOpen("sourcesink");
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u) << "round " << round;
    for (uint32_t i = 1; i <= 4; ++i) {
      Iterate(1);
      ASSERT_EQ(api_.QueryBufUpload(location), 64u * i) << "round " << round;
    }
    std::vector<uint8_t> got = Drain(location);
    // Each round checks its own bytes for breaks and not their position in the whole stream,
    // because switching off may throw away a chunk between rounds.
    ASSERT_EQ(FirstBreak(got), got.size()) << "round " << round;
    ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
    Iterate(loopBetween);
    // Rounds 2, 5, 8, 11, 14 and 17 add two more on and off pairs with no iteration between them,
    // so several switches pile up before the run loop can deliver anything. The sequence ends with
    // the mode off, as the next round expects.
    if (round % 3 == 2) {  // a few extra switches with nothing run in between
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
      ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
    }
  }
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(20);
  EXPECT_EQ(api_.QueryBufUpload(location), 20u * 64);
  std::vector<uint8_t> got = Drain(location);
  EXPECT_EQ(FirstBreak(got), got.size());
}

// Zero leaves the old completion undelivered across the switch, while 1 and 3 let the loop run
// first. The two situations take different paths when the mode comes on again, so both need a
// value here.
INSTANTIATE_TEST_SUITE_P(LoopRunsBetween, UploadToggle, testing::Values(0, 1, 3),
                         [](const testing::TestParamInfo<int> &p) {
                           return "Iterations" + std::to_string(p.param);
                         });

// The same for download: a write still in flight when the mode is switched off
// and on again either carries the new chain on or ends, never a second write.
class DownloadToggle : public XferHost, public testing::WithParamInterface<int> {};

// Of the first 200 bytes, 64 are in flight and 136 are queued when the mode goes off. The queued
// ones are discarded, but the chunk in flight cannot be called back, so the far end must see bytes
// 0 to 63 followed by the 100 new ones: 164 in all.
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
  // These 10 bytes go into flight at once and leave the queue empty, so what the last check counts
  // can only be new bytes: all 100 while the old write holds the chain, or 100 - 64 = 36 once a
  // new write has started.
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
  // A write that is taken in part still returns 1, and only the count tells the caller that 904 of
  // the 5000 bytes were refused. The first chunk leaves the queue within the call, hence 4096 - 64
  // = 4032 below.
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

// The first write fills the queue and sends 64 bytes at once, leaving 4032 queued. That makes room
// for exactly 64 more, which brings it back to 4096, and the next 10 bytes are refused. No
// iteration runs here, so no completion can free room between the calls.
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
  // The printed error is the evidence that a transfer was started at all: with no bytes involved,
  // neither the count nor the queue length could show it.
  std::string printed = Captured([&] {
    uint8_t none = 0;
    uint32_t count = 0;
    api_.WriteData(location, &none, &count);
    Iterate(4);
  });
  EXPECT_EQ(printed, "error from asynchronous bulk write (e000404f)\n");
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

// Sizes from 0 to 2999 and 0 to 4 iterations per step mix empty writes, refused bytes, a full
// queue and an idle chain. The position moves on by what was accepted, so refused bytes are
// offered again in the next step. The step limit ends the test if the chain stalls.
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

// Starting a write while another is in flight would break the order of the bytes, so later writes
// only queue. Chunks are cut from the queue without regard to the calls that filled it: after 10 +
// 100 = 110 bytes are waiting, the next chunk takes 64 from both writes and leaves 46, and the one
// after takes the rest.
TEST_F(Buffered, WritesWhileAWriteIsInFlightAreLeftToTheChain) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Put(location, Stream(10, 10)), 10u);
  EXPECT_EQ(Put(location, Stream(20, 100)), 100u);
  EXPECT_EQ(api_.QueryBufDownload(location), 110u) << "a second write was started";
  Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 46u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  Iterate(4);
  EXPECT_EQ(Read(location, 1000), Stream(0, 120));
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
  // An empty write sets the chain going without adding bytes. If anything of the 936 discarded
  // bytes were still queued, this is where it would be sent.
  EXPECT_EQ(Put(location, {}), 0u);
  Iterate(8);
  EXPECT_TRUE(Read(location, 1000).empty()) << "discarded bytes were sent";
  EXPECT_EQ(Put(location, Stream(7, 5)), 5u);
  Iterate(8);
  EXPECT_EQ(Read(location, 1000), Stream(7, 5));
}

// Bytes 0 to 63 sit in the FIFO, 64 to 127 are in the write that is aborted, and 128 to 199 are
// still queued. The aborted chunk has already left the queue and is lost, so the reader goes from
// byte 63 straight to byte 128. Unlike an aborted read, an aborted write prints its status.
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
  // Reading these 64 bytes empties the FIFO, which lets the waiting write of the last 8 bytes
  // finish.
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
    // The difference between offered and received covers every byte still under way, wherever it
    // is: queued on either side, in flight or in the device. With 10000 offered and 7000 received,
    // at most 1096 more may go in. Without this bound the upload side could discard bytes and the
    // final comparison would fail.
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
  // The failure applies to one call, so the second switch below succeeds without any cleaning up
  // in between.
  UsbSimFail("CreateInterfaceAsyncEventSource", kNoMemory, 1);
  // Starting from 2, a value neither outcome produces, proves that the call inside the capture
  // really set the result.
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }),
            "Unable to create asynchronous event source (e00002bd)\n");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }), "");
  EXPECT_EQ(result, 1u);
  Iterate(2);
  EXPECT_EQ(api_.QueryBufUpload(location), 128u);
}

// A writer is told that all 100 bytes were accepted even though no transfer could start, because
// the bytes are safe in the queue. Iterations alone do not send them, since without a transfer
// there is no completion to carry the chain on. It takes another write, here an empty one, to try
// again.
TEST_F(Buffered, EventSourceThatCannotBeCreatedKeepsTheWrittenBytesQueued) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  UsbSimFail("CreateInterfaceAsyncEventSource", kNoMemory, 1);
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

// When the first read fails, the switch must undo itself: the mode stays off, so the query gives
// kNone and a read goes to the device directly. The caller learns of it from the return value,
// which is why nothing is printed.
TEST_F(Buffered, FirstReadThatCannotStartFailsTheUploadSwitchQuietly) {
  uint32_t location = LoadAndOpen("sourcesink");
  UsbSimFail("ReadPipeAsync", kNotResponding, 1);
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.SetBufUpload(location, 1); }), "");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  // Buffered reads are off: a read is synchronous and gets the device's bytes.
  EXPECT_EQ(Read(location, 64).size(), 64u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(2);
  EXPECT_EQ(api_.QueryBufUpload(location), 128u);
}

// The third completion first queues its 64 bytes, giving 192, and then fails to start the next
// read. No caller is waiting for a result inside the run loop, so the status is printed. The mode
// stays on with a dead chain until it is switched off and on.
TEST_F(Buffered, ReadThatCannotRestartEndsTheChainAndKeepsTheChunk) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(2);
  UsbSimFail("ReadPipeAsync", kError, 1);
  EXPECT_EQ(Captured([] { Iterate(1); }), "Unable to perform asynchronous bulk read (e00002bc)\n");
  EXPECT_EQ(api_.QueryBufUpload(location), 192u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 192u);
  std::vector<uint8_t> got = Drain(location);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], PatternAt(k));
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  EXPECT_EQ(api_.QueryBufUpload(location), 64u);
}

// The failed chunk must still count as queued: 200 - 64 = 136 both before and after the failure.
// An empty write then restarts the chain, and the reader gets all 200 bytes in order. This differs
// from an abort, where the chunk had already been started and is lost.
TEST_F(Buffered, WriteThatCannotStartInTheChainLosesNoBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 200)), 200u);
  EXPECT_EQ(api_.QueryBufDownload(location), 136u);
  UsbSimFail("WritePipeAsync", kError, 1);
  EXPECT_EQ(Captured([] { Iterate(1); }), "Unable to perform asynchronous bulk write (e00002bc)\n");
  EXPECT_EQ(api_.QueryBufDownload(location), 136u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufDownload(location), 136u) << "the chain went on";
  EXPECT_EQ(Put(location, {}), 0u);
  ASSERT_TRUE(IterateUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  Iterate(4);
  EXPECT_EQ(Read(location, 1000), Stream(0, 200));
}

// Here the start fails within the caller's own write, and unlike a failure inside the chain it
// prints nothing. The next write queues its 20 bytes behind the 100 kept ones and starts the chain
// from the front, so the order holds.
TEST_F(Buffered, FirstWriteThatCannotStartLosesNoBytesAndPrintsNothing) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  UsbSimFail("WritePipeAsync", kError, 1);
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
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
  // has to differ between the cases.
  const char *name;
  // Passed to LoadAndOpen, and used again to plug the same kind of device after an unplug.
  const char *description;
  bool upload;
  size_t download;  // bytes written buffered (0: download off)
};

// GoogleTest finds this operator when it prints a parameter, so a failure shows the name and not
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const InFlight &f) { return os << f.name; }

class LateCompletion : public XferHost, public testing::WithParamInterface<InFlight> {
 protected:
  // The iteration at the end delivers the first write's completion and so starts the second chunk,
  // which is the one that waits when the FIFO holds just 64 bytes. Without download no iteration
  // runs, and the read is simply left pending. An ASSERT that fails here leaves this helper, not
  // the test that called it.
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
  // The old completions arrive now, with the device already closed, and must neither touch
  // released state nor switch a mode back on.
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  Iterate(8);
  // An empty queue shows that a write could start after the reopen. It does not show that the
  // bytes arrived, which would not hold for all the devices used here.
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

TEST_P(LateCompletion, UnplugThenRunTheLoop) {
  uint32_t location = LoadAndOpen(GetParam().description);
  StartTransfers(location);
  Unplug(location);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  // With the record gone, the location is unknown and the switch reports failure.
  EXPECT_EQ(api_.SetBufUpload(location, 1), 0u);
  // A device plugged at the same place is a new record that works.
  std::string again = std::string(GetParam().description);
  char at[16];
  std::snprintf(at, sizeof at, "@0x%08X", location);
  // The location goes after the device name but before any options, so "loopback:fifo=64" gets it
  // in front of the colon, while plain "loopback" gets it at the end. The text is 11 characters
  // plus the terminator and fits the 16 bytes.
  again.insert(again.find(':') == std::string::npos ? again.size() : again.find(':'), at);
  ASSERT_EQ(Plug(again.c_str()), location);
  RunLoop();
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
}

// Here the record goes away while the device is closed, a different path from an unplug of an open
// one, and the transfers started earlier are still to be delivered by the run loop.
TEST_P(LateCompletion, UnplugWhileClosedWithTransfersStillInFlight) {
  uint32_t location = LoadAndOpen(GetParam().description);
  StartTransfers(location);
  api_.CloseDevice(location);
  Unplug(location);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
}

// Writing 200 bytes covers more than two chunks. With the 64-byte FIFO, the first chunk fills it,
// the second is in flight waiting for room, and 72 bytes are still queued when the device is
// closed or unplugged.
INSTANTIATE_TEST_SUITE_P(
    Transfers, LateCompletion,
    testing::Values(InFlight{"BothCompletedWaitingForTheLoop", "sourcesink", true, 200},
                    InFlight{"ReadWaitingForData", "loopback", true, 0},
                    InFlight{"WriteWaitingForRoom", "loopback:fifo=64", false, 200}),
    [](const testing::TestParamInfo<InFlight> &p) { return std::string(p.param.name); });

// The old read's completion is still waiting when the new chain begins. It must not start a second
// chain next to the new one, so the queue may grow by just 64 bytes per iteration.
TEST_F(Buffered, ReopenWhileAnOldReadHasCompletedButNotBeenDelivered) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  api_.CloseDevice(location);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  for (uint32_t i = 1; i <= 10; ++i) {
    Iterate(1);
    ASSERT_EQ(api_.QueryBufUpload(location), 64u * i) << "one read in flight";
  }
  std::vector<uint8_t> got = Drain(location);
  EXPECT_EQ(FirstBreak(got), got.size());
}

TEST_F(Buffered, ReopenWhileAnOldReadWaitsForData) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  api_.CloseDevice(location);  // the waiting read ends aborted, not yet delivered
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  // These iterations deliver the abort of the old read to a device that is open and buffered
  // again. It must not be taken for the end of the new chain, which the write below checks, nor
  // print anything.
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
  // Unlike the test before, the old read is settled while the device is still closed. The reopened
  // device must not wait for a completion that has already come.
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

// The close drops the 36 bytes still queued, but the 64 in flight have gone out. The new 50 bytes
// may have to wait for the old completion, which must then carry them on, even though it belongs
// to a write from before the close. The reader gets 64 + 50 = 114 bytes.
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
  // Selects the case in which the handle outlives the open state of its interface.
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
  // The handle is obtained first, while the interface is open, and is kept past the close until it
  // is released at the end.
  if (a.closeFirst) api_.CloseDevice(location);
  // Static storage keeps the buffer valid even if a transfer did start after all and finished
  // after the test had returned.
  static uint8_t chunk[64];
  platform::IOReturn kr =
      a.read ? (*iface)->ReadPipeAsync(iface, 1, chunk, 64, IgnoreCompletion, nullptr)
             : (*iface)->WritePipeAsync(iface, 2, chunk, 64, IgnoreCompletion, nullptr);
  // Any status but success will do, since the chains react to the failure itself and print
  // whatever code they get.
  EXPECT_NE(kr, platform::kIOReturnSuccess);
  (*iface)->Release(iface);
}

// Reads and writes are separate entry points, so both are tried in both states. The closed cases
// have no event source either, because no buffered mode is switched on in this test.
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
