// Synchronous pipe transfers: echo through a loopback, the pattern of a
// sourcesink, timeouts (0 is a timed call), waits ended by abort or unplug,
// misbehaving devices (short reads, stalls, over-reporting), bad arguments, and
// every call on a device that is not open.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"

namespace brelk::test {
namespace {

using Sync = XferHost;
using Clock = std::chrono::steady_clock;

// The steady clock cannot be set back, so a change of the wall clock during a test never distorts
// the result. The cast drops fractions: 45.9 ms comes back as 45, which still meets the lower
// bound of 45 used by the timeout tests.
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST_F(Sync, LoopbackEchoesEveryBlockSizeInOrder) {
  uint32_t location = LoadAndOpen("loopback");
  // The second argument is the write timeout and the third the read timeout. With both set, a lost
  // byte ends in a failed check after a second instead of a bulk call that never returns.
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  uint64_t at = 0;
  // The sizes sit on both sides of 64 and just below and at 4096. Because `at` grows by each size,
  // the blocks start at 0, 1, 64, 128, 193, 705 and 4800 in the stream, so a block from an earlier
  // round does not pass for the current one.
  for (uint32_t size : {1u, 63u, 64u, 65u, 512u, 4095u, 4096u}) {
    std::vector<uint8_t> out = Stream(at, size);
    at += size;
    uint32_t count = size;
    ASSERT_EQ(api_.WriteData(location, out.data(), &count), 1u) << size;
    EXPECT_EQ(count, size) << "a synchronous write changed the count";
    EXPECT_EQ(ReadAll(location, size), out) << size;
  }
  // Nothing left over.
  EXPECT_TRUE(Read(location, 64).empty());
}

// Bulk bytes are written first and read last, so both loopbacks hold data at the same moment. The
// two blocks come from different places in the stream and differ in length, 40 against 24, which
// would expose any mixing of the pipes.
TEST_F(Sync, AuxWriteComesBackOnTheInterruptPipeAndNotOnTheBulkPipe) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  std::vector<uint8_t> bulk = Stream(0, 40), aux = Stream(1000, 24);
  uint32_t count = 40;
  ASSERT_EQ(api_.WriteData(location, bulk.data(), &count), 1u);
  count = 24;
  ASSERT_EQ(api_.WriteAuxData(location, aux.data(), &count), 1u);
  EXPECT_EQ(count, 24u);

  std::vector<uint8_t> in(64, 0);
  // The count is the room on the way in and the bytes received on the way out. Asking for 64 while
  // 24 are waiting must end with 24, not wait for a full buffer.
  count = 64;
  ASSERT_EQ(api_.ReadInter(location, in.data(), &count), 1u);
  ASSERT_EQ(count, 24u);
  in.resize(count);
  EXPECT_EQ(in, aux);
  // Asks for more than was written: 40 bytes must come back, and any aux byte on this pipe would
  // make the result longer or different.
  EXPECT_EQ(Read(location, 64), bulk);
}

TEST_F(Sync, SourceSinkReadsAContinuousPatternAndSwallowsWrites) {
  uint32_t location = LoadAndOpen("sourcesink");
  std::vector<uint8_t> all;
  // The four parts are joined into one run of 8293 bytes before the check, so a byte dropped or
  // repeated between two reads breaks the pattern even if each read is sound by itself.
  for (uint32_t size : {4096u, 1u, 100u, 4096u}) {
    std::vector<uint8_t> part = Read(location, size);
    ASSERT_EQ(part.size(), size);
    all.insert(all.end(), part.begin(), part.end());
  }
  // Both checks are needed: this one fixes where the sequence starts, the next shows that it runs
  // unbroken to the end.
  EXPECT_EQ(all.front(), PatternAt(0));
  EXPECT_EQ(FirstBreak(all), all.size());
  std::vector<uint8_t> out(4096, 0x5A);
  uint32_t count = 4096;
  EXPECT_EQ(api_.WriteData(location, out.data(), &count), 1u);
  EXPECT_EQ(count, 4096u);
}

// ---------------------------------------------------------------------------
// Every device call on a device that is absent, was never opened, or was
// opened and closed: the failure value, nothing written, nothing printed.

using Call = uint32_t (*)(const BrelkApi &, uint32_t, uint8_t *, uint32_t *);

// Gives calls of very different shape one signature, so that a single test body can drive them
// all. A call without a buffer or count ignores those two parameters.
struct DeviceCall {
  const char *name;
  Call call;
  // What the call returns when the device is not open. It is 0 for most calls, but the two queue
  // queries need `kNone`, since 0 is their proper answer for an open device with an empty queue.
  uint32_t failure;
};

std::ostream &operator<<(std::ostream &os, const DeviceCall &c) { return os << c.name; }

// The lambdas capture nothing, which is what lets them convert to the plain function pointer
// `Call`. With 21 entries and three states the suite has 63 cases. Each name becomes part of a
// test name, so it must be unique and hold only letters, digits or underscores.
const DeviceCall kDeviceCalls[] = {
    {"SetTimeout",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.SetTimeout(l, 5, 5); }, 0},
    {"WriteData",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.WriteData(l, b, n); },
     0},
    {"ReadData",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.ReadData(l, b, n); }, 0},
    {"WriteAuxData",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.WriteAuxData(l, b, n); },
     0},
    {"ReadInter",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) { return a.ReadInter(l, b, n); },
     0},
    {"AbortRead",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.AbortRead(l); }, 0},
    {"AbortWrite",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.AbortWrite(l); }, 0},
    {"AbortInter",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.AbortInter(l); }, 0},
    {"ResetRead",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.ResetRead(l); }, 0},
    {"ResetWrite",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.ResetWrite(l); }, 0},
    {"ResetInter",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.ResetInter(l); }, 0},
    {"ResetAux", [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.ResetAux(l); },
     0},
    {"SetBufUploadOn",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.SetBufUpload(l, 1); }, 0},
    {"SetBufUploadOff",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.SetBufUpload(l, 0); }, 0},
    {"SetBufDownloadOn",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.SetBufDownload(l, 1); },
     0},
    {"SetBufDownloadOff",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.SetBufDownload(l, 0); },
     0},
    {"QueryBufUpload",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.QueryBufUpload(l); },
     kNone},
    {"QueryBufDownload",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.QueryBufDownload(l); },
     kNone},
    {"ResetDevice",
     [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.ResetDevice(l); }, 0},
    {"GetUsbID", [](const BrelkApi &a, uint32_t l, uint8_t *, uint32_t *) { return a.GetUsbID(l); },
     0},
    {"GetDeviceDscr",
     [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
       return a.GetDeviceDscr(l, b, n);
     },
     0},
};

// The enumerators are used as indexes into `kStateNames`, so the two lists must keep the same
// order and length.
enum class State { Absent, NeverOpened, Closed };
const char *const kStateNames[] = {"Absent", "NeverOpened", "Closed"};

std::ostream &operator<<(std::ostream &os, State s) {
  return os << kStateNames[static_cast<int>(s)];
}

class NotOpen : public XferHost,
                public testing::WithParamInterface<std::tuple<DeviceCall, State>> {};

// A device is plugged in for each state, so even the absent case runs with a real device nearby.
// The closing queries look at that device, which shows whether a call with a wrong location
// reached it by mistake.
TEST_P(NotOpen, FailsAndTouchesNothing) {
  const DeviceCall &c = std::get<0>(GetParam());
  const State state = std::get<1>(GetParam());
  uint32_t location = Plug("loopback");
  Load();
  // Both buffered modes are switched on before the close, so the queries at the end also prove
  // that neither mode outlives it. Without this step a mode left on after closing would go
  // unnoticed.
  if (state == State::Closed) {
    // `OpenDevice` reports success as 0, unlike the calls around it, which return 1.
    ASSERT_EQ(api_.OpenDevice(location), 0);
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
    ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
    api_.CloseDevice(location);
    Iterate(4);
  }
  // Only the absent case shifts the location, to one where this test has plugged nothing; the
  // other two states use the real one.
  const uint32_t target = state == State::Absent ? location + 0x100000 : location;
  std::vector<uint8_t> buffer(64, 0xA5);
  uint32_t count = 64;
  // Capturing starts after the setup, so only output from the tested call and the loop turns after
  // it can fail the test.
  StdoutCapture out;
  EXPECT_EQ(c.call(api_, target, buffer.data(), &count), c.failure);
  // The loop turns before count and buffer are compared, so a write that happens late is caught as
  // well as one made during the call.
  Iterate(4);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xA5));
  // The device was not opened or switched on behind our back.
  EXPECT_EQ(api_.GetUsbID(location), 0u);
  EXPECT_EQ(api_.QueryBufUpload(location), kNone);
  EXPECT_EQ(api_.QueryBufDownload(location), kNone);
}

// Builds names such as `WriteData_Closed`. GoogleTest rejects duplicate names and names with other
// punctuation, so the printed form of the tuple could not be used.
std::string NotOpenName(const testing::TestParamInfo<NotOpen::ParamType> &p) {
  return std::string(std::get<0>(p.param).name) + "_" +
         kStateNames[static_cast<int>(std::get<1>(p.param))];
}

INSTANTIATE_TEST_SUITE_P(EveryCall, NotOpen,
                         testing::Combine(testing::ValuesIn(kDeviceCalls),
                                          testing::Values(State::Absent, State::NeverOpened,
                                                          State::Closed)),
                         NotOpenName);

// ---------------------------------------------------------------------------
// Timeouts

TEST_F(Sync, ReadTimeoutEndsAReadOfAnEmptyEndpoint) {
  uint32_t location = LoadAndOpen("loopback");
  // Only the read side is timed here; the write side is left without a limit, so the 50 ms can
  // only come from the third argument.
  ASSERT_EQ(api_.SetTimeout(location, BRELK_TIMEOUT_NONE, 50), 1u);
  uint8_t buffer[64];
  uint32_t count = sizeof buffer;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
  long elapsed = MsSince(start);
  // A timed-out read that got nothing sets the count to 0. A write behaves differently and leaves
  // the caller's count as it was.
  EXPECT_EQ(count, 0u);
  // The lower bound is 5 ms under the timeout to allow for rounding and timer precision. The upper
  // bound is wide so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, 45);
  EXPECT_LT(elapsed, 10000);
}

// The first write fills the 64-byte FIFO exactly and nothing reads it back, so the second write
// can end only through its timeout. The count is not set again between the two, because a
// successful write does not change it.
TEST_F(Sync, WriteTimeoutEndsAWriteToAFullEndpointAndLeavesTheCount) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetTimeout(location, 50, BRELK_TIMEOUT_NONE), 1u);
  std::vector<uint8_t> block = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, block.data(), &count), 1u);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(api_.WriteData(location, block.data(), &count), 0u);
  long elapsed = MsSince(start);
  EXPECT_EQ(count, 64u);
  EXPECT_GE(elapsed, 45);
  EXPECT_LT(elapsed, 10000);
}

TEST_F(Sync, TimeoutZeroIsATimedCallThatTakesWhatIsReady) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  ASSERT_EQ(api_.SetTimeout(location, 0, 0), 1u);
  // An untimed call would wait here until the aborter's first call.
  Aborter aborter(
      [&] {
        // Both directions are aborted because either a read or a write could be the one that
        // hangs. The aborter is only a safety net: it turns a hang into a failed check at the end.
        api_.AbortRead(location);
        api_.AbortWrite(location);
      },
      3000);
  uint8_t buffer[64];
  uint32_t count = sizeof buffer;
  // Nothing has been written yet, so a timed call of zero length must give up at once with a count
  // of 0.
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  std::vector<uint8_t> block = Stream(0, 64);
  count = 64;
  EXPECT_EQ(api_.WriteData(location, block.data(), &count), 1u) << "room for 64 bytes";
  EXPECT_EQ(api_.WriteData(location, block.data(), &count), 0u) << "the FIFO is full";
  EXPECT_EQ(count, 64u);
  // Asks for 100 and must get exactly the 64 bytes of the first write. More bytes would mean that
  // the refused write had left part of its block in the FIFO.
  EXPECT_EQ(Read(location, 100), block);
  // `Stop` gives the number of times the aborter acted. Zero proves that every call above returned
  // by itself before the 3000 ms were over.
  EXPECT_EQ(aborter.Stop(), 0) << "a call with timeout 0 waited";
}

// An untimed call waiting on an empty endpoint, and the abort that ends it.
struct Wait {
  const char *name;
  // Used twice by the abort test: first on an empty endpoint, where it must wait, then with data
  // ready, where it must succeed.
  Call wait;
  // Must act on the same pipe as `wait`. With a mismatched pair nothing would end the untimed read
  // and the test would hang.
  uint32_t (*abort)(const BrelkApi &, uint32_t);
};

std::ostream &operator<<(std::ostream &os, const Wait &w) { return os << w.name; }

class UntimedWait : public XferHost, public testing::WithParamInterface<Wait> {};

// No timeout is set here, so the test relies on reads of a freshly opened device being untimed.
TEST_P(UntimedWait, EndsWhenAbortedFromAnotherThread) {
  uint32_t location = LoadAndOpen("loopback");
  std::vector<uint8_t> buffer(64, 0);
  uint32_t count = 64;
  // The check inside the lambda runs on the aborter's thread, each time it acts, so every abort
  // has to report success and not only the one that ends the wait.
  Aborter aborter([&] { EXPECT_EQ(GetParam().abort(api_, location), 1u); }, 50);
  EXPECT_EQ(GetParam().wait(api_, location, buffer.data(), &count), 0u);
  // The aborter is stopped before the pipe is used again; a further abort could otherwise end the
  // second wait below.
  EXPECT_GE(aborter.Stop(), 1);
  EXPECT_EQ(count, 0u);
  // The pipe works again afterwards.
  std::vector<uint8_t> data = Stream(0, 64);
  count = 64;
  // Both OUT pipes are loaded because the parameter decides which IN pipe is read: `ReadData`
  // finds the bulk bytes, `ReadInter` the aux bytes. The second write reuses the count of 64 that
  // the first one leaves unchanged.
  ASSERT_EQ(api_.WriteData(location, data.data(), &count), 1u);
  ASSERT_EQ(api_.WriteAuxData(location, data.data(), &count), 1u);
  count = 64;
  EXPECT_EQ(GetParam().wait(api_, location, buffer.data(), &count), 1u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer, data);
}

TEST_P(UntimedWait, EndsWhenTheDeviceIsUnplugged) {
  uint32_t location = LoadAndOpen("loopback");
  std::vector<uint8_t> buffer(64, 0);
  uint32_t count = 64;
  std::thread unplug([location] {
    // The pause gives the main thread time to enter the wait, so that the unplug meets a call in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    UsbSimUnplug(location);
  });
  EXPECT_EQ(GetParam().wait(api_, location, buffer.data(), &count), 0u);
  // The thread is joined before the fixture's list is changed. The list is then cleared because
  // the test has already removed the device itself.
  unplug.join();
  plugged_.clear();
  EXPECT_EQ(count, 0u);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
  // After the loop has run, the location is no longer listed and the same call fails in another
  // way: it is refused up front and leaves the count at 64. The earlier call had reached the pipe
  // and set it to 0.
  count = 64;
  EXPECT_EQ(GetParam().wait(api_, location, buffer.data(), &count), 0u);
  EXPECT_EQ(count, 64u);
}

INSTANTIATE_TEST_SUITE_P(
    BothReads, UntimedWait,
    testing::Values(Wait{"ReadData",
                         [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                           return a.ReadData(l, b, n);
                         },
                         [](const BrelkApi &a, uint32_t l) { return a.AbortRead(l); }},
                    Wait{"ReadInter",
                         [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                           return a.ReadInter(l, b, n);
                         },
                         [](const BrelkApi &a, uint32_t l) { return a.AbortInter(l); }}),
    [](const testing::TestParamInfo<Wait> &p) { return std::string(p.param.name); });

// Sets up everything that changes the bulk pipes, namely zero timeouts and both buffered modes,
// then shows that the aux and interrupt calls still wait, send and receive directly.
TEST_F(Sync, AuxAndInterruptPipesIgnoreTimeoutsAndBufferedModes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 0, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  uint8_t buffer[64];
  uint32_t count = sizeof buffer;
  {
    // A read that obeyed the timeout of 0 would return long before the 200 ms are over and `Stop`
    // would give 0. The braces end the aborter's life before the interrupt pipe is used again.
    Aborter aborter([&] { api_.AbortInter(location); }, 200);
    EXPECT_EQ(api_.ReadInter(location, buffer, &count), 0u);
    EXPECT_GE(aborter.Stop(), 1) << "the interrupt read used the read timeout";
  }
  std::vector<uint8_t> data = Stream(0, 30);
  count = 30;
  ASSERT_EQ(api_.WriteAuxData(location, data.data(), &count), 1u);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u) << "the aux write went into the queue";
  count = 64;
  ASSERT_EQ(api_.ReadInter(location, buffer, &count), 1u);
  ASSERT_EQ(count, 30u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 30), data);
  // Upload buffering is on, so the loop gets turns in which stray bytes could be collected before
  // the queue is checked for being empty.
  Iterate(4);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u) << "aux bytes reached the bulk IN pipe";
}

// ---------------------------------------------------------------------------
// Misbehaving devices

struct ShortCase {
  // Serves both as the label in test output and as the text from which the simulated device is
  // made, so it cannot be reworded freely.
  const char *description;
  uint32_t asked;
  // The smaller of the device's limit and the amount asked for: `short=10` with 64 asked gives 10,
  // while `short=100` with 64 asked gives 64.
  uint32_t delivered;
};

std::ostream &operator<<(std::ostream &os, const ShortCase &c) {
  return os << c.description << " asked " << c.asked;
}

class ShortReads : public XferHost, public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortReads, StoreTheSmallerCountAndLoseNothing) {
  const ShortCase &c = GetParam();
  uint32_t location = LoadAndOpen(c.description);
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    // The filler makes the tail checkable: with 64 asked and 10 delivered, the last 54 bytes must
    // still be 0xEE.
    std::vector<uint8_t> buffer(c.asked, 0xEE);
    uint32_t count = c.asked;
    EXPECT_EQ(api_.ReadData(location, buffer.data(), &count), 1u);
    ASSERT_EQ(count, c.delivered);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + count, buffer.end()),
              std::vector<uint8_t>(c.asked - count, 0xEE))
        << "bytes past the count were written";
    // Only the delivered bytes are kept. For `short=10` three reads give 30 bytes that must follow
    // each other without a gap, so what did not fit in one read has to arrive with the next.
    all.insert(all.end(), buffer.begin(), buffer.begin() + count);
  }
  EXPECT_EQ(all.front(), PatternAt(0));
  EXPECT_EQ(FirstBreak(all), all.size());
}

INSTANTIATE_TEST_SUITE_P(Devices, ShortReads,
                         testing::Values(ShortCase{"sourcesink:short=10", 64, 10},
                                         ShortCase{"sourcesink:short=1", 4096, 1},
                                         ShortCase{"sourcesink:short=63", 64, 63},
                                         ShortCase{"sourcesink:short=64", 64, 64},
                                         ShortCase{"sourcesink:short=100", 64, 64}));

TEST_F(Sync, ShortReadsOfALoopbackDeliverEverythingInPieces) {
  uint32_t location = LoadAndOpen("loopback:short=10");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  std::vector<uint8_t> out = Stream(0, 64);
  uint32_t count = 64;
  ASSERT_EQ(api_.WriteData(location, out.data(), &count), 1u);
  std::vector<uint8_t> in;
  // 64 bytes in pieces of 10 make six full pieces and one of 4. The eighth read finds nothing, and
  // the read timeout of 0 keeps it from waiting.
  for (uint32_t expected : {10u, 10u, 10u, 10u, 10u, 10u, 4u, 0u}) {
    std::vector<uint8_t> part = Read(location, 64);
    EXPECT_EQ(part.size(), expected);
    in.insert(in.end(), part.begin(), part.end());
  }
  EXPECT_EQ(in, out);
}

// The source always has bytes to give, so the failure comes from the count of 0 and not from an
// empty endpoint. The buffer must stay as it was.
TEST_F(Sync, AReadOfZeroBytesReturnsFalse) {
  uint32_t location = LoadAndOpen("sourcesink");
  uint8_t buffer[4] = {9, 9, 9, 9};
  uint32_t count = 0;
  EXPECT_EQ(api_.ReadData(location, buffer, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], 9);
}

// A device that claims more bytes than were asked for: never reported.
class OverReport : public XferHost, public testing::WithParamInterface<const char *> {};

TEST_P(OverReport, CountsAreClampedToWhatWasAsked) {
  uint32_t location = LoadAndOpen(GetParam());
  for (uint32_t asked : {1u, 64u, 4096u}) {
    // The 64 extra bytes act as a guard zone. The byte at index `asked` is the first one beyond
    // the room the library was told about, so an overrun shows there without leaving the vector.
    std::vector<uint8_t> buffer(asked + 64, 0xEE);
    uint32_t count = asked;
    EXPECT_EQ(api_.ReadData(location, buffer.data(), &count), 1u);
    EXPECT_EQ(count, asked);
    EXPECT_EQ(buffer[asked], 0xEE) << "written past the room given";
  }
  // The interrupt pipe goes through a separate call, so its count is checked too: 64 asked, 64
  // reported, whatever the device claims.
  uint8_t inter[64];
  uint32_t count = sizeof inter;
  EXPECT_EQ(api_.ReadInter(location, inter, &count), 1u);
  EXPECT_EQ(count, 64u);
}

INSTANTIATE_TEST_SUITE_P(Devices, OverReport,
                         testing::Values("sourcesink:over=1", "sourcesink:over=100",
                                         "sourcesink:over=2147483647"));

// A stalled endpoint: which call meets it, and which other call must still work.
struct StallCase {
  // More than a label: the test searches it for "Inter" and "Aux" to choose which pipes must still
  // echo. A renamed case can end up checking the stalled pair.
  const char *name;
  // The number after `stall=` is a USB endpoint address, where the top bit marks the direction
  // towards the host: 0x82 is endpoint 2 IN and 0x02 is endpoint 2 OUT.
  const char *description;
  Call stalled;
  // Has to reset the same pipe that `stalled` uses, or the second stalled call would say nothing
  // about whether a reset helps.
  uint32_t (*reset)(const BrelkApi &, uint32_t);
  uint32_t countAfter;  // the caller's count (64 in) after the stalled call
};

std::ostream &operator<<(std::ostream &os, const StallCase &c) { return os << c.description; }

class Stalls : public XferHost, public testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, TheCallFailsAndTheResetSucceedsButDoesNotCure) {
  const StallCase &c = GetParam();
  uint32_t location = LoadAndOpen(c.description);
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  // Filled with data because the same buffer is the source for the write cases and the destination
  // for the read cases.
  std::vector<uint8_t> buffer = Stream(0, 64);
  uint32_t count = 64;
  EXPECT_EQ(c.stalled(api_, location, buffer.data(), &count), 0u);
  EXPECT_EQ(count, c.countAfter);
  // The reset reports success even though the next call fails again: its result tells whether the
  // reset itself was carried out, not whether the endpoint recovered.
  EXPECT_EQ(c.reset(api_, location), 1u);
  count = 64;
  EXPECT_EQ(c.stalled(api_, location, buffer.data(), &count), 0u) << "a stall is not cured";
  // The bulk pair not involved still echoes (each case stalls one pipe only).
  count = 64;
  // For a stalled aux or interrupt pipe the bulk pair is tried; otherwise the aux and interrupt
  // pair is. A stall must stay confined to its own endpoint.
  if (std::string(c.name).find("Inter") != std::string::npos ||
      std::string(c.name).find("Aux") != std::string::npos) {
    std::vector<uint8_t> out = Stream(7, 64);
    ASSERT_EQ(api_.WriteData(location, out.data(), &count), 1u);
    EXPECT_EQ(Read(location, 64), out);
  } else {
    std::vector<uint8_t> out = Stream(7, 64), in(64);
    ASSERT_EQ(api_.WriteAuxData(location, out.data(), &count), 1u);
    ASSERT_EQ(api_.ReadInter(location, in.data(), &count), 1u);
    EXPECT_EQ(in, out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachPipe, Stalls,
    testing::Values(StallCase{"BulkOut", "loopback:stall=0x02",
                              [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                return a.WriteData(l, b, n);
                              },
                              [](const BrelkApi &a, uint32_t l) { return a.ResetWrite(l); }, 64},
                    StallCase{"BulkIn", "loopback:stall=0x82",
                              [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                return a.ReadData(l, b, n);
                              },
                              [](const BrelkApi &a, uint32_t l) { return a.ResetRead(l); }, 0},
                    StallCase{"AuxOut", "loopback:stall=0x01",
                              [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                return a.WriteAuxData(l, b, n);
                              },
                              [](const BrelkApi &a, uint32_t l) { return a.ResetAux(l); }, 64},
                    StallCase{"InterIn", "loopback:stall=0x81",
                              [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                return a.ReadInter(l, b, n);
                              },
                              [](const BrelkApi &a, uint32_t l) { return a.ResetInter(l); }, 0}),
    [](const testing::TestParamInfo<StallCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Aborts and resets report the platform's result.

struct PipeControl {
  const char *name;
  uint32_t (*call)(const BrelkApi &, uint32_t);
  // The simulator's name for the platform operation behind the call. The three aborts share one
  // name and the four resets another.
  const char *operation;
};

std::ostream &operator<<(std::ostream &os, const PipeControl &c) { return os << c.name; }

class PipeControls : public XferHost, public testing::WithParamInterface<PipeControl> {};

// Three calls bracket a single injected fault: success, failure, success. A control that ignored
// the platform's result, or used an operation other than the one named, would return 1 in the
// middle.
TEST_P(PipeControls, SucceedOnAnOpenDeviceAndFailWithThePlatform) {
  uint32_t location = LoadAndOpen("loopback");
  EXPECT_EQ(GetParam().call(api_, location), 1u);
  UsbSimFail(GetParam().operation, kIOReturnNotResponding, 1);
  StdoutCapture out;
  EXPECT_EQ(GetParam().call(api_, location), 0u);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(GetParam().call(api_, location), 1u) << "the fault was not consumed by this call";
}

INSTANTIATE_TEST_SUITE_P(
    All, PipeControls,
    testing::Values(
        PipeControl{"AbortRead", [](const BrelkApi &a, uint32_t l) { return a.AbortRead(l); },
                    "AbortPipe"},
        PipeControl{"AbortWrite", [](const BrelkApi &a, uint32_t l) { return a.AbortWrite(l); },
                    "AbortPipe"},
        PipeControl{"AbortInter", [](const BrelkApi &a, uint32_t l) { return a.AbortInter(l); },
                    "AbortPipe"},
        PipeControl{"ResetRead", [](const BrelkApi &a, uint32_t l) { return a.ResetRead(l); },
                    "ResetPipe"},
        PipeControl{"ResetWrite", [](const BrelkApi &a, uint32_t l) { return a.ResetWrite(l); },
                    "ResetPipe"},
        PipeControl{"ResetInter", [](const BrelkApi &a, uint32_t l) { return a.ResetInter(l); },
                    "ResetPipe"},
        PipeControl{"ResetAux", [](const BrelkApi &a, uint32_t l) { return a.ResetAux(l); },
                    "ResetPipe"}),
    [](const testing::TestParamInfo<PipeControl> &p) { return std::string(p.param.name); });

// A failed synchronous transfer reports the failure value and nothing else.
struct TransferFault {
  const char *name;
  // The operation that is made to fail. It must be the one the library picks for this row, because
  // otherwise the transfer succeeds and the fault stays pending.
  const char *operation;
  // `BRELK_TIMEOUT_NONE` selects the plain pipe operations and any other value in the table, 0
  // included, the `TO` variants. The `Inter` and `Aux` rows set 1000 and still expect the plain
  // ones.
  uint32_t timeout;  // both timeouts
  Call call;
  // After a failure a write leaves the caller's 64 in place, while a read stores 0.
  uint32_t countAfter;
};

std::ostream &operator<<(std::ostream &os, const TransferFault &c) { return os << c.name; }

class TransferFaults : public XferHost, public testing::WithParamInterface<TransferFault> {};

TEST_P(TransferFaults, FailQuietlyAndUseTheOperationTheTimeoutSelects) {
  const TransferFault &c = GetParam();
  // A source and sink device suits every row, as it supplies reads and accepts writes without
  // preparation. That lets the repeated call below succeed.
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetTimeout(location, c.timeout, c.timeout), 1u);
  UsbSimFail(c.operation, kIOReturnNotResponding, 1);
  std::vector<uint8_t> buffer(64, 0xEE);
  // The result starts at 2, a value not expected from any call here, so a pass shows that the call
  // really ran and stored its own answer.
  uint32_t count = 64, result = 2;
  EXPECT_EQ(Captured([&] { result = c.call(api_, location, buffer.data(), &count); }), "");
  EXPECT_EQ(result, 0u) << "a failed transfer reported success";
  EXPECT_EQ(count, c.countAfter);
  count = 64;
  EXPECT_EQ(c.call(api_, location, buffer.data(), &count), 1u)
      << "the fault was meant for another operation";
}

// A lambda without captures converts to a function pointer in a constant expression. These two are
// named because both the fault table and the null-argument table use them.
constexpr Call kWriteData = [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
  return a.WriteData(l, b, n);
};
constexpr Call kReadData = [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
  return a.ReadData(l, b, n);
};

INSTANTIATE_TEST_SUITE_P(
    Operations, TransferFaults,
    testing::Values(TransferFault{"WriteUntimed", "WritePipe", BRELK_TIMEOUT_NONE, kWriteData, 64},
                    TransferFault{"WriteTimed", "WritePipeTO", 1000, kWriteData, 64},
                    TransferFault{"WriteTimedZero", "WritePipeTO", 0, kWriteData, 64},
                    TransferFault{"ReadUntimed", "ReadPipe", BRELK_TIMEOUT_NONE, kReadData, 0},
                    TransferFault{"ReadTimed", "ReadPipeTO", 1000, kReadData, 0},
                    TransferFault{"ReadTimedZero", "ReadPipeTO", 0, kReadData, 0},
                    TransferFault{"Inter", "ReadPipe", 1000,
                                  [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                    return a.ReadInter(l, b, n);
                                  },
                                  0},
                    TransferFault{"Aux", "WritePipe", 1000,
                                  [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                                    return a.WriteAuxData(l, b, n);
                                  },
                                  64}),
    [](const testing::TestParamInfo<TransferFault> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Null arguments: the failure value, nothing written, nothing sent.

struct NullCase {
  const char *name;
  Call call;
};

std::ostream &operator<<(std::ostream &os, const NullCase &c) { return os << c.name; }

class NullArguments : public XferHost, public testing::WithParamInterface<NullCase> {};

TEST_P(NullArguments, FailAndTouchNothing) {
  uint32_t location = LoadAndOpen("loopback");
  // Zero timeouts keep a bulk call that wrongly got past the argument check from blocking the test
  // on an empty pipe.
  ASSERT_EQ(api_.SetTimeout(location, 0, 0), 1u);
  std::vector<uint8_t> buffer = Stream(0, 64);
  uint32_t count = 64;
  StdoutCapture out;
  // Each pointer is nulled alone and then both together, so a check that covers only one of them
  // is found. The valid count and buffer must keep their values.
  EXPECT_EQ(GetParam().call(api_, location, nullptr, &count), 0u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(GetParam().call(api_, location, buffer.data(), nullptr), 0u);
  EXPECT_EQ(GetParam().call(api_, location, nullptr, nullptr), 0u);
  EXPECT_EQ(buffer, Stream(0, 64));
  // The same with buffering on.
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  // With buffering on, bulk calls work through queues, so the argument checks are tried again in
  // that mode. The empty download queue then shows that a refused write was not stored for later.
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  EXPECT_EQ(GetParam().call(api_, location, nullptr, &count), 0u);
  EXPECT_EQ(GetParam().call(api_, location, buffer.data(), nullptr), 0u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  Iterate(4);
  EXPECT_EQ(out.Take(), "");
  // Buffering goes off again so that the final read asks the device itself and not the upload
  // queue.
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  // Nothing reached the device: the bulk pipe is empty, and a marker written
  // to the aux pipe is the first byte the interrupt pipe gives back.
  EXPECT_TRUE(Read(location, 64).empty());
  // Interrupt reads cannot time out, so an empty pipe could not be tested directly. The marker
  // guarantees one byte to read, and a count above 1 or another first byte would reveal data sent
  // by the refused calls.
  uint8_t marker = 0x77;
  count = 1;
  ASSERT_EQ(api_.WriteAuxData(location, &marker, &count), 1u);
  count = 64;
  ASSERT_EQ(api_.ReadInter(location, buffer.data(), &count), 1u);
  EXPECT_EQ(count, 1u) << "aux bytes were sent";
  EXPECT_EQ(buffer[0], 0x77);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NullArguments,
    testing::Values(NullCase{"WriteData", kWriteData}, NullCase{"ReadData", kReadData},
                    NullCase{"WriteAuxData", [](const BrelkApi &a, uint32_t l, uint8_t *b,
                                                uint32_t *n) { return a.WriteAuxData(l, b, n); }},
                    NullCase{"ReadInter",
                             [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                               // Interrupt reads are untimed: only safe here because a null
                               // argument must fail before the pipe is touched.
                               return a.ReadInter(l, b, n);
                             }},
                    NullCase{"GetConfigDscr", [](const BrelkApi &a, uint32_t l, uint8_t *b,
                                                 uint32_t *n) { return a.GetConfigDscr(l, b, n); }},
                    NullCase{"GetDeviceDscr",
                             [](const BrelkApi &a, uint32_t l, uint8_t *b, uint32_t *n) {
                               return a.GetDeviceDscr(l, b, n);
                             }}),
    [](const testing::TestParamInfo<NullCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace brelk::test
