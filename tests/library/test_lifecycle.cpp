// The edges of a device's and the library's life: closing, reopening, unplugging
// and unloading with transfers in flight, completions left on run loops that
// nobody iterates any more, aborts and switches in every order, and threads
// still inside calls when the process ends.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HeapInUse.h"
#include "LibraryFixture.h"

namespace brelk::test {
namespace {

using Lifecycle = XferHost;

// Runs `f` on a thread of its own whose thread-default context is `context`,
// and waits for it: the buffered calls made there bind the device's event
// source to that context.
template <typename F>
void OnThreadWithContext(GMainContext *context, F f) {
  std::thread worker([&] {
    g_main_context_push_thread_default(context);
    f();
    g_main_context_pop_thread_default(context);
  });
  worker.join();
}

// ---------------------------------------------------------------------------
// Completions left behind by a closed session

// The first buffered calls are made on a worker whose context is never
// iterated again; the device is closed and reopened from the main thread. The
// new session's chains run on the main loop, and nothing of the old session
// is left anywhere (the leak checker sees the worker's context go).
TEST_F(Lifecycle, ReopenAfterTheFirstSessionsLoopWentDeadMovesData) {
  uint32_t location = LoadAndOpen("loopback");
  GMainContext *dead = g_main_context_new();
  OnThreadWithContext(dead, [&] {
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
    ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
    EXPECT_EQ(Put(location, Stream(0, 200)), 200u);
  });
  api_.CloseDevice(location);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::vector<uint8_t> sent = Stream(1000, 200);
  EXPECT_EQ(Put(location, sent), 200u);
  ASSERT_TRUE(RunLoopUntil([&] { return api_.QueryBufUpload(location) == 200; }))
      << "download queue " << api_.QueryBufDownload(location) << ", upload queue "
      << api_.QueryBufUpload(location);
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_EQ(Drain(location), sent);
  g_main_context_unref(dead);
}

// The same with the device unplugged instead of closed: the removed record
// waits for nothing on the dead context, and the device plugged again works.
TEST_F(Lifecycle, UnplugAfterTheSessionsLoopWentDeadLeavesNothingBehind) {
  uint32_t location = LoadAndOpen("loopback");
  GMainContext *dead = g_main_context_new();
  OnThreadWithContext(dead, [&] {
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
    ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
    EXPECT_EQ(Put(location, Stream(0, 200)), 200u);
  });
  Unplug(location);
  RunLoop();
  EXPECT_TRUE(Locations().empty());
  char again[32];
  std::snprintf(again, sizeof again, "loopback@0x%08X", location);
  ASSERT_EQ(Plug(again), location);
  RunLoop();
  ASSERT_EQ(api_.OpenDevice(location), 0);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 10)), 10u);
  EXPECT_TRUE(RunLoopUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  g_main_context_unref(dead);
}

// ---------------------------------------------------------------------------
// Aborts and switches in every order

// An abort ends the chain for good also when the mode was switched off and on
// while a transfer was in flight, and also when the transfer in flight had
// already completed with data when the abort came (its bytes are kept).
TEST_F(Lifecycle, AbortReadAfterAnOffOnToggleEndsTheChain) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);  // the read waits for data
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.AbortRead(location), 1u);
  Iterate(4);
  // Written synchronously now, these bytes stay in the device.
  ASSERT_EQ(Put(location, Stream(0, 64)), 64u);
  Iterate(8);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u) << "the chain went on after the abort";
  // Switching off and on starts a new chain, which finds them.
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_TRUE(RunLoopUntil([&] { return api_.QueryBufUpload(location) == 64; }));
  EXPECT_EQ(Drain(location), Stream(0, 64));
}

TEST_F(Lifecycle, AbortReadWhenTheReadHadAlreadyCompletedKeepsItsBytesAndEndsTheChain) {
  uint32_t location = LoadAndOpen("sourcesink");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  Iterate(1);
  std::vector<uint8_t> first = Drain(location);
  ASSERT_EQ(first.size(), kQueueBytes);
  // The read in flight has its chunk already: the abort finds nothing to end.
  ASSERT_EQ(api_.AbortRead(location), 1u);
  Iterate(4);
  EXPECT_EQ(api_.QueryBufUpload(location), kChunk);
  EXPECT_EQ(Drain(location), PatternFrom(kQueueBytes, kChunk));
  Iterate(4);
  EXPECT_EQ(api_.QueryBufUpload(location), 0u) << "the chain went on after the abort";
}

TEST_F(Lifecycle, AbortWriteAfterAnOffOnToggleEndsTheChainAndKeepsTheQueuedBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 100)), 100u);   // 64 sent, 36 queued
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);  // the 36 go
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(100, 50)), 50u);  // left to the write in flight
  ASSERT_EQ(api_.AbortWrite(location), 1u);
  std::string printed = Captured([] { Iterate(8); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(api_.QueryBufDownload(location), 50u) << "the chain went on after the abort";
  // The next buffered write, even of nothing, sends them.
  EXPECT_EQ(Put(location, {}), 0u);
  ASSERT_TRUE(RunLoopUntil([&] { return api_.QueryBufDownload(location) == 0; }));
  std::vector<uint8_t> expected = Stream(0, 64), rest = Stream(100, 50);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(ReadAll(location, expected.size()), expected);
}

// Transfers in flight across a switch-off and on, ended with an error when the
// device goes away: their completions, run before the removal is handled
// (they run on another context here), restart nothing on the gone device.
TEST_F(Lifecycle, LateCompletionsOnAnUnpluggedDeviceRestartNothing) {
  uint32_t location = LoadAndOpen("loopback:fifo=64");
  GMainContext *events = g_main_context_new();
  OnThreadWithContext(events, [&] {
    ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);  // the read waits for data
    ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
    EXPECT_EQ(Put(location, Stream(0, 200)), 200u);  // the second write waits for room
  });
  while (g_main_context_iteration(events, FALSE)) {
  }
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  std::string printed = Captured([&] {
    UsbSimUnplug(location);
    while (g_main_context_iteration(events, FALSE)) {
    }
    RunLoop();
  });
  plugged_.clear();
  EXPECT_EQ(printed.find("Unable to perform"), std::string::npos) << printed;
  EXPECT_TRUE(Locations().empty());
  g_main_context_unref(events);
}

// Bytes from one pipe reach the host in the order the device sent them: a
// chunk that a buffered read took before the mode was switched off (or the
// device closed) never comes after bytes a synchronous read returned later.
struct StaleChunk {
  const char *name;
  bool closeInsteadOfSwitch;
};

std::ostream &operator<<(std::ostream &os, const StaleChunk &s) { return os << s.name; }

class StaleChunkOrder : public XferHost, public testing::WithParamInterface<StaleChunk> {};

TEST_P(StaleChunkOrder, NeverComesAfterNewerBytes) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);  // the read waits for data
  ASSERT_EQ(Put(location, Stream(0, 64)), 64u);   // ...and takes these at once
  if (GetParam().closeInsteadOfSwitch) {
    api_.CloseDevice(location);
    ASSERT_EQ(api_.OpenDevice(location), 0);
    ASSERT_EQ(api_.SetTimeout(location, 1000, 1000), 1u);
  } else {
    ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  }
  ASSERT_EQ(Put(location, Stream(64, 32)), 32u);
  EXPECT_EQ(Read(location, 64), Stream(64, 32));
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(Put(location, Stream(96, 32)), 32u);
  RunLoop();
  EXPECT_EQ(Drain(location), Stream(96, 32));
}

// The same when the switch-off's abort fails: the read it could not end may
// carry the new chain on, but the bytes it brought before are dropped.
TEST_F(Lifecycle, AChunkASwitchOffCouldNotAbortIsDropped) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetTimeout(location, 5, 5), 1u);
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(Put(location, Stream(0, 200)), 200u);  // the chain's read takes 0..63
  UsbSimFail("AbortPipe", kIOReturnError, 1);
  ASSERT_EQ(api_.SetBufUpload(location, 0), 1u);
  EXPECT_EQ(Read(location, 100), Stream(64, 100));
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  RunLoop();
  EXPECT_EQ(Drain(location), Stream(164, 36));
}

INSTANTIATE_TEST_SUITE_P(Sessions, StaleChunkOrder,
                         testing::Values(StaleChunk{"SwitchOffAndOn", false},
                                         StaleChunk{"CloseAndReopen", true}),
                         [](const testing::TestParamInfo<StaleChunk> &p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Unloading

// Unloads the library and iterates the loop that holds what the library left
// there: nothing of it may run any more.
class Unload : public XferHost {
 protected:
  void UnloadAndIterate() {
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    RunLoop();
  }
};

TEST_F(Unload, WithAClosedDevicesCompletionStillQueued) {
  uint32_t location = LoadAndOpen("loopback");
  ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(Put(location, Stream(0, 100)), 100u);
  api_.CloseDevice(location);
  UnloadAndIterate();
}

// Unload and load again, many times, with devices open, both chains running
// and completions queued, and with a closed device's completions queued.
TEST_F(Unload, AndReloadInALoopWithTransfersInFlight) {
  uint32_t loop = Plug("loopback");
  uint32_t source = Plug("sourcesink");
  uint32_t closed = Plug("loopback");
  for (int round = 0; round < 40; ++round) {
    Load();
    ASSERT_EQ(Locations().size(), 3u) << "round " << round;
    for (uint32_t location : {loop, source, closed}) {
      ASSERT_EQ(api_.OpenDevice(location), 0) << "round " << round;
      ASSERT_EQ(api_.SetBufUpload(location, 1), 1u);
      ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
      EXPECT_EQ(Put(location, Stream(0, 300)), 300u);
    }
    if (round % 2 == 1) Iterate(1);
    api_.CloseDevice(closed);
    UnloadAndIterate();
  }
}

// A worker blocked in an untimed read while the process ends: the unload wakes
// it, and whatever it calls next fails cleanly; no thread meets freed state.
// Run in a child process, which ends through exit() with the worker alive.
TEST_F(Unload, AtExitWithAWorkerBlockedInAnUntimedRead) {
  uint32_t location = Plug("loopback");
  for (int run = 0; run < 5; ++run) {
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      Load();
      if (api_.OpenDevice(location) != 0) _exit(3);
      static std::atomic<int> calls{0};
      std::thread([api = api_, location] {
        for (;;) {
          uint8_t byte;
          uint32_t count = 1;
          api.ReadData(location, &byte, &count);
          calls.fetch_add(1);
        }
      }).detach();
      g_usleep(50 * 1000);  // the worker now waits inside the read
      exit(calls.load() == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": the child ended with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

// Threads that stay alive across unloads, each having made synchronous calls
// in every generation of the library: an unload gives back what each idle
// thread's calls held (their view of a device and its interface reference),
// so a host that loads and unloads in a loop does not grow.
TEST_F(Unload, AndReloadWhileOtherThreadsLiveLeavesNothingOfTheirCalls) {
  uint32_t location = Plug("loopback");
  constexpr int kThreads = 3;
  std::mutex mu;
  std::condition_variable cv;
  int round = -1, done = 0;
  BrelkApi api;  // the round's library, set by the main thread before each round
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int seen = 0;; ++seen) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return round >= seen; });
        if (round == 1000) return;
        BrelkApi mine = api;
        lock.unlock();
        uint8_t bytes[8] = {};
        uint32_t count = sizeof bytes;
        mine.WriteAuxData(location, bytes, &count);
        lock.lock();
        ++done;
        cv.notify_all();
      }
    });
  }
  size_t early = 0;
  for (int r = 0; r < 30; ++r) {
    Load();
    ASSERT_EQ(api_.OpenDevice(location), 0) << "round " << r;
    {
      std::unique_lock<std::mutex> lock(mu);
      api = api_;
      done = 0;
      round = r;
      cv.notify_all();
      cv.wait(lock, [&] { return done == kThreads; });
    }
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    if (r == 14) early = HeapInUse();
  }
  size_t late = HeapInUse();
  {
    std::lock_guard<std::mutex> lock(mu);
    round = 1000;
    cv.notify_all();
  }
  for (std::thread &worker : workers) worker.join();
  // An unload must give back what each idle thread's calls held and the
  // load's hot-plug registrations; under the ASan preset the leak checker also
  // reports what is left at exit.
  EXPECT_LT(late, early + 2048) << "grew by " << (late - early) << " bytes over 15 rounds";
}

// A worker waiting in an untimed read when the library is unloaded: the unload
// wakes it and lets it leave its call before the library goes, and what its
// call held goes with the library (the leak checker sees it under ASan).
TEST_F(Unload, WhileAWorkerWaitsInAReadLetsItLeave) {
  uint32_t location = LoadAndOpen("loopback");
  std::atomic<int> state{0};  // 1: about to read, 2: the read returned
  uint32_t result = 99;
  std::thread worker([&, api = api_] {
    uint8_t byte;
    uint32_t count = 1;
    state.store(1);
    result = api.ReadData(location, &byte, &count);
    state.store(2);
    while (state.load() != 3) g_usleep(1000);  // alive, idle, until the end
  });
  while (state.load() != 1) g_usleep(1000);
  g_usleep(50 * 1000);  // the worker now waits inside the read
  ASSERT_EQ(dlclose(handle_), 0);
  handle_ = nullptr;
  EXPECT_EQ(state.load(), 2) << "the unload ended before the read left the library";
  state.store(3);
  worker.join();
  EXPECT_EQ(result, 0u);
}

// Runs `body` in `runs` child processes, each bounded to `seconds`: a child
// that dies of a signal, hangs or exits non-zero fails the test. A fault of an
// unload is in the child only, so every run is told apart.
template <typename F>
void InChildren(int runs, int seconds, F body) {
  for (int run = 0; run < runs; ++run) {
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(static_cast<unsigned>(seconds));
      _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": the child ended with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

// A worker blocked in an untimed read; the main thread unloads the library,
// which wakes the read, and the worker thread ends at once: nothing of the
// library may run at the thread's end or after the unload has returned.
TEST_F(Unload, WhileAWokenWorkerEndsAtOnce) {
  uint32_t location = Plug("loopback");
  InChildren(20, 20, [&] {
    Load();
    if (api_.OpenDevice(location) != 0) return 3;
    std::atomic<bool> reading{false};
    std::thread worker([&reading, api = api_, location] {
      uint8_t byte;
      uint32_t count = 1;
      reading.store(true);
      api.ReadData(location, &byte, &count);
    });
    while (!reading.load()) g_usleep(1000);
    g_usleep(20 * 1000);  // the worker now waits inside the read
    if (dlclose(handle_) != 0) return 4;
    handle_ = nullptr;
    worker.join();
    return 0;
  });
}

// Buffered upload streaming from a sourcesink while the loading thread
// iterates its run loop and a second thread unloads the library: completions
// already dispatched finish before the unload returns, and none runs after.
TEST_F(Unload, OnOneThreadWhileAnotherIteratesTheLoop) {
  uint32_t location = Plug("sourcesink");
  InChildren(10, 30, [&] {
    for (int cycle = 0; cycle < 10; ++cycle) {
      Load();
      if (api_.OpenDevice(location) != 0) return 3;
      if (api_.SetBufUpload(location, 1) != 1) return 4;
      std::atomic<bool> unloaded{false};
      void *handle = handle_;
      handle_ = nullptr;
      std::thread unloader([handle, cycle, &unloaded] {
        g_usleep(static_cast<gulong>(1000 + 700 * cycle));
        dlclose(handle);
        unloaded.store(true);
      });
      while (!unloaded.load()) g_main_context_iteration(nullptr, FALSE);
      unloader.join();
      RunLoop();
    }
    return 0;
  });
}

// The library must load into a host that has used up the static TLS reserve,
// so it needs none.
TEST(LibraryFile, NeedsNoStaticTls) {
  std::string command = std::string("readelf -d '") + BRELK_LIB_PATH + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ASSERT_EQ(pclose(pipe), 0) << out;
  ASSERT_NE(out.find("SONAME"), std::string::npos) << out;
  EXPECT_EQ(out.find("STATIC_TLS"), std::string::npos) << out;
}

}  // namespace
}  // namespace brelk::test
