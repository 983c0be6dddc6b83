// ByteQueue.cpp - ring buffer of bytes; see ByteQueue.h for the contract.
//
// The many-byte operations copy in at most two blocks split at the end of the storage.
// They give exactly what a loop over the single-byte operations would give: the same
// counts, the same byte order, the same stopping rules and the same final pointers
// (a pointer that reaches `end` is set back to `start`, so it always stays below `end`).
//
// Every early return below happens before any pointer of the queue is used, so an
// unbound queue (null pointers, size 0) and a zero count never reach memcpy.
#include "ByteQueue.h"

#include <cstdlib>
#include <cstring>

namespace brelk {
namespace {

// Bytes from `p` to the end of the storage; at least 1 for a pointer of a bound queue.
inline uint64_t RoomToEnd(const ByteQueue *queue, const uint8_t *p) {
  return static_cast<uint64_t>(queue->end - p);
}

// Where a pointer of the queue lands after moving `n` bytes forward (0 < n <= size).
inline uint8_t *Advance(const ByteQueue *queue, uint8_t *p, uint64_t n) {
  const uint64_t room = RoomToEnd(queue, p);
  return n < room ? p + n : queue->start + (n - room);
}

// Copies the `n` oldest bytes (0 < n <= used) to `dest`; returns where getPtr would go.
inline uint8_t *CopyOut(const ByteQueue *queue, uint8_t *dest, uint64_t n) {
  uint8_t *from = queue->getPtr;
  const uint64_t room = RoomToEnd(queue, from);
  if (n < room) {
    std::memcpy(dest, from, n);
    return from + n;
  }
  std::memcpy(dest, from, room);
  std::memcpy(dest + room, queue->start, n - room);
  return queue->start + (n - room);
}

inline uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

int32_t InitQueue(ByteQueue *queue, uint8_t *storage, uint64_t size) {
  if (queue == nullptr) return 0;
  if (storage == nullptr) {
    // No storage to lay the ring over: leave the queue unbound rather than record
    // pointers computed from null.
    CloseQueue(queue);
    return 0;
  }
  queue->start = storage;
  queue->end = storage + size;
  queue->putPtr = storage;
  queue->getPtr = storage;
  queue->size = size;
  queue->used = 0;
  return 0;
}

int32_t CloseQueue(ByteQueue *queue) {
  if (queue == nullptr) return 0;
  queue->start = nullptr;
  queue->end = nullptr;
  queue->putPtr = nullptr;
  queue->getPtr = nullptr;
  queue->size = 0;
  queue->used = 0;
  return 0;
}

bool OpenQueue(ByteQueue *queue, uint64_t size) {
  if (queue == nullptr) return false;
  auto *storage = static_cast<uint8_t *>(std::malloc(size));
  InitQueue(queue, storage, size);
  return storage != nullptr;
}

void ReleaseQueue(ByteQueue *queue) {
  if (queue == nullptr) return;
  std::free(queue->start);
  CloseQueue(queue);
}

int32_t AddBytetoQueue(ByteQueue *queue, uint8_t byte) {
  // For a bound queue, used == size is the same test as "putPtr == getPtr and used != 0";
  // unlike that test it also refuses an unbound or zero-size queue, which has no room.
  if (queue == nullptr || queue->used >= queue->size) return QUEUE_FULL;
  *queue->putPtr++ = byte;
  queue->used++;
  if (queue->putPtr >= queue->end) queue->putPtr = queue->start;
  return QUEUE_NORMAL;
}

int32_t GetBytetoQueue(ByteQueue *queue, uint8_t *byte) {
  if (queue == nullptr || byte == nullptr || queue->used == 0) return QUEUE_EMPTY;
  *byte = *queue->getPtr++;
  queue->used--;
  if (queue->getPtr >= queue->end) queue->getPtr = queue->start;
  return QUEUE_NORMAL;
}

uint64_t AddToQueue(ByteQueue *queue, const uint8_t *source, uint64_t count) {
  if (queue == nullptr || source == nullptr) return 0;
  const uint64_t n = Min(count, queue->size - queue->used);
  if (n == 0) return 0;
  uint8_t *to = queue->putPtr;
  const uint64_t room = RoomToEnd(queue, to);
  if (n < room) {
    std::memcpy(to, source, n);
    queue->putPtr = to + n;
  } else {
    std::memcpy(to, source, room);
    std::memcpy(queue->start, source + room, n - room);
    queue->putPtr = queue->start + (n - room);
  }
  queue->used += n;
  return n;
}

uint64_t RemoveFromQueue(ByteQueue *queue, uint8_t *dest, uint64_t count) {
  if (queue == nullptr || dest == nullptr) return 0;
  const uint64_t n = Min(count, queue->used);
  if (n == 0) return 0;
  queue->getPtr = CopyOut(queue, dest, n);
  queue->used -= n;
  return n;
}

uint64_t PeekQueue(const ByteQueue *queue, uint8_t *dest, uint64_t count) {
  if (queue == nullptr || dest == nullptr) return 0;
  const uint64_t n = Min(count, queue->used);
  if (n == 0) return 0;
  CopyOut(queue, dest, n);
  return n;
}

uint64_t DiscardFromQueue(ByteQueue *queue, uint64_t count) {
  if (queue == nullptr) return 0;
  const uint64_t n = Min(count, queue->used);
  if (n == 0) return 0;
  queue->getPtr = Advance(queue, queue->getPtr, n);
  queue->used -= n;
  return n;
}

uint64_t FreeSpaceInQueue(const ByteQueue *queue) {
  return queue == nullptr ? 0 : queue->size - queue->used;
}

uint64_t UsedSpaceInQueue(const ByteQueue *queue) { return queue == nullptr ? 0 : queue->used; }

uint64_t GetQueueSize(const ByteQueue *queue) { return queue == nullptr ? 0 : queue->size; }

int32_t GetQueueStatus(const ByteQueue *queue) {
  if (queue == nullptr) return QUEUE_EMPTY;
  if (queue->putPtr == queue->getPtr) return queue->used != 0 ? QUEUE_FULL : QUEUE_EMPTY;
  return QUEUE_NORMAL;
}

}  // namespace brelk
