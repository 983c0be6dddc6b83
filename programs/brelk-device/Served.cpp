// Served.cpp - the served device's model, faults and endpoint 0 (Served.h).
#include "Served.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace brelk::device {

std::unique_ptr<Served> Served::Make(const std::string &description, std::string *error) {
  std::unique_ptr<Served> served(new Served());
  if (!served->Describe(description, error)) return nullptr;
  served->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (served->wake_ < 0) {
    *error = "no eventfd";
    return nullptr;
  }
  served->Renew();
  if (!served->model_) {
    *error = "the model " + served->spec_.model + " cannot be made";
    return nullptr;
  }
  return served;
}

bool Served::Describe(const std::string &description, std::string *error,
                      const Transport *transport) {
  sim::DeviceSpec spec;
  if (!sim::ParseDeviceSpec(description, &spec, error)) return false;
  if (spec.countGiven && spec.count != 1) {
    *error = "one device at a time: a rig (model*count) needs one brelk-device each";
    return false;
  }
  // The model is made here once, so that one that cannot be is refused now
  // rather than at the next plug.
  const std::unique_ptr<sim::Model> model = sim::Model::Create(spec);
  if (!model) {
    *error = "the model " + spec.model + " cannot be made";
    return false;
  }
  if (transport != nullptr) {
    const std::string why = transport->Refusal(*model);
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  spec_ = spec;
  return true;
}

Served::~Served() {
  model_.reset();  // a replay's pacer may still call the listener until here
  if (wake_ >= 0) close(wake_);
}

void Served::Renew() {
  model_.reset();
  model_ = sim::Model::Create(spec_);
  if (!model_) return;
  model_->SetChangeListener([this] { Wake(); });
  model_->AddWatcher();  // this transport always listens
  halted_.clear();
  babble_.clear();
  configuration_ = 1;
}

void Served::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;
}

void Served::Drain() {
  uint64_t count;
  while (read(wake_, &count, sizeof count) > 0) {
  }
}

Outcome Served::Step(Pending *t) {
  const bool in = (t->endpoint & 0x80) != 0;
  if (halted_.count(t->endpoint) != 0) return Outcome::Stall;
  if (in && babble_.erase(t->endpoint) != 0) return Outcome::Babble;
  switch (model_->Step(t->endpoint, t->data.data(), t->length, &t->progress)) {
    case sim::Result::NotReady:
      return Outcome::Waiting;
    case sim::Result::Ok:
      // over=N: the device claims more than it has; on a wire a claim is
      // bytes sent, so it sends the claim (the rest as zeros) where the
      // transfer has room, and babbles where it has not.
      if (in && t->progress.reported > t->progress.done) {
        if (t->progress.reported > t->length) return Outcome::Babble;
        std::fill(t->data.begin() + t->progress.done, t->data.begin() + t->progress.reported, 0);
        t->progress.done = t->progress.reported;
      }
      return Outcome::Done;
    case sim::Result::Stall:
    case sim::Result::NoEndpoint:
      return Outcome::Stall;
  }
  return Outcome::Stall;
}

bool Served::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length, const uint8_t *data, std::vector<uint8_t> *reply) {
  (void)data;
  reply->clear();
  const uint8_t kind = requestType & 0x60;  // standard, class, vendor
  const uint8_t recipient = requestType & 0x1F;
  if (kind != 0) return false;  // the chip answers no class or vendor request
  const auto &configs = model_->ConfigDescriptors();
  switch (request) {
    case 0x00:  // GET_STATUS
      if ((requestType & 0x80) == 0) return false;
      if (recipient == 2 && !model_->HasEndpoint(static_cast<uint8_t>(index))) return false;
      reply->assign({static_cast<uint8_t>(
                         recipient == 2 && halted_.count(static_cast<uint8_t>(index)) ? 1 : 0),
                     0});
      break;
    case 0x01:                             // CLEAR_FEATURE
      if (recipient == 2 && value == 0) {  // ENDPOINT_HALT
        const auto endpoint = static_cast<uint8_t>(index);
        if (!model_->HasEndpoint(endpoint)) return false;
        halted_.erase(endpoint);
        model_->ClearHalt(endpoint);
        return true;
      }
      return recipient == 0;  // remote wake-up: nothing to do
    case 0x03:                // SET_FEATURE
      if (recipient == 2 && value == 0 && model_->HasEndpoint(static_cast<uint8_t>(index))) {
        halted_.insert(static_cast<uint8_t>(index));
        return true;
      }
      return recipient == 0;
    case 0x06: {  // GET_DESCRIPTOR
      const uint8_t type = static_cast<uint8_t>(value >> 8);
      const uint8_t number = static_cast<uint8_t>(value & 0xFF);
      if (type == 1) {
        *reply = model_->DeviceDescriptor();
      } else if (type == 2 && number < configs.size()) {
        *reply = configs[number];
      } else {
        return false;  // no strings, no qualifier: a full-speed-only chip's answer
      }
      break;
    }
    case 0x08:  // GET_CONFIGURATION
      reply->assign({configuration_});
      break;
    case 0x09:  // SET_CONFIGURATION
      if (value > 1 || (value == 1 && configs.empty())) return false;
      configuration_ = static_cast<uint8_t>(value);
      return true;
    case 0x0A:  // GET_INTERFACE
      if (configuration_ == 0 || index != 0) return false;
      reply->assign({0});
      break;
    case 0x0B:  // SET_INTERFACE: one alternate setting
      return configuration_ != 0 && index == 0 && value == 0;
    default:
      return false;
  }
  if (reply->size() > length) reply->resize(length);
  return true;
}

std::vector<std::vector<uint8_t>> DescriptorsOf(const std::vector<uint8_t> &config) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 2 <= config.size();) {
    const uint8_t length = config[at];
    if (length < 2 || at + length > config.size()) break;
    if (config[at + 1] != 2) out.emplace_back(config.begin() + at, config.begin() + at + length);
    at += length;
  }
  return out;
}

}  // namespace brelk::device
