// LibusbBackend.cpp - real USB devices through libusb-1.0: the Backend the
// platform makes when BRELK_SIM is unset. This directory is the only code of
// the project that includes libusb.h; one file per concern, as libusb splits
// its own Linux backend:
//
//   Errors.*       libusb's codes as the platform's status codes
//   Descriptors.*  a device's place (bus, ports, sysfs name) and descriptors,
//                  from sysfs or libusb's parsed copy
//   EventSource.*  the GSource/pollfd glue that handles libusb events on the
//                  host's GMainContexts; the inside-a-callback marker
//   Core.*         the libusb context: hot-plug, the present devices and
//                  their location IDs (LocationID.h), deferred closes
//   Device.*       one device: its state, handle, requests and transfer pool
//
// Threads. The backend starts no thread. libusb events (transfer completions,
// timeouts, hot-plug arrivals and removals) are handled by the GSource on
// every GMainContext named through AttachContext, on whatever thread iterates
// it, and by a thread that blocks in a synchronous Transfer, in Abort or in
// Close, which handles events itself through libusb's cooperative event lock
// (or waits for the thread that holds it) until its own transfers are done.
// Hot-plug callbacks and transfer callbacks therefore run on any of those
// threads; the sink and AsyncTransfer::Complete are thread-safe by contract.
//
// Locks: DeviceState::mu_, then libusb's transfer locks, then Core::mu_;
// EventSources::mu_ is a leaf. Their place in the platform's lock order, and
// what each operation may block on: Backend.h.
#include "LibusbBackend.h"

#include <memory>

#include "Core.h"

namespace brelk::platform {
namespace {

class LibusbBackend final : public Backend {
 public:
  LibusbBackend() : core_(std::make_shared<libusb::Core>()) {}
  ~LibusbBackend() override { core_->Shutdown(); }
  void Start(HotplugSink *sink) override { core_->Start(sink); }
  void AttachContext(GMainContext *context, GSource *parent) override {
    core_->Attach(context, parent);
  }

 private:
  std::shared_ptr<libusb::Core> core_;
};

}  // namespace

std::unique_ptr<Backend> MakeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace brelk::platform
