// Replay.h - the `replay` device model: a device that answers as a recorded
// one did (BRELK_SIM=replay:file=<capture>).
//
// It enumerates with the recorded descriptors and answers each endpoint's
// transfers from the recording, in order: an IN transfer gets the recorded
// data, length and status; an OUT transfer is compared with the bytes the host
// sent when it was recorded, and gets the recorded outcome. A transfer that was
// recorded as aborted or timed out waits until the host ends it again.
// Whatever departs from the recording (other bytes, a transfer the recording
// does not have on that endpoint, one past its end) is a divergence: one line
// on standard error naming the record and what differed, and the transfer
// stalls. With speed=recorded, no transfer completes earlier after the first
// one than it did in the recording.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"
#include "Recording.h"

namespace brelk::sim {

class Replay final : public Model {
 public:
  explicit Replay(const DeviceSpec &spec);
  ~Replay() override;

  Result Out(uint8_t endpoint, const uint8_t *data, uint32_t length, uint32_t *accepted) override;
  Result In(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *produced,
            uint32_t *reported) override;
  // All of `length` or nothing, for the simulated bus's unqueued path: a
  // transfer that the recording does not have taking everything goes on to
  // the queued path, whose Out calls take it part by part (or diverge).
  Result OutWhole(uint8_t endpoint, const uint8_t *data, uint32_t length, uint32_t *accepted);
  void Ended(uint8_t endpoint) override;
  uint32_t Divergences() const override;
  bool InExhausted(uint8_t endpoint) const override;

 private:
  struct Lane {
    uint8_t endpoint = 0;
    std::vector<const RecordedTransfer *> transfers;
    size_t next = 0;
    bool parked = false;    // the current transfer waits for the host to end it
    uint32_t outTaken = 0;  // bytes of the current OUT taken so far
  };

  Lane *LaneOf(uint8_t endpoint);
  const Lane *LaneOf(uint8_t endpoint) const;
  // True when the transfer may complete now; else arms the pacer.
  bool DueLocked(const RecordedTransfer &t);
  Result DivergeLocked(Lane &lane, const std::string &what);
  void Pace();

  std::shared_ptr<const RecordedDevice> device_;
  std::string file_;
  bool paced_;
  mutable std::mutex mu_;
  std::vector<Lane> lanes_;   // under mu_
  uint32_t divergences_ = 0;  // under mu_
  int64_t startUs_ = -1;      // under mu_: replay time 0 (the first transfer's start)
  int64_t firstRecordedUs_ = 0;
  int64_t wakeAtUs_ = 0;  // under mu_: the pacer's next wake-up, 0 none
  bool stop_ = false;     // under mu_
  std::condition_variable paceCv_;
  std::thread pacer_;
};

}  // namespace brelk::sim
