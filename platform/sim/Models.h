// Models.h - the three device models, for the transports that call their
// data plane directly (the simulated bus instantiates its transfer path for
// each model, so a transfer costs no virtual call into the model).
//
// Everything here is as Model.h describes it; Model::Create makes the same
// classes for callers that only know Model.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"
#include "Replay.h"

namespace brelk::sim {

// An endpoint as a model's configuration descriptor lists it, at the chip's
// own speed (a bulk endpoint's packets follow the bus speed, see
// Model::BusSpeed).
struct EndpointDef {
  uint8_t address;
  uint8_t attributes;  // 2 bulk, 3 interrupt
  uint16_t maxPacketSize;
};

// The chip family's interface (loopback and sourcesink): a full-speed chip.
inline constexpr EndpointDef kFamilyEndpoints[] = {
    {0x82, 2, 64}, {0x02, 2, 64}, {0x81, 3, 64}, {0x01, 2, 64}};
// The trio: a high-speed chip.
inline constexpr EndpointDef kTrioEndpoints[] = {
    {0x81, 2, 512}, {0x82, 2, 512}, {0x83, 2, 512}, {0x04, 2, 512}};

// Writes `length` bytes of the endless k % 63 stream from position streamPos.
void CopyPattern(uint8_t *data, uint64_t streamPos, uint32_t length);

// Storage of loopback FIFOs. Those of the default size are cut from large
// blocks and kept for reuse (a rig of thousands of loopbacks would otherwise
// make two 8 KiB allocations per device, whose number slows the allocator's
// bins down as the rig grows, and spread every device's small objects over
// pages of their own); other sizes, and every FIFO under AddressSanitizer (so
// that an overrun is still caught), are allocations of their own. The bytes are
// not cleared: a FIFO costs memory only as data fills it. Thread-safe.
// TakeFifo throws std::bad_alloc when the storage cannot be had.
uint8_t *TakeFifo(uint32_t bytes);
void GiveFifo(uint8_t *fifo, uint32_t bytes);

// The common front of the three models: descriptors, endpoint lookup and the
// misbehaviour knobs. Each model's DoOut/DoIn see only valid, unstalled
// endpoints and nonzero lengths (already cut by short=N); they are reached
// without a virtual call (DataPlane below), as they run on every transfer.
// DoOut's `whole` asks for all bytes or none (DataPlane::OutWhole).
class ModelBase : public Model {
 public:
  explicit ModelBase(const DeviceSpec &spec);

 protected:
  // The endpoint's index in descriptor order (0..3), -1 for none.
  int SlotOf(uint8_t endpoint) const {
    const std::vector<uint8_t> &endpoints = Endpoints();
    for (size_t i = endpoints.size(); i > 0; --i) {
      if (endpoints[i - 1] == endpoint) return static_cast<int>(i - 1);
    }
    return -1;
  }
};

// The data plane of model M: the knobs, then M::DoOut / M::DoIn.
template <typename M>
class DataPlane : public ModelBase {
 public:
  explicit DataPlane(const DeviceSpec &spec)
      : ModelBase(spec),
        plain_(spec.stallEndpoint == 0 && spec.shortReads == 0 && spec.overReport == 0) {}

  Result Out(uint8_t endpoint, const uint8_t *data, uint32_t length, uint32_t *accepted) final {
    *accepted = 0;
    int slot = SlotOf(endpoint);
    if (slot < 0 || (endpoint & 0x80) != 0) return Result::NoEndpoint;
    if (!plain_ && endpoint == Spec().stallEndpoint) return Result::Stall;
    if (length == 0) return Result::Ok;
    return static_cast<M *>(this)->DoOut(slot, data, length, accepted, false);
  }

  // An OUT call that moves all `length` bytes or none: NotReady when they do
  // not all fit now, or while transfers wait in the transport's queue for the
  // endpoint (SetOutQueued). A transfer that is not in that queue moves its
  // bytes with one such call, so it never splits nor slips into a queued one.
  Result OutWhole(uint8_t endpoint, const uint8_t *data, uint32_t length, uint32_t *accepted) {
    *accepted = 0;
    int slot = SlotOf(endpoint);
    if (slot < 0 || (endpoint & 0x80) != 0) return Result::NoEndpoint;
    if (!plain_ && endpoint == Spec().stallEndpoint) return Result::Stall;
    if (length == 0) return Result::Ok;
    return static_cast<M *>(this)->DoOut(slot, data, length, accepted, true);
  }

  Result In(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *produced,
            uint32_t *reported) final {
    *produced = 0;
    *reported = 0;
    int slot = SlotOf(endpoint);
    if (slot < 0 || (endpoint & 0x80) == 0) return Result::NoEndpoint;
    if (!plain_) return InWithKnobs(slot, endpoint, data, length, produced, reported);
    if (length == 0) return Result::Ok;
    Result r = static_cast<M *>(this)->DoIn(slot, data, length, produced);
    *reported = *produced;
    return r;
  }

 private:
  Result InWithKnobs(int slot, uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *produced,
                     uint32_t *reported) {
    if (endpoint == Spec().stallEndpoint) return Result::Stall;
    if (Spec().shortReads != 0) length = std::min(length, Spec().shortReads);
    Result r =
        length == 0 ? Result::Ok : static_cast<M *>(this)->DoIn(slot, data, length, produced);
    if (r == Result::Ok) {
      uint64_t claimed = uint64_t{*produced} + Spec().overReport;
      *reported = static_cast<uint32_t>(std::min<uint64_t>(claimed, 0xFFFFFFFFu));
    }
    return r;
  }

  const bool plain_;  // no stall, short or over knob: In and Out skip them
};

// What is written to OUT endpoint n comes back on IN endpoint n, through one
// bounded FIFO per pair. Each FIFO has its own lock; copies are at most two
// memcpy blocks split at the wrap.
class Loopback final : public DataPlane<Loopback> {
 public:
  static constexpr const EndpointDef (&kEndpoints)[4] = kFamilyEndpoints;

  // Throws std::bad_alloc when the FIFOs cannot be had (TakeFifo).
  explicit Loopback(const DeviceSpec &spec) : DataPlane(spec) {
    const uint32_t capacity = std::max<uint32_t>(spec.fifoBytes, 1);
    fifo_[0].bytes = TakeFifo(capacity);
    try {
      fifo_[1].bytes = TakeFifo(capacity);
    } catch (...) {
      GiveFifo(fifo_[0].bytes, capacity);
      throw;
    }
    for (Fifo &f : fifo_) f.capacity = capacity;
    const std::vector<uint8_t> &endpoints = Endpoints();
    for (size_t slot = 0; slot < endpoints.size() && slot < 4; ++slot)
      pairOfSlot_[slot] = static_cast<uint8_t>((endpoints[slot] & 0x0F) - 1);
  }

  void Reset() override {
    for (Fifo &f : fifo_) {
      std::lock_guard<SpinLock> lock(f.mu);
      f.head = 0;
      f.count = 0;
    }
    NotifyChanged();
  }

  ~Loopback() override {
    for (Fifo &f : fifo_) GiveFifo(f.bytes, f.capacity);
  }
  Loopback(const Loopback &) = delete;
  Loopback &operator=(const Loopback &) = delete;

  void SetOutQueued(uint8_t endpoint, bool queued) override {
    const int slot = SlotOf(endpoint);
    if (slot >= 0 && (endpoint & 0x80) == 0) FifoOf(slot).outQueued.store(queued);
  }

 private:
  friend class DataPlane;
  Result DoOut(int slot, const uint8_t *data, uint32_t length, uint32_t *accepted, bool whole) {
    Fifo &f = FifoOf(slot);
    {
      std::lock_guard<SpinLock> lock(f.mu);
      const uint32_t capacity = f.capacity;
      const uint32_t room = capacity - f.count;
      // Under f.mu: a queued transfer that closed the gate before its first
      // call here is seen by every call after that one.
      if (whole && (room < length || f.outQueued.load(std::memory_order_relaxed)))
        return Result::NotReady;
      const uint32_t n = std::min(length, room);
      if (n == 0) return Result::NotReady;
      uint32_t tail = f.head + f.count;  // both below capacity: no division needed
      if (tail >= capacity) tail -= capacity;
      const uint32_t first = std::min(n, capacity - tail);
      std::memcpy(f.bytes + tail, data, first);
      if (first < n) std::memcpy(f.bytes, data + first, n - first);
      f.count += n;
      *accepted = n;
    }
    NotifyChanged();
    return Result::Ok;
  }

  Result DoIn(int slot, uint8_t *data, uint32_t length, uint32_t *produced) {
    Fifo &f = FifoOf(slot);
    {
      std::lock_guard<SpinLock> lock(f.mu);
      const uint32_t capacity = f.capacity;
      const uint32_t n = std::min(length, f.count);
      if (n == 0) return Result::NotReady;
      const uint32_t first = std::min(n, capacity - f.head);
      std::memcpy(data, f.bytes + f.head, first);
      if (first < n) std::memcpy(data + first, f.bytes, n - first);
      f.count -= n;
      // An emptied FIFO starts again at 0, so echoes of up to its size never wrap.
      uint32_t head = f.head + n;
      if (head >= capacity) head -= capacity;
      f.head = f.count == 0 ? 0 : head;
      *produced = n;
    }
    NotifyChanged();
    return Result::Ok;
  }

  // The critical sections are one or two block copies: a spin lock costs a
  // fraction of a mutex there, and a waiter yields while a holder runs.
  class SpinLock {
   public:
    void lock() {
      while (held_.exchange(true, std::memory_order_acquire)) {
        while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  struct Fifo {
    SpinLock mu;
    uint8_t *bytes = nullptr;  // `capacity` bytes (TakeFifo), fixed at construction
    uint32_t capacity = 0;
    uint32_t head = 0;   // under mu
    uint32_t count = 0;  // under mu
    // OUT transfers wait in the transport's queue (SetOutQueued); stored
    // without mu, read under it.
    std::atomic<bool> outQueued{false};
  };
  // Endpoint number 1 or 2 selects the pair, whichever direction.
  Fifo &FifoOf(int slot) { return fifo_[pairOfSlot_[slot]]; }

  Fifo fifo_[2];
  uint8_t pairOfSlot_[4] = {};  // FIFO index by endpoint slot
};

// OUT endpoints swallow everything; every IN endpoint is an endless k % 63
// stream. Lock-free: one atomic add reserves a stretch of the stream.
class SourceSink final : public DataPlane<SourceSink> {
 public:
  static constexpr const EndpointDef (&kEndpoints)[4] = kFamilyEndpoints;

  explicit SourceSink(const DeviceSpec &spec) : DataPlane(spec) {}

  void Reset() override {
    for (auto &p : pos_) p.store(0, std::memory_order_relaxed);
  }

 private:
  friend class DataPlane;
  Result DoOut(int, const uint8_t *, uint32_t length, uint32_t *accepted, bool) {
    *accepted = length;
    return Result::Ok;
  }
  Result DoIn(int slot, uint8_t *data, uint32_t length, uint32_t *produced) {
    uint64_t at = pos_[slot].fetch_add(length, std::memory_order_relaxed);
    CopyPattern(data, at, length);
    *produced = length;
    return Result::Ok;
  }

 private:
  std::atomic<uint64_t> pos_[4] = {};
};

// OUT endpoint 4 swallows; the first byte that reaches it arms the device, and
// from then on every In delivers up to one 512-byte packet.
class Trio final : public DataPlane<Trio> {
 public:
  static constexpr const EndpointDef (&kEndpoints)[4] = kTrioEndpoints;

  explicit Trio(const DeviceSpec &spec) : DataPlane(spec) {}

  void Reset() override {
    armed_.store(false);
    for (auto &p : pos_) p.store(0, std::memory_order_relaxed);
  }

 private:
  friend class DataPlane;
  Result DoOut(int, const uint8_t *, uint32_t length, uint32_t *accepted, bool) {
    *accepted = length;
    // Sequentially consistent, like the transports' waiter counts: either a
    // reader that just found the device unarmed is seen waiting by the
    // listener, or the reader sees the device armed.
    if (!armed_.exchange(true)) NotifyChanged();
    return Result::Ok;
  }
  Result DoIn(int slot, uint8_t *data, uint32_t length, uint32_t *produced) {
    if (!armed_.load()) return Result::NotReady;
    const uint32_t n = std::min<uint32_t>(length, 512);
    CopyPattern(data, pos_[slot].fetch_add(n, std::memory_order_relaxed), n);
    *produced = n;
    return Result::Ok;
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> pos_[4] = {};
};

// The one map from model names to classes (the parser, Model::Create and the
// bus all go through it): calls f(ModelType<M>{}) for the model called `name`
// ("loopback", "sourcesink", "trio", "replay") and returns true; false for any other.
template <typename M>
struct ModelType {
  using type = M;
};

template <typename F>
bool WithModelNamed(const std::string &name, F &&f) {
  if (name == "loopback") {
    f(ModelType<Loopback>{});
    return true;
  }
  if (name == "sourcesink") {
    f(ModelType<SourceSink>{});
    return true;
  }
  if (name == "trio") {
    f(ModelType<Trio>{});
    return true;
  }
  if (name == "replay") {
    f(ModelType<Replay>{});
    return true;
  }
  return false;
}

}  // namespace brelk::sim
