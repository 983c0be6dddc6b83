// Runner.cpp - one random call sequence against libBrelkLib on the simulated
// bus, checked step by step against a model of what every call must answer.
//
// Threads: the model, the generator and every check live on the main thread,
// which loaded the library and iterates its context (arrivals, removals and
// the notify routine run there). Workers (Workers.h) run one library call or
// context iteration at a time for the main thread, which waits for them,
// except in two kinds of step that are concurrent on purpose: a "burst" (a
// worker closes and reopens, switches modes or iterates its context while the
// main thread moves data) and a "block" (a call that waits in the platform
// until another thread ends it). Their answers are then checked only as far
// as a race leaves them defined.
//
// Byte streams: on a loopback every byte handed to a write gets a position in
// a per-device stream (ByteStream.h) whose content the model knows; reads must
// return them once and in order, and may skip a byte only where a documented
// loss (a full upload queue, a switch-off, a close, a failed write, a device
// reset, a fault) happened while it was at risk.
#include "Runner.h"

#include <dlfcn.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BrelkApi.h"
#include "FuzzCommon.h"
#include "Model.h"
#include "UsbSim.h"
#include "Workers.h"

#ifndef BRELK_LIB_PATH
#error "BRELK_LIB_PATH must name the libBrelkLib file under test"
#endif

#include "TsanGlibSources.h"

namespace brelk::fuzz {
namespace {

using test::BrelkApi;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 3;  // worker slots 1..3; slot 0 is the main thread

// Fixed location IDs of the device slots 0..4 (slot 3 has the top bit set, so
// its arrival reaches the notify routine as a negative number); slot 5 takes
// whatever the bus gives a description without a location.
constexpr uint32_t kSlotLoc[6] = {0x02100000, 0x02200000, 0x02300000,
                                  0x82400000, 0x02500000, 0x01100000};
constexpr int kSlots = 6;

// ------------------------------------------------------------ notify routine

// One call of the host's notify routine, recorded where it ran and processed
// by the main thread after the iteration that ran it.
struct NotifyEvent {
  int routine = 0;  // 1 or 2
  int32_t arg = 0;
  bool onMain = false;
  bool acted = false;          // routine 2: it made calls back into the library
  int32_t openResult = 0;      // routine 2, arrival: BrelkOpenDevice's answer
  std::vector<uint32_t> seen;  // routine 2: BrelkGetDeviceLocation's answer
};

std::mutex gEventMu;
std::vector<NotifyEvent> gEvents;  // guarded by gEventMu
std::thread::id gMainThread;
std::atomic<const BrelkApi *> gRoutineApi{nullptr};

void Note(NotifyEvent e) {
  e.onMain = std::this_thread::get_id() == gMainThread;
  std::lock_guard<std::mutex> lock(gEventMu);
  gEvents.push_back(std::move(e));
}

// Routine 1 only records.
void RoutineRecord(int32_t location) {
  NotifyEvent e;
  e.routine = 1;
  e.arg = location;
  Note(std::move(e));
}

// Routine 2 calls back into the library as a host may: it lists the devices,
// opens a device on its arrival and closes it on its removal.
void RoutineActive(int32_t location) {
  NotifyEvent e;
  e.routine = 2;
  e.arg = location;
  const BrelkApi *api = gRoutineApi.load();
  if (api != nullptr) {
    e.acted = true;
    uint32_t *array = nullptr;
    int32_t n = api->GetDeviceLocation(&array);
    if (n > 0 && array != nullptr) e.seen.assign(array, array + n);
    free(array);
    // Arrivals are told with the location ID, removals with its negation; the
    // routine cannot tell them apart for IDs with the top bit set, so it opens
    // what is listed and closed, and closes what is listed and open.
    e.openResult = api->OpenDevice(static_cast<uint32_t>(location));
    api->CloseDevice(0u - static_cast<uint32_t>(location));
  }
  Note(std::move(e));
}

DeviceNotifyRoutine RoutineOf(int id) {
  return id == 1 ? RoutineRecord : id == 2 ? RoutineActive : nullptr;
}

// ------------------------------------------------------------------ runner

struct ApiCall;  // forward

class Runner {
 public:
  explicit Runner(const RunnerOptions &options) : opt_(options), rng_(options.seed) {}
  int Run();

 private:
  // --- infrastructure
  void StartWatchdog();
  void BeginStep(const Step &step);
  void EndStep();
  [[noreturn]] void Fail(const char *id, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  void CaptureOutput();
  void CheckOutput();
  void Log(const std::string &line);
  std::string ModelSummary() const;

  // --- threads and contexts
  Worker *WorkerAt(int t);
  bool ContextAlive(int slot, uint64_t gen) const {
    return slot == 0 || (slot > 0 && workers_[slot] != nullptr && workerGen_[slot] == gen);
  }
  template <typename F>
  void OnThread(int t, F f) {
    if (t <= 0) {
      f();
    } else {
      WorkerAt(t)->Run(std::function<void()>(f));
    }
  }
  void IterateContext(int t, int n);

  // --- model
  std::shared_ptr<Record> Lookup(uint32_t loc) const;
  uint32_t TargetLoc(const Step &s) const;
  bool Armed(const char *op) const { return armed_.count(op) != 0; }
  bool AnyArmed(std::initializer_list<const char *> ops) const;
  bool DiscoveryArmed() const;
  bool MustOpen(const Record &r) const;
  void NoteSource(Record &r, int t, bool mayFail);
  void AfterIteration();
  void LoseUpload(Record &r);
  void LoseDownload(Record &r, uint64_t extra);
  void ModelClose(Record &r);
  void ModelUnplug(const std::shared_ptr<SimDev> &dev);
  void ProcessEvents(bool mainIteration);
  bool TakeArrival(uint32_t loc, std::shared_ptr<SimDev> *out);
  void Arrive(const std::shared_ptr<SimDev> &dev, const NotifyEvent *e);
  // `settled`: right after an iteration of the loading thread's context.
  void ReconcileList(const std::vector<uint32_t> &locs, const char *where, bool settled = false);
  bool MustBeListedNow(const SimDev &d) const;
  void CheckListEquals(const std::vector<uint32_t> &locs, const char *where);
  std::vector<uint32_t> ModelLocs() const;
  std::vector<uint32_t> ProbeList();
  void MustHaveSettled();
  std::shared_ptr<SimDev> PresentAt(uint32_t loc) const;
  void ClearAllFaults();
  void CheckPattern(SimDev &dev, int pipe, const uint8_t *data, uint32_t n, bool continuous);
  void FeedData(SimDev &dev, ByteStream &stream, const uint8_t *data, uint32_t n, const char *what);

  // --- generation
  Step Generate();
  Step GenTargeted(const char *op);
  void PickTarget(Step *s, bool preferOpen);
  int PickThread(const Record *r);
  uint32_t PickLen();
  std::string PickDescription(int slot);
  bool WouldBlock(const Step &s) const;

  // --- execution
  void Execute(const Step &s);
  void ExecLoad(const Step &s);
  void ExecUnload();
  void ExecPlug(const Step &s);
  void ExecUnplug(const Step &s);
  void ExecFail(const Step &s);
  void ExecIter(const Step &s);
  void ExecRetire(const Step &s);
  void ExecNotify(const Step &s);
  void ExecGetLoc(const Step &s);
  void ExecOpen(const Step &s);
  void ExecClose(const Step &s);
  void ExecTimeout(const Step &s);
  void ExecWrite(const Step &s);
  void ExecRead(const Step &s);
  void ExecWriteAux(const Step &s);
  void ExecReadInter(const Step &s);
  void ExecPipeOp(const Step &s);
  void ExecBufSwitch(const Step &s);
  void ExecQuery(const Step &s);
  void ExecResetDevice(const Step &s);
  void ExecDeviceDscr(const Step &s);
  void ExecConfigDscr(const Step &s);
  void ExecUsbID(const Step &s);
  void ExecBlock(const Step &s);
  void ExecBurst(const Step &s);
  void ExecSettle();
  void SettleDevice(const std::shared_ptr<Record> &r);
  void ExecExitBlocked(const Step &s);
  void Teardown();

  // checked single calls used by composite steps
  uint32_t CheckedSetTimeout(uint32_t loc, uint32_t w, uint32_t r);
  uint32_t CheckedBufUpload(uint32_t loc, int t, uint8_t on);
  void SyncReadInto(uint32_t loc, int t, uint32_t len, bool nullBuf, bool nullLen,
                    bool allowUnsafe);

  RunnerOptions opt_;
  Rng rng_;
  int genPhase_ = 0;
  int prePlugs_ = 0;
  int generated_ = 0;
  int stepIndex_ = 0;
  std::string stepText_;
  bool verbose_ = false;
  FILE *log_ = nullptr;

  // watchdog: written by the main thread, read by the watchdog thread
  std::atomic<int64_t> stepStartMs_{0};
  std::atomic<bool> stepRunning_{false};
  std::mutex watchMu_;
  std::string watchText_;  // guarded by watchMu_

  // captured standard output (the library prints there)
  int outFd_ = -1;
  off_t outRead_ = 0;
  std::string outPartial_;

  // library
  void *handle_ = nullptr;
  BrelkApi api_{};
  bool loaded_ = false;
  int routine_ = 0;                  // installed notify routine: 0 none, 1 record, 2 active
  GMainContext *mainCtx_ = nullptr;  // null: the global default context

  // workers
  std::unique_ptr<Worker> workers_[kWorkers + 1];
  uint64_t retires_ = 0;  // contexts retired so far
  uint64_t workerGen_[kWorkers + 1] = {};
  std::vector<GMainContext *> keptContexts_;

  // bus model
  std::vector<std::shared_ptr<SimDev>> sim_;     // present devices, plug order
  std::deque<std::shared_ptr<SimDev>> pending_;  // plugged, arrival not handled yet
  uint32_t slotLoc_[kSlots];
  uint64_t plugs_ = 0;
  int eventsSinceIter_ = 0;

  // library model
  std::vector<std::shared_ptr<Record>> list_;
  bool listingLenient_ =
      false;               // the matching criteria may be lost: any device, any number of times
  bool portDead_ = false;  // no arrival or removal is ever delivered (port not on a run loop)
  bool vendorMaybeDead_ = false;  // an arrival drain may have stopped early

  // faults possibly armed: operation -> statuses
  std::map<std::string, std::set<int32_t>> armed_;
  // output allowances of the current step
  bool openMessagesOk_ = false;
  bool noDeviceReadMsgOk_ = false;
  bool noDeviceWriteMsgOk_ = false;
  std::map<std::string, std::set<int32_t>> armedThisStep_;
};

// ---------------------------------------------------------------- plumbing

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string ListText(const std::vector<uint32_t> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + Hex32(v[i]);
  return s + "]";
}

void Runner::Log(const std::string &line) {
  if (log_ != nullptr) {
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
  }
}

void Runner::Fail(const char *id, const char *fmt, ...) {
  char message[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s] at step %d: %s\n  %s\n  sequence seed 0x%016" PRIx64 "\n",
               kFailureMarker, id, stepIndex_, stepText_.c_str(), message, opt_.seed);
  std::fprintf(stderr, "  model: %s\n", ModelSummary().c_str());
  std::fflush(stderr);
  _exit(3);
}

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

void Runner::StartWatchdog() {
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!stepRunning_.load()) continue;
      if (NowMs() - stepStartMs_.load() < opt_.watchdogSeconds * 1000LL) continue;
      std::string text;
      {
        std::lock_guard<std::mutex> lock(watchMu_);
        text = watchText_;
      }
      std::fprintf(stderr,
                   "%s: a step ran for more than %d s: %s\n  sequence seed 0x%016" PRIx64 "\n",
                   kHangMarker, opt_.watchdogSeconds, text.c_str(), opt_.seed);
      std::fflush(stderr);
      _exit(4);
    }
  }).detach();
}

void Runner::BeginStep(const Step &step) {
  stepText_ = step.Text();
  Log(stepText_);
  if (verbose_) std::fprintf(stderr, "[%d] %s\n", stepIndex_, stepText_.c_str());
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchText_ = "step " + std::to_string(stepIndex_) + ": " + stepText_;
  }
  stepStartMs_.store(NowMs());
  stepRunning_.store(true);
  armedThisStep_ = armed_;
  openMessagesOk_ = false;
  // A read that completed before its device left may try to start the next
  // one and find the device gone; that is reported, unless nothing can have
  // completed (the device had delivered every byte written to it).
  noDeviceReadMsgOk_ = false;
  noDeviceWriteMsgOk_ = false;
  for (auto &r : list_) {
    if (r->dev->present || r->open == Tri::No) continue;
    if (r->up != Tri::No && (!r->dev->Loopback() || !r->dev->drainedAtUnplug))
      noDeviceReadMsgOk_ = true;
    if (r->down != Tri::No) noDeviceWriteMsgOk_ = true;
  }
}

void Runner::EndStep() {
  CheckOutput();
  stepRunning_.store(false);
  ++stepIndex_;
}

// The library prints to standard output: it goes to a memory file that is
// read after every step.
void Runner::CaptureOutput() {
  std::fflush(stdout);
  outFd_ = memfd_create("brelk-fuzz-stdout", 0);
  if (outFd_ >= 0) dup2(outFd_, STDOUT_FILENO);
}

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

// ----------------------------------------------------------- threads

Worker *Runner::WorkerAt(int t) {
  if (workers_[t] == nullptr) workers_[t] = std::make_unique<Worker>();
  return workers_[t].get();
}

// Iterates thread t's context n times, then takes in what ran: completions
// (AfterIteration) and, on the loading thread, arrivals and removals.
void Runner::IterateContext(int t, int n) {
  if (t == 0 && loaded_) {
    // Arrivals handled while these faults are armed may fail part-way; a
    // failed drain leaves that vendor's notification unarmed for good.
    if (DiscoveryArmed()) {
      for (auto &d : pending_) d->mayBeSkipped = true;
    }
    if (Armed("IOIteratorNext")) vendorMaybeDead_ = true;
  }
  if (t == 0) {
    for (int i = 0; i < n; ++i) g_main_context_iteration(mainCtx_, FALSE);
  } else {
    WorkerAt(t)->Iterate(n);
  }
  AfterIteration();
  if (t != 0 || !loaded_) {
    ProcessEvents(false);
    return;
  }
  ProcessEvents(true);
  if (routine_ == 0 && n > 0) {
    ReconcileList(ProbeList(), "after the run loop ran with no notify routine installed", true);
  }
}

// ------------------------------------------------------------------ model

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
  r->removalSure = !Armed("IOServiceAddInterestNotification") && !portDead_;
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
  std::vector<NotifyEvent> events;
  {
    std::lock_guard<std::mutex> lock(gEventMu);
    events.swap(gEvents);
  }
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

// ------------------------------------------------------------- execution

// A buffer of exactly `n` bytes on the heap (so that AddressSanitizer sees any
// access past it), filled with a sentinel.
struct Buffer {
  explicit Buffer(uint32_t n, uint8_t fill = 0xA5) : size(n), bytes(new uint8_t[n ? n : 1]) {
    std::memset(bytes.get(), fill, n ? n : 1);
  }
  bool Untouched(uint32_t from = 0, uint8_t fill = 0xA5) const {
    for (uint32_t i = from; i < size; ++i) {
      if (bytes[i] != fill) return false;
    }
    return true;
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// Runs `f` with standard error going to a memory file; returns what was
// written there (after passing it on to the real standard error).
std::string CaptureStderr(const std::function<void()> &f) {
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int fd = memfd_create("brelk-fuzz-stderr", 0);
  if (saved < 0 || fd < 0) {
    f();
    return std::string();
  }
  dup2(fd, STDERR_FILENO);
  f();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[1024];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return text;
}

void Runner::Execute(const Step &s) {
  const std::string &op = s.op;
  if (op == "config") {
    if (s.Int("mainctx") != 0 && mainCtx_ == nullptr && !loaded_) {
      // The loading thread runs a context of its own: arrivals and removals are
      // delivered there instead of on the global default context.
      mainCtx_ = g_main_context_new();
      g_main_context_push_thread_default(mainCtx_);
    }
    return;
  }
  if (op == "load") return ExecLoad(s);
  if (op == "plug") return ExecPlug(s);
  if (op == "unplug") return ExecUnplug(s);
  if (op == "fail") return ExecFail(s);
  if (op == "iter") return ExecIter(s);
  if (op == "retire") return ExecRetire(s);
  if (!loaded_) {
    Log("# skipped: the library is not loaded");
    return;
  }
  if (op == "unload") return ExecUnload();
  if (op == "version") {
    uint32_t v = 0;
    OnThread(static_cast<int>(s.Int("t")), [&] { v = api_.GetVersion(); });
    if (v != 1) Fail("version", "BrelkGetVersion returned %u", v);
    return;
  }
  if (op == "notify") return ExecNotify(s);
  if (op == "getloc") return ExecGetLoc(s);
  if (op == "open") return ExecOpen(s);
  if (op == "close") return ExecClose(s);
  if (op == "timeout") return ExecTimeout(s);
  if (op == "write") return ExecWrite(s);
  if (op == "read") return ExecRead(s);
  if (op == "writeaux") return ExecWriteAux(s);
  if (op == "readinter") return ExecReadInter(s);
  if (op == "pipe") return ExecPipeOp(s);
  if (op == "buf") return ExecBufSwitch(s);
  if (op == "query") return ExecQuery(s);
  if (op == "resetdev") return ExecResetDevice(s);
  if (op == "devdscr") return ExecDeviceDscr(s);
  if (op == "cfgdscr") return ExecConfigDscr(s);
  if (op == "usbid") return ExecUsbID(s);
  if (op == "block") return ExecBlock(s);
  if (op == "burst") return ExecBurst(s);
  if (op == "settle") return ExecSettle();
  if (op == "exitblocked") return ExecExitBlocked(s);
  Log("# skipped: unknown step");
}

void Runner::ExecLoad(const Step &s) {
  if (loaded_) {
    Log("# skipped: already loaded");
    return;
  }
  // Faults armed now may make the load list only some devices (adopted from
  // what it lists), lose the matching criteria (then both notifications match
  // every device), or leave the notification port off the run loop (then
  // nothing arrives or leaves any more).
  const bool lenient =
      DiscoveryArmed() ||
      AnyArmed({"IOServiceMatching", "CFNumberCreate", "IONotificationPortCreate",
                "IONotificationPortGetRunLoopSource", "IOServiceAddMatchingNotification"});
  const bool matchingLost = Armed("CFNumberCreate");
  const bool portDead = AnyArmed(
      {"IOServiceMatching", "IONotificationPortCreate", "IONotificationPortGetRunLoopSource"});
  const bool drainMayStop =
      portDead || AnyArmed({"IOServiceAddMatchingNotification", "IOIteratorNext"});
  handle_ = dlopen(BRELK_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) Fail("dlopen", "dlopen of the library failed: %s", dlerror());
  if (!test::ResolveBrelkApi(handle_, &api_)) Fail("dlopen", "a Brelk function is missing");
  loaded_ = true;
  gRoutineApi.store(&api_);
  list_.clear();
  pending_.clear();
  vendorMaybeDead_ = drainMayStop;
  portDead_ = portDead;
  listingLenient_ = lenient;
  eventsSinceIter_ = 0;
  routine_ = 0;
  for (auto &d : sim_) d->mayBeSkipped = false;
  if (!listingLenient_) {
    // The load lists what is present: one vendor's devices in arrival order,
    // then the other's.
    for (uint16_t vid : {uint16_t{0x5A17}, uint16_t{0x2E4D}}) {
      for (auto &d : sim_) {
        if (d->spec.Matching() && d->spec.vid == vid) Arrive(d, nullptr);
      }
    }
    CheckListEquals(ProbeList(), "right after the library was loaded");
  } else {
    pending_.assign(sim_.begin(), sim_.end());
    ReconcileList(ProbeList(), "right after the library was loaded with discovery faults armed");
    pending_.clear();
    listingLenient_ = matchingLost;
  }
  int routine = static_cast<int>(s.Int("r", 1));
  if (routine != 0) {
    if (api_.SetDeviceNotify(RoutineOf(routine)) != 1)
      Fail("notify", "BrelkSetDeviceNotify did not return 1");
    routine_ = routine;
  }
}

void Runner::ExecUnload() {
  for (auto &r : list_) ModelClose(*r);
  gRoutineApi.store(nullptr);
  if (dlclose(handle_) != 0) Fail("dlclose", "dlclose failed: %s", dlerror());
  handle_ = nullptr;
  api_ = BrelkApi{};
  loaded_ = false;
  list_.clear();
  pending_.clear();
  routine_ = 0;
}

void Runner::ExecPlug(const Step &s) {
  int slot = static_cast<int>(s.Int("d")) % kSlots;
  const bool null = s.Int("null") != 0;
  const std::string desc = s.Str("desc");
  uint32_t got = 0;
  std::string said = CaptureStderr([&] { got = UsbSimPlug(null ? nullptr : desc.c_str()); });
  DevSpec spec;
  Validity v = null ? Validity::Invalid : ParseSpec(desc, &spec);
  if (v == Validity::Invalid && got != 0) {
    Fail("sim-plug", "UsbSimPlug accepted a description it cannot read: answered %s",
         Hex32(got).c_str());
  }
  if (v == Validity::Valid) {
    if (spec.loc != 0) {
      uint32_t want = PresentAt(spec.loc) ? 0 : spec.loc;
      if (got != want)
        Fail("sim-plug", "UsbSimPlug answered %s, expected %s", Hex32(got).c_str(),
             Hex32(want).c_str());
    } else if (got == 0 || PresentAt(got)) {
      Fail("sim-plug", "UsbSimPlug without a location answered %s", Hex32(got).c_str());
    }
  }
  if (got == 0) {
    // One message, one line: whatever the description held.
    size_t nl = said.find('\n');
    bool oneLine = !said.empty() && nl == said.size() - 1;
    bool clean = true;
    for (size_t i = 0; i + 1 < said.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(said[i]);
      if (c < 0x20 || c == 0x7F) clean = false;
    }
    if (!oneLine || !clean) {
      Fail("sim-plug-message",
           "UsbSimPlug refused %s with a message that is not one clean line: %s",
           null ? "NULL" : Escape(desc).c_str(), Escape(said).c_str());
    }
    return;
  }
  auto dev = std::make_shared<SimDev>(spec, got, slot, ++plugs_);
  if (DiscoveryArmed()) dev->mayBeSkipped = true;
  sim_.push_back(dev);
  pending_.push_back(dev);
  slotLoc_[slot] = got;
  ++eventsSinceIter_;
}

void Runner::ExecUnplug(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto dev = PresentAt(loc);
  int got = UsbSimUnplug(loc);
  int want = dev ? 0 : -1;
  if (got != want)
    Fail("sim-unplug", "UsbSimUnplug(%s) answered %d, expected %d", Hex32(loc).c_str(), got, want);
  if (dev) ModelUnplug(dev);
}

void Runner::ExecFail(const Step &s) {
  const bool null = s.Int("null") != 0;
  const std::string op = s.Str("op");
  const int32_t status = static_cast<int32_t>(static_cast<uint32_t>(s.Int("st")));
  const uint32_t count = static_cast<uint32_t>(s.Int("n"));
  UsbSimFail(null ? nullptr : op.c_str(), status, count);
  if (null) return;
  if (count == 0 || status == 0) {
    armed_.erase(op);
  } else {
    armed_[op] = {status};
    armedThisStep_[op].insert(status);
  }
}

void Runner::ExecIter(const Step &s) {
  int t = static_cast<int>(s.Int("t")) % (kWorkers + 1);
  int n = static_cast<int>(s.Int("n", 1));
  IterateContext(t, n);
  if (t == 0 && loaded_ && n > 0) {
    MustHaveSettled();
    eventsSinceIter_ = 0;
  }
}

void Runner::ExecRetire(const Step &s) {
  int t = static_cast<int>(s.Int("t")) % (kWorkers + 1);
  if (t == 0 || workers_[t] == nullptr) return;
  GMainContext *kept = workers_[t]->Retire(s.Int("keep") == 0);
  if (kept != nullptr) keptContexts_.push_back(kept);
  workers_[t].reset();
  ++workerGen_[t];
  ++retires_;
}

void Runner::ExecNotify(const Step &s) {
  int routine = static_cast<int>(s.Int("r")) % 3;
  uint32_t got = 0;
  OnThread(static_cast<int>(s.Int("t")), [&] { got = api_.SetDeviceNotify(RoutineOf(routine)); });
  if (got != 1) Fail("notify", "BrelkSetDeviceNotify returned %u", got);
  routine_ = routine;
}

void Runner::ExecGetLoc(const Step &s) {
  int t = static_cast<int>(s.Int("t"));
  if (s.Int("null") != 0) {
    int32_t n = 1;
    OnThread(t, [&] { n = api_.GetDeviceLocation(nullptr); });
    if (n != 0) Fail("getloc", "BrelkGetDeviceLocation(NULL) returned %d", n);
    return;
  }
  uint32_t sentinel = 0;
  uint32_t *array = &sentinel;
  int32_t n = -1;
  OnThread(t, [&] { n = api_.GetDeviceLocation(&array); });
  std::vector<uint32_t> locs;
  if (n < 0) Fail("getloc", "BrelkGetDeviceLocation returned %d", n);
  if (n == 0 && array != nullptr)
    Fail("getloc", "BrelkGetDeviceLocation returned 0 and did not store NULL");
  if (n > 0) {
    if (array == nullptr || array == &sentinel)
      Fail("getloc", "BrelkGetDeviceLocation returned %d and no array", n);
    locs.assign(array, array + n);
    free(array);
  }
  // Arrivals and removals change the list only while the loading thread's
  // run loop runs, and the model follows each of those runs.
  CheckListEquals(locs, "BrelkGetDeviceLocation");
}

void Runner::ExecOpen(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  if (r && r->open == Tri::No) openMessagesOk_ = !MustOpen(*r);
  int32_t got = 0;
  OnThread(static_cast<int>(s.Int("t")), [&] { got = api_.OpenDevice(loc); });
  if (got != 0 && got != -1) Fail("open", "BrelkOpenDevice returned %d", got);
  if (!r) {
    if (got != -1)
      Fail("open", "BrelkOpenDevice(%s) opened a location that is not listed", Hex32(loc).c_str());
    return;
  }
  if (r->open == Tri::Yes) {
    if (got != -1)
      Fail("open", "BrelkOpenDevice(%s) opened a device that was open already", Hex32(loc).c_str());
    return;
  }
  if (got == 0) {
    r->open = Tri::Yes;
    r->ResetSession();
    r->retiresAtOpen = retires_;
    return;
  }
  if (r->open == Tri::No && MustOpen(*r)) {
    Fail("open", "BrelkOpenDevice(%s) failed on a closed, working device with no fault armed",
         Hex32(loc).c_str());
  }
  // A failed open closes the device again; if that close failed, the device
  // stays held.
  if (Armed("USBDeviceClose")) r->stuckOpenPossible = true;
}

void Runner::ExecClose(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  OnThread(static_cast<int>(s.Int("t")), [&] { api_.CloseDevice(loc); });
  if (r) ModelClose(*r);
}

uint32_t Runner::CheckedSetTimeout(uint32_t loc, uint32_t w, uint32_t rd) {
  auto r = Lookup(loc);
  uint32_t got = api_.SetTimeout(loc, w, rd);
  uint32_t want = r && r->open == Tri::Yes ? 1 : 0;
  if (got != want)
    Fail("timeout", "BrelkSetTimeout(%s) returned %u, expected %u", Hex32(loc).c_str(), got, want);
  if (got == 1) {
    r->wto = w;
    r->rto = rd;
  }
  return got;
}

void Runner::ExecTimeout(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  uint32_t w = static_cast<uint32_t>(s.Int("w")), rd = static_cast<uint32_t>(s.Int("r"));
  uint32_t got = 0;
  OnThread(static_cast<int>(s.Int("t")), [&] { got = api_.SetTimeout(loc, w, rd); });
  uint32_t want = r && r->open == Tri::Yes ? 1 : 0;
  if (got != want)
    Fail("timeout", "BrelkSetTimeout(%s) returned %u, expected %u", Hex32(loc).c_str(), got, want);
  if (got == 1) {
    r->wto = w;
    r->rto = rd;
  }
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

void Runner::ExecWrite(const Step &s) {
  uint32_t loc = TargetLoc(s);
  int t = static_cast<int>(s.Int("t"));
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  auto r = Lookup(loc);
  const bool open = r && r->open == Tri::Yes;
  if (open && WouldBlock(s)) {
    Log("# skipped: would wait for ever");
    return;
  }
  Buffer buf(len);
  SimDev *dev = r ? r->dev.get() : nullptr;
  uint64_t from = 0;
  if (dev != nullptr && dev->Loopback()) {
    from = dev->data.Written();
    dev->data.Fill(from, buf.bytes.get(), len);
  }
  uint32_t io = len;
  uint32_t got = 2;
  OnThread(t, [&] {
    got = api_.WriteData(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got > 1) Fail("write", "BrelkWriteData returned %u", got);
  if (null != 0) {
    if (got != 0)
      Fail("write", "BrelkWriteData with a NULL %s returned 1", null == 1 ? "buffer" : "count");
    return;
  }
  if (!open) {
    if (got != 0 || io != len) {
      Fail("write",
           "BrelkWriteData(%s) on a device that is not open answered %u with count %u (was %u)",
           Hex32(loc).c_str(), got, io, len);
    }
    return;
  }
  if (r->down == Tri::Yes) {
    if (got != 1) Fail("write", "a buffered BrelkWriteData returned 0");
    if (io > len) Fail("write", "a buffered write accepted %u of %u bytes", io, len);
    uint32_t lo = std::min(len, kQueueBytes - std::min(kQueueBytes, r->D.hi));
    uint32_t hi = std::min(len, kQueueBytes - std::min(kQueueBytes, r->D.lo));
    if (io < lo || io > hi) {
      Fail("download-queue", "a buffered write accepted %u of %u bytes while the queue held %u..%u",
           io, len, r->D.lo, r->D.hi);
    }
    uint32_t beforeLo = r->D.lo, beforeHi = r->D.hi;
    if (io < len) beforeLo = beforeHi = kQueueBytes - io;           // the queue was that full
    r->D.lo = beforeLo + io > kChunk ? beforeLo + io - kChunk : 0;  // one chunk may start at once
    r->D.hi = beforeHi + io;
    r->writeChainEnded = false;  // every buffered write starts an idle chain again
    if (dev->Loopback()) {
      dev->data.Append(io);
      dev->NoteBuffered(from, from + io);
      if (r->orphanRead) dev->data.MarkLossy(from, from + io);
    }
    NoteSource(*r, t, false);
    return;
  }
  if (io != len)
    Fail("write", "a synchronous BrelkWriteData changed the count from %u to %u", len, io);
  if (dev->spec.kind == Kind::Trio) {
    if (got != 0)
      Fail("write", "BrelkWriteData succeeded on a trio, whose pipe 2 is an IN endpoint");
    return;
  }
  bool must = dev->present && !AnyArmed({"WritePipe", "WritePipeTO"}) && !dev->spec.Stalls(2);
  if (dev->Loopback()) {
    must = must && dev->data.UnreadBound() + len <= dev->spec.fifo;
    dev->data.Append(len);
    // A read that an abort failed to end takes what comes next, and its
    // completion, with the mode off, drops it.
    if (got == 1 && !r->orphanRead) {
      dev->data.MarkSure(from, from + len);
    } else {
      dev->data.MarkLossy(from, from + len);
    }
  }
  if (must && got != 1) {
    Fail("write", "a synchronous write of %u bytes to %s failed with room in a working device", len,
         Hex32(loc).c_str());
  }
}

void Runner::ExecRead(const Step &s) {
  uint32_t loc = TargetLoc(s);
  int t = static_cast<int>(s.Int("t"));
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  auto r = Lookup(loc);
  const bool open = r && r->open == Tri::Yes;
  if (open && WouldBlock(s)) {
    Log("# skipped: would wait for ever");
    return;
  }
  if (open && null != 0) {
    Log("# skipped: NULL on an open device");
    return;
  }
  Buffer buf(len);
  uint32_t io = len;
  uint32_t got = 2;
  SimDev *dev = r ? r->dev.get() : nullptr;
  const bool sureBefore = dev != nullptr && dev->Checkable() && dev->data.SureAvailable();
  OnThread(t, [&] {
    got = api_.ReadData(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got > 1) Fail("read", "BrelkReadData returned %u", got);
  if (!open) {
    if (got != 0 || io != len || !buf.Untouched()) {
      Fail("read",
           "BrelkReadData(%s) on a device that is not open answered %u with count %u (was %u)%s",
           Hex32(loc).c_str(), got, io, len, buf.Untouched() ? "" : " and wrote into the buffer");
    }
    return;
  }
  if (io > len)
    Fail("read", "BrelkReadData delivered %u bytes, more than the %u asked for", io, len);
  if (r->up == Tri::Yes) {
    if (got != (len != 0 ? 1u : 0u))
      Fail("read", "a buffered read of %u bytes returned %u", len, got);
    uint32_t lo = std::min(len, r->U.lo), hi = std::min(len, r->U.hi);
    if (io < lo || io > hi) {
      Fail("upload-queue", "a buffered read of %u took %u bytes while the queue held %u..%u", len,
           io, r->U.lo, r->U.hi);
    }
    if (io < len) {
      r->U.Exact(0);
    } else {
      r->U.lo = r->U.lo > io ? r->U.lo - io : 0;
      r->U.hi -= io;
    }
    FeedData(*dev, dev->data, buf.bytes.get(), io, "a buffered BrelkReadData");
    if (!dev->Loopback()) CheckPattern(*dev, 1, buf.bytes.get(), io, false);
    return;
  }
  if (got != (io != 0 ? 1u : 0u))
    Fail("read", "a synchronous read delivered %u bytes and returned %u", io, got);
  const bool healthy =
      dev->present && !AnyArmed({"ReadPipe", "ReadPipeTO"}) && !dev->spec.Stalls(1);
  if (dev->Loopback()) {
    FeedData(*dev, dev->data, buf.bytes.get(), io, "a synchronous BrelkReadData");
    if (healthy && !r->orphanRead && sureBefore && len > 0 && io == 0) {
      Fail("read",
           "a synchronous read of %s returned nothing while written bytes wait in the device",
           Hex32(loc).c_str());
    }
    return;
  }
  CheckPattern(*dev, 1, buf.bytes.get(), io, true);
  const bool plain = healthy && dev->spec.shortN == 0 && dev->spec.overN == 0;
  if (dev->spec.kind == Kind::SourceSink && plain && io != len) {
    Fail("read", "a synchronous read of %u bytes from a sourcesink delivered %u", len, io);
  }
  if (dev->spec.kind == Kind::Trio && plain && dev->trioArmed && io != std::min(len, 512u)) {
    Fail("read", "a synchronous read of %u bytes from an armed trio delivered %u", len, io);
  }
}

void Runner::ExecWriteAux(const Step &s) {
  uint32_t loc = TargetLoc(s);
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  auto r = Lookup(loc);
  const bool open = r && r->open == Tri::Yes;
  if (open && (WouldBlock(s) || null != 0)) {
    Log("# skipped: would wait for ever, or NULL on an open device");
    return;
  }
  Buffer buf(len);
  SimDev *dev = r ? r->dev.get() : nullptr;
  uint64_t from = 0;
  if (dev != nullptr && dev->Loopback()) {
    from = dev->aux.Written();
    dev->aux.Fill(from, buf.bytes.get(), len);
  }
  uint32_t io = len, got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] {
    got = api_.WriteAuxData(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got > 1) Fail("writeaux", "BrelkWriteAuxData returned %u", got);
  if (io != len) Fail("writeaux", "BrelkWriteAuxData changed the count from %u to %u", len, io);
  if (!open) {
    if (got != 0)
      Fail("writeaux", "BrelkWriteAuxData(%s) succeeded on a device that is not open",
           Hex32(loc).c_str());
    return;
  }
  const bool must = dev->present && !Armed("WritePipe") && !dev->spec.Stalls(4);
  if (dev->Loopback()) {
    dev->aux.Append(len);
    if (got == 1) {
      dev->aux.MarkSure(from, from + len);
    } else {
      dev->aux.MarkLossy(from, from + len);
    }
  }
  if (dev->spec.kind == Kind::Trio && got == 1 && len > 0) dev->trioArmed = true;
  if (must && got != 1)
    Fail("writeaux", "BrelkWriteAuxData of %u bytes failed on a working device", len);
}

void Runner::ExecReadInter(const Step &s) {
  uint32_t loc = TargetLoc(s);
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  auto r = Lookup(loc);
  const bool open = r && r->open == Tri::Yes;
  if (open && (WouldBlock(s) || null != 0)) {
    Log("# skipped: would wait for ever, or NULL on an open device");
    return;
  }
  Buffer buf(len);
  uint32_t io = len, got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] {
    got = api_.ReadInter(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got > 1) Fail("readinter", "BrelkReadInter returned %u", got);
  if (!open) {
    if (got != 0 || io != len || !buf.Untouched()) {
      Fail("readinter",
           "BrelkReadInter(%s) on a device that is not open answered %u, count %u (was %u)",
           Hex32(loc).c_str(), got, io, len);
    }
    return;
  }
  SimDev *dev = r->dev.get();
  if (io > len) Fail("readinter", "BrelkReadInter delivered %u bytes into room for %u", io, len);
  const bool must = dev->present && !Armed("ReadPipe") && !dev->spec.Stalls(3);
  if (must && got != 1) Fail("readinter", "BrelkReadInter failed on a working device with data");
  if (got == 0) io = 0;  // a failed read moves nothing on the bus
  if (dev->Loopback()) {
    FeedData(*dev, dev->aux, buf.bytes.get(), io, "BrelkReadInter");
  } else {
    CheckPattern(*dev, 3, buf.bytes.get(), io, true);
  }
}

void Runner::ExecPipeOp(const Step &s) {
  uint32_t loc = TargetLoc(s);
  const std::string what = s.Str("op");
  const int pipe = static_cast<int>(s.Int("p"));  // 1 read, 2 write, 3 inter, 4 aux
  const bool abort = what == "abort";
  if (abort && pipe == 4) return;  // there is no abort call for the auxiliary pipe
  auto r = Lookup(loc);
  uint32_t got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] {
    if (abort) {
      got = pipe == 1   ? api_.AbortRead(loc)
            : pipe == 2 ? api_.AbortWrite(loc)
                        : api_.AbortInter(loc);
    } else {
      got = pipe == 1   ? api_.ResetRead(loc)
            : pipe == 2 ? api_.ResetWrite(loc)
            : pipe == 3 ? api_.ResetInter(loc)
                        : api_.ResetAux(loc);
    }
  });
  if (got > 1) Fail("pipe", "a pipe %s returned %u", what.c_str(), got);
  if (!r || r->open != Tri::Yes) {
    if (got != 0) Fail("pipe", "a pipe %s on a device that is not open returned 1", what.c_str());
    return;
  }
  const bool must = r->dev->present && !Armed(abort ? "AbortPipe" : "ResetPipe");
  if (must && got != 1)
    Fail("pipe", "%s of pipe %d failed on a working device", what.c_str(), pipe);
  if (!abort || got != 1) return;
  if (pipe == 1) {
    // The chain ends for good: the read in flight may still bring its chunk
    // (queued when its completion comes), and no read starts after it.
    if (r->up == Tri::Yes && !r->readChainEnded) {
      r->readChainEnded = true;
      r->readTail = true;
    }
    r->orphanRead = false;
  } else if (pipe == 2) {
    LoseDownload(*r, kChunk);  // the chunk in flight
    // The queued bytes wait for the next buffered write.
    if (r->down == Tri::Yes) r->writeChainEnded = true;
  }
}

uint32_t Runner::CheckedBufUpload(uint32_t loc, int t, uint8_t on) {
  Step s("buf");
  s.Set("t", static_cast<uint64_t>(t)).SetHex("id", loc).SetStr("dir", "up").Set("on", on);
  ExecBufSwitch(s);
  auto r = Lookup(loc);
  return r && r->up == Tri::Yes ? 1 : 0;
}

void Runner::ExecBufSwitch(const Step &s) {
  uint32_t loc = TargetLoc(s);
  int t = static_cast<int>(s.Int("t"));
  const bool up = s.Str("dir") == "up";
  const uint8_t on = static_cast<uint8_t>(s.Int("on"));
  auto r = Lookup(loc);
  uint32_t got = 2;
  OnThread(t, [&] { got = up ? api_.SetBufUpload(loc, on) : api_.SetBufDownload(loc, on); });
  if (got > 1) Fail("mode", "switching a buffered mode returned %u", got);
  if (!r || r->open != Tri::Yes) {
    if (got != 0) Fail("mode", "switching a buffered mode of a device that is not open returned 1");
    return;
  }
  const bool want = on != 0;
  Tri &mode = up ? r->up : r->down;
  if (want == (mode == Tri::Yes)) {
    if (got != 1) Fail("mode", "asking for the buffered mode that is already set returned 0");
    return;
  }
  if (!want) {
    if (got != 1) Fail("mode", "switching a buffered mode off returned 0");
    if (up) {
      LoseUpload(*r);
      if (Armed("AbortPipe")) r->orphanRead = true;
      r->readChainEnded = false;
      r->readTail = false;
    } else {
      LoseDownload(*r, kChunk);
      r->writeChainEnded = false;
    }
    mode = Tri::No;
    return;
  }
  if (!up) {
    if (got != 1) Fail("mode", "switching buffered download on returned 0");
    mode = Tri::Yes;
    r->D.Exact(0);
    r->writeChainEnded = false;
    return;
  }
  const bool must = r->dev->present && !AnyArmed({"ReadPipeAsync", "GetInterfaceAsyncEventSource",
                                                  "CreateInterfaceAsyncEventSource"});
  if (got == 1) {
    mode = Tri::Yes;
    r->U.Exact(0);
    r->readChainEnded = false;
    r->readTail = false;
    NoteSource(*r, t, false);
    r->dev->nextPattern[0] = -1;  // the chain reads the pattern stream now
    return;
  }
  if (must) Fail("mode", "switching buffered upload on failed on a working device");
  NoteSource(*r, t, true);
}

void Runner::ExecQuery(const Step &s) {
  uint32_t loc = TargetLoc(s);
  const bool up = s.Str("dir") == "up";
  auto r = Lookup(loc);
  uint32_t got = 0;
  OnThread(static_cast<int>(s.Int("t")),
           [&] { got = up ? api_.QueryBufUpload(loc) : api_.QueryBufDownload(loc); });
  const bool on = r && r->open == Tri::Yes && (up ? r->up : r->down) == Tri::Yes;
  if (!on) {
    if (got != 0xFFFFFFFFu)
      Fail("query", "a queue query of a device that is not open or not buffered returned %u", got);
    return;
  }
  Bounds &b = up ? r->U : r->D;
  if (got > kQueueBytes || got < b.lo || got > b.hi) {
    Fail(up ? "upload-queue" : "download-queue", "the %s queue holds %u bytes, expected %u..%u",
         up ? "upload" : "download", got, b.lo, b.hi);
  }
  b.Exact(got);
}

void Runner::ExecResetDevice(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  uint32_t got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] { got = api_.ResetDevice(loc); });
  if (got > 1) Fail("resetdev", "BrelkResetDevice returned %u", got);
  if (!r || r->open != Tri::Yes) {
    if (got != 0) Fail("resetdev", "BrelkResetDevice succeeded on a device that is not open");
    return;
  }
  if (r->dev->present && !Armed("ResetDevice") && got != 1)
    Fail("resetdev", "BrelkResetDevice failed on a working device");
  if (got != 1) return;
  // The device empties its FIFOs and ends every transfer waiting on it.
  SimDev &d = *r->dev;
  d.data.MarkAllUnreadLossy();
  d.aux.MarkAllUnreadLossy();
  d.trioArmed = false;
  for (int &p : d.nextPattern) p = -1;
  r->orphanRead = false;
}

void Runner::ExecDeviceDscr(const Step &s) {
  uint32_t loc = TargetLoc(s);
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  Buffer buf(len);
  uint32_t io = len, got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] {
    got = api_.GetDeviceDscr(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got != 0 || io != len || !buf.Untouched()) {
    Fail("devdscr", "BrelkGetDeviceDscr answered %u, count %u (was %u)%s", got, io, len,
         buf.Untouched() ? "" : ", and wrote into the buffer");
  }
}

void Runner::ExecConfigDscr(const Step &s) {
  uint32_t loc = TargetLoc(s);
  uint32_t len = static_cast<uint32_t>(s.Int("len"));
  int null = static_cast<int>(s.Int("null"));
  auto r = Lookup(loc);
  if (r && null != 0) {
    Log("# skipped: NULL for a listed device");
    return;
  }
  Buffer buf(len);
  uint32_t io = len, got = 2;
  OnThread(static_cast<int>(s.Int("t")), [&] {
    got = api_.GetConfigDscr(loc, null == 1 ? nullptr : buf.bytes.get(), null == 2 ? nullptr : &io);
  });
  if (got > 1) Fail("cfgdscr", "BrelkGetConfigDscr returned %u", got);
  const std::vector<uint8_t> desc = r ? r->dev->spec.ConfigDescriptor() : std::vector<uint8_t>();
  if (!r || desc.empty() || got == 0) {
    if (got != 0 || io != len || !buf.Untouched()) {
      Fail("cfgdscr",
           "BrelkGetConfigDscr(%s) answered %u, count %u (was %u) for a device with no "
           "descriptor to give",
           Hex32(loc).c_str(), got, io, len);
    }
    if (r && !desc.empty() && !Armed("GetConfigurationDescriptorPtr")) {
      Fail("cfgdscr", "BrelkGetConfigDscr(%s) failed for a listed device", Hex32(loc).c_str());
    }
    return;
  }
  const uint32_t l = std::min<uint32_t>(desc[0], static_cast<uint32_t>(desc.size()));
  const uint32_t n = std::min(l, len);
  const uint32_t wantIo = l < len ? l : len;
  bool same = std::memcmp(buf.bytes.get(), desc.data(), n) == 0;
  if (io != wantIo || !same || !buf.Untouched(n)) {
    Fail("cfgdscr", "BrelkGetConfigDscr(%s, room %u) stored count %u (expected %u)%s%s",
         Hex32(loc).c_str(), len, io, wantIo, same ? "" : ", bytes differ from the descriptor",
         buf.Untouched(n) ? "" : ", wrote past the copied bytes");
  }
}

void Runner::ExecUsbID(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  uint32_t got = 0;
  OnThread(static_cast<int>(s.Int("t")), [&] { got = api_.GetUsbID(loc); });
  if (!r || r->open != Tri::Yes) {
    if (got != 0)
      Fail("usbid", "BrelkGetUsbID of a device that is not open returned %s", Hex32(got).c_str());
    return;
  }
  uint32_t want = static_cast<uint32_t>(r->dev->spec.vid) << 16 | r->dev->spec.pid;
  if (got != want && !(got == 0 && AnyArmed({"GetDeviceVendor", "GetDeviceProduct"}))) {
    Fail("usbid", "BrelkGetUsbID returned %s, expected %s", Hex32(got).c_str(),
         Hex32(want).c_str());
  }
}

// ------------------------------------------------------- composite steps

// A read that waits in the platform until another thread ends it: an abort, a
// device reset, a close or an unplug, made while the read waits.
void Runner::ExecBlock(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  const bool inter = s.Str("kind") == "readinter";
  const std::string by = s.Str("by");
  const int on = static_cast<int>(s.Int("on")) % (kWorkers + 1);
  const uint32_t len = std::max<uint32_t>(1, static_cast<uint32_t>(s.Int("len", 64)));
  if (!r || r->open != Tri::Yes || !r->dev->present || (!inter && r->up == Tri::Yes)) {
    Log("# skipped: nothing to wait on");
    return;
  }
  if (!inter) CheckedSetTimeout(loc, r->wto, kTimeoutNone);
  auto dev = r->dev;
  Buffer buf(len);
  uint32_t io = len, got = 2;
  std::atomic<bool> done{false};
  const BrelkApi &api = api_;
  auto call = [&api, &done, &buf, &io, &got, inter, loc] {
    got =
        inter ? api.ReadInter(loc, buf.bytes.get(), &io) : api.ReadData(loc, buf.bytes.get(), &io);
    done.store(true);
  };
  std::thread temp;
  if (on == 0) {
    temp = std::thread(call);
  } else {
    WorkerAt(on)->Post(call);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(s.Int("ms", 2)));
  int resets = 0, aborts = 0;
  bool closed = false, unplugged = false;
  if (by == "abort" || by == "resetdev") {
    // Repeated: an abort made before the read started to wait does not end it.
    while (!done.load()) {
      if (by == "abort") {
        aborts += (inter ? api_.AbortInter(loc) : api_.AbortRead(loc)) == 1;
      } else {
        resets += api_.ResetDevice(loc) == 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (by == "close") {
    api_.CloseDevice(loc);
    closed = true;
  } else {
    if (UsbSimUnplug(loc) != 0) Fail("sim-unplug", "UsbSimUnplug of a present device failed");
    unplugged = true;
  }
  if (on == 0) {
    temp.join();
  } else {
    workers_[on]->Wait();
  }
  if (got > 1 || io > len)
    Fail("block", "an interrupted read answered %u with count %u of %u", got, io, len);
  // The call may have found the device closed already: 0, nothing written.
  const bool early = got == 0 && io == len && buf.Untouched();
  if (!inter && !early && got != (io != 0 ? 1u : 0u)) {
    Fail("block", "an interrupted BrelkReadData delivered %u and returned %u", io, got);
  }
  if (early || (inter && got == 0)) io = 0;  // nothing was read
  if (dev->Loopback()) {
    FeedData(*dev, inter ? dev->aux : dev->data, buf.bytes.get(), io,
             inter ? "an interrupted BrelkReadInter" : "an interrupted BrelkReadData");
  } else {
    if (resets > 0) dev->nextPattern[inter ? 2 : 0] = -1;  // a reset starts the pattern again
    CheckPattern(*dev, inter ? 3 : 1, buf.bytes.get(), io, true);
  }
  if (resets > 0) {
    dev->data.MarkAllUnreadLossy();
    dev->aux.MarkAllUnreadLossy();
    dev->trioArmed = false;
    for (int &p : dev->nextPattern) p = -1;
    r->orphanRead = false;
  }
  if (aborts > 0 && !inter) r->orphanRead = false;
  if (closed) ModelClose(*r);
  if (unplugged) ModelUnplug(dev);
}

// Main thread moves data on one device while a worker closes and reopens it,
// switches its buffered modes, or runs its own context, all at once. Only what
// a race leaves defined is checked during the burst; every byte in play is
// taken as possibly lost, but what is read must still come in order.
void Runner::ExecBurst(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  if (!r || r->open != Tri::Yes || !r->dev->present) {
    Log("# skipped: no open device");
    return;
  }
  const std::string mode = s.Str("mode");
  const int w = 1 + static_cast<int>(s.Int("w") % kWorkers);
  const int ms = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(s.Int("ms", 10), 1), 100));
  Rng brng(s.Int("rs"));
  CheckedSetTimeout(loc, 5, 2);
  auto dev = r->dev;
  dev->data.MarkAllUnreadLossy();
  for (int &p : dev->nextPattern) p = -1;
  // A close that fails to give the device back keeps it from opening again.
  const bool mustOpen = MustOpen(*r) && !Armed("USBDeviceClose");
  if (mode == "closeopen") openMessagesOk_ = !mustOpen;
  const bool mustSwitch = !AnyArmed(
      {"ReadPipeAsync", "GetInterfaceAsyncEventSource", "CreateInterfaceAsyncEventSource"});
  struct Op {
    int what;  // 0 close, 1 open, 2 timeout, 10/11 upload off/on, 20/21 download off/on
    int32_t result;
  };
  std::vector<Op> ops;  // written by the worker, read after Wait()
  std::atomic<bool> stop{false};
  const uint64_t workerSeed = brng.Next();
  Worker *worker = WorkerAt(w);
  GMainContext *workerContext = worker->Context();
  const BrelkApi &api = api_;
  worker->Post([&api, &ops, &stop, &mode, workerSeed, workerContext, loc] {
    Rng rng(workerSeed);
    while (!stop.load()) {
      if (mode == "closeopen") {
        api.CloseDevice(loc);
        ops.push_back({0, 0});
        std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(300)));
        int32_t opened = api.OpenDevice(loc);
        ops.push_back({1, opened});
        if (opened == 0) ops.push_back({2, static_cast<int32_t>(api.SetTimeout(loc, 5, 2))});
        std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(600)));
      } else if (mode == "switch") {
        const bool up = rng.Below(2) == 0;
        const uint8_t on = static_cast<uint8_t>(rng.Below(2));
        uint32_t got = up ? api.SetBufUpload(loc, on) : api.SetBufDownload(loc, on);
        ops.push_back({(up ? 10 : 20) + on, static_cast<int32_t>(got)});
        std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(400)));
      } else {
        g_main_context_iteration(workerContext, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    // Ends closed: no call of the main thread can then be left waiting.
    if (mode == "closeopen") {
      api.CloseDevice(loc);
      ops.push_back({0, 0});
    }
  });
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  const bool downAtStart = r->down == Tri::Yes;
  bool wrote = false;
  while (Clock::now() < deadline) {
    switch (brng.Below(7)) {
      case 0:
      case 1: {
        uint32_t len = 1 + static_cast<uint32_t>(brng.Below(512));
        Buffer buf(len);
        uint64_t from = dev->data.Written();
        if (dev->Loopback()) dev->data.Fill(from, buf.bytes.get(), len);
        uint32_t io = len;
        uint32_t got = api_.WriteData(loc, buf.bytes.get(), &io);
        if (got > 1 || io > len || (got == 0 && io != len)) {
          Fail("burst", "BrelkWriteData during a burst answered %u with count %u of %u", got, io,
               len);
        }
        wrote = true;
        if (dev->Loopback()) {
          dev->data.Append(io);
          dev->data.MarkLossy(from, from + io);
          dev->NoteBuffered(from, from + io);
        }
        break;
      }
      case 2:
      case 3: {
        uint32_t len = 1 + static_cast<uint32_t>(brng.Below(512));
        Buffer buf(len);
        uint32_t io = len;
        uint32_t got = api_.ReadData(loc, buf.bytes.get(), &io);
        if (got > 1 || io > len || (got == 0 && io != 0 && io != len)) {
          Fail("burst", "BrelkReadData during a burst answered %u with count %u of %u", got, io,
               len);
        }
        if (got == 1) {
          FeedData(*dev, dev->data, buf.bytes.get(), io, "BrelkReadData during a burst");
          if (!dev->Loopback()) CheckPattern(*dev, 1, buf.bytes.get(), io, false);
        }
        break;
      }
      case 4: {
        uint32_t q = brng.Below(2) ? api_.QueryBufUpload(loc) : api_.QueryBufDownload(loc);
        if (q > kQueueBytes && q != 0xFFFFFFFFu) Fail("burst", "a queue query answered %u", q);
        break;
      }
      case 5: {
        uint32_t id = api_.GetUsbID(loc);
        uint32_t want = static_cast<uint32_t>(dev->spec.vid) << 16 | dev->spec.pid;
        if (id != 0 && id != want) Fail("burst", "BrelkGetUsbID answered %s", Hex32(id).c_str());
        break;
      }
      default:
        IterateContext(0, 1);
        break;
    }
  }
  stop.store(true);
  worker->Wait();
  AfterIteration();
  r->U.Any();
  r->D.Any();
  if (mode == "closeopen") {
    for (const Op &op : ops) {
      if (op.what == 1 && op.result != 0 && mustOpen) {
        Fail("open", "reopening %s on a worker while the main thread moved data failed",
             Hex32(loc).c_str());
      }
      if (op.what == 2 && op.result != 1)
        Fail("timeout", "BrelkSetTimeout right after a reopen returned 0");
    }
    ModelClose(*r);
    if (Armed("USBDeviceClose")) r->stuckOpenPossible = true;
    // The sequence goes on with the device open again.
    int32_t opened = api_.OpenDevice(loc);
    if (opened == 0) {
      r->open = Tri::Yes;
      r->ResetSession();
      r->retiresAtOpen = retires_;
    } else if (MustOpen(*r)) {
      Fail("open", "reopening %s after a burst of closes failed", Hex32(loc).c_str());
    }
    return;
  }
  if (mode == "switch") {
    for (const Op &op : ops) {
      const bool on = op.what % 10 == 1, up = op.what < 20;
      if (op.result != 1 && (!on || !up || mustSwitch)) {
        Fail("mode", "switching buffered %s %s on a worker returned %d", up ? "upload" : "download",
             on ? "on" : "off", op.result);
      }
      Tri &m = up ? r->up : r->down;
      m = on && op.result == 1 ? Tri::Yes : Tri::No;
    }
    r->readChainEnded = false;
    r->readTail = false;
    r->writeChainEnded = false;
    if (r->srcSlot == -1) r->srcUnknown = true;
    if (Armed("AbortPipe")) r->orphanRead = true;
    return;
  }
  // Buffered writes of this thread needed the event source, and each one
  // starts an idle write chain again.
  if (wrote && downAtStart) {
    NoteSource(*r, 0, false);
    r->writeChainEnded = false;
  }
}

// Reads what the device still holds on the auxiliary loop; a read that waits
// for bytes the model is sure of is ended after a while and reported.
void Runner::ExecSettle() {
  ClearAllFaults();
  if (!loaded_) return;
  std::vector<std::shared_ptr<Record>> records = list_;
  std::set<uint32_t> seen;
  for (auto &r : records) {
    if (!seen.insert(r->loc).second || Lookup(r->loc) != r) continue;
    SettleDevice(r);
  }
}

void Runner::SettleDevice(const std::shared_ptr<Record> &r) {
  SimDev &d = *r->dev;
  const uint32_t loc = r->loc;
  if (r->open != Tri::Yes || !d.present || !d.Loopback() || !d.Checkable()) return;
  // Where this session's completions are delivered.
  std::vector<int> contexts;
  if (r->srcUnknown) {
    // The source may sit on a context that has been retired since.
    if (retires_ != r->retiresAtOpen) return;
    contexts.push_back(0);
    for (int t = 1; t <= kWorkers; ++t) {
      if (workers_[t] != nullptr) contexts.push_back(t);
    }
  } else if (r->srcSlot >= 0) {
    // Completions on a context nobody runs any more are never delivered:
    // nothing can be expected of this session.
    if (!ContextAlive(r->srcSlot, r->srcGen)) return;
    contexts.push_back(r->srcSlot);
  } else {
    contexts.push_back(0);
  }
  CheckedSetTimeout(loc, 20, 2);
  if (r->orphanRead) {
    Step abort("pipe");
    abort.SetHex("id", loc).SetStr("op", "abort").Set("p", 1);
    ExecPipeOp(abort);
  }
  const Clock::time_point start = Clock::now();
  int quiet = 0, toggles = 0;
  for (int round = 0;; ++round) {
    for (int t : contexts) IterateContext(t, 1);
    if (r->open != Tri::Yes || !d.present) return;
    const uint64_t fedBefore = d.data.Fed();
    const uint32_t queuedBefore = r->D.hi;
    Step rd("read");
    rd.SetHex("id", loc).Set("len", 8192);
    ExecRead(rd);
    if (r->down == Tri::Yes) {
      Step q("query");
      q.SetHex("id", loc).SetStr("dir", "down");
      ExecQuery(q);
      // A chain that ended on an error leaves the rest for the next buffered
      // write, even an empty one.
      if (r->D.hi > 0 && round % 4 == 3) {
        Step kick("write");
        kick.SetHex("id", loc).Set("len", 0);
        ExecWrite(kick);
      }
    }
    const bool progress = d.data.Fed() != fedBefore || r->D.hi < queuedBefore;
    quiet = progress ? 0 : quiet + 1;
    const bool queueEmpty = r->down != Tri::Yes || r->D.hi == 0;
    if (quiet >= 12 && queueEmpty && d.data.Complete()) break;
    if (quiet >= 12 && r->up == Tri::Yes && toggles < 2) {
      // An ended read chain starts again only after an off/on switch.
      ++toggles;
      quiet = 0;
      CheckedBufUpload(loc, 0, 0);
      CheckedBufUpload(loc, 0, 1);
      continue;
    }
    if (quiet >= 80) break;
    if (Clock::now() - start > std::chrono::seconds(10)) {
      Log("# settle: bytes still moving after 10 s, not judged");
      return;
    }
  }
  // A stalled pipe moves nothing: the loopback fills and the writes wait.
  const bool flows = !d.spec.Stalls(1) && !d.spec.Stalls(2);
  if (r->down == Tri::Yes && r->D.hi > 0 && flows) {
    Fail("download-stuck",
         "%u bytes stay in the download queue of %s while the context of its completions (%s) runs",
         r->D.hi, Hex32(loc).c_str(), r->srcUnknown ? "any" : std::to_string(r->srcSlot).c_str());
  }
  if (flows && !d.data.Complete()) {
    Fail("bytes-lost", "%s: written bytes never came back (first missing position %" PRIu64 "): %s",
         Hex32(loc).c_str(), d.data.FirstMissing(), d.data.Describe().c_str());
  }
  if (d.spec.Stalls(3) || d.spec.Stalls(4)) return;
  while (d.aux.SureAvailable()) {
    const uint64_t fedBefore = d.aux.Fed();
    Buffer buf(8192);
    uint32_t io = 8192, got = 2;
    std::atomic<bool> done{false};
    const BrelkApi &api = api_;
    std::thread reader([&] {
      got = api.ReadInter(loc, buf.bytes.get(), &io);
      done.store(true);
    });
    const Clock::time_point asked = Clock::now();
    bool rescued = false;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Clock::now() - asked > std::chrono::seconds(2)) {
        rescued = true;
        api_.AbortInter(loc);
      }
    }
    reader.join();
    if (rescued) {
      Fail("aux-lost", "BrelkReadInter on %s waited for bytes that were written and never read: %s",
           Hex32(loc).c_str(), d.aux.Describe().c_str());
    }
    if (got != 1) Fail("readinter", "BrelkReadInter failed on a working device with data");
    FeedData(d, d.aux, buf.bytes.get(), io, "BrelkReadInter");
    if (d.aux.Fed() == fedBefore) break;
  }
  if (!d.aux.Complete()) {
    Fail("aux-lost", "%s: bytes written to the auxiliary pipe never came back: %s",
         Hex32(loc).c_str(), d.aux.Describe().c_str());
  }
}

// Ends the process while a thread waits in an untimed read: the library's
// unload at exit must leave that thread nothing freed to touch.
void Runner::ExecExitBlocked(const Step &s) {
  uint32_t loc = TargetLoc(s);
  auto r = Lookup(loc);
  if (!r || r->open != Tri::Yes || !r->dev->present || !r->dev->Loopback() || r->up != Tri::No ||
      !r->dev->data.Drained()) {
    Log("# skipped: no idle open loopback");
    return;
  }
  CheckedSetTimeout(loc, r->wto, kTimeoutNone);
  const BrelkApi *api = &api_;
  std::thread([api, loc] {
    uint8_t byte[64];
    uint32_t n = sizeof byte;
    api->ReadData(loc, byte, &n);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CheckOutput();
  Log("# exit while a reader waits");
  if (log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
  std::exit(0);
}

void Runner::Teardown() {
  ClearAllFaults();
  if (loaded_) {
    std::vector<std::shared_ptr<SimDev>> present = sim_;
    for (auto &d : present) {
      if (UsbSimUnplug(d->loc) != 0) Fail("sim-unplug", "UsbSimUnplug of a present device failed");
      ModelUnplug(d);
    }
    Step it("iter");
    it.Set("t", 0).Set("n", 2);
    ExecIter(it);
    CheckListEquals(ProbeList(), "after every device was unplugged");
    ExecUnload();
  } else {
    for (auto &d : std::vector<std::shared_ptr<SimDev>>(sim_)) {
      UsbSimUnplug(d->loc);
      ModelUnplug(d);
    }
  }
  // Nothing of the unloaded library may run from here on.
  IterateContext(0, 2);
  for (int t = 1; t <= kWorkers; ++t) {
    if (workers_[t] == nullptr) continue;
    IterateContext(t, 2);
    workers_[t]->Retire(true);
    workers_[t].reset();
  }
  for (GMainContext *c : keptContexts_) g_main_context_unref(c);
  keptContexts_.clear();
  if (mainCtx_ != nullptr) {
    g_main_context_pop_thread_default(mainCtx_);
    g_main_context_unref(mainCtx_);
    mainCtx_ = nullptr;
  }
}

// -------------------------------------------------------------- generation

int Runner::PickThread(const Record *r) {
  if (r != nullptr && r->srcSlot > 0 && rng_.Chance(0.4)) return r->srcSlot;
  return rng_.Chance(0.75) ? 0 : static_cast<int>(rng_.Range(1, kWorkers));
}

uint32_t Runner::PickLen() {
  uint64_t k = rng_.Below(100);
  if (k < 5) return 0;
  if (k < 40) return static_cast<uint32_t>(rng_.Range(1, 64));
  if (k < 70) return static_cast<uint32_t>(rng_.Range(65, 512));
  if (k < 90) return static_cast<uint32_t>(rng_.Range(513, 4096));
  return static_cast<uint32_t>(rng_.Range(4097, 8192));
}

// Sets the step's target: mostly listed devices (open ones when asked), also
// absent, stale and garbage location IDs.
void Runner::PickTarget(Step *s, bool preferOpen) {
  std::vector<int> listed, open;
  for (int slot = 0; slot < kSlots; ++slot) {
    auto r = Lookup(slotLoc_[slot]);
    if (!r) continue;
    listed.push_back(slot);
    if (r->open == Tri::Yes) open.push_back(slot);
  }
  uint64_t k = rng_.Below(100);
  if (k < 78 && !listed.empty()) {
    const std::vector<int> &from = preferOpen && !open.empty() && rng_.Chance(0.85) ? open : listed;
    s->Set("d", static_cast<uint64_t>(from[rng_.Below(from.size())]));
  } else if (k < 92) {
    s->Set("d", rng_.Below(kSlots));  // absent, stale, pending or listed
  } else {
    uint32_t garbage;
    switch (rng_.Below(5)) {
      case 0:
        garbage = 0;
        break;
      case 1:
        garbage = 0xFFFFFFFFu;
        break;
      case 2:
        garbage = static_cast<uint32_t>(rng_.Next());
        break;
      case 3:
        garbage = slotLoc_[rng_.Below(kSlots)] ^ (1u << rng_.Below(32));
        break;
      default:
        garbage = 0u - slotLoc_[rng_.Below(kSlots)];
        break;
    }
    s->SetHex("id", garbage);
  }
}

Step Runner::GenTargeted(const char *op) {
  Step s(op);
  PickTarget(&s, true);
  s.Set("t", static_cast<uint64_t>(PickThread(Lookup(TargetLoc(s)).get())));
  return s;
}

std::string Runner::PickDescription(int slot) {
  static const char *const kBad[] = {"",
                                     "   ",
                                     "bogus",
                                     "loopback@",
                                     "loopback@0",
                                     "loopback@123456789",
                                     "loopback@0xZZ",
                                     "loopback:fifo=0",
                                     "loopback:fifo=abc",
                                     "loopback:speed=warp",
                                     "loopback:stall=0x99",
                                     "loopback:short=0",
                                     "loopback:vid=12345",
                                     "loopback:config=some",
                                     "loopback:iface=",
                                     "loopback::",
                                     "loopback:fifo=10:fifo=20",
                                     "loopback:nokey",
                                     "loop\x01"
                                     "back",
                                     "trio:stall=0x02",
                                     "loopback:desc=medium",
                                     "sourcesink:over=-1",
                                     "loopback,trio",
                                     "loopback:fifo=99999999999",
                                     "\x1b[31mloopback",
                                     "loopback:x=1\x07",
                                     "sourcesink@0x1:pid=",
                                     "trio@fffffffff",
                                     "loopback\tx",
                                     "loopback:speed=full\r\nbogus"};
  if (rng_.Chance(0.06)) return kBad[rng_.Below(sizeof kBad / sizeof kBad[0])];
  DevSpec sp;
  uint64_t k = rng_.Below(100);
  sp.kind = k < 72 ? Kind::Loopback : k < 88 ? Kind::SourceSink : Kind::Trio;
  sp.loc = slot < 5 ? kSlotLoc[slot] : 0;
  if (rng_.Chance(0.1)) sp.vid = 0x2E4D;
  if (rng_.Chance(0.03)) sp.vid = 0x1234;
  if (rng_.Chance(0.03)) sp.pid = static_cast<uint16_t>(rng_.Below(0x10000));
  if (rng_.Chance(0.12)) sp.speed = static_cast<int>(rng_.Range(1, 2));
  if (rng_.Chance(0.3)) {
    static const uint32_t kFifo[] = {1, 7, 63, 64, 65, 100, 512, 1000, 4096, 8192, 16384, 65536};
    sp.fifo = kFifo[rng_.Below(sizeof kFifo / sizeof kFifo[0])];
    if (rng_.Chance(0.02)) sp.fifo = 1u << 20;
  }
  if (rng_.Chance(0.04)) sp.stall = sp.Pipe(static_cast<int>(rng_.Range(1, 4)));
  if (rng_.Chance(0.06)) sp.shortN = static_cast<uint32_t>(rng_.Range(1, 100));
  if (rng_.Chance(0.03)) sp.overN = static_cast<uint32_t>(rng_.Range(1, 100));
  if (rng_.Chance(0.02)) sp.noConfig = true;
  if (rng_.Chance(0.02)) sp.noIface = true;
  if (rng_.Chance(0.03)) sp.desc = rng_.Chance(0.5) ? -1 : 1;
  std::string text = sp.Render();
  if (rng_.Chance(0.03)) text = " " + text + "\t";
  return text;
}

Step Runner::Generate() {
  // The start: how the loading thread runs its loop, devices present at load,
  // sometimes a fault armed before it, then the load.
  if (genPhase_ == 0) {
    genPhase_ = 1;
    prePlugs_ = static_cast<int>(rng_.Below(4));
    Step s("config");
    s.Set("mainctx", rng_.Chance(0.1) ? 1 : 0);
    return s;
  }
  if (genPhase_ == 1) {
    if (prePlugs_ > 0) {
      --prePlugs_;
      Step s("plug");
      int slot = static_cast<int>(rng_.Below(kSlots));
      s.Set("d", static_cast<uint64_t>(slot)).SetStr("desc", PickDescription(slot));
      return s;
    }
    genPhase_ = 2;
    if (rng_.Chance(0.04)) {
      genPhase_ = 1;
      prePlugs_ = 0;
      Step s("fail");
      static const char *const kLoadOps[] = {
          "IOServiceMatching", "CFNumberCreate",
          "IOIteratorNext",    "IOServiceAddInterestNotification",
          "GetLocationID",     "IONotificationPortGetRunLoopSource"};
      s.SetStr("op", kLoadOps[rng_.Below(6)])
          .SetHex("st", static_cast<uint32_t>(kStError))
          .Set("n", rng_.Range(1, 3));
      genPhase_ = 5;  // load next
      return s;
    }
  }
  if (genPhase_ == 2 || genPhase_ == 5) {
    genPhase_ = 3;
    Step s("load");
    s.Set("r", rng_.Chance(0.3) ? 2 : 1);
    return s;
  }
  if (genPhase_ == 3 && generated_ >= opt_.steps) {
    genPhase_ = 4;
    return Step("settle");
  }
  if (genPhase_ == 4) {
    genPhase_ = 6;
    if (loaded_ && rng_.Chance(0.05)) {
      Step s("exitblocked");
      PickTarget(&s, true);
      return s;
    }
    if (loaded_ && rng_.Chance(0.2)) return Step("unload");
    return Step("settle");
  }
  if (genPhase_ == 6) return Step();
  ++generated_;

  if (!loaded_) {
    uint64_t k = rng_.Below(100);
    if (k < 55) {
      Step s("load");
      s.Set("r", rng_.Chance(0.3) ? 2 : 1);
      return s;
    }
    if (k < 75) {
      Step s("iter");
      s.Set("t", 0).Set("n", rng_.Range(1, 3));
      return s;
    }
    if (k < 85) {
      Step s("iter");
      s.Set("t", rng_.Range(1, kWorkers)).Set("n", rng_.Range(1, 3));
      return s;
    }
    if (k < 93) {
      Step s("plug");
      int slot = static_cast<int>(rng_.Below(kSlots));
      s.Set("d", static_cast<uint64_t>(slot)).SetStr("desc", PickDescription(slot));
      return s;
    }
    Step s("unplug");
    s.Set("d", rng_.Below(kSlots));
    return s;
  }

  struct Choice {
    const char *name;
    double weight;
  };
  const double present = static_cast<double>(sim_.size());
  const Choice choices[] = {
      {"plug", present < 5 ? 5.0 : 0.4},
      {"unplug", present > 0 ? 2.2 : 0.3},
      {"fail", 2.2},
      {"clearfail", armed_.empty() ? 0.0 : 3.0},
      {"iter0", 12},
      {"iterw", 4},
      {"open", 7},
      {"close", 2.5},
      {"timeout", 4.5},
      {"write", 11},
      {"read", 11},
      {"writeaux", 2.5},
      {"readinter", 2.5},
      {"pipe", 4},
      {"bufup", 5},
      {"bufdown", 5},
      {"query", 5},
      {"resetdev", 0.8},
      {"devdscr", 0.6},
      {"cfgdscr", 1.5},
      {"usbid", 1.5},
      {"getloc", 1.5},
      {"version", 0.3},
      {"notify", 0.8},
      {"retire", 0.5},
      {"unload", 0.3},
      {"block", 1.2},
      {"burst", 1.2},
      {"settle", 0.6},
  };
  double total = 0;
  for (const Choice &c : choices) total += c.weight;
  double x = static_cast<double>(rng_.Next() >> 11) * 0x1.0p-53 * total;
  std::string pick = choices[0].name;
  for (const Choice &c : choices) {
    if (x < c.weight) {
      pick = c.name;
      break;
    }
    x -= c.weight;
  }

  if (pick == "plug") {
    int slot = static_cast<int>(rng_.Below(kSlots));
    for (int tries = 0; tries < 4 && PresentAt(slotLoc_[slot]); ++tries)
      slot = static_cast<int>(rng_.Below(kSlots));
    Step s("plug");
    s.Set("d", static_cast<uint64_t>(slot));
    if (rng_.Chance(0.01)) {
      s.Set("null", 1);
    } else {
      s.SetStr("desc", PickDescription(slot));
    }
    return s;
  }
  if (pick == "unplug") {
    Step s("unplug");
    if (!sim_.empty() && rng_.Chance(0.9)) {
      s.Set("d", static_cast<uint64_t>(sim_[rng_.Below(sim_.size())]->slot));
    } else {
      PickTarget(&s, false);
    }
    return s;
  }
  if (pick == "fail") {
    Step s("fail");
    const auto &ops = PlatformOperations();
    uint64_t k = rng_.Below(100);
    if (k < 3) {
      s.Set("null", 1);
    } else if (k < 8) {
      static const char *const kBogus[] = {"", "Bogus", "readpipe", "ReadPipe ", "AbortPipe\n"};
      s.SetStr("op", kBogus[rng_.Below(5)]);
    } else {
      s.SetStr("op", ops[rng_.Below(ops.size())]);
    }
    static const int32_t kStatus[] = {kStError,
                                      kStNoMemory,
                                      kStNoResources,
                                      kStNotResponding,
                                      kStAborted,
                                      kStNoDevice,
                                      static_cast<int32_t>(0x80000004),
                                      0};
    int32_t st = kStatus[rng_.Below(8)];
    if (rng_.Chance(0.05)) st = static_cast<int32_t>(rng_.Next());
    s.SetHex("st", static_cast<uint32_t>(st));
    uint64_t n = rng_.Below(100);
    s.Set("n", n < 40 ? 1 : n < 75 ? rng_.Range(2, 5) : n < 90 ? rng_.Range(6, 100) : 0);
    return s;
  }
  if (pick == "clearfail") {
    auto it = armed_.begin();
    std::advance(it, static_cast<long>(rng_.Below(armed_.size())));
    Step s("fail");
    s.SetStr("op", it->first).SetHex("st", 0).Set("n", 0);
    return s;
  }
  if (pick == "iter0" || pick == "iterw") {
    Step s("iter");
    s.Set("t", pick == "iter0" ? 0 : rng_.Range(1, kWorkers))
        .Set("n", rng_.Chance(0.8) ? 1 : rng_.Range(2, 8));
    return s;
  }
  if (pick == "open") {
    Step s("open");
    // closed listed devices first
    std::vector<int> closed;
    for (int slot = 0; slot < kSlots; ++slot) {
      auto r = Lookup(slotLoc_[slot]);
      if (r && r->open == Tri::No) closed.push_back(slot);
    }
    if (!closed.empty() && rng_.Chance(0.8)) {
      s.Set("d", static_cast<uint64_t>(closed[rng_.Below(closed.size())]));
    } else {
      PickTarget(&s, false);
    }
    s.Set("t", static_cast<uint64_t>(PickThread(nullptr)));
    return s;
  }
  if (pick == "close") return GenTargeted("close");
  if (pick == "timeout") {
    Step s = GenTargeted("timeout");
    auto pickTimeout = [this]() -> uint32_t {
      static const uint32_t kTo[] = {0, 1, 2, 5, 10, 20, 50, kTimeoutNone};
      static const int kW[] = {10, 10, 15, 20, 15, 10, 5, 15};
      uint64_t y = rng_.Below(100);
      for (int i = 0; i < 8; ++i) {
        if (y < static_cast<uint64_t>(kW[i])) return kTo[i];
        y -= static_cast<uint64_t>(kW[i]);
      }
      return 5;
    };
    s.Set("w", pickTimeout()).Set("r", pickTimeout());
    return s;
  }
  if (pick == "write" || pick == "read" || pick == "writeaux" || pick == "readinter") {
    Step s = GenTargeted(pick.c_str());
    uint32_t len = PickLen();
    if (pick == "writeaux" || pick == "readinter") len = std::min<uint32_t>(len, 1024);
    s.Set("len", len);
    auto r = Lookup(TargetLoc(s));
    const bool open = r && r->open == Tri::Yes;
    if ((!open || pick == "write") && rng_.Chance(0.06)) s.Set("null", rng_.Range(1, 2));
    if (WouldBlock(s)) {
      // Make it answerable instead: bytes to read, or a finite timeout.
      if (pick == "readinter") {
        Step w("writeaux");
        w.args = s.args;
        return w;
      }
      if (pick == "writeaux") {
        Step rd("readinter");
        rd.args = s.args;
        return rd;
      }
      Step t("timeout");
      t.args = {s.args[0], {"t", "0"}};
      t.Set("w", rng_.Range(0, 20)).Set("r", rng_.Range(0, 10));
      return t;
    }
    return s;
  }
  if (pick == "pipe") {
    Step s = GenTargeted("pipe");
    s.SetStr("op", rng_.Chance(0.6) ? "abort" : "reset").Set("p", rng_.Range(1, 4));
    return s;
  }
  if (pick == "bufup" || pick == "bufdown") {
    Step s = GenTargeted("buf");
    s.SetStr("dir", pick == "bufup" ? "up" : "down");
    uint64_t k = rng_.Below(100);
    s.Set("on", k < 55 ? 1 : k < 95 ? 0 : rng_.Range(2, 255));
    return s;
  }
  if (pick == "query") {
    Step s = GenTargeted("query");
    s.SetStr("dir", rng_.Chance(0.5) ? "up" : "down");
    return s;
  }
  if (pick == "resetdev") return GenTargeted("resetdev");
  if (pick == "devdscr" || pick == "cfgdscr") {
    Step s = GenTargeted(pick.c_str());
    s.Set("len", rng_.Chance(0.8) ? rng_.Below(65) : rng_.Below(8193));
    auto r = Lookup(TargetLoc(s));
    if ((pick == "devdscr" || !r) && rng_.Chance(0.1)) s.Set("null", rng_.Range(1, 2));
    return s;
  }
  if (pick == "usbid") return GenTargeted("usbid");
  if (pick == "getloc") {
    Step s("getloc");
    s.Set("t", static_cast<uint64_t>(PickThread(nullptr)));
    if (rng_.Chance(0.1)) s.Set("null", 1);
    return s;
  }
  if (pick == "version") {
    Step s("version");
    s.Set("t", static_cast<uint64_t>(PickThread(nullptr)));
    return s;
  }
  if (pick == "notify") {
    Step s("notify");
    uint64_t k = rng_.Below(100);
    s.Set("t", static_cast<uint64_t>(PickThread(nullptr))).Set("r", k < 20 ? 0 : k < 60 ? 1 : 2);
    return s;
  }
  if (pick == "retire") {
    Step s("retire");
    s.Set("t", rng_.Range(1, kWorkers)).Set("keep", rng_.Chance(0.3) ? 1 : 0);
    return s;
  }
  if (pick == "unload") return Step("unload");
  if (pick == "block") {
    Step s("block");
    PickTarget(&s, true);
    const bool inter = rng_.Chance(0.5);
    s.SetStr("kind", inter ? "readinter" : "readdata");
    static const char *const kBy[] = {"abort", "abort", "resetdev", "close", "unplug"};
    s.SetStr("by", kBy[rng_.Below(5)]).Set("on", rng_.Below(kWorkers + 1));
    s.Set("len", rng_.Range(1, 512)).Set("ms", rng_.Range(1, 5));
    return s;
  }
  if (pick == "burst") {
    Step s("burst");
    PickTarget(&s, true);
    static const char *const kMode[] = {"closeopen", "switch", "iterate"};
    s.SetStr("mode", kMode[rng_.Below(3)]).Set("w", rng_.Below(kWorkers));
    s.Set("ms", rng_.Range(3, 25)).SetHex("rs", rng_.Next());
    return s;
  }
  return Step("settle");
}

// ---------------------------------------------------------------- the run

int Runner::Run() {
  gMainThread = std::this_thread::get_id();
  verbose_ = opt_.verbose;
  for (int i = 0; i < kSlots; ++i) slotLoc_[i] = kSlotLoc[i];
  if (!opt_.logPath.empty()) log_ = std::fopen(opt_.logPath.c_str(), "w");
  char header[128];
  std::snprintf(header, sizeof header, "# brelk_fuzz steps, sequence seed 0x%016" PRIx64,
                opt_.seed);
  Log(header);
  CaptureOutput();
  StartWatchdog();
  if (!opt_.replayPath.empty()) {
    std::ifstream in(opt_.replayPath);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", opt_.replayPath.c_str());
      return 2;
    }
    std::vector<Step> steps;
    std::string line;
    while (std::getline(in, line)) {
      Step s;
      if (Step::Parse(line, &s)) steps.push_back(std::move(s));
    }
    for (const Step &s : steps) {
      if (s.op == "teardown") continue;  // always done at the end
      BeginStep(s);
      Execute(s);
      EndStep();
    }
  } else {
    for (;;) {
      Step s = Generate();
      if (s.op.empty()) break;
      BeginStep(s);
      Execute(s);
      EndStep();
    }
  }
  Step end("teardown");
  BeginStep(end);
  Teardown();
  EndStep();
  if (log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
  return 0;
}

}  // namespace

int RunSequence(const RunnerOptions &options) {
  static Runner *runner = new Runner(options);  // outlives threads left at exit
  return runner->Run();
}

}  // namespace brelk::fuzz
