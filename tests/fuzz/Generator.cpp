// Generator.cpp - see Generator.h.
#include "Generator.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "RunnerImpl.h"

namespace brelk::fuzz {

// ------------------------------------------------------------------ phases

Step Generator::Next() {
  // The tests below run top to bottom and each stage sets phase_ before it returns, so a stage
  // that yields no step falls into the next test within the same call. Their order is therefore
  // the order of a sequence: config, early plugs, load, body, settle, ending.
  if (phase_ == Phase::Config) {
    // How the loading thread runs its loop, and how many devices are there
    // before the load.
    phase_ = Phase::PrePlug;
    // Draws 0 to 3 early plugs; with 0 the following call goes straight on to the load.
    prePlugs_ = static_cast<int>(rng_.Below(4));
    Step s("config");
    s.Set("mainctx", rng_.Chance(0.1) ? 1 : 0);
    return s;
  }
  if (phase_ == Phase::PrePlug) {
    if (prePlugs_ > 0) {
      --prePlugs_;
      return StartPlug();
    }
    phase_ = Phase::Load;
    // phase_ already says Load here, so a fault returned now is followed by the load step on the
    // next call.
    if (rng_.Chance(0.04)) return LoadFault();
  }
  if (phase_ == Phase::Load) {
    phase_ = Phase::Body;
    return Load();
  }
  // generated_ counts body steps alone, not config, early plugs, load or the closing steps. It is
  // tested before the increment, so steps_ of 100 gives exactly 100 of them.
  if (phase_ == Phase::Body && generated_ >= steps_) {
    phase_ = Phase::End;
    return Step("settle");
  }
  if (phase_ == Phase::End) return Ending();
  // Nothing in this function leaves Done, so further calls keep returning a step with an empty
  // operation name.
  if (phase_ == Phase::Done) return Step();
  ++generated_;
  // loaded_ is read afresh on each call, so the sequence moves between the two sets of choices as
  // the library is loaded and unloaded.
  return m_.loaded_ ? Body() : Unloaded();
}

// Takes a slot without checking whether it is occupied, so early plugs can name the same slot
// twice. Plug, used in the body, tries to avoid that.
Step Generator::StartPlug() {
  Step s("plug");
  int slot = static_cast<int>(rng_.Below(kSlots));
  s.Set("d", static_cast<uint64_t>(slot)).SetStr("desc", PickDescription(slot));
  return s;
}

// A fault armed before the load, in what the load itself uses.
Step Generator::LoadFault() {
  Step s("fail");
  // The Below(6) draw must match the number of names in this table.
  static const char *const kLoadOps[] = {"IOServiceMatching", "CFNumberCreate",
                                         "IOIteratorNext",    "IOServiceAddInterestNotification",
                                         "GetLocationID",     "IONotificationPortGetRunLoopSource"};
  s.SetStr("op", kLoadOps[rng_.Below(6)])
      .SetHex("st", static_cast<uint32_t>(kStError))
      .Set("n", rng_.Range(1, 3));
  return s;
}

Step Generator::Load() {
  Step s("load");
  s.Set("r", rng_.Chance(0.3) ? 2 : 1);
  return s;
}

// After the final settle: sometimes an exit while a reader waits, or an
// unload, else one more settle.
Step Generator::Ending() {
  // Set before any return, so one step at most follows the final settle. With the library loaded
  // that step is exitblocked in 5% of cases, unload in 19% (0.2 of the remaining 95%), and
  // otherwise a second settle.
  phase_ = Phase::Done;
  if (m_.loaded_ && rng_.Chance(0.05)) {
    Step s("exitblocked");
    PickTarget(&s, true);
    return s;
  }
  if (m_.loaded_ && rng_.Chance(0.2)) return Step("unload");
  return Step("settle");
}

// Out of 100 draws 55 load again, 20 iterate the loading thread's context, 10 a worker's, 8 plug
// and 7 unplug. The unplug takes any slot, present or not.
Step Generator::Unloaded() {
  uint64_t k = rng_.Below(100);
  if (k < 55) return Load();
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
  if (k < 93) return StartPlug();
  Step s("unplug");
  s.Set("d", rng_.Below(kSlots));
  return s;
}

// ------------------------------------------------------ the weighted table

Step Generator::Body() {
  // One row of the table. The chosen maker is handed the row's own name, which lets several rows
  // share a maker: write and read both go to Transfer, which tells them apart by that string.
  struct Choice {
    const char *name;
    double weight;
    Step (Generator::*make)(const char *op);
  };
  // Steers the number of devices: below five, plug (5.0) outweighs unplug (2.2); from five on,
  // plug drops to 0.4 and unplugs win. Neither weight reaches zero, so plugging into a full bus
  // and unplugging from an empty one still occur.
  const double present = static_cast<double>(m_.sim_.size());
  const Choice choices[] = {
      {"plug", present < 5 ? 5.0 : 0.4, &Generator::Plug},
      {"unplug", present > 0 ? 2.2 : 0.3, &Generator::Unplug},
      {"fail", 2.2, &Generator::Fault},
      {"clearfail", m_.armed_.empty() ? 0.0 : 3.0, &Generator::ClearFault},
      {"iter0", 12, &Generator::Iterate},
      {"iterw", 4, &Generator::Iterate},
      {"open", 7, &Generator::Open},
      {"close", 2.5, &Generator::Targeted},
      {"timeout", 4.5, &Generator::Timeout},
      {"write", 11, &Generator::Transfer},
      {"read", 11, &Generator::Transfer},
      {"writeaux", 2.5, &Generator::Transfer},
      {"readinter", 2.5, &Generator::Transfer},
      {"pipe", 4, &Generator::PipeOp},
      {"bufup", 5, &Generator::BufferedMode},
      {"bufdown", 5, &Generator::BufferedMode},
      {"query", 5, &Generator::Query},
      {"resetdev", 0.8, &Generator::Targeted},
      {"devdscr", 0.6, &Generator::Descriptor},
      {"cfgdscr", 1.5, &Generator::Descriptor},
      {"usbid", 1.5, &Generator::Targeted},
      {"getloc", 1.5, &Generator::GetLocation},
      {"version", 0.3, &Generator::OnAnyThread},
      {"notify", 0.8, &Generator::Notify},
      {"retire", 0.5, &Generator::Retire},
      {"unload", 0.3, &Generator::Plain},
      {"block", 1.2, &Generator::Block},
      {"burst", 1.2, &Generator::Burst},
      {"settle", 0.6, &Generator::Plain},
  };
  // Summed on each call because some weights depend on the current state; the weights need not add
  // up to a fixed figure.
  double total = 0;
  for (const Choice &c : choices) total += c.weight;
  // The top 53 bits of the draw become a fraction in [0, 1), scaled to the total weight.
  double x = static_cast<double>(rng_.Next() >> 11) * 0x1.0p-53 * total;
  // Fallback for when floating-point rounding leaves x at or above the last weight. The first row
  // suits this because its weight is above zero in every state.
  const Choice *pick = &choices[0];
  // Walks the rows, taking off each weight passed. With five devices and x = 3.0: plug leaves 2.6,
  // unplug leaves 0.4, and 0.4 is below the 2.2 of fail, so fail is picked. A row of weight 0
  // cannot be picked here, since x stays at or above zero; ClearFault depends on that.
  for (const Choice &c : choices) {
    if (x < c.weight) {
      pick = &c;
      break;
    }
    x -= c.weight;
  }
  return (this->*pick->make)(pick->name);
}

// ------------------------------------------------------------- the makers

Step Generator::Plug(const char *) {
  int slot = static_cast<int>(rng_.Below(kSlots));
  // Redraws an occupied slot up to four times, then accepts whatever came last, so a plug into an
  // occupied location stays possible, mostly when the bus is crowded.
  for (int tries = 0; tries < 4 && m_.PresentAt(m_.slotLoc_[slot]); ++tries)
    slot = static_cast<int>(rng_.Below(kSlots));
  Step s("plug");
  s.Set("d", static_cast<uint64_t>(slot));
  // A step carries either null or desc, not both.
  if (rng_.Chance(0.01)) {
    s.Set("null", 1);
  } else {
    s.SetStr("desc", PickDescription(slot));
  }
  return s;
}

// Nine times in ten names a device that is present; otherwise PickTarget may choose an absent slot
// or a raw location ID.
Step Generator::Unplug(const char *) {
  Step s("unplug");
  if (!m_.sim_.empty() && rng_.Chance(0.9)) {
    s.Set("d", static_cast<uint64_t>(m_.sim_[rng_.Below(m_.sim_.size())]->slot));
  } else {
    PickTarget(&s, false);
  }
  return s;
}

Step Generator::Fault(const char *) {
  Step s("fail");
  const auto &ops = PlatformOperations();
  uint64_t k = rng_.Below(100);
  if (k < 3) {
    s.Set("null", 1);
  } else if (k < 8) {
    // Near misses of real names (wrong case, a trailing space or newline) beside an empty and an
    // unknown one. Escape writes the newline as a backslash and n, so the step stays on one line.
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
  // The cast to uint32_t stops sign extension to 64 bits: kStError is written as 0xe00002bc, not
  // 0xffffffffe00002bc.
  s.SetHex("st", static_cast<uint32_t>(st));
  uint64_t n = rng_.Below(100);
  // 40% are 1, 35% are 2 to 5, 15% are 6 to 100, and the last 10% are 0.
  s.Set("n", n < 40 ? 1 : n < 75 ? rng_.Range(2, 5) : n < 90 ? rng_.Range(6, 100) : 0);
  return s;
}

Step Generator::ClearFault(const char *) {
  // Needs armed_ to be non-empty: Below(0) returns 0, and the iterator read below would then be
  // end(). Body ensures it by giving this row weight 0 when nothing is armed.
  auto it = m_.armed_.begin();
  std::advance(it, static_cast<long>(rng_.Below(m_.armed_.size())));
  Step s("fail");
  s.SetStr("op", it->first).SetHex("st", 0).Set("n", 0);
  return s;
}

// "iter0": the loading thread's context; "iterw": a worker's.
Step Generator::Iterate(const char *op) {
  // Compared as a std::string because two const char pointers would compare addresses, not text.
  const bool main = std::string(op) == "iter0";
  Step s("iter");
  s.Set("t", main ? 0 : rng_.Range(1, kWorkers)).Set("n", rng_.Chance(0.8) ? 1 : rng_.Range(2, 8));
  return s;
}

Step Generator::Open(const char *) {
  Step s("open");
  // closed listed devices first
  std::vector<int> closed;
  for (int slot = 0; slot < kSlots; ++slot) {
    auto r = m_.Lookup(m_.slotLoc_[slot]);
    // Tri has more than a plain yes or no to offer, so the test asks for No outright; a slot whose
    // state is not known to be closed is left to PickTarget.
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

Step Generator::Timeout(const char *) {
  Step s = Targeted("timeout");
  auto pickTimeout = [this]() -> uint32_t {
    // Values paired by index with the weights in kW, which add up to 100, so any y below 100 lands
    // on a row. For y = 37 the first three weights leave 27, 17 and 2; 2 is below 20, so the
    // timeout is 5.
    static const uint32_t kTo[] = {0, 1, 2, 5, 10, 20, 50, kTimeoutNone};
    static const int kW[] = {10, 10, 15, 20, 15, 10, 5, 15};
    uint64_t y = rng_.Below(100);
    for (int i = 0; i < 8; ++i) {
      if (y < static_cast<uint64_t>(kW[i])) return kTo[i];
      y -= static_cast<uint64_t>(kW[i]);
    }
    return 5;
  };
  // Chained calls are evaluated left to right since C++17, so w is drawn before r and a seed gives
  // the same step again.
  s.Set("w", pickTimeout()).Set("r", pickTimeout());
  return s;
}

// write, read, writeaux, readinter.
Step Generator::Transfer(const char *op) {
  const std::string pick = op;
  Step s = Targeted(op);
  uint32_t len = PickLen();
  // Longer draws are cut rather than drawn again, so lengths above 1024 gather at exactly 1024.
  if (pick == "writeaux" || pick == "readinter") len = std::min<uint32_t>(len, 1024);
  s.Set("len", len);
  auto r = m_.Lookup(m_.TargetLoc(s));
  const bool open = r && r->open == Tri::Yes;
  // On a device known to be open, only write gets a null argument; the other three get one only
  // when the target is not known to be open. The chance is drawn only if the first half holds, so
  // the random stream depends on the state too.
  if ((!open || pick == "write") && rng_.Chance(0.06)) s.Set("null", rng_.Range(1, 2));
  if (!m_.WouldBlock(s)) return s;
  // Make it answerable instead: bytes to read, or a finite timeout.
  if (pick == "readinter") {
    // The swapped step takes over all arguments, so target, thread and length stay the same. It is
    // returned without a second WouldBlock check.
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
  // Relies on the target being the first argument, which Targeted ensures by calling PickTarget
  // before anything else is set. The other arguments are dropped and the thread is fixed to 0.
  t.args = {s.args[0], {"t", "0"}};
  t.Set("w", rng_.Range(0, 20)).Set("r", rng_.Range(0, 10));
  return t;
}

Step Generator::PipeOp(const char *) {
  Step s = Targeted("pipe");
  // Here op is an argument key of the step, separate from the step's own operation name, pipe.
  s.SetStr("op", rng_.Chance(0.6) ? "abort" : "reset").Set("p", rng_.Range(1, 4));
  return s;
}

// "bufup", "bufdown".
Step Generator::BufferedMode(const char *op) {
  Step s = Targeted("buf");
  s.SetStr("dir", std::string(op) == "bufup" ? "up" : "down");
  uint64_t k = rng_.Below(100);
  // 55% switch on, 40% switch off, and 5% pass a value from 2 to 255, neither plain 0 nor 1.
  s.Set("on", k < 55 ? 1 : k < 95 ? 0 : rng_.Range(2, 255));
  return s;
}

Step Generator::Query(const char *) {
  Step s = Targeted("query");
  s.SetStr("dir", rng_.Chance(0.5) ? "up" : "down");
  return s;
}

// "devdscr", "cfgdscr".
Step Generator::Descriptor(const char *op) {
  const std::string pick = op;
  Step s = Targeted(op);
  // Below excludes its bound: four in five lengths are 0 to 64, the rest 0 to 8192.
  s.Set("len", rng_.Chance(0.8) ? rng_.Below(65) : rng_.Below(8193));
  auto r = m_.Lookup(m_.TargetLoc(s));
  // cfgdscr gets a null argument only when Lookup finds nothing at the target; devdscr can get one
  // for any target.
  if ((pick == "devdscr" || !r) && rng_.Chance(0.1)) s.Set("null", rng_.Range(1, 2));
  return s;
}

Step Generator::GetLocation(const char *) {
  Step s("getloc");
  s.Set("t", static_cast<uint64_t>(PickThread(nullptr)));
  if (rng_.Chance(0.1)) s.Set("null", 1);
  return s;
}

Step Generator::OnAnyThread(const char *op) {
  Step s(op);
  s.Set("t", static_cast<uint64_t>(PickThread(nullptr)));
  return s;
}

Step Generator::Notify(const char *) {
  Step s("notify");
  uint64_t k = rng_.Below(100);
  s.Set("t", static_cast<uint64_t>(PickThread(nullptr))).Set("r", k < 20 ? 0 : k < 60 ? 1 : 2);
  return s;
}

Step Generator::Retire(const char *) {
  Step s("retire");
  // Draws from 1 up, so the loading thread, number 0, is not retired.
  s.Set("t", rng_.Range(1, kWorkers)).Set("keep", rng_.Chance(0.3) ? 1 : 0);
  return s;
}

Step Generator::Block(const char *) {
  Step s("block");
  PickTarget(&s, true);
  const bool inter = rng_.Chance(0.5);
  s.SetStr("kind", inter ? "readinter" : "readdata");
  // abort is listed twice to give it two chances in five; the other three have one each.
  static const char *const kBy[] = {"abort", "abort", "resetdev", "close", "unplug"};
  s.SetStr("by", kBy[rng_.Below(5)]).Set("on", rng_.Below(kWorkers + 1));
  s.Set("len", rng_.Range(1, 512)).Set("ms", rng_.Range(1, 5));
  return s;
}

Step Generator::Burst(const char *) {
  Step s("burst");
  PickTarget(&s, true);
  static const char *const kMode[] = {"closeopen", "switch", "iterate"};
  s.SetStr("mode", kMode[rng_.Below(3)]).Set("w", rng_.Below(kWorkers));
  // The random value is stored in the step, so a replay has it without this generator's random
  // source.
  s.Set("ms", rng_.Range(3, 25)).SetHex("rs", rng_.Next());
  return s;
}

Step Generator::Plain(const char *op) { return Step(op); }

// ------------------------------------------------------------ the targets

int Generator::PickThread(const Record *r) {
  // With a srcSlot above 0, that thread gets 40% outright, thread 0 gets 45% (0.75 of the rest)
  // and a random worker 15%. A null r or a srcSlot of 0 leaves 75% for thread 0.
  if (r != nullptr && r->srcSlot > 0 && rng_.Chance(0.4)) return r->srcSlot;
  return rng_.Chance(0.75) ? 0 : static_cast<int>(rng_.Range(1, kWorkers));
}

uint32_t Generator::PickLen() {
  // Bands overlap nowhere: 5% zero, 35% up to 64, 30% up to 512, 20% up to 4096 and 10% up to
  // 8192.
  uint64_t k = rng_.Below(100);
  if (k < 5) return 0;
  if (k < 40) return static_cast<uint32_t>(rng_.Range(1, 64));
  if (k < 70) return static_cast<uint32_t>(rng_.Range(65, 512));
  if (k < 90) return static_cast<uint32_t>(rng_.Range(513, 4096));
  return static_cast<uint32_t>(rng_.Range(4097, 8192));
}

// Sets the step's target: mostly listed devices (open ones when asked), also
// absent, stale and garbage location IDs.
void Generator::PickTarget(Step *s, bool preferOpen) {
  // Adds exactly one argument, either d with a slot or id with a raw location.
  std::vector<int> listed, open;
  for (int slot = 0; slot < kSlots; ++slot) {
    auto r = m_.Lookup(m_.slotLoc_[slot]);
    if (!r) continue;
    listed.push_back(slot);
    if (r->open == Tri::Yes) open.push_back(slot);
  }
  uint64_t k = rng_.Below(100);
  // With devices listed the split is 78% listed, 14% any slot, 8% raw ID. With none listed the
  // first share falls to the second branch, making it 92% any slot.
  if (k < 78 && !listed.empty()) {
    // The listed set includes the open slots, so the remaining 15% can still hit an open device.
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
        // One flipped bit gives a near miss of a slot's location; the shift stays within 0 to 31,
        // as a 32-bit shift requires.
        garbage = m_.slotLoc_[rng_.Below(kSlots)] ^ (1u << rng_.Below(32));
        break;
      default:
        // The negated location, the form in which removals are notified: 0x02200000 becomes
        // 0xFDE00000.
        garbage = 0u - m_.slotLoc_[rng_.Below(kSlots)];
        break;
    }
    s->SetHex("id", garbage);
  }
}

Step Generator::Targeted(const char *op) {
  Step s(op);
  PickTarget(&s, true);
  // Must follow PickTarget, as TargetLoc reads the target out of the step. The temporary returned
  // by Lookup lives until the end of the statement, so the raw pointer holds while PickThread uses
  // it; it may be null.
  s.Set("t", static_cast<uint64_t>(PickThread(m_.Lookup(m_.TargetLoc(s)).get())));
  return s;
}

std::string Generator::PickDescription(int slot) {
  // Malformed or odd descriptions. The one with \x01 is split into two literals because a hex
  // escape swallows every hex digit after it, and the b, a and c of back would count as such.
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
  // Only slots 0 to 4 read kSlotLoc; higher ones leave the location at 0.
  sp.loc = slot < 5 ? kSlotLoc[slot] : 0;
  if (rng_.Chance(0.1)) sp.vid = 0x2E4D;
  // Drawn after the line above, so it overrides that vendor ID when both chances come up.
  if (rng_.Chance(0.03)) sp.vid = 0x1234;
  if (rng_.Chance(0.03)) sp.pid = static_cast<uint16_t>(rng_.Below(0x10000));
  if (rng_.Chance(0.12)) sp.speed = static_cast<int>(rng_.Range(1, 2));
  if (rng_.Chance(0.3)) {
    static const uint32_t kFifo[] = {1, 7, 63, 64, 65, 100, 512, 1000, 4096, 8192, 16384, 65536};
    sp.fifo = kFifo[rng_.Below(sizeof kFifo / sizeof kFifo[0])];
    // Nested in the 30% branch, so a size of 1048576 comes up in about 0.6% of these specs.
    if (rng_.Chance(0.02)) sp.fifo = 1u << 20;
  }
  if (rng_.Chance(0.04)) sp.stall = sp.Pipe(static_cast<int>(rng_.Range(1, 4)));
  if (rng_.Chance(0.06)) sp.shortN = static_cast<uint32_t>(rng_.Range(1, 100));
  if (rng_.Chance(0.03)) sp.overN = static_cast<uint32_t>(rng_.Range(1, 100));
  if (rng_.Chance(0.02)) sp.noConfig = true;
  if (rng_.Chance(0.02)) sp.noIface = true;
  if (rng_.Chance(0.03)) sp.desc = rng_.Chance(0.5) ? -1 : 1;
  std::string text = sp.Render();
  // Wraps the rendered text in blanks; Escape later writes the tab as \x09.
  if (rng_.Chance(0.03)) text = " " + text + "\t";
  return text;
}

}  // namespace brelk::fuzz
