// EventSource.cpp - the GSource that drives libusb events on a GMainContext
// (see EventSource.h).
#include "EventSource.h"

#include <map>
#include <utility>

#include "Core.h"

namespace brelk::platform::libusb {

namespace {
thread_local int tCallbackDepth = 0;
}  // namespace

bool InCallback() { return tCallbackDepth > 0; }
CallbackScope::CallbackScope() { ++tCallbackDepth; }
CallbackScope::~CallbackScope() { --tCallbackDepth; }

struct SourceData {
  std::shared_ptr<Core> core;
  std::map<int, gpointer> tags;  // fd -> unix fd tag; under EventSources::mu_
};

// A GSource that drives libusb events on one GMainContext.
struct UsbSource {
  GSource base;
  SourceData *data;
};

namespace {

// Runs on the thread iterating the source's context: GLib polled and found
// one of libusb's fds ready; libusb handles what is there and returns.
gboolean Dispatch(GSource *source, GSourceFunc, gpointer) {
  SourceData *data = reinterpret_cast<UsbSource *>(source)->data;
  data->core->HandleEvents(0, nullptr);
  return G_SOURCE_CONTINUE;
}

void Finalize(GSource *source) {
  auto *usb = reinterpret_cast<UsbSource *>(source);
  std::shared_ptr<Core> core = std::move(usb->data->core);
  delete usb->data;
  usb->data = nullptr;
  // `core` may be the last reference: the context goes with it.
}

// No prepare or check: the source is ready exactly when an fd is.
GSourceFuncs gSourceFuncs = {nullptr, nullptr, Dispatch, Finalize, nullptr, nullptr};

}  // namespace

EventSources::EventSources(libusb_context *ctx) : ctx_(ctx) {}

EventSources::~EventSources() { DestroyAll(); }

void EventSources::InstallNotifiers() {
  libusb_set_pollfd_notifiers(ctx_, FdAdded, FdRemoved, this);
}

void EventSources::RemoveNotifiers() {
  libusb_set_pollfd_notifiers(ctx_, nullptr, nullptr, nullptr);
}

void EventSources::AddFdLocked(UsbSource *source, int fd, short events) {
  if (g_source_is_destroyed(&source->base)) return;
  auto &tags = source->data->tags;
  if (tags.count(fd) != 0) return;
  tags[fd] = g_source_add_unix_fd(&source->base, fd, static_cast<GIOCondition>(events));
}

void LIBUSB_CALL EventSources::FdAdded(int fd, short events, void *user) {
  auto *self = static_cast<EventSources *>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  for (UsbSource *source : self->sources_) self->AddFdLocked(source, fd, events);
}

void LIBUSB_CALL EventSources::FdRemoved(int fd, void *user) {
  auto *self = static_cast<EventSources *>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  for (UsbSource *source : self->sources_) {
    auto &tags = source->data->tags;
    auto it = tags.find(fd);
    if (it == tags.end()) continue;
    if (!g_source_is_destroyed(&source->base)) g_source_remove_unix_fd(&source->base, it->second);
    tags.erase(it);
  }
}

void EventSources::Attach(GMainContext *context, GSource *parent, std::shared_ptr<Core> core) {
  if (context == nullptr) context = g_main_context_default();
  GSource *source = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (UsbSource *s : sources_) {
      if (!g_source_is_destroyed(&s->base) && g_source_get_context(&s->base) == context) return;
    }
    source = g_source_new(&gSourceFuncs, sizeof(UsbSource));
    auto *usb = reinterpret_cast<UsbSource *>(source);
    usb->data = new SourceData{std::move(core), {}};
    g_source_set_name(source, "brelk-libusb");
    // GLib blocks a source that may not recurse for each of its dispatches
    // by taking its fds off the context and putting them back, which wakes
    // the context (two eventfd writes per fd, and a next poll that returns
    // at once for nothing): per completion on a streaming device, that cost
    // more than the transfer's own system calls. Nothing dispatched here
    // iterates a context (completions and hot-plug news are posted to the
    // delivery hub), and HandleEvents does nothing inside a libusb callback.
    g_source_set_can_recurse(source, TRUE);
    // Under mu_, so that an fd libusb adds or removes meanwhile is seen once:
    // either in this list or by the notifier after us.
    const libusb_pollfd **fds = libusb_get_pollfds(ctx_);
    for (const libusb_pollfd **p = fds; p != nullptr && *p != nullptr; ++p) {
      AddFdLocked(usb, (*p)->fd, (*p)->events);
    }
    libusb_free_pollfds(fds);
    sources_.push_back(usb);
  }
  // As the parent's child it is attached to the parent's context, placed
  // just before the parent, and makes the parent ready with it: the
  // deliveries its dispatch posts run right after it.
  if (parent != nullptr && g_source_get_context(parent) == context)
    g_source_add_child_source(parent, source);
  else
    g_source_attach(source, context);
}

void EventSources::DestroyAll() {
  std::vector<UsbSource *> sources;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sources.swap(sources_);
  }
  for (UsbSource *source : sources) {
    g_source_destroy(&source->base);
    g_source_unref(&source->base);
  }
}

}  // namespace brelk::platform::libusb
