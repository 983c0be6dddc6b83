// EventSource.h - libusb's events on GLib main contexts: a GSource per
// context named through Backend::AttachContext, watching libusb's pollfds
// (kept current through libusb's pollfd notifiers) and handling events with
// a zero timeout when one of them is ready, so an idle device costs nothing.
// Each is the child of the platform's delivery source on its context, so the
// completions its dispatch hands on are delivered in the same iteration.
// With a timerfd (libusb_pollfds_handle_timeouts, always so on Linux) transfer
// timeouts make an fd ready like everything else, so a source needs no
// timeout of its own.
//
// Also here: whether this thread runs inside a libusb callback, where it may
// neither handle events (libusb refuses recursion) nor close a handle.
//
// Threads and locks: EventSources::mu_ guards the attached sources and their
// fd tags; it is a leaf (Backend.h, LOCK ORDER), taken by the notifiers, which
// libusb calls with none of its own locks held, and by Attach, which calls
// libusb_get_pollfds under it so that an fd added or removed meanwhile is seen
// exactly once.
#pragma once

#include <glib.h>
#include <libusb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "ThreadSafety.h"

namespace brelk::platform::libusb {

class Core;

// >0 while this thread runs inside a libusb callback (transfer or hot-plug).
bool InCallback();
// Marks the calling libusb callback for its duration.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;
};

struct UsbSource;

class EventSources {
 public:
  explicit EventSources(libusb_context *ctx);
  ~EventSources();
  EventSources(const EventSources &) = delete;
  EventSources &operator=(const EventSources &) = delete;

  // Starts and stops following libusb's pollfds (before libusb_exit).
  void InstallNotifiers();
  void RemoveNotifiers();
  // A source on `context` that handles `core`'s events there (and keeps the
  // core alive); one per context, repeats are ignored. With `parent` (a
  // source attached to `context`) it is made the parent's child
  // (Backend::AttachContext).
  void Attach(GMainContext *context, GSource *parent, std::shared_ptr<Core> core);
  // Takes every source off its context.
  void DestroyAll();

 private:
  static void LIBUSB_CALL FdAdded(int fd, short events, void *user);
  static void LIBUSB_CALL FdRemoved(int fd, void *user);
  void AddFdLocked(UsbSource *source, int fd, short events) REQUIRES(mu_);

  libusb_context *const ctx_;
  std::mutex mu_;
  std::vector<UsbSource *> sources_ GUARDED_BY(mu_);  // one reference each
};

}  // namespace brelk::platform::libusb
