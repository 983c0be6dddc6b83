// Core.h - the libusb context and what the backend and its devices share:
// hot-plug, the list of present devices with their location IDs, event
// handling on a thread that waits, and the closes deferred out of callbacks.
//
// Threads: hot-plug arrivals and removals come from libusb's hot-plug
// callback on whatever thread handles events (EventSource.h, or a thread
// waiting in a transfer, an abort or a close); the sink is called there with
// no lock of ours held.
//
// Locks: Core::mu_ guards the sink pointer, the present devices and the
// deferred closes. It is taken under DeviceState::mu_ (Defer) and never held
// while calling the sink, a device, or a libusb function that handles events.
// Its place in the platform's lock order: Backend.h.
//
// Without a udev daemon, Debian's libusb (built with udev) is told of no
// arrival or removal after libusb_init. Then a thread of ours watches
// /dev/bus/usb with inotify (the kernel's devtmpfs makes and deletes the
// nodes itself, also in a container that shares the host's /dev/bus/usb):
// a new node is opened and handed to libusb (libusb_wrap_sys_device), its
// port path read from sysfs; a deleted one is a removal. That thread queues
// each arrival and removal and wakes libusb's event handling
// (libusb_interrupt_event_handler); whichever thread handles events next
// calls the sink, as it calls libusb's own hot-plug callback. Devices that
// Start finds are reported by Start itself.
// Arrivals are known by bus number and device address as well as by
// libusb_device, so that a device seen both ways (udevd started later) is
// reported once.
//
// Location IDs (LocationID.h) are computed from the bus and the port path at
// arrival and made unique among the devices present, under mu_, in the same
// step that makes the device present.
#pragma once

#include <libusb.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Backend.h"
#include "EventSource.h"
#include "ThreadSafety.h"

namespace brelk::platform::libusb {

class DeviceState;
class LibusbDevice;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core();
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  // Null when libusb could not start (no USB at all): nothing is ever found.
  libusb_context *Context() const { return ctx_; }
  // Backend::Start: hot-plug registered first, then the present devices
  // reported in location order (an arrival in between shows up in both; the
  // second report of a known device is dropped).
  void Start(HotplugSink *sink);
  void Attach(GMainContext *context, GSource *parent);
  // Stops hot-plug, drops the present devices and takes the sources off
  // their contexts (the backend's destruction).
  void Shutdown();
  // Runs `state`'s close (and drops this reference) after the current libusb
  // event handling, outside every callback.
  void Defer(std::shared_ptr<DeviceState> state);
  void DrainDeferred();
  // Handles events on the calling thread for at most `timeoutUs` (libusb's
  // event lock, or waiting for the thread that holds it), then runs what
  // callbacks deferred. Does nothing inside a callback.
  void HandleEvents(long timeoutUs, int *completed);

 private:
  static int LIBUSB_CALL OnHotplug(libusb_context *ctx, libusb_device *device,
                                   libusb_hotplug_event event, void *user);
  std::shared_ptr<LibusbDevice> Describe(libusb_device *device,
                                         const std::vector<uint8_t> *ports = nullptr);
  void Arrived(libusb_device *device, const std::vector<uint8_t> *ports = nullptr);
  void Left(libusb_device *device);
  // True when `device`, or one at its bus number and address, is present.
  bool KnownLocked(libusb_device *device) REQUIRES(mu_);

  // The /dev/bus/usb watch (only where no udev daemon tells libusb).
  void StartNodeWatch();
  void StopNodeWatch();
  void WatchNodes();
  void WatchTree();
  void WatchBus(int bus);
  // `queue`: hand the news to the event-handling thread (the watch thread);
  // otherwise report it on this thread (Start).
  void NodeAdded(int bus, int address, bool queue);
  void NodeRemoved(int bus, int address, bool queue);
  // Makes the present devices those with a node in /dev/bus/usb: removes the
  // others, adds the nodes nobody knows.
  void Reconcile(bool queue);
  // Reports the queued arrivals and removals, in order (event handling).
  void Queue(libusb_device *device, std::vector<uint8_t> ports, bool arrived);
  void DeliverNodeEvents();
  void DropNodeEvents();
  // Makes `device` present with a location ID no present device holds.
  void AddPresentLocked(libusb_device *device, const std::shared_ptr<LibusbDevice> &described)
      REQUIRES(mu_);

  libusb_context *ctx_ = nullptr;
  std::unique_ptr<EventSources> events_;  // null without a context
  std::mutex mu_;
  HotplugSink *sink_ GUARDED_BY(mu_) = nullptr;
  bool started_ GUARDED_BY(mu_) = false;
  bool hotplugRegistered_ = false;
  libusb_hotplug_callback_handle hotplug_ = 0;
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> present_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<DeviceState>> deferred_ GUARDED_BY(mu_);
  struct NodeEvent {
    libusb_device *device;  // a reference of its own
    std::vector<uint8_t> ports;
    bool arrived;
  };
  std::vector<NodeEvent> nodeEvents_ GUARDED_BY(mu_);  // from the watch thread
  // Used by the watch thread alone once it runs; made and closed around it.
  int inotify_ = -1;
  int stop_ = -1;  // eventfd: the watch thread ends when it is readable
  int treeWatch_ = -1;
  bool treeIsUsb_ = false;  // treeWatch_ is on /dev/bus/usb, not an ancestor waiting for it
  std::vector<std::pair<int, int>> busWatches_;  // (watch descriptor, bus number)
  std::thread watcher_;
};

}  // namespace brelk::platform::libusb
