// RunnerImpl.h - the sequence runner of Runner.h, in three parts that share
// this state:
//   Generator.cpp  the next step, from the sequence's seed and what the model
//                  knows (the steps aim mostly at devices that are there);
//   Runner.cpp     the executor: each step's calls, made on the threads the
//                  step names, and the run of a whole sequence;
//   Checker.cpp    the model of the bus and the library, and the checks of
//                  every answer and every line the library prints against it.
// Main thread only, unless a method says otherwise.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BrelkApi.h"
#include "FuzzCommon.h"
#include "Model.h"
#include "Runner.h"
#include "Workers.h"

namespace brelk::fuzz {

using brelk::BrelkApi;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 3;  // worker slots 1..3; slot 0 is the main thread

// Fixed location IDs of the device slots 0..4 (slot 3 has the top bit set, so
// its arrival reaches the notify routine as a negative number); slot 5 takes
// whatever the bus gives a description without a location.
inline constexpr uint32_t kSlotLoc[6] = {0x02100000, 0x02200000, 0x02300000,
                                         0x82400000, 0x02500000, 0x01100000};
constexpr int kSlots = 6;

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

// The notify routine's calls since the last time they were taken.
std::vector<NotifyEvent> TakeNotifyEvents();

// One call a worker made during a burst (Runner::ExecBurst).
struct BurstOp {
  int what;  // 0 close, 1 open, 2 timeout, 10/11 upload off/on, 20/21 download off/on
  int32_t result;
};

int64_t NowMs();
std::string Hex32(uint32_t v);
std::string ListText(const std::vector<uint32_t> &v);

class Runner {
 public:
  // The generator reads the model (Checker.cpp) to aim its steps.
  friend class Generator;

  explicit Runner(const RunnerOptions &options) : opt_(options) {}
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

  // A step that would wait for ever (the generator avoids it, the executor skips it).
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
  bool BurstTraffic(uint32_t loc, SimDev &dev, Rng &brng, int ms);
  void EndBurstCloseOpen(Record &r, const std::vector<BurstOp> &ops, bool mustOpen);
  void EndBurstSwitch(Record &r, const std::vector<BurstOp> &ops, bool mustSwitch);
  void ExecSettle();
  void SettleDevice(const std::shared_ptr<Record> &r);
  void ExecExitBlocked(const Step &s);
  void Teardown();

  // checked single calls used by composite steps
  uint32_t CheckedSetTimeout(uint32_t loc, uint32_t w, uint32_t r);
  uint32_t CheckedBufUpload(uint32_t loc, int t, uint8_t on);

  RunnerOptions opt_;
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
  // Registrations of a removal notification still due to fail: the library
  // registers one for each record right after listing it, so the records
  // listed next are the ones left without.
  uint32_t interestFailsLeft_ = 0;
  // output allowances of the current step
  bool openMessagesOk_ = false;
  bool noDeviceReadMsgOk_ = false;
  bool noDeviceWriteMsgOk_ = false;
  std::map<std::string, std::set<int32_t>> armedThisStep_;
};

}  // namespace brelk::fuzz
