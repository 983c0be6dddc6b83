// Unit tests of the byte queue.
//
// Storage and data buffers are heap vectors of exactly the size in use, so a copy that
// strays past either end is caught by AddressSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ByteQueue.h"

namespace brelk {
namespace {

constexpr uint64_t kCapacity = 4096;
constexpr uint8_t kSentinel = 0xA5;

// The many-byte operations written the slow way, one byte at a time through the
// single-byte operations: the behaviour the block copies must reproduce exactly.
uint64_t AddPerByte(ByteQueue *q, const uint8_t *src, uint64_t n) {
  uint64_t added = 0;
  while (added < n && FreeSpaceInQueue(q) != 0) {
    AddBytetoQueue(q, src[added]);
    ++added;
  }
  return added;
}

uint64_t RemovePerByte(ByteQueue *q, uint8_t *dst, uint64_t n) {
  uint64_t taken = 0;
  uint8_t b = 0;
  while (taken < n && GetBytetoQueue(q, &b) == QUEUE_NORMAL) dst[taken++] = b;
  return taken;
}

using AddFn = uint64_t (*)(ByteQueue *, const uint8_t *, uint64_t);
using RemoveFn = uint64_t (*)(ByteQueue *, uint8_t *, uint64_t);

struct Path {
  const char *name;
  AddFn add;
  RemoveFn remove;
};
const Path kPaths[] = {{"block", AddToQueue, RemoveFromQueue},
                       {"per-byte", AddPerByte, RemovePerByte}};

uint64_t PutOffset(const ByteQueue &q) { return static_cast<uint64_t>(q.putPtr - q.start); }
uint64_t GetOffset(const ByteQueue &q) { return static_cast<uint64_t>(q.getPtr - q.start); }

bool IsAllZero(const ByteQueue &q) {
  return q.start == nullptr && q.end == nullptr && q.putPtr == nullptr && q.getPtr == nullptr &&
         q.size == 0 && q.used == 0;
}

std::vector<uint8_t> Iota(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(ByteQueue, FreshQueueIsEmptyWithFullCapacity) {
  std::vector<uint8_t> storage(kCapacity);
  ByteQueue q{};
  EXPECT_EQ(InitQueue(&q, storage.data(), kCapacity), 0);
  EXPECT_EQ(q.start, storage.data());
  EXPECT_EQ(q.end, storage.data() + kCapacity);
  EXPECT_EQ(q.putPtr, q.start);
  EXPECT_EQ(q.getPtr, q.start);
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  EXPECT_EQ(UsedSpaceInQueue(&q), 0u);
  EXPECT_EQ(FreeSpaceInQueue(&q), kCapacity);
  EXPECT_EQ(GetQueueSize(&q), kCapacity);
}

TEST(ByteQueue, PuttingOneByteAtATimeFillsExactly) {
  std::vector<uint8_t> storage(kCapacity);
  ByteQueue q{};
  InitQueue(&q, storage.data(), kCapacity);
  for (uint64_t i = 0; i < kCapacity; ++i) {
    ASSERT_EQ(GetQueueStatus(&q), i == 0 ? QUEUE_EMPTY : QUEUE_NORMAL) << i;
    ASSERT_EQ(AddBytetoQueue(&q, static_cast<uint8_t>(i * 7)), QUEUE_NORMAL) << i;
  }
  EXPECT_EQ(q.putPtr, q.start);
  EXPECT_EQ(q.putPtr, q.getPtr);
  EXPECT_EQ(UsedSpaceInQueue(&q), kCapacity);
  EXPECT_EQ(FreeSpaceInQueue(&q), 0u);
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_FULL);

  const ByteQueue before = q;
  const std::vector<uint8_t> stored = storage;
  EXPECT_EQ(AddBytetoQueue(&q, 0xEE), QUEUE_FULL);
  EXPECT_EQ(AddToQueue(&q, storage.data(), 1), 0u);
  EXPECT_EQ(0, memcmp(&before, &q, sizeof q));
  EXPECT_EQ(storage, stored);

  // Draining one byte at a time gives them back in order and ends empty, and a take
  // from the empty queue leaves the receiving byte alone.
  for (uint64_t i = 0; i < kCapacity; ++i) {
    uint8_t b = 0;
    ASSERT_EQ(GetBytetoQueue(&q, &b), QUEUE_NORMAL) << i;
    ASSERT_EQ(b, static_cast<uint8_t>(i * 7)) << i;
  }
  uint8_t b = kSentinel;
  EXPECT_EQ(GetBytetoQueue(&q, &b), QUEUE_EMPTY);
  EXPECT_EQ(b, kSentinel);
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  EXPECT_EQ(q.getPtr, q.start);
}

TEST(ByteQueue, ManyByteOperationsStopAtFullAndAtEmpty) {
  std::vector<uint8_t> storage(kCapacity);
  ByteQueue q{};
  InitQueue(&q, storage.data(), kCapacity);
  const std::vector<uint8_t> src = Iota(5000, 3);

  // Only what fits is taken; the rest of the source is not stored anywhere.
  EXPECT_EQ(AddToQueue(&q, src.data(), src.size()), kCapacity);
  EXPECT_TRUE(std::equal(storage.begin(), storage.end(), src.begin()));
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_FULL);
  EXPECT_EQ(AddToQueue(&q, src.data(), src.size()), 0u);
  EXPECT_EQ(UsedSpaceInQueue(&q), kCapacity);

  // Asking for nothing takes nothing, even from a full queue.
  std::vector<uint8_t> dst(100, kSentinel);
  EXPECT_EQ(RemoveFromQueue(&q, dst.data(), 0), 0u);
  EXPECT_EQ(UsedSpaceInQueue(&q), kCapacity);
  EXPECT_EQ(dst, std::vector<uint8_t>(100, kSentinel));

  // Asking for more than is held takes what is held and leaves the rest of dst alone.
  ASSERT_EQ(DiscardFromQueue(&q, kCapacity - 30), kCapacity - 30);
  EXPECT_EQ(RemoveFromQueue(&q, dst.data(), 100), 30u);
  EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + 30, src.begin() + (kCapacity - 30)));
  EXPECT_TRUE(std::all_of(dst.begin() + 30, dst.end(), [](uint8_t b) { return b == kSentinel; }));
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  EXPECT_EQ(RemoveFromQueue(&q, dst.data(), 100), 0u);
}

// Put 6, take 6, put 5 in a queue of 8: the five bytes straddle the end of the storage.
TEST(ByteQueue, WrapsAtTheEndOfASizeEightQueue) {
  for (const Path &path : kPaths) {
    SCOPED_TRACE(path.name);
    std::vector<uint8_t> storage(8, 0);
    ByteQueue q{};
    InitQueue(&q, storage.data(), storage.size());
    std::vector<uint8_t> scratch(6);
    const std::vector<uint8_t> first = Iota(6, 0x10);
    ASSERT_EQ(path.add(&q, first.data(), 6), 6u);
    ASSERT_EQ(path.remove(&q, scratch.data(), 6), 6u);
    EXPECT_EQ(scratch, first);
    EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
    EXPECT_EQ(GetOffset(q), 6u);

    const std::vector<uint8_t> five = {0x00, 0xFF, 0x80, 0x7F, 0x01};
    ASSERT_EQ(path.add(&q, five.data(), 5), 5u);
    EXPECT_EQ(storage[6], 0x00);
    EXPECT_EQ(storage[7], 0xFF);
    EXPECT_EQ(storage[0], 0x80);
    EXPECT_EQ(storage[1], 0x7F);
    EXPECT_EQ(storage[2], 0x01);
    EXPECT_EQ(q.putPtr, q.start + 3);
    EXPECT_EQ(GetQueueStatus(&q), QUEUE_NORMAL);
    EXPECT_EQ(FreeSpaceInQueue(&q), 3u);

    std::vector<uint8_t> out(5, kSentinel);
    ASSERT_EQ(path.remove(&q, out.data(), 5), 5u);
    EXPECT_EQ(out, five);
    EXPECT_EQ(q.getPtr, q.start + 3);
    EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  }
}

TEST(ByteQueue, EveryByteValueComesBackUnchanged) {
  const std::vector<uint8_t> all = Iota(256);
  for (const Path &path : kPaths) {
    SCOPED_TRACE(path.name);
    // 100 is not a divisor of 256: the chunks cross the end of the storage at
    // different places, and 0x00 and 0xFF land next to a wrap.
    std::vector<uint8_t> storage(100);
    ByteQueue q{};
    InitQueue(&q, storage.data(), storage.size());
    std::vector<uint8_t> out;
    size_t in = 0;
    while (out.size() < all.size()) {
      in += path.add(&q, all.data() + in, std::min<size_t>(37, all.size() - in));
      std::vector<uint8_t> chunk(29);
      chunk.resize(path.remove(&q, chunk.data(), chunk.size()));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(out, all);
  }
}

// Every state without storage behaves the same: nothing held, nothing moved, no
// pointer followed (the sanitizer build would catch a write through null).
TEST(ByteQueue, UnboundQueuesMoveNothing) {
  std::vector<uint8_t> storage(16);
  const std::vector<uint8_t> src = Iota(16, 1);
  struct Case {
    const char *name;
    ByteQueue q;
    bool nullQueue;
  };
  std::vector<Case> cases;
  cases.push_back({"zeroed", ByteQueue{}, false});
  {
    Case c{"closed while holding bytes", ByteQueue{}, false};
    InitQueue(&c.q, storage.data(), storage.size());
    AddToQueue(&c.q, src.data(), 10);
    EXPECT_EQ(CloseQueue(&c.q), 0);
    cases.push_back(c);
  }
  {
    Case c{"bound to null storage", ByteQueue{}, false};
    InitQueue(&c.q, storage.data(), storage.size());
    AddToQueue(&c.q, src.data(), 10);
    EXPECT_EQ(InitQueue(&c.q, nullptr, 4096), 0);
    cases.push_back(c);
  }
  cases.push_back({"null queue pointer", ByteQueue{}, true});

  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue *q = c.nullQueue ? nullptr : &c.q;
    EXPECT_TRUE(IsAllZero(c.q));
    EXPECT_EQ(GetQueueSize(q), 0u);
    EXPECT_EQ(UsedSpaceInQueue(q), 0u);
    EXPECT_EQ(FreeSpaceInQueue(q), 0u);
    EXPECT_EQ(GetQueueStatus(q), QUEUE_EMPTY);
    EXPECT_EQ(AddToQueue(q, src.data(), src.size()), 0u);
    EXPECT_EQ(AddBytetoQueue(q, 0x42), QUEUE_FULL);
    std::vector<uint8_t> dst(16, kSentinel);
    EXPECT_EQ(RemoveFromQueue(q, dst.data(), dst.size()), 0u);
    EXPECT_EQ(PeekQueue(q, dst.data(), dst.size()), 0u);
    EXPECT_EQ(DiscardFromQueue(q, 16), 0u);
    EXPECT_EQ(GetBytetoQueue(q, dst.data()), QUEUE_EMPTY);
    EXPECT_EQ(dst, std::vector<uint8_t>(16, kSentinel));
    EXPECT_EQ(CloseQueue(q), 0);
    EXPECT_TRUE(IsAllZero(c.q));
  }
  EXPECT_EQ(InitQueue(nullptr, storage.data(), storage.size()), 0);
}

// Zero bytes of real storage: nothing fits, but the address is kept so the owner,
// which frees the storage through `start`, still finds it.
TEST(ByteQueue, ZeroSizeStorageHoldsNothingButKeepsItsAddress) {
  std::vector<uint8_t> storage(1, kSentinel);
  ByteQueue q{};
  InitQueue(&q, storage.data(), 0);
  EXPECT_EQ(q.start, storage.data());
  EXPECT_EQ(GetQueueSize(&q), 0u);
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  EXPECT_EQ(AddBytetoQueue(&q, 1), QUEUE_FULL);
  const uint8_t one = 1;
  EXPECT_EQ(AddToQueue(&q, &one, 1), 0u);
  EXPECT_EQ(storage[0], kSentinel);
  EXPECT_EQ(UsedSpaceInQueue(&q), 0u);
}

TEST(ByteQueue, RebindingStartsEmptyAndLeavesStorageAlone) {
  std::vector<uint8_t> storage(8);
  const std::vector<uint8_t> src = Iota(8, 0x30);
  ByteQueue q{};
  InitQueue(&q, storage.data(), storage.size());
  ASSERT_EQ(AddToQueue(&q, src.data(), 5), 5u);
  uint8_t b = 0;
  ASSERT_EQ(GetBytetoQueue(&q, &b), QUEUE_NORMAL);

  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed, then bound" : "bound again while holding bytes");
    const std::vector<uint8_t> stored = storage;
    if (closeFirst) CloseQueue(&q);
    InitQueue(&q, storage.data(), storage.size());
    EXPECT_EQ(storage, stored);
    EXPECT_EQ(UsedSpaceInQueue(&q), 0u);
    EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
    EXPECT_EQ(q.putPtr, q.start);
    EXPECT_EQ(q.getPtr, q.start);
    EXPECT_EQ(RemoveFromQueue(&q, storage.data(), 8), 0u);
    // Full capacity is available again, not capacity minus the old count.
    EXPECT_EQ(AddToQueue(&q, src.data(), 8), 8u);
    std::vector<uint8_t> out(8);
    EXPECT_EQ(RemoveFromQueue(&q, out.data(), 8), 8u);
    EXPECT_EQ(out, src);
    AddToQueue(&q, src.data(), 5);
  }
}

TEST(ByteQueue, NullDataPointersMoveNothing) {
  std::vector<uint8_t> storage(8);
  const std::vector<uint8_t> src = Iota(8, 0x50);
  ByteQueue q{};
  InitQueue(&q, storage.data(), storage.size());
  ASSERT_EQ(AddToQueue(&q, src.data(), 3), 3u);
  const ByteQueue before = q;
  EXPECT_EQ(AddToQueue(&q, nullptr, 4), 0u);
  EXPECT_EQ(RemoveFromQueue(&q, nullptr, 2), 0u);
  EXPECT_EQ(PeekQueue(&q, nullptr, 2), 0u);
  EXPECT_EQ(GetBytetoQueue(&q, nullptr), QUEUE_EMPTY);
  EXPECT_EQ(0, memcmp(&before, &q, sizeof q));
  std::vector<uint8_t> out(3);
  EXPECT_EQ(RemoveFromQueue(&q, out.data(), 8), 3u);
  EXPECT_EQ(out, std::vector<uint8_t>(src.begin(), src.begin() + 3));
}

// A sender peeks a chunk, starts a transfer, and discards the chunk only once the
// transfer is under way; a failed start must find the same bytes still queued.
TEST(ByteQueue, PeekLeavesBytesQueuedAndDiscardDropsThem) {
  std::vector<uint8_t> storage(8);
  ByteQueue q{};
  InitQueue(&q, storage.data(), storage.size());
  const std::vector<uint8_t> src = Iota(7, 0xF9);  // runs through 0xFF and 0x00
  std::vector<uint8_t> scratch(5);
  AddToQueue(&q, scratch.data(), 5);
  RemoveFromQueue(&q, scratch.data(), 5);  // the next bytes straddle the end
  ASSERT_EQ(AddToQueue(&q, src.data(), 7), 7u);

  std::vector<uint8_t> peeked(10, kSentinel);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ByteQueue before = q;
    ASSERT_EQ(PeekQueue(&q, peeked.data(), 4), 4u);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 4, peeked.begin()));
    EXPECT_EQ(0, memcmp(&before, &q, sizeof q));
  }
  EXPECT_EQ(DiscardFromQueue(&q, 4), 4u);
  EXPECT_EQ(UsedSpaceInQueue(&q), 3u);
  peeked.assign(10, kSentinel);
  EXPECT_EQ(PeekQueue(&q, peeked.data(), 10), 3u);
  EXPECT_TRUE(std::equal(src.begin() + 4, src.end(), peeked.begin()));
  EXPECT_EQ(peeked[3], kSentinel);
  EXPECT_EQ(DiscardFromQueue(&q, 0), 0u);
  EXPECT_EQ(DiscardFromQueue(&q, 100), 3u);
  EXPECT_EQ(GetQueueStatus(&q), QUEUE_EMPTY);
  EXPECT_EQ(q.getPtr, q.putPtr);
  EXPECT_EQ(DiscardFromQueue(&q, 1), 0u);
}

// Random sequences of every operation, applied to two queues: one through the block
// operations under test, one through the single-byte operations only, with a deque as
// the model of the content. After each step both queues must agree with each other
// (pointers, counts, status and the raw storage) and with the model.
class QueueProperty : public ::testing::TestWithParam<uint64_t> {};

TEST_P(QueueProperty, BlockOperationsMatchSingleByteOperations) {
  const uint64_t size = GetParam();
  std::mt19937_64 rng(0x5A176C2B ^ size);
  std::vector<uint8_t> blockStore(size), byteStore(size);
  ByteQueue block{}, bytes{};
  InitQueue(&block, blockStore.data(), size);
  InitQueue(&bytes, byteStore.data(), size);
  std::deque<uint8_t> model;

  auto count = [&]() -> uint64_t {
    // Mostly small counts, so the pointers visit every offset; sometimes up to and
    // past the capacity, so the full and empty stops are hit often.
    return rng() % 4 != 0 ? rng() % std::min<uint64_t>(size + 2, 70) : rng() % (size + 3);
  };
  auto randomBytes = [&](uint64_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
  };

  const int steps = size >= 1024 ? 1500 : 4000;
  for (int step = 0; step < steps; ++step) {
    const unsigned op = static_cast<unsigned>(rng() % 6);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    const uint64_t n = count();
    switch (op) {
      case 0: {  // put many
        const std::vector<uint8_t> src = randomBytes(n);
        const uint64_t got = AddToQueue(&block, src.data(), n);
        ASSERT_EQ(got, AddPerByte(&bytes, src.data(), n));
        ASSERT_EQ(got, std::min<uint64_t>(n, size - model.size()));
        model.insert(model.end(), src.begin(), src.begin() + static_cast<ptrdiff_t>(got));
        break;
      }
      case 1:    // take many
      case 2: {  // peek, then sometimes discard what was peeked
        const bool take = op == 1 || rng() % 2 == 0;
        const uint64_t expect = std::min<uint64_t>(n, model.size());
        std::vector<uint8_t> a(n + 1, kSentinel), b(n + 1, kSentinel);
        if (op == 1) {
          ASSERT_EQ(RemoveFromQueue(&block, a.data(), n), expect);
        } else {
          ASSERT_EQ(PeekQueue(&block, a.data(), n), expect);
          if (take) {
            ASSERT_EQ(DiscardFromQueue(&block, n), expect);
          }
        }
        if (take) {
          ASSERT_EQ(RemovePerByte(&bytes, b.data(), n), expect);
        } else {
          std::copy(model.begin(), model.begin() + static_cast<ptrdiff_t>(expect), b.begin());
        }
        for (uint64_t i = 0; i < expect; ++i) ASSERT_EQ(a[i], model[i]) << i;
        ASSERT_EQ(a, b);  // same bytes, and both untouched past the count
        if (take) model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(expect));
        break;
      }
      case 3: {  // put one
        const uint8_t v = static_cast<uint8_t>(rng());
        const int32_t status = AddBytetoQueue(&block, v);
        ASSERT_EQ(status, AddBytetoQueue(&bytes, v));
        ASSERT_EQ(status, model.size() == size ? QUEUE_FULL : QUEUE_NORMAL);
        if (status == QUEUE_NORMAL) model.push_back(v);
        break;
      }
      case 4: {  // take one
        uint8_t a = kSentinel, b = kSentinel;
        const int32_t status = GetBytetoQueue(&block, &a);
        ASSERT_EQ(status, GetBytetoQueue(&bytes, &b));
        ASSERT_EQ(a, b);
        ASSERT_EQ(status, model.empty() ? QUEUE_EMPTY : QUEUE_NORMAL);
        if (status == QUEUE_NORMAL) {
          ASSERT_EQ(a, model.front());
          model.pop_front();
        } else {
          ASSERT_EQ(a, kSentinel);
        }
        break;
      }
      default: {  // discard against taking one byte at a time
        std::vector<uint8_t> sink(n);
        const uint64_t got = DiscardFromQueue(&block, n);
        ASSERT_EQ(got, RemovePerByte(&bytes, sink.data(), n));
        ASSERT_EQ(got, std::min<uint64_t>(n, model.size()));
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(got));
        break;
      }
    }
    ASSERT_EQ(PutOffset(block), PutOffset(bytes));
    ASSERT_EQ(GetOffset(block), GetOffset(bytes));
    ASSERT_LT(PutOffset(block), size);
    ASSERT_LT(GetOffset(block), size);
    ASSERT_EQ(UsedSpaceInQueue(&block), model.size());
    ASSERT_EQ(UsedSpaceInQueue(&bytes), model.size());
    ASSERT_EQ(FreeSpaceInQueue(&block), size - model.size());
    ASSERT_EQ(GetQueueStatus(&block), GetQueueStatus(&bytes));
    ASSERT_EQ(GetQueueStatus(&block), model.empty()          ? QUEUE_EMPTY
                                      : model.size() == size ? QUEUE_FULL
                                                             : QUEUE_NORMAL);
    ASSERT_EQ(blockStore, byteStore);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueProperty, ::testing::Values(1u, 2u, 3u, 8u, 61u, 64u, 4096u));

}  // namespace
}  // namespace brelk
