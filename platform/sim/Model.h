// Model.h - simulated device models, independent of any transport.
//
// One model, two transports: the simulated bus (SimDevice) and the umockdev
// ioctl handler of the libusb tests both move bytes through these calls, so the
// two backends are held to the same device behaviour.
//
// Data-plane calls never block and are thread-safe (the model has its own lock).
// A transport that must wait (an IN endpoint with nothing ready, an OUT endpoint
// whose FIFO is full) waits for the model's change listener and tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FamilyIds.h"

namespace brelk::sim {

struct RecordedDevice;

// The bus speed of a description's speed= key. Unlimited: the chip's own
// speed on the wire (its descriptors say which), and no pacing on the
// simulated bus.
enum class Speed { Full, High, Unlimited };

// The loopback's FIFO per endpoint pair unless fifo=N says otherwise.
constexpr uint32_t kDefaultFifoBytes = 8192;

// A parsed device description: model[@locationID][:key=value...], or for a
// rig of `count` such devices model*count[:key=value...].
// A new member must join the key of shared descriptions (Model.cpp).
struct DeviceSpec {
  std::string model;        // "loopback", "sourcesink", "trio" or "replay"
  uint32_t locationID = 0;  // 0: not given, the bus picks the next one
  uint32_t count = 1;       // devices described (model*count); never with a locationID
  bool countGiven = false;  // the description had the *count form
  uint16_t vid = platform::kFamilyVendor;
  uint16_t pid = platform::kFamilyProduct;
  Speed speed = Speed::Unlimited;  // full, high: paced at that speed's bulk limit
  // Misbehaviour knobs, for tests.
  bool noConfig = false;                   // config=none: bNumConfigurations 0
  bool noInterface = false;                // iface=none: configuration with no interface
  int descriptor = 0;                      // desc=short (-1): 4-byte configuration descriptor;
                                           // desc=long (1): bLength claims more than sent
  uint8_t stallEndpoint = 0;               // stall=<addr>: that endpoint answers with a stall
  uint32_t shortReads = 0;                 // short=N: an IN transfer delivers at most N bytes
  uint32_t overReport = 0;                 // over=N: an IN transfer reports N bytes more than moved
  uint32_t fifoBytes = kDefaultFifoBytes;  // fifo=N: loopback FIFO per endpoint
  // replay: the capture (file=), which of its devices (device=N, 0 the first
  // to arrive; without it, the first that can be replayed), completions
  // paced as recorded (speed=recorded), and the
  // device's part of the capture, read when the description is parsed.
  std::string file;
  uint32_t replayDevice = 0;
  uint32_t replayBusAddress = 0;  // device=BUS.ADDRESS: bus << 8 | address; 0: by number
  bool recordedSpeed = false;
  std::shared_ptr<const RecordedDevice> recording;
};

// The largest count of a rig (model*count).
constexpr uint32_t kMaxRigCount = 65536;

// Parses one description; on failure returns false and sets *error.
bool ParseDeviceSpec(const std::string &text, DeviceSpec *spec, std::string *error);

// The speed a configuration descriptor was made for: High when a bulk
// endpoint has 512-byte packets, else Full.
Speed SpeedOfConfig(const std::vector<uint8_t> &config);

enum class Result { Ok, NotReady, Stall, NoEndpoint };

// A transfer's progress through a model's data plane, kept by the transport
// for each transfer that waits for the model (Model::Step).
struct Progress {
  uint32_t done = 0;      // bytes moved so far: OUT accepted, IN produced
  uint32_t reported = 0;  // once ended: what the device reports (IN: over=N adds; OUT: done)
  uint32_t movedNow = 0;  // bytes the last Step moved, for the transport's bus clock
};

// A description as its models keep it: the parsed description, what the
// device sends when asked for its descriptors, and what the data plane takes
// from them. Never changed once made, so that the models of one description
// share one (a rig of a thousand loopbacks holds one, and its devices make
// and free none of it).
struct Description {
  DeviceSpec spec;
  std::vector<uint8_t> device;
  std::vector<uint8_t> config;  // as sent, with the knobs applied; empty: none
  // The configurations the device lists: `config`, unless config=none.
  std::vector<std::vector<uint8_t>> configs;
  // Addresses of the endpoints the data plane answers, in descriptor order.
  std::vector<uint8_t> endpoints;
  Speed busSpeed = Speed::Full;
};

class Model {
 public:
  virtual ~Model() = default;
  static std::unique_ptr<Model> Create(const DeviceSpec &spec);

  const DeviceSpec &Spec() const { return description_->spec; }
  const std::vector<uint8_t> &DeviceDescriptor() const { return description_->device; }
  // The configuration descriptor exactly as the device sends it (with the knobs applied).
  const std::vector<uint8_t> &ConfigDescriptor() const { return description_->config; }
  // The configuration descriptors the device lists (none with config=none).
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const {
    return description_->configs;
  }
  // Addresses of the endpoints the data plane answers (bit 7 set for IN), in
  // descriptor order; empty with config=none or iface=none. Fixed for the
  // model's life.
  const std::vector<uint8_t> &Endpoints() const { return description_->endpoints; }
  bool HasEndpoint(uint8_t endpoint) const;
  // The speed the device runs at on the bus (Full or High, never Unlimited),
  // and which its descriptors obey (USB 2.0: a bulk endpoint has 64-byte
  // packets at full speed, 512-byte ones at high speed): speed=full|high, or
  // the chip's own (the family full speed, the trio high speed, a replayed
  // device what its recorded descriptors say). Both transports report it:
  // the umockdev bus as the sysfs speed, the simulated bus by its pacing.
  Speed BusSpeed() const { return description_->busSpeed; }

  // OUT transfer chunk: accepts up to `length` bytes now into *accepted.
  // NotReady: nothing accepted now (FIFO full): wait for a change. A 0-length
  // Out is Ok with 0. Stall: the endpoint is halted (stall=<addr>; ClearHalt
  // does not cure it). NoEndpoint: the device has no such OUT endpoint.
  virtual Result Out(uint8_t endpoint, const uint8_t *data, uint32_t length,
                     uint32_t *accepted) = 0;
  // IN transfer: delivers up to `length` bytes now. *produced is what was
  // written to `data`; *reported is what the device claims (over=N makes it
  // larger). NotReady: nothing to deliver now. Ok ends the IN transfer, even
  // with *produced 0 (a 0-length In is Ok with 0).
  virtual Result In(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *produced,
                    uint32_t *reported) = 0;
  // One attempt to carry a transfer of `length` bytes at `data` through the
  // data plane: the one rule by which both transports step the transfers
  // that wait in their queues. An IN transfer ends with the first In that is
  // not NotReady. An OUT transfer goes on while the model accepts bytes, and
  // calls Out at least once, so that a 0-length OUT to a halted endpoint
  // stalls. NotReady: wait for a change, then step again with the same *p.
  // Otherwise the transfer has ended (Ok, Stall, NoEndpoint) with p->done
  // bytes moved (a failed OUT keeps what it moved before) and p->reported
  // reported. A transfer not yet started has a fresh Progress.
  Result Step(uint8_t endpoint, uint8_t *data, uint32_t length, Progress *p);

  virtual void ClearHalt(uint8_t endpoint) { (void)endpoint; }
  virtual void Reset() {}
  // A transfer on `endpoint` that the model had not completed was ended by the
  // host or the bus (timeout, abort, close, unplug): one call per transfer.
  virtual void Ended(uint8_t endpoint) { (void)endpoint; }
  // How often the device departed from its recording (replay only).
  virtual uint32_t Divergences() const { return 0; }
  // True when an IN transfer of `endpoint` could only be answered as a
  // departure (a replay past the end of its recording for it). A transport
  // that offers IN data ahead of the host's reads (a USB gadget, which never
  // sees them) does not ask then. Thread-safe.
  virtual bool InExhausted(uint8_t endpoint) const {
    (void)endpoint;
    return false;
  }
  // For a transport that queues transfers per endpoint (the simulated bus):
  // true while OUT transfers wait in its queue for `endpoint`. A model whose
  // OUT calls can take part of a transfer (loopback) then refuses the
  // unqueued all-or-nothing calls of DataPlane::OutWhole, so that no transfer
  // lands between the parts of a queued one. Thread-safe.
  virtual void SetOutQueued(uint8_t endpoint, bool queued) {
    (void)endpoint;
    (void)queued;
  }

  // Called, outside the model's lock and on the thread of the data-plane call
  // that caused it, whenever an endpoint may have more data or room than before
  // (loopback: after every Out that accepted bytes, every In that delivered
  // bytes, and Reset; trio: when it is armed; sourcesink: never), but only
  // while somebody watches (AddWatcher): with nobody waiting a data-plane call
  // costs one load more than its own work. The change is published (under the
  // model's lock or with sequentially consistent atomics) before the watcher
  // count is read, and a transport raises the count before it asks the model,
  // so a transport that waits after a NotReady misses no change.
  // A transport that calls the model with its own lock held must expect the
  // listener on that thread, with that lock held. Set once, before the data
  // plane is used.
  void SetChangeListener(std::function<void()> listener) { changed_ = std::move(listener); }
  // A party that will wait for a change (a blocked synchronous transfer, a
  // pending asynchronous one, a transport that always listens) raises the
  // count before it looks at the model and lowers it when done. Thread-safe.
  void AddWatcher() { watchers_.fetch_add(1); }
  void RemoveWatcher() { watchers_.fetch_sub(1); }

 protected:
  explicit Model(std::shared_ptr<const Description> description)
      : description_(std::move(description)) {}
  void NotifyChanged() {
    if (watchers_.load() != 0 && changed_) changed_();
  }
  std::shared_ptr<const Description> description_;
  std::function<void()> changed_;
  std::atomic<uint32_t> watchers_{0};  // sequentially consistent, see SetChangeListener
};

}  // namespace brelk::sim
