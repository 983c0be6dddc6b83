// The event sources of many open interfaces on one run loop: every context has
// one GSource that serves all of them, and each interface's source keeps its
// own order and its own invalidation: invalidating one drops only that one's
// queued completions, and nothing of it runs afterwards, also when another
// source's completion invalidates it while both are ready, or when a
// completion iterates the context itself.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BrelkHost.h"
#include "IOKit.h"

namespace brelk::test {
namespace {

namespace pf = brelk::platform;

// One open interface with its event source on a run loop, and the completions
// it ran, in order.
struct Iface {
  explicit Iface(uint32_t at) : location(at) {}
  uint32_t location = 0;
  pf::IOUSBInterfaceInterfaceHandle handle = nullptr;
  pf::CFRunLoopSourceRef source = nullptr;
  std::vector<int> ran;  // the tags of the completions that ran
  std::thread::id ranOn;
  std::function<void(int)> onRun;  // runs after the tag is recorded
  uint8_t buffers[32][64] = {};
};

struct Tagged {
  Iface *iface;
  int tag;
};

void Completion(void *refcon, pf::IOReturn result, void *) {
  auto *t = static_cast<Tagged *>(refcon);
  if (result != 0) return;  // aborted at close: not a run of interest
  t->iface->ran.push_back(t->tag);
  t->iface->ranOn = std::this_thread::get_id();
  if (t->iface->onRun) t->iface->onRun(t->tag);
}

class SharedRunLoop : public BrelkHost {
 protected:
  void TearDown() override {
    for (Iface &i : ifaces_) {
      if (i.handle != nullptr) (*i.handle)->Release(i.handle);
      api_.CloseDevice(i.location);
    }
    BrelkHost::TearDown();
  }

  // `count` devices opened by the library, each interface with its event
  // source on the run loop of `context` (null: the default context).
  void Open(int count, const char *description, GMainContext *context = nullptr) {
    for (int i = 0; i < count; ++i) ifaces_.push_back(Iface{Plug(description)});
    Load();
    if (context != nullptr) g_main_context_push_thread_default(context);
    for (Iface &i : ifaces_) {
      ASSERT_EQ(api_.OpenDevice(i.location), 0);
      i.handle = pf::CopyOpenInterfaceForLocation(i.location);
      ASSERT_NE(i.handle, nullptr);
      ASSERT_EQ((*i.handle)->CreateInterfaceAsyncEventSource(i.handle, &i.source), 0);
      pf::CFRunLoopAddSource(pf::CFRunLoopGetCurrent(), i.source, pf::kCFRunLoopDefaultMode);
    }
    if (context != nullptr) g_main_context_pop_thread_default(context);
  }

  // Starts `n` 64-byte reads on pipe 1 (tags first .. first + n - 1).
  void Reads(Iface &i, int first, int n) {
    for (int k = 0; k < n; ++k) {
      tags_.push_back(std::make_unique<Tagged>(Tagged{&i, first + k}));
      ASSERT_EQ((*i.handle)->ReadPipeAsync(i.handle, 1, i.buffers[(first + k) % 32], 64, Completion,
                                           tags_.back().get()),
                0);
    }
  }

  static std::vector<int> Range(int first, int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<size_t>(k)] = first + k;
    return v;
  }

  std::vector<Iface> ifaces_;
  std::vector<std::unique_ptr<Tagged>> tags_;
};

// Sourcesinks complete reads at once: each interface's completions wait on
// its source until the loop runs, and then run in the order they were made,
// every interface's in turn.
TEST_F(SharedRunLoop, ManyInterfacesOnOneContextEachInItsOrder) {
  ifaces_.reserve(16);
  Open(16, "sourcesink");
  for (Iface &i : ifaces_) Reads(i, 0, 20);
  for (Iface &i : ifaces_) EXPECT_TRUE(i.ran.empty());
  RunLoopUntil([&] {
    return std::all_of(ifaces_.begin(), ifaces_.end(),
                       [](const Iface &i) { return i.ran.size() == 20; });
  });
  for (Iface &i : ifaces_) {
    EXPECT_EQ(i.ran, Range(0, 20)) << std::hex << i.location;
    EXPECT_EQ(i.ranOn, std::this_thread::get_id());
  }
}

// Invalidating one interface's source drops its queued completions and every
// later one; the other interfaces' run as before.
TEST_F(SharedRunLoop, InvalidatingOneSourceDropsOnlyItsDeliveries) {
  ifaces_.reserve(3);
  Open(3, "sourcesink");
  for (Iface &i : ifaces_) Reads(i, 0, 5);
  pf::CFRunLoopSourceInvalidate(ifaces_[1].source);
  Reads(ifaces_[1], 5, 3);  // after the invalidation: never delivered
  RunLoop(16);
  EXPECT_EQ(ifaces_[0].ran, Range(0, 5));
  EXPECT_TRUE(ifaces_[1].ran.empty());
  EXPECT_EQ(ifaces_[2].ran, Range(0, 5));
}

// A completion that invalidates another interface's source while both are
// ready, or its own source with more of its completions queued: nothing of an
// invalidated source runs afterwards.
TEST_F(SharedRunLoop, ACompletionInvalidatesReadySources) {
  ifaces_.reserve(3);
  Open(3, "sourcesink");
  Iface &a = ifaces_[0], &b = ifaces_[1], &c = ifaces_[2];
  a.onRun = [&](int tag) {
    if (tag == 1) {
      pf::CFRunLoopSourceInvalidate(b.source);  // ready after a, all of it queued
      pf::CFRunLoopSourceInvalidate(a.source);  // its own: tags 2.. never run
    }
  };
  Reads(a, 0, 4);  // sources are served in the order they became ready
  Reads(b, 0, 4);
  Reads(c, 0, 4);
  RunLoop(16);
  EXPECT_EQ(a.ran, Range(0, 2));
  EXPECT_TRUE(b.ran.empty());
  EXPECT_EQ(c.ran, Range(0, 4));
}

// A completion that starts another transfer and then iterates the context
// itself: the other interfaces' completions run inside it, and its own source
// goes on in order there, the new completion after those queued before it.
TEST_F(SharedRunLoop, ACompletionThatIteratesTheContextKeepsTheOrder) {
  ifaces_.reserve(2);
  Open(2, "sourcesink");
  Iface &a = ifaces_[0], &b = ifaces_[1];
  a.onRun = [&](int tag) {
    if (tag == 0 || tag == 2) {
      Reads(a, 100 + tag, 1);  // completes at once: queued behind 1..9
      g_main_context_iteration(nullptr, FALSE);
    }
  };
  Reads(a, 0, 10);
  Reads(b, 0, 10);
  RunLoopUntil([&] { return a.ran.size() == 12 && b.ran.size() == 10; });
  std::vector<int> want = Range(0, 10);
  want.push_back(100);
  want.push_back(102);
  EXPECT_EQ(a.ran, want);
  EXPECT_EQ(b.ran, Range(0, 10));
}

// Completions that are due later (paced devices) wait on the one source while
// those due now run; each runs no earlier than its end on the bus. Interfaces
// on a worker thread's context run there, not on the loading thread.
TEST_F(SharedRunLoop, PacedAndImmediateCompletionsShareTheLoop) {
  GMainContext *worker = g_main_context_new();
  ifaces_.reserve(3);
  Open(2, "sourcesink:speed=full");
  const uint32_t unpaced = Plug("sourcesink");
  // The unpaced device's interface goes on the worker's context.
  ifaces_.push_back(Iface{unpaced});
  Iface &w = ifaces_.back();
  RunLoop();  // its arrival
  ASSERT_EQ(api_.OpenDevice(unpaced), 0);
  g_main_context_push_thread_default(worker);
  w.handle = pf::CopyOpenInterfaceForLocation(unpaced);
  ASSERT_NE(w.handle, nullptr);
  ASSERT_EQ((*w.handle)->CreateInterfaceAsyncEventSource(w.handle, &w.source), 0);
  pf::CFRunLoopAddSource(pf::CFRunLoopGetCurrent(), w.source, pf::kCFRunLoopDefaultMode);
  g_main_context_pop_thread_default(worker);

  const gint64 start = g_get_monotonic_time();
  std::vector<gint64> at;
  ifaces_[0].onRun = [&](int) { at.push_back(g_get_monotonic_time() - start); };
  Reads(ifaces_[0], 0, 4);  // 4 x 64 B at 1,216,000 B/s: the last ends after ~210 us
  Reads(ifaces_[1], 0, 4);
  Reads(w, 0, 4);
  std::thread loop([&] {
    g_main_context_push_thread_default(worker);
    const gint64 end = g_get_monotonic_time() + 2000000;
    while (w.ran.size() < 4 && g_get_monotonic_time() < end)
      g_main_context_iteration(worker, FALSE);
    g_main_context_pop_thread_default(worker);
  });
  loop.join();
  EXPECT_EQ(w.ran, Range(0, 4));
  EXPECT_NE(w.ranOn, std::this_thread::get_id());
  EXPECT_TRUE(ifaces_[0].ran.empty());  // nothing ran on the loading thread's context yet
  RunLoopUntil([&] { return ifaces_[0].ran.size() == 4 && ifaces_[1].ran.size() == 4; });
  EXPECT_EQ(ifaces_[0].ran, Range(0, 4));
  EXPECT_EQ(ifaces_[1].ran, Range(0, 4));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[3] + 1000, 4 * 64 * 1000000 / 1216000);  // up to 1 ms early counts as due
  g_main_context_unref(worker);
}

}  // namespace
}  // namespace brelk::test
