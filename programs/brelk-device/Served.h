// Served.h - the device brelk-device serves, whatever carries it: the model
// of a simulated-bus description (Model.h, the same code the simulated bus
// and the umockdev tests run), the faults commanded on it, and the standard
// requests of endpoint 0 that every transport answers alike.
//
// Threads: the loop's thread (Loop.h) only, except the model's change
// listener, which a replay's pacer calls from its own thread: it only writes
// to an eventfd (WakeFd).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Model.h"

namespace brelk::device {

// One transfer of a data endpoint while the device works on it.
struct Pending {
  uint64_t id = 0;  // the transport's name for it
  uint8_t endpoint = 0;
  std::vector<uint8_t> data;  // OUT: the bytes sent; IN: room for `length`
  uint32_t length = 0;
  sim::Progress progress;
};

enum class Outcome { Waiting, Done, Stall, Babble };

// What a transport can be told to do (the commands, Commands.h).
class Transport {
 public:
  virtual ~Transport() = default;
  // Connects the device (a fresh model: a replugged chip starts empty) or
  // disconnects it; transfers in flight end with it.
  virtual void Plug() = 0;
  virtual void Unplug() = 0;
  virtual bool Plugged() const = 0;
  // Transfers of `endpoint` the host has handed over that the device has not
  // ended (a real chip's NAKed transfers).
  virtual size_t Waiting(uint8_t endpoint) const = 0;
  // Why this transport cannot serve a model of that description; empty when
  // it can.
  virtual std::string Refusal(const sim::Model &model) const {
    (void)model;
    return {};
  }
  // Whether "babble EP" can be carried out.
  virtual bool Babbles() const { return true; }
  // Called on every loop tick.
  virtual void Tick() {}
};

class Served {
 public:
  // Null with *error set for a description the simulated bus would refuse.
  static std::unique_ptr<Served> Make(const std::string &description, std::string *error);
  ~Served();
  Served(const Served &) = delete;
  Served &operator=(const Served &) = delete;

  sim::Model &Model() { return *model_; }
  const sim::DeviceSpec &Spec() const { return spec_; }
  // A fresh model of the same description; the faults are cleared.
  void Renew();
  // Takes another description for the next Renew (the transport unplugs
  // first: transfers in flight belong to the old model). False with *error,
  // and nothing changed, for one the simulated bus or `transport` (when
  // given) would refuse.
  bool Describe(const std::string &description, std::string *error,
                const Transport *transport = nullptr);
  // Readable when the model may have data or room it had not (its change
  // listener); Drain reads it empty.
  int WakeFd() const { return wake_; }
  void Drain();
  // Makes WakeFd readable: the transport looks at its transfers again.
  void Wake();

  // One step of `t` through the faults and the model (Model::Step). Waiting:
  // nothing to deliver or no room now; otherwise the transfer has ended,
  // t->progress.done bytes moved.
  Outcome Step(Pending *t);
  // The host ended a transfer the model had not (cancel, reset, unplug).
  void Ended(const Pending &t) { model_->Ended(t.endpoint); }

  // Faults on command: a halt lasts until the host clears it
  // (CLEAR_FEATURE ENDPOINT_HALT); a babble ends the next IN transfer of
  // the endpoint.
  void Halt(uint8_t endpoint) { halted_.insert(endpoint); }
  void Babble(uint8_t endpoint) { babble_.insert(endpoint); }
  // Whether transfers of `endpoint` stall now: a halt on command, or the
  // model's own (stall=, which no clearing cures).
  bool Stalls(uint8_t endpoint) const {
    return halted_.count(endpoint) != 0 || model_->Spec().stallEndpoint == endpoint;
  }
  // A transport whose controller keeps the halt until the host clears it
  // (a gadget's) takes a commanded halt over once it has set it.
  void HaltTaken(uint8_t endpoint) { halted_.erase(endpoint); }
  bool HasEndpoint(uint8_t endpoint) const { return model_->HasEndpoint(endpoint); }

  // Endpoint 0's standard requests (GET_DESCRIPTOR, GET_STATUS, CLEAR_FEATURE,
  // SET/GET_CONFIGURATION, SET/GET_INTERFACE). True when answered: *reply
  // holds an IN request's data (cut to wLength). False: the device stalls
  // it, as it does every other request.
  bool Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length, const uint8_t *data, std::vector<uint8_t> *reply);
  uint8_t Configuration() const { return configuration_; }

 private:
  Served() = default;
  sim::DeviceSpec spec_;
  std::unique_ptr<sim::Model> model_;
  std::set<uint8_t> halted_;
  std::set<uint8_t> babble_;
  uint8_t configuration_ = 1;
  int wake_ = -1;
};

// The descriptors a configuration descriptor carries after itself, each
// whole, walking only the bytes present (a malformed one ends the walk).
std::vector<std::vector<uint8_t>> DescriptorsOf(const std::vector<uint8_t> &config);

}  // namespace brelk::device
