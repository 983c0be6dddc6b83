// ByteQueue.h - fixed-capacity ring buffer of bytes over storage its owner supplies.
//
// Each device record holds two of these: the download queue (host to device) and the
// upload queue (device to host). A queue only stores and hands back bytes in order; it
// knows nothing of devices, pipes or run loops.
//
// Ownership: the storage belongs to the queue's owner. InitQueue only records it and
// CloseQueue only clears the fields; neither allocates nor frees. The owner frees the
// storage itself (its address is in `start`) before it closes the queue. OpenQueue and
// ReleaseQueue do both steps for an owner whose storage is plain malloc'ed memory: a
// queue opened by OpenQueue owns its storage until ReleaseQueue.
//
// Threads: no lock and no atomic field. Not safe for concurrent use, not even with one
// producer and one consumer (put and take both update `used`); whoever shares a queue
// between threads serialises every call. No operation allocates, prints or blocks.
//
// Unbound queues: a zeroed queue (all six fields zero, the state CloseQueue leaves) is
// valid input to every operation; it has size 0, holds nothing and moves nothing. A null
// queue pointer is treated the same way.
//
// Internal to the library: never exported (the library is built with hidden visibility).
#pragma once

#include <cstdint>

namespace brelk {

// Status codes of the single-byte operations and of GetQueueStatus.
constexpr int32_t QUEUE_NORMAL = 0;  // succeeded; for GetQueueStatus: neither full nor empty
constexpr int32_t QUEUE_FULL = 1;    // no free byte
constexpr int32_t QUEUE_EMPTY = 2;   // no byte held

// Invariants of a bound queue (storage of at least one byte):
//   start <= putPtr < end, start <= getPtr < end, 0 <= used <= size, end == start + size.
//   The bytes held are the `used` bytes from getPtr forward, continuing at start after
//   the last byte of the storage; the oldest is at getPtr. putPtr == getPtr exactly when
//   the queue is empty (used == 0) or full (used == size).
struct ByteQueue {
  uint8_t *start;   // first byte of the storage
  uint8_t *end;     // one past the last byte of the storage
  uint8_t *putPtr;  // where the next byte is stored
  uint8_t *getPtr;  // where the next byte is taken from
  uint64_t size;    // capacity in bytes
  uint64_t used;    // bytes held
};

// Binds the queue to `storage` of `size` bytes, empty; whatever it held before is
// forgotten and the storage's contents are not touched. Null storage leaves the queue
// unbound (all fields zero). Always returns 0.
int32_t InitQueue(ByteQueue *queue, uint8_t *storage, uint64_t size);

// Sets all six fields to zero. Frees nothing. Always returns 0.
int32_t CloseQueue(ByteQueue *queue);

// Allocates `size` bytes of storage with malloc and binds the queue to it, empty.
// False without memory (the queue is then unbound).
bool OpenQueue(ByteQueue *queue, uint64_t size);

// Frees the storage of the queue (OpenQueue's) and leaves it unbound; an unbound
// queue stays as it is.
void ReleaseQueue(ByteQueue *queue);

// Puts one byte. QUEUE_FULL (queue unchanged) when there is no free byte, which
// includes an unbound or zero-size queue; otherwise QUEUE_NORMAL.
int32_t AddBytetoQueue(ByteQueue *queue, uint8_t byte);

// Takes the oldest byte into *byte. QUEUE_EMPTY when nothing is held (neither the queue
// nor *byte changes); also QUEUE_EMPTY, taking nothing, when `byte` is null.
int32_t GetBytetoQueue(ByteQueue *queue, uint8_t *byte);

// Puts up to `count` bytes from `source`, in order, stopping when the queue is full.
// Returns the number put; the rest are neither stored nor remembered. Null `source`
// puts nothing and returns 0. Never waits for room.
uint64_t AddToQueue(ByteQueue *queue, const uint8_t *source, uint64_t count);

// Takes up to `count` of the oldest bytes into `dest`, in order, stopping when the queue
// is empty. Returns the number taken; `dest` beyond that is untouched. Null `dest` takes
// nothing and returns 0. Never waits for data.
uint64_t RemoveFromQueue(ByteQueue *queue, uint8_t *dest, uint64_t count);

// Copies up to `count` of the oldest bytes into `dest` without taking them; returns the
// number copied. Together with DiscardFromQueue this lets a sender take bytes only once
// a transfer carrying them has really been started, so a failed start loses nothing.
uint64_t PeekQueue(const ByteQueue *queue, uint8_t *dest, uint64_t count);

// Drops up to `count` of the oldest bytes; returns the number dropped.
uint64_t DiscardFromQueue(ByteQueue *queue, uint64_t count);

uint64_t FreeSpaceInQueue(const ByteQueue *queue);  // size - used
uint64_t UsedSpaceInQueue(const ByteQueue *queue);  // used
uint64_t GetQueueSize(const ByteQueue *queue);      // size

// QUEUE_FULL, QUEUE_EMPTY (also for an unbound queue) or QUEUE_NORMAL.
int32_t GetQueueStatus(const ByteQueue *queue);

}  // namespace brelk
