// Checker.cpp - the runner's model of the simulated bus and the library
// (RunnerImpl.h): what every call must answer, given the calls made and the
// answers seen so far, and the checks of the library's printed lines.
//
// Byte streams: on a loopback every byte handed to a write gets a position in
// a per-device stream (ByteStream.h) whose content the model knows; reads must
// return them once and in order, and may skip a byte only where a documented
// loss (a full upload queue, a switch-off, a close, a failed write, a device
// reset, a fault) happened while it was at risk.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "RunnerImpl.h"
#include "UsbSim.h"

namespace brelk::fuzz {

// ---------------------------------------------------------------- queries

// What the model believes now, for failure reports.
std::string Runner::ModelSummary() const {
  auto tri = [](Tri t) { return t == Tri::Yes ? "on" : t == Tri::No ? "off" : "?"; };
  std::string s = "listed [";
  for (auto &r : list_) {
    char buf[200];
    std::snprintf(buf, sizeof buf, " %s#%llu%s%s%s", Hex32(r->loc).c_str(),
                  static_cast<unsigned long long>(r->dev->serial),
                  r->dev->present ? "" : "(unplugged)", r->removalSure ? "" : "(removal unsure)",
                  r->open == Tri::Yes ? "(open)" : "");
    s += buf;
    if (r->open == Tri::Yes) {
      std::snprintf(buf, sizeof buf, "{up %s U %u..%u, down %s D %u..%u, src %d%s}", tri(r->up),
                    r->U.lo, r->U.hi, tri(r->down), r->D.lo, r->D.hi, r->srcSlot,
                    r->srcUnknown ? "?" : "");
      s += buf;
    }
  }
  s += " ] pending [";
  for (auto &d : pending_)
    s += " " + Hex32(d->loc) + "#" + std::to_string(d->serial) + (d->mayBeSkipped ? "?" : "");
  s += " ] faults [";
  for (auto &kv : armed_) s += " " + kv.first;
  s += " ]";
  if (listingLenient_) s += " matching-lost";
  if (portDead_) s += " port-dead";
  if (vendorMaybeDead_) s += " drain-may-have-stopped";
  s += " routine " + std::to_string(routine_);
  return s;
}

std::shared_ptr<Record> Runner::Lookup(uint32_t loc) const {
  for (auto &r : list_) {
    if (r->loc == loc) return r;
  }
  return nullptr;
}

uint32_t Runner::TargetLoc(const Step &s) const {
  if (s.Has("id")) return static_cast<uint32_t>(s.Int("id"));
  uint64_t slot = s.Int("d");
  return slot < kSlots ? slotLoc_[slot] : 0;
}

std::shared_ptr<SimDev> Runner::PresentAt(uint32_t loc) const {
  for (auto &d : sim_) {
    if (d->loc == loc) return d;
  }
  return nullptr;
}

bool Runner::AnyArmed(std::initializer_list<const char *> ops) const {
  for (const char *op : ops) {
    if (Armed(op)) return true;
  }
  return false;
}

// Faults that can make an arrival fail part-way or a drain stop early.
bool Runner::DiscoveryArmed() const {
  return AnyArmed(
      {"IOIteratorNext", "IOCreatePlugInInterfaceForService", "QueryInterface", "GetLocationID"});
}

// An open of this record must succeed: a working device, nothing armed that
// opening uses, and nothing that may still hold the device.
bool Runner::MustOpen(const Record &r) const {
  return r.dev->present && r.dev->spec.Openable() && !r.stuckOpenPossible &&
         !AnyArmed({"USBDeviceOpen", "GetNumberOfConfigurations", "GetConfigurationDescriptorPtr",
                    "SetConfiguration", "CreateInterfaceIterator", "IOIteratorNext",
                    "IOCreatePlugInInterfaceForService", "QueryInterface", "USBInterfaceOpen"});
}

bool Runner::WouldBlock(const Step &s) const {
  auto r = Lookup(TargetLoc(s));
  if (!r || r->open != Tri::Yes || s.Int("null") != 0) return false;  // fails at once
  const SimDev &d = *r->dev;
  const uint32_t len = static_cast<uint32_t>(s.Int("len"));
  if (!d.present) return false;  // the bus fails it at once
  if (s.op == "write") {
    if (r->down == Tri::Yes || r->wto != kTimeoutNone || !d.Loopback() || d.spec.Stalls(2))
      return false;
    return d.data.UnreadBound() + len > d.spec.fifo;
  }
  if (s.op == "read") {
    if (r->up == Tri::Yes || r->rto != kTimeoutNone || d.spec.Stalls(1)) return false;
    // Transfers on an endpoint complete in order: even a read of nothing
    // waits behind a read left in flight.
    if (len == 0) return r->orphanRead;
    if (d.spec.kind == Kind::SourceSink) return false;
    if (d.spec.kind == Kind::Trio) return !d.trioArmed;
    return r->orphanRead || !d.Checkable() || !d.data.SureAvailable();
  }
  if (s.op == "writeaux") {
    if (!d.Loopback() || d.spec.Stalls(4)) return false;
    return d.aux.UnreadBound() + len > d.spec.fifo;
  }
  if (s.op == "readinter") {
    if (len == 0 || d.spec.Stalls(3) || d.spec.kind == Kind::SourceSink) return false;
    if (d.spec.kind == Kind::Trio) return !d.trioArmed;
    return !d.Checkable() || !d.aux.SureAvailable();
  }
  return false;
}

// ----------------------------------------------------------------- updates

// A call on thread t needed the session's event source: the first one after
// open creates it on t's context (unless creating it may have failed).
void Runner::NoteSource(Record &r, int t, bool mayFail) {
  if (r.srcSlot != -1 || r.srcUnknown) return;
  if (mayFail || Armed("CreateInterfaceAsyncEventSource")) {
    r.srcUnknown = true;
    return;
  }
  r.srcSlot = t;
  r.srcGen = workerGen_[t];
}

// Completions may have run: upload queues may have grown (and overflowed),
// download queues shrunk. Applied to every session whatever context was
// iterated: wider bounds only weaken checks.
void Runner::AfterIteration() {
  for (auto &r : list_) {
    if (r->open == Tri::No) continue;
    if (r->up != Tri::No && (!r->readChainEnded || r->readTail)) {
      // An ended chain's last read may still bring one chunk.
      r->U.hi = r->readChainEnded ? std::min(kQueueBytes, r->U.hi + kChunk) : kQueueBytes;
      SimDev &d = *r->dev;
      // A full queue drops what does not fit: bytes beyond the 4032 oldest
      // unread ones may be among them.
      if (d.Loopback() && d.data.UnreadBound() > kQueueBytes - kChunk) {
        d.data.MarkLossy(d.data.MinState() + kQueueBytes - kChunk, d.data.Written());
      }
    }
    if (r->down != Tri::No && !r->writeChainEnded) r->D.lo = 0;
  }
}

// The upload queue is discarded, with a completed read or two not yet queued:
// the oldest unread bytes, as many as the queue may hold plus two chunks,
// counted from the furthest possible read position.
void Runner::LoseUpload(Record &r) {
  if (!r.dev->Loopback()) return;
  ByteStream &s = r.dev->data;
  s.MarkLossy(s.MinState(), s.CountForward(s.MaxState(), r.U.hi + 2 * kChunk));
}

// The download queue is discarded (the newest bytes accepted), with `extra`
// more before them (a chunk in flight).
void Runner::LoseDownload(Record &r, uint64_t extra) {
  if (!r.dev->Loopback()) return;
  r.dev->LoseNewestBuffered(r.D.hi + extra);
}

void Runner::ModelClose(Record &r) {
  if (r.open == Tri::No) return;
  if (r.up != Tri::No) LoseUpload(r);
  // Close aborts pipe 2: a chunk in flight is lost with the queue. A late
  // chunk from before the last switch-off too.
  LoseDownload(r, 2 * kChunk);
  if (Armed("USBDeviceClose")) r.stuckOpenPossible = true;
  r.open = Tri::No;
  r.ResetSession();
}

void Runner::ModelUnplug(const std::shared_ptr<SimDev> &dev) {
  dev->present = false;
  dev->drainedAtUnplug = dev->Loopback() && dev->data.Drained();
  for (auto &r : list_) {
    if (r->dev != dev || r->open == Tri::No) continue;
    if (r->up != Tri::No && !dev->drainedAtUnplug) noDeviceReadMsgOk_ = true;
    if (r->down != Tri::No) noDeviceWriteMsgOk_ = true;
  }
  sim_.erase(std::remove(sim_.begin(), sim_.end(), dev), sim_.end());
  auto it = std::find(pending_.begin(), pending_.end(), dev);
  if (it != pending_.end()) {
    pending_.erase(it);  // the library never hears of it
  } else {
    ++eventsSinceIter_;
  }
}

std::vector<uint32_t> Runner::ModelLocs() const {
  std::vector<uint32_t> v;
  for (auto &r : list_) v.push_back(r->loc);
  return v;
}

std::vector<uint32_t> Runner::ProbeList() {
  uint32_t *array = nullptr;
  int32_t n = api_.GetDeviceLocation(&array);
  std::vector<uint32_t> v;
  if (n < 0) Fail("getloc", "BrelkGetDeviceLocation returned %d", n);
  if (n > 0) {
    if (array == nullptr) Fail("getloc", "BrelkGetDeviceLocation returned %d and no array", n);
    v.assign(array, array + n);
  }
  free(array);
  return v;
}

void Runner::CheckListEquals(const std::vector<uint32_t> &locs, const char *where) {
  std::vector<uint32_t> want = ModelLocs();
  if (locs != want) {
    Fail("device-list", "%s: the library lists %s, expected %s", where, ListText(locs).c_str(),
         ListText(want).c_str());
  }
}

// An arrival for `loc` is due: the device is plugged, its arrival not handled,
// and every device of the same vendor plugged before it has arrived (or may
// have failed to: the drain of one vendor's iterator takes them in order).
bool Runner::TakeArrival(uint32_t loc, std::shared_ptr<SimDev> *out) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    auto d = pending_[i];
    if (d->loc != loc) continue;
    if (!d->spec.Matching() && !listingLenient_) continue;
    bool inOrder = true;
    for (size_t j = 0; j < i; ++j) {
      auto &e = pending_[j];
      if (e->spec.Matching() && e->spec.vid == d->spec.vid && !e->mayBeSkipped && !listingLenient_)
        inOrder = false;
    }
    if (!inOrder) continue;
    // The same vendor's earlier devices were passed over for good.
    std::deque<std::shared_ptr<SimDev>> rest;
    for (size_t j = 0; j < pending_.size(); ++j) {
      auto &e = pending_[j];
      if (j == i) continue;
      if (j < i && e->spec.vid == d->spec.vid && e->spec.Matching()) continue;
      rest.push_back(e);
    }
    pending_ = std::move(rest);
    *out = d;
    return true;
  }
  return false;
}

void Runner::Arrive(const std::shared_ptr<SimDev> &dev, const NotifyEvent *e) {
  auto r = std::make_shared<Record>();
  r->dev = dev;
  r->loc = dev->loc;
  const bool unregistered = interestFailsLeft_ > 0;
  if (unregistered) --interestFailsLeft_;
  r->removalSure = !unregistered && !portDead_;
  r->ResetSession();
  list_.push_back(r);
  if (e != nullptr && e->routine == 2 && e->acted) {
    CheckListEquals(e->seen, "BrelkGetDeviceLocation in the notify routine at an arrival");
    // The open found the first record of the location: an older one that has
    // not left yet, if there is one.
    auto target = Lookup(r->loc);
    if (e->openResult == 0) {
      if (target->open == Tri::Yes) {
        Fail("open", "BrelkOpenDevice(%s) in the notify routine opened a device that was open",
             Hex32(r->loc).c_str());
      }
      target->open = Tri::Yes;
      target->ResetSession();
      target->retiresAtOpen = retires_;
    } else if (e->openResult != -1) {
      Fail("open", "BrelkOpenDevice in the notify routine returned %d", e->openResult);
    } else if (target->open == Tri::No) {
      openMessagesOk_ = true;
      if (MustOpen(*target)) {
        Fail("open", "BrelkOpenDevice(%s) in the notify routine at its arrival failed",
             Hex32(r->loc).c_str());
      }
      if (Armed("USBDeviceClose")) target->stuckOpenPossible = true;
    }
  }
}

// Handles what the notify routine was told during the last iteration(s) of
// the loading thread's context.
void Runner::ProcessEvents(bool mainIteration) {
  std::vector<NotifyEvent> events = TakeNotifyEvents();
  for (auto &e : events) {
    if (!e.onMain)
      Fail("notify-thread", "the notify routine ran on a thread that is not the loading thread");
    if (!mainIteration) {
      Fail("notify-context",
           "the notify routine (arg %d) ran outside the loading thread's run loop", e.arg);
    }
    if (e.routine != routine_) {
      Fail("notify-routine", "notify routine %d was called while routine %d is installed",
           e.routine, routine_);
    }
    uint32_t u = static_cast<uint32_t>(e.arg);
    std::shared_ptr<SimDev> dev;
    if (TakeArrival(u, &dev) || (listingLenient_ && (dev = PresentAt(u)) != nullptr)) {
      Arrive(dev, &e);
      continue;
    }
    uint32_t gone = 0u - u;
    bool found = false;
    // The record that left: the first unplugged one of that location whose
    // removal was surely registered, else the newest whose removal may have
    // been (a failure armed for a count of registrations is used up by the
    // earliest arrivals, so an older record is the likelier one that never
    // registered).
    long pick = -1;
    for (size_t i = 0; i < list_.size(); ++i) {
      auto &r = list_[i];
      if (r->loc != gone || r->dev->present) continue;
      if (r->removalSure) {
        pick = static_cast<long>(i);
        break;
      }
      pick = static_cast<long>(i);
    }
    for (size_t i = pick < 0 ? list_.size() : static_cast<size_t>(pick); i < list_.size(); ++i) {
      auto r = list_[i];
      if (e.routine == 2 && e.acted) {
        CheckListEquals(e.seen, "BrelkGetDeviceLocation in the notify routine at a removal");
        if (e.openResult != -1 && !Lookup(u)) {
          Fail("open", "BrelkOpenDevice(%s) answered %d for an absent location", Hex32(u).c_str(),
               e.openResult);
        }
        // The routine closed the first record of the location: the one that
        // leaves, or an older one that has not left yet.
        auto closed = Lookup(gone);
        if (closed && closed->open != Tri::No) ModelClose(*closed);
      }
      list_.erase(list_.begin() + static_cast<long>(i));
      found = true;
      break;
    }
    if (!found) {
      Fail("notify-unexpected",
           "the notify routine was told %d (%s): no device due to arrive there and no listed "
           "device that left",
           e.arg, Hex32(u).c_str());
    }
  }
}

// In a listing learnt from BrelkGetDeviceLocation instead of the routine:
// old records may have left (only those unplugged), new ones arrived at the end.
void Runner::ReconcileList(const std::vector<uint32_t> &locs, const char *where, bool settled) {
  std::vector<std::shared_ptr<Record>> next;
  size_t i = 0;
  for (auto &r : list_) {
    // A device that left, whose removal is surely registered, has been
    // removed by now (the run loop ran): a later device at the same location
    // is the one listed. So has one whose removal is not sure, when the only
    // entry left at its location must be a device that has to be listed by
    // now (an old record still listed would have the new one after it).
    bool gone = !r->dev->present && r->removalSure;
    if (!r->dev->present && !gone && settled &&
        std::find(locs.begin() + static_cast<long>(std::min(i + 1, locs.size())), locs.end(),
                  r->loc) == locs.end()) {
      for (auto &d : pending_) gone = gone || (d->loc == r->loc && MustBeListedNow(*d));
    }
    if (!gone && i < locs.size() && locs[i] == r->loc) {
      next.push_back(r);
      ++i;
      continue;
    }
    if (!r->dev->present) continue;  // its removal was handled
    Fail("device-list", "%s: the library lists %s; %s is still plugged in and should be listed",
         where, ListText(locs).c_str(), Hex32(r->loc).c_str());
  }
  list_ = next;
  for (; i < locs.size(); ++i) {
    std::shared_ptr<SimDev> dev;
    if (listingLenient_ && !TakeArrival(locs[i], &dev)) dev = PresentAt(locs[i]);
    if (!dev && !TakeArrival(locs[i], &dev)) {
      Fail("device-list", "%s: the library lists %s; %s is not a device due to arrive", where,
           ListText(locs).c_str(), Hex32(locs[i]).c_str());
    }
    Arrive(dev, nullptr);
  }
}

// A plugged device whose arrival the library must have handled once the
// loading thread's context has run: one it matches, with no fault that may
// have made it skip the device, and not lost among too many events.
bool Runner::MustBeListedNow(const SimDev &d) const {
  return eventsSinceIter_ <= 32 && d.spec.Matching() && !d.mayBeSkipped && !vendorMaybeDead_ &&
         !listingLenient_;
}

// After an iteration of the loading thread's context every arrival and removal
// posted before it has been handled, unless a fault may have got in the way.
void Runner::MustHaveSettled() {
  if (eventsSinceIter_ > 32) return;
  for (auto &d : pending_) {
    if (MustBeListedNow(*d)) {
      Fail("arrival-missing", "%s was plugged in before the run loop ran and is not listed",
           Hex32(d->loc).c_str());
    }
  }
  for (auto &r : list_) {
    if (!r->dev->present && r->removalSure) {
      Fail("removal-missing", "%s was unplugged before the run loop ran and is still listed",
           Hex32(r->loc).c_str());
    }
  }
}

void Runner::ClearAllFaults() {
  for (const std::string &op : PlatformOperations()) UsbSimFail(op.c_str(), 0, 0);
  for (auto &kv : armed_) UsbSimFail(kv.first.c_str(), 0, 0);
  armed_.clear();
  interestFailsLeft_ = 0;
}

// sourcesink and trio: every IN transfer is a stretch of the k % 63 pattern.
void Runner::CheckPattern(SimDev &dev, int pipe, const uint8_t *data, uint32_t n, bool continuous) {
  if (!dev.Checkable() || n == 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    if (data[i] >= 63)
      Fail("pattern", "pipe %d of %s delivered byte %u at %u, not a pattern byte", pipe,
           Hex32(dev.loc).c_str(), data[i], i);
    if (continuous && i > 0 && data[i] != (data[i - 1] + 1) % 63) {
      Fail("pattern", "one read of pipe %d of %s broke the pattern at byte %u (%u after %u)", pipe,
           Hex32(dev.loc).c_str(), i, data[i], data[i - 1]);
    }
  }
  int &next = dev.nextPattern[pipe - 1];
  if (continuous && next >= 0 && data[0] != next) {
    Fail("pattern", "pipe %d of %s went on at %u, expected %d (bytes skipped or repeated)", pipe,
         Hex32(dev.loc).c_str(), data[0], next);
  }
  next = continuous ? (data[n - 1] + 1) % 63 : -1;
}

void Runner::FeedData(SimDev &dev, ByteStream &stream, const uint8_t *data, uint32_t n,
                      const char *what) {
  if (!dev.Loopback() || !dev.Checkable() || n == 0) return;
  std::string before = stream.Describe();
  size_t ok = stream.Feed(data, n);
  if (ok != n) {
    Fail("stream",
         "%s of %s returned %u bytes that are not the bytes written, in order, once: "
         "byte %zu (%02x) fits nowhere after those before it; %s. Model: %s",
         what, Hex32(dev.loc).c_str(), n, ok, data[ok], stream.Locate(data, n).c_str(),
         before.c_str());
  }
}

// ----------------------------------------------------- the library's output

namespace {
bool ParseStatus(const std::string &line, const char *prefix, const char *suffix,
                 uint32_t *status) {
  size_t n = std::strlen(prefix);
  if (line.compare(0, n, prefix) != 0) return false;
  size_t m = std::strlen(suffix);
  if (line.size() != n + 8 + m || line.compare(n + 8, m, suffix) != 0) return false;
  char *end = nullptr;
  std::string digits = line.substr(n, 8);
  *status = static_cast<uint32_t>(std::strtoul(digits.c_str(), &end, 16));
  return end != nullptr && *end == '\0';
}
}  // namespace

void Runner::CheckOutput() {
  if (outFd_ < 0) return;
  std::fflush(stdout);
  char buf[4096];
  for (;;) {
    ssize_t n = pread(outFd_, buf, sizeof buf, outRead_);
    if (n <= 0) break;
    outRead_ += n;
    outPartial_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  while ((nl = outPartial_.find('\n')) != std::string::npos) {
    std::string line = outPartial_.substr(0, nl);
    outPartial_.erase(0, nl + 1);
    if (verbose_) std::fprintf(stderr, "    | %s\n", line.c_str());
    uint32_t st = 0;
    auto armedWith = [&](const char *op) {
      auto it = armedThisStep_.find(op);
      return it != armedThisStep_.end() && it->second.count(static_cast<int32_t>(st)) != 0;
    };
    bool ok = false;
    if (ParseStatus(line, "Unable to perform asynchronous bulk read (", ")", &st)) {
      ok = armedWith("ReadPipeAsync") ||
           (static_cast<int32_t>(st) == kStNoDevice && noDeviceReadMsgOk_);
    } else if (ParseStatus(line, "Unable to perform asynchronous bulk write (", ")", &st)) {
      ok = armedWith("WritePipeAsync") ||
           (static_cast<int32_t>(st) == kStNoDevice && noDeviceWriteMsgOk_);
    } else if (ParseStatus(line, "error from asynchronous bulk write (", ")", &st)) {
      int32_t s = static_cast<int32_t>(st);
      ok = s == kStAborted || s == kStNoDevice || s == kStStalled || s == kStNotOpen;
    } else if (ParseStatus(line, "Unable to create asynchronous event source (", ")", &st)) {
      ok = armedWith("CreateInterfaceAsyncEventSource");
    } else if (ParseStatus(line, "IOServiceAddInterestNotification returned 0x", ".", &st)) {
      ok = armedWith("IOServiceAddInterestNotification");
    } else if (line.rfind("Couldn\u2019t get configuration descriptor", 0) == 0 ||
               line.rfind("Couldn\u2019t set configuration", 0) == 0 ||
               line.rfind("Unable to create a plug in", 0) == 0 ||
               line.rfind("Couldn\u2019t create a device interface", 0) == 0 ||
               line.rfind("Unable to open interface", 0) == 0) {
      ok = openMessagesOk_;
    }
    if (!ok) Fail("library-output", "unexpected line on standard output: \"%s\"", line.c_str());
  }
}

}  // namespace brelk::fuzz
