// Replay.cpp - the replay model (see Replay.h).
//
// Threads and locks: the data-plane calls come from any transport thread and
// take mu_; the pacer thread (speed=recorded only) sleeps until the next due
// completion and then calls the change listener, without mu_.
#include "Replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace brelk::sim {
namespace {

// Taken from the steady clock, so a change of the wall clock cannot shift the pacing. Its zero
// point is arbitrary: only differences between two calls mean anything.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Endpoint addresses of the first interface (alternate setting 0) of a
// configuration descriptor; only whole descriptors inside it are read.
std::vector<uint8_t> EndpointsOfConfig(const std::vector<uint8_t> &config) {
  std::vector<uint8_t> out;
  bool inFirst = false, seenInterface = false;
  size_t at = 0;
  while (at + 2 <= config.size()) {
    uint8_t length = config[at], type = config[at + 1];
    // A length below 2 could not even cover its own header, and 0 would keep the loop on the same
    // spot for ever. A descriptor that runs past the end also ends the walk, and what was found
    // before it is kept.
    if (length < 2 || at + length > config.size()) break;
    if (type == 4 && length >= 4) {
      // Every later interface descriptor turns this off, another alternate setting of the same
      // interface included, so only the endpoints that follow the very first one are collected.
      inFirst = !seenInterface && config[at + 3] == 0;
      seenInterface = true;
    } else if (type == 5 && length >= 3 && inFirst) {
      out.push_back(config[at + 2]);
    }
    at += length;
  }
  return out;
}

// The description with the recorded device's descriptors.
std::shared_ptr<const Description> DescriptionOf(const DeviceSpec &spec) {
  auto d = std::make_shared<Description>();
  d->spec = spec;
  // A copy, because the recording is shared and const while the IDs are patched below.
  d->device = spec.recording->deviceDescriptor;
  if (d->device.size() >= 12) {  // the IDs a description gave win
    // idVendor and idProduct sit at offsets 8 and 10, low byte first: a vid of 0x1234 is stored as
    // 0x34, 0x12.
    d->device[8] = static_cast<uint8_t>(spec.vid);
    d->device[9] = static_cast<uint8_t>(spec.vid >> 8);
    d->device[10] = static_cast<uint8_t>(spec.pid);
    d->device[11] = static_cast<uint8_t>(spec.pid >> 8);
  }
  d->config = spec.recording->configDescriptor;
  if (!spec.noConfig) d->configs.push_back(d->config);
  d->busSpeed = SpeedOfConfig(d->config);  // as recorded, whatever pacing speed= asks for
  d->endpoints = EndpointsOfConfig(d->config);
  return d;
}

const char *Direction(uint8_t endpoint) { return endpoint & 0x80 ? "IN" : "OUT"; }

}  // namespace

Replay::Replay(const DeviceSpec &spec)
    : Model(DescriptionOf(spec)),
      device_(spec.recording),
      file_(spec.file),
      paced_(spec.recordedSpeed) {
  // All lanes are made before LaneOf hands out pointers into lanes_; adding one later could move
  // them and leave such pointers dangling.
  for (uint8_t address : Endpoints()) {
    Lane lane;
    lane.endpoint = address;
    lanes_.push_back(lane);
  }
  size_t cut = 0;
  for (const RecordedTransfer &t : device_->transfers) {
    if (Lane *lane = LaneOf(t.endpoint)) {
      // Points into the recording, which the spec kept in the description holds alive. Recorded
      // order is kept within each endpoint, and transfers of endpoints without a lane are left
      // out.
      lane->transfers.push_back(&t);
      if (t.truncated) ++cut;
    }
  }
  if (cut != 0) {
    std::fprintf(stderr,
                 "brelk: replay of %s: the capture kept only part of the data of %zu "
                 "transfer(s); they are answered with the bytes recorded and their real length\n",
                 file_.c_str(), cut);
  }
  // Started last, when the lanes are complete. The thread idles until DueLocked gives it a time to
  // wake at.
  if (paced_) pacer_ = std::thread([this] { Pace(); });
}

Replay::~Replay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, because the pacer tests it with mu_ held before it waits; otherwise the
    // notification could fall between its test and its wait, and join would hang.
    stop_ = true;
  }
  paceCv_.notify_all();
  if (pacer_.joinable()) pacer_.join();
}

const Replay::Lane *Replay::LaneOf(uint8_t endpoint) const {
  for (const Lane &lane : lanes_) {
    if (lane.endpoint == endpoint) return &lane;
  }
  return nullptr;
}

Replay::Lane *Replay::LaneOf(uint8_t endpoint) {
  // The cast is sound because this overload runs only on a non-const Replay.
  return const_cast<Lane *>(std::as_const(*this).LaneOf(endpoint));
}

uint32_t Replay::Divergences() const {
  std::lock_guard<std::mutex> lock(mu_);
  return divergences_;
}

// Needs mu_ held. Counts and logs the departure, then skips the recorded transfer, so the host's
// next call is compared with the one after it. Past the end there is nothing to skip, and each
// further call counts again. The callers return the Stall as their own result.
Result Replay::DivergeLocked(Lane &lane, const std::string &what) {
  ++divergences_;
  if (lane.next < lane.transfers.size()) {
    std::fprintf(stderr, "brelk: replay of %s: record %zu (endpoint 0x%02x %s): %s\n",
                 file_.c_str(), lane.transfers[lane.next]->record, lane.endpoint,
                 Direction(lane.endpoint), what.c_str());
    ++lane.next;  // the recorded transfer is used up
    lane.outTaken = 0;
  } else {
    std::fprintf(stderr, "brelk: replay of %s: endpoint 0x%02x %s: %s\n", file_.c_str(),
                 lane.endpoint, Direction(lane.endpoint), what.c_str());
  }
  return Result::Stall;
}

bool Replay::DueLocked(const RecordedTransfer &t) {
  if (!paced_) return true;
  int64_t now = NowUs();
  // The first paced transfer asked for sets one time origin for all endpoints. If it was submitted
  // at 1000 and completed at 1500, and now is 70000, it is due at 70500; a completion recorded at
  // 4000 is then due at 73000, however late the host asks for it.
  if (startUs_ < 0) {
    startUs_ = now;
    firstRecordedUs_ = t.submittedUs;
  }
  int64_t due = startUs_ + (t.completedUs - firstRecordedUs_);
  if (now >= due) return true;
  // Only the earliest due time is kept, 0 meaning none. The pacer may be asleep until a later one,
  // so it is woken to shorten its wait.
  if (wakeAtUs_ == 0 || due < wakeAtUs_) {
    wakeAtUs_ = due;
    paceCv_.notify_all();
  }
  return false;
}

void Replay::Pace() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (wakeAtUs_ == 0) {
      paceCv_.wait(lock);
      continue;
    }
    int64_t wait = wakeAtUs_ - NowUs();
    if (wait > 0) {
      // The wait can end early, through an earlier due time, stop_ or a spurious wakeup, so the
      // loop looks at everything again.
      paceCv_.wait_for(lock, std::chrono::microseconds(wait));
      continue;
    }
    // Cleared before the listener runs: transfers that ask again and are still not due enter their
    // own times through DueLocked, so one slot serves all endpoints.
    wakeAtUs_ = 0;
    // The listener may call straight back into the data plane, which takes mu_.
    lock.unlock();
    NotifyChanged();
    lock.lock();
  }
}

// Plays the next record of the endpoint if the host sends just its length and bytes. These checks
// come before the due time, so a departure shows at once, and they run again on every retry after
// NotReady.
Result Replay::Out(uint8_t endpoint, const uint8_t *data, uint32_t length, uint32_t *accepted) {
  *accepted = 0;
  std::lock_guard<std::mutex> lock(mu_);
  Lane *lane = LaneOf(endpoint);
  if (lane == nullptr || (endpoint & 0x80) != 0) return Result::NoEndpoint;
  // A parked lane stays NotReady until Ended moves it past its record.
  if (lane->parked) return Result::NotReady;
  if (lane->next >= lane->transfers.size()) {
    return DivergeLocked(
        *lane, "the host sent " + std::to_string(length) + " bytes past the end of the recording");
  }
  const RecordedTransfer &t = *lane->transfers[lane->next];
  const uint32_t whole = t.OutLength();
  const uint32_t expected = whole > lane->outTaken ? whole - lane->outTaken : 0;
  if (length != expected) {
    return DivergeLocked(*lane, "the host sent " + std::to_string(length) +
                                    " bytes, the recording " + std::to_string(expected));
  }
  // Bytes past what the capture kept of a cut transfer match whatever they are.
  const uint8_t *want = t.out.data() + std::min<size_t>(lane->outTaken, t.out.size());
  const uint32_t known =
      t.out.size() > lane->outTaken ? static_cast<uint32_t>(t.out.size() - lane->outTaken) : 0;
  for (uint32_t i = 0; i < std::min(length, known); ++i) {
    if (data[i] != want[i]) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "byte %u differs: the host sent 0x%02x, the recording 0x%02x",
                    lane->outTaken + i, data[i], want[i]);
      return DivergeLocked(*lane, text);
    }
  }
  if (!t.completed) {  // the recording ended with it in flight
    lane->parked = true;
    return Result::NotReady;
  }
  if (!DueLocked(t)) return Result::NotReady;
  if (t.status == 0) {
    *accepted = length;
    ++lane->next;
    lane->outTaken = 0;
    return Result::Ok;
  }
  // -EPIPE is the Linux status of a stalled transfer. The stall uses up its record, so the next
  // OUT meets the following one.
  if (t.status == -EPIPE) {
    ++lane->next;
    lane->outTaken = 0;
    return Result::Stall;
  }
  // Ended without completing (timed out, aborted): what moved first moves
  // again, then the transfer waits for the host to end it.
  if (t.reported > lane->outTaken && length > 0) {
    *accepted = std::min<uint32_t>(t.reported - lane->outTaken, length);
    // Say 100 bytes were sent and the transfer was aborted after 64. The first call accepts 64;
    // the transport comes back with the other 36, which matches whole - outTaken, and with nothing
    // more to move the lane parks.
    lane->outTaken += *accepted;
    return Result::Ok;
  }
  lane->parked = true;
  return Result::NotReady;
}

Result Replay::OutWhole(uint8_t endpoint, const uint8_t *data, uint32_t length,
                        uint32_t *accepted) {
  *accepted = 0;
  {
    // Only looks whether the next record takes the whole transfer at once. Any other case is
    // NotReady, which uses up no record and counts no departure. The block ends before Out is
    // called, since Out locks mu_ itself.
    std::lock_guard<std::mutex> lock(mu_);
    Lane *lane = LaneOf(endpoint);
    if (lane == nullptr || lane->parked || lane->next >= lane->transfers.size()) {
      return Result::NotReady;
    }
    const RecordedTransfer &t = *lane->transfers[lane->next];
    if (!t.completed || t.status != 0 || lane->outTaken != 0 || t.OutLength() != length) {
      return Result::NotReady;
    }
  }
  return Out(endpoint, data, length, accepted);
}

// Answers a read with one whole record, never part of one: a record of 64 bytes satisfies a
// request for 512, but a request for 32 is a departure.
Result Replay::In(uint8_t endpoint, uint8_t *data, uint32_t length, uint32_t *produced,
                  uint32_t *reported) {
  *produced = 0;
  *reported = 0;
  std::lock_guard<std::mutex> lock(mu_);
  Lane *lane = LaneOf(endpoint);
  if (lane == nullptr || (endpoint & 0x80) == 0) return Result::NoEndpoint;
  if (lane->parked) return Result::NotReady;
  if (lane->next >= lane->transfers.size()) {
    return DivergeLocked(*lane, "the host read past the end of the recording");
  }
  const RecordedTransfer &t = *lane->transfers[lane->next];
  if (!t.completed) {
    lane->parked = true;
    return Result::NotReady;
  }
  if (t.status == -EPIPE) {
    if (!DueLocked(t)) return Result::NotReady;
    ++lane->next;
    return Result::Stall;
  }
  // A failed transfer that did read something goes on instead: its bytes are delivered as Ok, with
  // *reported equal to *produced.
  if (t.status != 0 && t.in.empty()) {  // timed out or aborted with nothing read
    lane->parked = true;
    return Result::NotReady;
  }
  // A transfer the capture cut short delivers its real length: what was
  // recorded, then zeros.
  const size_t delivered = t.truncated ? std::max<size_t>(t.in.size(), t.reported) : t.in.size();
  if (delivered > length) {
    return DivergeLocked(*lane, "the host asked for " + std::to_string(length) +
                                    " bytes, the recording delivered " + std::to_string(delivered));
  }
  if (!DueLocked(t)) return Result::NotReady;
  std::memcpy(data, t.in.data(), t.in.size());
  // With 64 bytes kept of a reported 512, 448 zeros follow. The std::max above keeps this
  // difference from wrapping below zero.
  std::memset(data + t.in.size(), 0, delivered - t.in.size());
  *produced = static_cast<uint32_t>(delivered);
  *reported = t.status == 0 ? t.reported : *produced;
  ++lane->next;
  return Result::Ok;
}

bool Replay::InExhausted(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Lane *lane = LaneOf(endpoint);
  // The same test by which In departs from the recording; an unknown endpoint counts as exhausted
  // too.
  return lane == nullptr || lane->next >= lane->transfers.size();
}

void Replay::Ended(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  Lane *lane = LaneOf(endpoint);
  if (lane == nullptr || lane->next >= lane->transfers.size()) return;
  const RecordedTransfer &t = *lane->transfers[lane->next];
  // The host ended the transfer the recording has ending so (or one queued
  // behind it, which the recording has aborted too).
  if (lane->parked || !t.completed || t.status != 0) {
    ++lane->next;
    lane->parked = false;
    lane->outTaken = 0;
  }
}

}  // namespace brelk::sim
