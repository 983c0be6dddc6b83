// Runner.cpp - the executor of the sequence runner (RunnerImpl.h): one random
// call sequence against libBrelkLib on the simulated bus, each step's calls
// made and their answers handed to the model's checks (Checker.cpp).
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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Generator.h"
#include "RunnerImpl.h"
#include "UsbSim.h"

#ifndef BRELK_LIB_PATH
#error "BRELK_LIB_PATH must name the libBrelkLib file under test"
#endif

#include "TsanGlibSources.h"

namespace brelk::fuzz {
namespace {

// ------------------------------------------------------------ notify routine

// The host's notify routines record each call for the main thread, which
// checks them after the iteration that ran them (Runner::ProcessEvents).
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

}  // namespace

std::vector<NotifyEvent> TakeNotifyEvents() {
  std::vector<NotifyEvent> events;
  std::lock_guard<std::mutex> lock(gEventMu);
  events.swap(gEvents);
  return events;
}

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

// ------------------------------------------------------------- execution

namespace {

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

}  // namespace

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
  if (!ResolveBrelkApi(handle_, &api_)) Fail("dlopen", "a Brelk function is missing");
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
  if (op == "IOServiceAddInterestNotification") interestFailsLeft_ = status == 0 ? 0 : count;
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

namespace {

// A burst's worker: until `stop`, closes and reopens the device, switches its
// buffered modes, or iterates its own context, as `mode` says; every call and
// its answer goes to `ops` (read by the main thread after the worker's job).
void BurstWorker(const BrelkApi &api, uint32_t loc, const std::string &mode, uint64_t seed,
                 GMainContext *context, const std::atomic<bool> &stop, std::vector<BurstOp> *ops) {
  Rng rng(seed);
  while (!stop.load()) {
    if (mode == "closeopen") {
      api.CloseDevice(loc);
      ops->push_back({0, 0});
      std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(300)));
      int32_t opened = api.OpenDevice(loc);
      ops->push_back({1, opened});
      if (opened == 0) ops->push_back({2, static_cast<int32_t>(api.SetTimeout(loc, 5, 2))});
      std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(600)));
    } else if (mode == "switch") {
      const bool up = rng.Below(2) == 0;
      const uint8_t on = static_cast<uint8_t>(rng.Below(2));
      uint32_t got = up ? api.SetBufUpload(loc, on) : api.SetBufDownload(loc, on);
      ops->push_back({(up ? 10 : 20) + on, static_cast<int32_t>(got)});
      std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(400)));
    } else {
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // Ends closed: no call of the main thread can then be left waiting.
  if (mode == "closeopen") {
    api.CloseDevice(loc);
    ops->push_back({0, 0});
  }
}

}  // namespace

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

  std::vector<BurstOp> ops;  // written by the worker, read after Wait()
  std::atomic<bool> stop{false};
  const uint64_t workerSeed = brng.Next();
  Worker *worker = WorkerAt(w);
  GMainContext *workerContext = worker->Context();
  const BrelkApi &api = api_;
  worker->Post([&api, &ops, &stop, &mode, workerSeed, workerContext, loc] {
    BurstWorker(api, loc, mode, workerSeed, workerContext, stop, &ops);
  });
  const bool downAtStart = r->down == Tri::Yes;
  const bool wrote = BurstTraffic(loc, *dev, brng, ms);
  stop.store(true);
  worker->Wait();

  AfterIteration();
  r->U.Any();
  r->D.Any();
  if (mode == "closeopen") return EndBurstCloseOpen(*r, ops, mustOpen);
  if (mode == "switch") return EndBurstSwitch(*r, ops, mustSwitch);
  // Buffered writes of this thread needed the event source, and each one
  // starts an idle write chain again.
  if (wrote && downAtStart) {
    NoteSource(*r, 0, false);
    r->writeChainEnded = false;
  }
}

// The main thread's side of a burst, for `ms` milliseconds: writes, reads,
// queue queries, ID queries and iterations of its context, each answer
// checked as far as the race leaves it defined. True when it wrote.
bool Runner::BurstTraffic(uint32_t loc, SimDev &dev, Rng &brng, int ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  bool wrote = false;
  while (Clock::now() < deadline) {
    switch (brng.Below(7)) {
      case 0:
      case 1: {
        uint32_t len = 1 + static_cast<uint32_t>(brng.Below(512));
        Buffer buf(len);
        uint64_t from = dev.data.Written();
        if (dev.Loopback()) dev.data.Fill(from, buf.bytes.get(), len);
        uint32_t io = len;
        uint32_t got = api_.WriteData(loc, buf.bytes.get(), &io);
        if (got > 1 || io > len || (got == 0 && io != len)) {
          Fail("burst", "BrelkWriteData during a burst answered %u with count %u of %u", got, io,
               len);
        }
        wrote = true;
        if (dev.Loopback()) {
          dev.data.Append(io);
          dev.data.MarkLossy(from, from + io);
          dev.NoteBuffered(from, from + io);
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
          FeedData(dev, dev.data, buf.bytes.get(), io, "BrelkReadData during a burst");
          if (!dev.Loopback()) CheckPattern(dev, 1, buf.bytes.get(), io, false);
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
        uint32_t want = static_cast<uint32_t>(dev.spec.vid) << 16 | dev.spec.pid;
        if (id != 0 && id != want) Fail("burst", "BrelkGetUsbID answered %s", Hex32(id).c_str());
        break;
      }
      default:
        IterateContext(0, 1);
        break;
    }
  }
  return wrote;
}

// After a burst of closes and reopens: every reopen of a device that must
// open did, every timeout set right after one took; the sequence goes on
// with the device open again.
void Runner::EndBurstCloseOpen(Record &r, const std::vector<BurstOp> &ops, bool mustOpen) {
  const uint32_t loc = r.loc;
  for (const BurstOp &op : ops) {
    if (op.what == 1 && op.result != 0 && mustOpen) {
      Fail("open", "reopening %s on a worker while the main thread moved data failed",
           Hex32(loc).c_str());
    }
    if (op.what == 2 && op.result != 1)
      Fail("timeout", "BrelkSetTimeout right after a reopen returned 0");
  }
  ModelClose(r);
  if (Armed("USBDeviceClose")) r.stuckOpenPossible = true;
  int32_t opened = api_.OpenDevice(loc);
  if (opened == 0) {
    r.open = Tri::Yes;
    r.ResetSession();
    r.retiresAtOpen = retires_;
  } else if (MustOpen(r)) {
    Fail("open", "reopening %s after a burst of closes failed", Hex32(loc).c_str());
  }
}

// After a burst of mode switches: every switch answered as it must, and the
// modes are what the last switches of each direction left.
void Runner::EndBurstSwitch(Record &r, const std::vector<BurstOp> &ops, bool mustSwitch) {
  for (const BurstOp &op : ops) {
    const bool on = op.what % 10 == 1, up = op.what < 20;
    if (op.result != 1 && (!on || !up || mustSwitch)) {
      Fail("mode", "switching buffered %s %s on a worker returned %d", up ? "upload" : "download",
           on ? "on" : "off", op.result);
    }
    Tri &m = up ? r.up : r.down;
    m = on && op.result == 1 ? Tri::Yes : Tri::No;
  }
  r.readChainEnded = false;
  r.readTail = false;
  r.writeChainEnded = false;
  if (r.srcSlot == -1) r.srcUnknown = true;
  if (Armed("AbortPipe")) r.orphanRead = true;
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
  Clock::time_point lastProgress = start;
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
    if (progress) lastProgress = Clock::now();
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
    // Stuck only when nothing moved for a while as well: a paced device
    // (speed=full) keeps its bytes back until the bus has carried the earlier
    // ones, for longer than many quick rounds take.
    if (quiet >= 80 && Clock::now() - lastProgress > std::chrono::milliseconds(200)) break;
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
    Generator generator(*this, opt_.seed, opt_.steps);
    for (;;) {
      Step s = generator.Next();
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

int RunSequence(const RunnerOptions &options) {
  static Runner *runner = new Runner(options);  // outlives threads left at exit
  return runner->Run();
}

}  // namespace brelk::fuzz
