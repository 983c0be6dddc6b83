// SimRig.cpp - the behaviour suite's rig on the simulated bus: devices are
// plugged with UsbSimPlug at the location ID their port would have on real
// USB, so that both rigs name a device alike.
#include <cstdio>

#include "Rig.h"
#include "SimBus.h"
#include "UsbSim.h"

namespace brelk::test {
namespace {

class SimRig final : public Rig {
 public:
  SimRig() : bus_(platform::MakeSimBackend("")) {}
  ~SimRig() override {
    Stop();
    bus_.reset();
  }

  Transport Kind() const override { return Transport::Sim; }
  bool Ok() const override { return true; }

  uint32_t Plug(const std::string &description, const std::string &port) override {
    // "model@location:options": the location goes right after the model.
    const uint32_t location = LocationOfPort(port);
    char at[16];
    std::snprintf(at, sizeof at, "@0x%08X", location);
    std::string text = description;
    text.insert(std::min(text.find(':'), text.size()), at);
    return UsbSimPlug(text.c_str());
  }

  bool Unplug(uint32_t location) override { return UsbSimUnplug(location) == 0; }

  std::string NameOf(const std::string &model, const std::string &) const override {
    return "Brelk " + model;
  }

  unsigned Waiting(platform::BackendDevice &device, uint8_t endpoint) override {
    return platform::SimQueuedTransfers(device, endpoint);
  }

 protected:
  // The bus made first is the one UsbSimPlug reaches; the backend the suite
  // starts is that bus.
  std::unique_ptr<platform::Backend> MakeBackend() override { return std::move(bus_); }

 private:
  std::unique_ptr<platform::Backend> bus_;
};

}  // namespace

std::unique_ptr<Rig> Rig::Make() { return std::make_unique<SimRig>(); }

}  // namespace brelk::test
