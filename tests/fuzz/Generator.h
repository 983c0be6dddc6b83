// Generator.h - the steps of one random sequence, from its seed.
//
// A sequence starts with how the loading thread runs its loop, devices
// plugged before the load (sometimes a fault armed before it) and the load;
// then steps drawn with fixed weights, aimed mostly at devices the model
// knows to be listed and open, shaped so that none waits for ever; then a
// settle (every byte still in flight must come back), and sometimes an
// unload or an exit while a reader waits. The generator draws from its own
// random source and reads the runner's model, never changes it: the same
// seed gives the same steps as long as the calls answer the same.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzCommon.h"

namespace brelk::fuzz {

class Runner;
struct Record;

class Generator {
 public:
  Generator(const Runner &model, uint64_t seed, int steps) : m_(model), rng_(seed), steps_(steps) {}
  // The next step; one without an operation at the end of the sequence.
  Step Next();

 private:
  enum class Phase { Config, PrePlug, Load, Body, End, Done };

  // The sequence's start and end.
  Step StartPlug();
  Step LoadFault();
  Step Load();
  Step Ending();
  // A step while the library is not loaded.
  Step Unloaded();
  // A step drawn from the weighted table of operations.
  Step Body();

  // One maker per operation of the table; `op` is the table's name for it.
  Step Plug(const char *op);
  Step Unplug(const char *op);
  Step Fault(const char *op);
  Step ClearFault(const char *op);
  Step Iterate(const char *op);
  Step Open(const char *op);
  Step Timeout(const char *op);
  Step Transfer(const char *op);
  Step PipeOp(const char *op);
  Step BufferedMode(const char *op);
  Step Query(const char *op);
  Step Descriptor(const char *op);
  Step GetLocation(const char *op);
  Step OnAnyThread(const char *op);
  Step Notify(const char *op);
  Step Retire(const char *op);
  Step Block(const char *op);
  Step Burst(const char *op);
  Step Plain(const char *op);
  Step Targeted(const char *op);

  // What a step aims at.
  int PickThread(const Record *r);
  uint32_t PickLen();
  void PickTarget(Step *s, bool preferOpen);
  std::string PickDescription(int slot);

  const Runner &m_;
  Rng rng_;
  const int steps_;
  Phase phase_ = Phase::Config;
  int prePlugs_ = 0;
  int generated_ = 0;
};

}  // namespace brelk::fuzz
