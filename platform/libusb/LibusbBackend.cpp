// LibusbBackend.cpp - real USB devices through libusb-1.0.
//
// The only code of the project that includes libusb.h.
//
// Threads. The backend starts no thread. libusb events (transfer completions,
// timeouts, hot-plug arrivals and removals) are handled
//  - by a GSource attached to every GMainContext named through AttachContext,
//    on whatever thread iterates that context: it watches libusb's pollfds and
//    calls libusb_handle_events_timeout_completed with a zero timeout when one
//    of them is ready, so an idle device costs nothing;
//  - by a thread that blocks in a synchronous Transfer, in Abort or in Close:
//    it handles events itself through libusb's cooperative event lock (or
//    waits for the thread that holds it) until its own transfers are done.
// Hot-plug callbacks and transfer callbacks therefore run on any of those
// threads; the sink and AsyncTransfer::Complete are thread-safe by contract.
//
// Locks. Core::mu_ guards the attached sources, the present-device map, the
// sink pointer and the deferred list. DeviceState::mu_ guards one device's
// handle, transfer pool and in-flight list. Neither is held while calling the
// sink, AsyncTransfer::Complete or a libusb event-handling function; libusb
// calls that only take libusb's own short locks (submit, cancel) are made
// under DeviceState::mu_ so that a transfer cannot complete and be reused
// between being chosen and being cancelled. Their place in the platform's
// lock order, and what each operation may block on: Backend.h.
//
// Lifetime. Every device keeps the Core (the libusb context) alive, so libusb
// handles and devices stay valid until the last BackendDevice is gone. A
// device's state is destroyed only when none of its transfers is in flight:
// the BackendDevice destructor cancels and waits; inside a libusb callback,
// where waiting is impossible (and libusb_close is not allowed: libusb still
// uses the handle after a transfer callback returns), the close is deferred
// to the end of the current event-handling call.
//
// Location IDs (LocationID.h): computed from the bus and the port path at
// arrival, and made unique among the devices present under Core::mu_, in the
// same step that makes the device present.
//
// Descriptors are read once, at arrival, without opening the device: the raw
// bytes the kernel keeps in sysfs (device descriptor followed by every
// configuration, each wTotalLength long), exactly as the device sent them.
// Where sysfs cannot be read, the configurations are rebuilt from libusb's
// parsed copy (standard configuration, interface and endpoint descriptors, each
// followed by the unparsed `extra` bytes libusb kept after it), which keeps
// every byte of a well-formed descriptor and recomputes wTotalLength.

#include <fcntl.h>
#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "LocationID.h"

namespace brelk::platform {
namespace {

constexpr uint16_t kVendorA = 0x5A17;
constexpr uint16_t kVendorB = 0x2E4D;
constexpr uint16_t kProduct = 0x6C2B;

bool Matches(uint16_t vendor, uint16_t product) {
  return (vendor == kVendorA || vendor == kVendorB) && product == kProduct;
}

// >0 while this thread runs inside a libusb callback (transfer or hot-plug):
// there it must neither handle events (libusb refuses recursion) nor close a
// handle.
thread_local int tCallbackDepth = 0;

struct CallbackScope {
  CallbackScope() { ++tCallbackDepth; }
  ~CallbackScope() { --tCallbackDepth; }
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;
};

IOReturn FromLibusb(int r) {
  switch (r) {
    case LIBUSB_SUCCESS:
      return kIOReturnSuccess;
    case LIBUSB_ERROR_TIMEOUT:
      return kIOReturnTimeout;
    case LIBUSB_ERROR_PIPE:
      return kIOUSBPipeStalled;
    case LIBUSB_ERROR_NO_DEVICE:
      return kIOReturnNoDevice;
    case LIBUSB_ERROR_OVERFLOW:
      return kIOReturnOverrun;
    case LIBUSB_ERROR_NO_MEM:
      return kIOReturnNoMemory;
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_FOUND:
      return kIOReturnBadArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kIOReturnUnsupported;
    default:
      return kIOReturnError;
  }
}

// Open, SetConfiguration and ClaimInterface: "someone else has it".
IOReturn FromLibusbForAccess(int r) {
  if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_ACCESS) return kIOReturnExclusiveAccess;
  return FromLibusb(r);
}

IOReturn FromTransferStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return kIOReturnSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kIOReturnTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return kIOReturnAborted;
    case LIBUSB_TRANSFER_STALL:
      return kIOUSBPipeStalled;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kIOReturnNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kIOReturnOverrun;
    default:
      return kIOReturnError;
  }
}

void Put16(std::vector<uint8_t> *v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x & 0xFF));
  v->push_back(static_cast<uint8_t>(x >> 8));
}

void PutExtra(std::vector<uint8_t> *v, const unsigned char *extra, int length) {
  if (extra != nullptr && length > 0) v->insert(v->end(), extra, extra + length);
}

std::vector<uint8_t> SerializeDevice(const libusb_device_descriptor &d) {
  std::vector<uint8_t> v = {LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
  Put16(&v, d.bcdUSB);
  v.insert(v.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  Put16(&v, d.idVendor);
  Put16(&v, d.idProduct);
  Put16(&v, d.bcdDevice);
  v.insert(v.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return v;
}

std::vector<uint8_t> SerializeConfig(const libusb_config_descriptor &c) {
  std::vector<uint8_t> v = {LIBUSB_DT_CONFIG_SIZE,
                            LIBUSB_DT_CONFIG,
                            0,
                            0,
                            c.bNumInterfaces,
                            c.bConfigurationValue,
                            c.iConfiguration,
                            c.bmAttributes,
                            c.MaxPower};
  PutExtra(&v, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface &itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor &d = itf.altsetting[a];
      v.insert(v.end(), {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, d.bInterfaceNumber,
                         d.bAlternateSetting, d.bNumEndpoints, d.bInterfaceClass,
                         d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
      PutExtra(&v, d.extra, d.extra_length);
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = d.endpoint[e];
        const bool audio = ep.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
        v.insert(v.end(),
                 {audio ? uint8_t{LIBUSB_DT_ENDPOINT_AUDIO_SIZE} : uint8_t{LIBUSB_DT_ENDPOINT_SIZE},
                  LIBUSB_DT_ENDPOINT, ep.bEndpointAddress, ep.bmAttributes});
        Put16(&v, ep.wMaxPacketSize);
        v.push_back(ep.bInterval);
        if (audio) v.insert(v.end(), {ep.bRefresh, ep.bSynchAddress});
        PutExtra(&v, ep.extra, ep.extra_length);
      }
    }
  }
  const size_t total = std::min<size_t>(v.size(), 0xFFFF);
  v[2] = static_cast<uint8_t>(total & 0xFF);
  v[3] = static_cast<uint8_t>(total >> 8);
  return v;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  uint8_t chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
}

// Splits the kernel's copy of the descriptors (device descriptor, then each
// configuration) without trusting any length further than the bytes present.
bool RawDescriptorsFromSysfs(const std::string &sysName, std::vector<uint8_t> *device,
                             std::vector<std::vector<uint8_t>> *configs) {
  std::vector<uint8_t> all;
  if (!ReadWholeFile("/sys/bus/usb/devices/" + sysName + "/descriptors", &all)) return false;
  if (all.size() < LIBUSB_DT_DEVICE_SIZE || all[1] != LIBUSB_DT_DEVICE) return false;
  device->assign(all.begin(), all.begin() + LIBUSB_DT_DEVICE_SIZE);
  const unsigned count = all[LIBUSB_DT_DEVICE_SIZE - 1];
  size_t at = LIBUSB_DT_DEVICE_SIZE;
  configs->clear();
  for (unsigned i = 0; i < count && at < all.size(); ++i) {
    size_t left = all.size() - at;
    size_t length = left;
    if (left >= 4) {
      const size_t total = all[at + 2] | (size_t{all[at + 3]} << 8);
      length = std::min(left, std::max<size_t>(total, 4));
    }
    configs->emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                          all.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return true;
}

class Core;
class DeviceState;

// One libusb transfer of the per-device pool.
struct Xfer {
  libusb_transfer *transfer = nullptr;
  DeviceState *state = nullptr;
  AsyncTransfer *async = nullptr;  // null: a synchronous Transfer waits for it
  uint8_t endpoint = 0;
  bool inFlight = false;
  uint64_t serial = 0;  // bumped at every completion; tells a reused Xfer apart
  // Synchronous transfers: filled by the callback, read by the waiter.
  bool done = false;
  int completed = 0;  // libusb's completion flag for libusb_handle_events_*_completed
  IOReturn status = kIOReturnSuccess;
  uint32_t actual = 0;
};

// Everything about an open device that libusb callbacks may reach.
class DeviceState : public std::enable_shared_from_this<DeviceState> {
 public:
  DeviceState(std::shared_ptr<Core> core, libusb_device *device);
  ~DeviceState();
  DeviceState(const DeviceState &) = delete;
  DeviceState &operator=(const DeviceState &) = delete;

  IOReturn Open();
  // Cancels every transfer, waits for them (unless `wait` is false, inside a
  // libusb callback: then the last step is deferred) and closes the handle.
  void Close(bool wait);
  IOReturn SetConfiguration(uint8_t value);
  IOReturn ClaimInterface(uint8_t number);
  void ReleaseInterface(uint8_t number);
  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs);
  IOReturn Submit(AsyncTransfer *transfer);
  IOReturn Abort(uint8_t endpoint);
  IOReturn ClearHalt(uint8_t endpoint);
  IOReturn Reset();
  void MarkGone();

 private:
  static void LIBUSB_CALL OnTransfer(libusb_transfer *transfer);
  Xfer *AcquireLocked();
  void ReleaseLocked(Xfer *x);
  // Fills and submits `x`; on success it is in flight. Called with mu_ held.
  int SubmitLocked(Xfer *x, uint8_t endpoint, TransferType type, uint8_t *buffer, uint32_t length,
                   unsigned int timeout);
  // Cancels in-flight transfers (endpoint < 0: all) and, when allowed, handles
  // events until every one of them has completed.
  void CancelAndWait(int endpoint, bool wait);
  IOReturn Gate() const;  // call with mu_ held: NoDevice / NotOpen / Success
  // Runs a blocking request on the open handle without holding mu_ (libusb
  // holds its own locks around our callbacks, which take mu_).
  template <typename Request>
  IOReturn WithHandle(Request request);

  std::shared_ptr<Core> core_;
  libusb_context *ctx_;
  libusb_device *device_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // busy_ dropped to 0
  libusb_device_handle *handle_ = nullptr;
  bool opening_ = false;  // libusb_open in progress (outside mu_)
  bool closing_ = false;  // Close in progress: no new transfers or requests
  bool gone_ = false;     // unplugged
  int busy_ = 0;          // requests running on handle_ outside mu_; Close waits for them
  std::vector<std::unique_ptr<Xfer>> pool_;  // every Xfer this device made
  std::vector<Xfer *> free_;
  std::vector<Xfer *> inFlight_;
};

// The BackendDevice the platform holds. Its destruction closes the device.
class LibusbDevice final : public BackendDevice {
 public:
  LibusbDevice(std::shared_ptr<Core> core, libusb_device *device, uint8_t bus,
               std::vector<uint8_t> ports, std::string name, uint16_t vendor, uint16_t product,
               std::vector<uint8_t> deviceDescriptor, std::vector<std::vector<uint8_t>> configs);
  ~LibusbDevice() override;

  uint32_t LocationID() const override { return location_; }
  uint16_t Vendor() const override { return vendor_; }
  uint16_t Product() const override { return product_; }
  std::string Name() const override { return name_; }
  const std::vector<uint8_t> &DeviceDescriptor() const override { return deviceDescriptor_; }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override { return configs_; }

  IOReturn Open() override { return state_->Open(); }
  void Close() override { state_->Close(tCallbackDepth == 0); }
  IOReturn SetConfiguration(uint8_t value) override { return state_->SetConfiguration(value); }
  IOReturn ClaimInterface(uint8_t number) override { return state_->ClaimInterface(number); }
  void ReleaseInterface(uint8_t number) override { state_->ReleaseInterface(number); }
  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs) override {
    return state_->Transfer(endpoint, type, buffer, length, timeoutMs);
  }
  IOReturn Submit(AsyncTransfer *transfer) override { return state_->Submit(transfer); }
  IOReturn Abort(uint8_t endpoint) override { return state_->Abort(endpoint); }
  IOReturn ClearHalt(uint8_t endpoint) override { return state_->ClearHalt(endpoint); }
  IOReturn Reset() override { return state_->Reset(); }

  void MarkGone() { state_->MarkGone(); }

  // Where the device is plugged in: bus, then the port path from the root.
  uint8_t Bus() const { return bus_; }
  const std::vector<uint8_t> &Ports() const { return ports_; }
  // Gives the device its location ID among those present (Core::AssignLocked).
  // Only before the device is reported to the sink: afterwards it never changes.
  void SetLocation(uint32_t location) { location_ = location; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<DeviceState> state_;
  const uint8_t bus_;
  const std::vector<uint8_t> ports_;
  uint32_t location_;
  const std::string name_;
  const uint16_t vendor_;
  const uint16_t product_;
  const std::vector<uint8_t> deviceDescriptor_;
  const std::vector<std::vector<uint8_t>> configs_;
};

struct SourceData;

// A GSource that drives libusb events on one GMainContext.
struct UsbSource {
  GSource base;
  SourceData *data;
};

// The libusb context and everything shared by the backend and its devices.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core();
  ~Core();
  Core(const Core &) = delete;
  Core &operator=(const Core &) = delete;

  libusb_context *Context() const { return ctx_; }
  bool TimeoutsOnFds() const { return timeoutsOnFds_; }
  void Start(HotplugSink *sink);
  void Attach(GMainContext *context);
  void Shutdown();
  // Runs `state`'s close (and drops this reference) after the current libusb
  // event handling, outside every callback.
  void Defer(std::shared_ptr<DeviceState> state);
  void DrainDeferred();
  // Handles events on the calling thread for at most `timeoutUs`, then runs
  // what callbacks deferred. Never called inside a callback.
  void HandleEvents(long timeoutUs, int *completed);

 private:
  friend struct SourceCallbacks;
  static void LIBUSB_CALL FdAdded(int fd, short events, void *user);
  static void LIBUSB_CALL FdRemoved(int fd, void *user);
  static int LIBUSB_CALL OnHotplug(libusb_context *ctx, libusb_device *device,
                                   libusb_hotplug_event event, void *user);
  std::shared_ptr<LibusbDevice> Describe(libusb_device *device);
  void Arrived(libusb_device *device);
  void Left(libusb_device *device);
  void AddFdLocked(UsbSource *source, int fd, short events);
  // Makes `device` present with a location ID no present device holds.
  void AddPresentLocked(libusb_device *device, const std::shared_ptr<LibusbDevice> &described);

  libusb_context *ctx_ = nullptr;
  bool timeoutsOnFds_ = true;  // libusb_pollfds_handle_timeouts
  std::mutex mu_;
  HotplugSink *sink_ = nullptr;  // under mu_
  bool started_ = false;         // under mu_
  bool hotplugRegistered_ = false;
  libusb_hotplug_callback_handle hotplug_ = 0;
  std::vector<UsbSource *> sources_;  // under mu_; one reference each
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> present_;  // under mu_
  std::vector<std::shared_ptr<DeviceState>> deferred_;                              // under mu_
};

struct SourceData {
  std::shared_ptr<Core> core;
  std::map<int, gpointer> tags;  // fd -> unix fd tag; under Core::mu_
};

struct SourceCallbacks {
  // With a timerfd (libusb_pollfds_handle_timeouts true, as on Linux) transfer
  // timeouts make an fd ready like everything else; without one, the source
  // wakes up for libusb's next deadline itself.
  static gboolean Prepare(GSource *source, gint *timeout) {
    *timeout = -1;
    Core &core = *reinterpret_cast<UsbSource *>(source)->data->core;
    if (core.TimeoutsOnFds()) return FALSE;
    timeval tv{};
    if (libusb_get_next_timeout(core.Context(), &tv) != 1) return FALSE;
    const long ms = tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
    *timeout = static_cast<gint>(std::min<long>(ms, G_MAXINT));
    return ms == 0;
  }
  static gboolean Check(GSource *source) {
    gint timeout = -1;
    return Prepare(source, &timeout);
  }
  static gboolean Dispatch(GSource *source, GSourceFunc, gpointer) {
    SourceData *data = reinterpret_cast<UsbSource *>(source)->data;
    // A zero timeout: GLib already polled and found an fd ready (or a
    // deadline passed); libusb handles what is there and returns.
    data->core->HandleEvents(0, nullptr);
    return G_SOURCE_CONTINUE;
  }
  static void Finalize(GSource *source) {
    auto *usb = reinterpret_cast<UsbSource *>(source);
    std::shared_ptr<Core> core = std::move(usb->data->core);
    delete usb->data;
    usb->data = nullptr;
    // `core` may be the last reference: the context goes with it.
  }
};

GSourceFuncs gSourceFuncs = {nullptr, nullptr, SourceCallbacks::Dispatch, SourceCallbacks::Finalize,
                             nullptr, nullptr};

// ---------------------------------------------------------------- Core

Core::Core() {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return;  // no USB at all: nothing is ever found
  ctx_ = ctx;
  timeoutsOnFds_ = libusb_pollfds_handle_timeouts(ctx_) != 0;
  libusb_set_pollfd_notifiers(ctx_, FdAdded, FdRemoved, this);
}

Core::~Core() {
  if (ctx_ == nullptr) return;
  libusb_set_pollfd_notifiers(ctx_, nullptr, nullptr, nullptr);
  libusb_exit(ctx_);
}

void Core::AddFdLocked(UsbSource *source, int fd, short events) {
  if (g_source_is_destroyed(&source->base)) return;
  auto &tags = source->data->tags;
  if (tags.count(fd) != 0) return;
  tags[fd] = g_source_add_unix_fd(&source->base, fd, static_cast<GIOCondition>(events));
}

void LIBUSB_CALL Core::FdAdded(int fd, short events, void *user) {
  auto *core = static_cast<Core *>(user);
  std::lock_guard<std::mutex> lock(core->mu_);
  for (UsbSource *source : core->sources_) core->AddFdLocked(source, fd, events);
}

void LIBUSB_CALL Core::FdRemoved(int fd, void *user) {
  auto *core = static_cast<Core *>(user);
  std::lock_guard<std::mutex> lock(core->mu_);
  for (UsbSource *source : core->sources_) {
    auto &tags = source->data->tags;
    auto it = tags.find(fd);
    if (it == tags.end()) continue;
    if (!g_source_is_destroyed(&source->base)) g_source_remove_unix_fd(&source->base, it->second);
    tags.erase(it);
  }
}

void Core::Attach(GMainContext *context) {
  if (ctx_ == nullptr) return;
  if (context == nullptr) context = g_main_context_default();
  GSource *source = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (UsbSource *s : sources_) {
      if (!g_source_is_destroyed(&s->base) && g_source_get_context(&s->base) == context) return;
    }
    source = g_source_new(&gSourceFuncs, sizeof(UsbSource));
    auto *usb = reinterpret_cast<UsbSource *>(source);
    usb->data = new SourceData{shared_from_this(), {}};
    g_source_set_name(source, "brelk-libusb");
    g_source_set_can_recurse(source, FALSE);
    // Under mu_, so that an fd libusb adds or removes meanwhile is seen once:
    // either in this list or by the notifier after us.
    const libusb_pollfd **fds = libusb_get_pollfds(ctx_);
    for (const libusb_pollfd **p = fds; p != nullptr && *p != nullptr; ++p) {
      AddFdLocked(usb, (*p)->fd, (*p)->events);
    }
    libusb_free_pollfds(fds);
    sources_.push_back(usb);
  }
  g_source_attach(source, context);
}

void Core::HandleEvents(long timeoutUs, int *completed) {
  if (tCallbackDepth > 0) return;
  timeval tv{timeoutUs / 1000000, timeoutUs % 1000000};
  libusb_handle_events_timeout_completed(ctx_, &tv, completed);
  DrainDeferred();
}

void Core::Defer(std::shared_ptr<DeviceState> state) {
  std::lock_guard<std::mutex> lock(mu_);
  deferred_.push_back(std::move(state));
}

void Core::DrainDeferred() {
  if (tCallbackDepth > 0) return;
  std::vector<std::shared_ptr<DeviceState>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deferred_.empty()) return;
    work.swap(deferred_);
  }
  for (auto &state : work) state->Close(true);
  work.clear();  // may destroy states, outside every lock and callback
}

std::shared_ptr<LibusbDevice> Core::Describe(libusb_device *device) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(device, &dd) != LIBUSB_SUCCESS) return nullptr;
  if (!Matches(dd.idVendor, dd.idProduct)) return nullptr;
  const uint8_t bus = libusb_get_bus_number(device);
  uint8_t ports[8] = {};
  int depth = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
  if (depth < 0) depth = 0;
  std::string path;
  for (int i = 0; i < depth; ++i) {
    if (i != 0) path += '.';
    path += std::to_string(ports[i]);
  }
  const std::string sysName =
      depth == 0 ? "usb" + std::to_string(bus) : std::to_string(bus) + "-" + path;

  std::vector<uint8_t> deviceDescriptor;
  std::vector<std::vector<uint8_t>> configs;
  if (!RawDescriptorsFromSysfs(sysName, &deviceDescriptor, &configs)) {
    deviceDescriptor = SerializeDevice(dd);
    configs.clear();
    for (uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
      libusb_config_descriptor *config = nullptr;
      if (libusb_get_config_descriptor(device, i, &config) != LIBUSB_SUCCESS) break;
      configs.push_back(SerializeConfig(*config));
      libusb_free_config_descriptor(config);
    }
  }
  return std::make_shared<LibusbDevice>(shared_from_this(), device, bus,
                                        std::vector<uint8_t>(ports, ports + depth),
                                        "USB device " + sysName, dd.idVendor, dd.idProduct,
                                        std::move(deviceDescriptor), std::move(configs));
}

void Core::AddPresentLocked(libusb_device *device, const std::shared_ptr<LibusbDevice> &described) {
  // A linear look at what is present: a real host has at most a few hundred
  // devices, and arrivals are rare.
  const std::vector<uint8_t> &ports = described->Ports();
  described->SetLocation(AssignLocation(described->Bus(), ports.data(),
                                        static_cast<int>(ports.size()), [this](uint32_t id) {
                                          for (auto &p : present_) {
                                            if (p.second->LocationID() == id) return true;
                                          }
                                          return false;
                                        }));
  present_.emplace_back(device, described);
}

void Core::Start(HotplugSink *sink) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    sink_ = sink;
  }
  if (ctx_ == nullptr) return;
  // Registered before listing: an arrival in between shows up in the list and
  // again as a hot-plug event, which Arrived ignores for a device it knows.
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    int r = libusb_hotplug_register_callback(
        ctx_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, this, &hotplug_);
    hotplugRegistered_ = r == LIBUSB_SUCCESS;
  }

  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(ctx_, &list);
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> found;
  for (ssize_t i = 0; i < count; ++i) {
    if (auto device = Describe(list[i])) found.emplace_back(list[i], std::move(device));
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  // Bus, then port path, each level by port number: the order of the usual
  // location IDs, and one that holds for every path. IDs are assigned in this
  // order, so a collision of hashed IDs always resolves the same way.
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
    if (a.second->Bus() != b.second->Bus()) return a.second->Bus() < b.second->Bus();
    return a.second->Ports() < b.second->Ports();
  });
  std::vector<std::shared_ptr<LibusbDevice>> report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &entry : found) {
      bool known = false;
      for (auto &p : present_) known = known || p.first == entry.first;
      if (known) continue;
      AddPresentLocked(entry.first, entry.second);
      report.push_back(entry.second);
    }
  }
  for (auto &device : report) {
    if (sink != nullptr) sink->Arrived(device);
  }
}

int LIBUSB_CALL Core::OnHotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                void *user) {
  CallbackScope scope;
  auto *core = static_cast<Core *>(user);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) core->Arrived(device);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) core->Left(device);
  return 0;  // stay registered
}

void Core::Arrived(libusb_device *device) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ == nullptr) return;
    for (auto &p : present_) {
      if (p.first == device) return;
    }
  }
  std::shared_ptr<LibusbDevice> described = Describe(device);
  if (!described) return;
  HotplugSink *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : present_) {
      if (p.first == device) return;
    }
    AddPresentLocked(device, described);
    sink = sink_;
  }
  if (sink != nullptr) sink->Arrived(described);
}

void Core::Left(libusb_device *device) {
  std::shared_ptr<LibusbDevice> leaving;
  HotplugSink *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = present_.begin(); it != present_.end(); ++it) {
      if (it->first == device) {
        leaving = std::move(it->second);
        present_.erase(it);
        break;
      }
    }
    sink = sink_;
  }
  if (!leaving) return;
  leaving->MarkGone();
  if (sink != nullptr) sink->Left(leaving.get());
  // Dropping our reference may destroy the device here, inside the callback:
  // its destructor defers the close.
}

void Core::Shutdown() {
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> present;
  std::vector<UsbSource *> sources;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = nullptr;
    present.swap(present_);
    sources.swap(sources_);
  }
  if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
  hotplugRegistered_ = false;
  present.clear();
  for (UsbSource *source : sources) {
    g_source_destroy(&source->base);
    g_source_unref(&source->base);
  }
  DrainDeferred();
}

// ---------------------------------------------------------------- DeviceState

DeviceState::DeviceState(std::shared_ptr<Core> core, libusb_device *device)
    : core_(std::move(core)), ctx_(core_->Context()), device_(libusb_ref_device(device)) {}

DeviceState::~DeviceState() {
  // Nothing is in flight here (see the file comment); the handle is closed
  // already unless the device was dropped without Close.
  if (handle_ != nullptr) libusb_close(handle_);
  for (auto &x : pool_) libusb_free_transfer(x->transfer);
  libusb_unref_device(device_);
}

IOReturn DeviceState::Gate() const {
  if (gone_) return kIOReturnNoDevice;
  if (handle_ == nullptr || closing_) return kIOReturnNotOpen;
  return kIOReturnSuccess;
}

void DeviceState::MarkGone() {
  std::lock_guard<std::mutex> lock(mu_);
  gone_ = true;
}

template <typename Request>
IOReturn DeviceState::WithHandle(Request request) {
  libusb_device_handle *handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    IOReturn gate = Gate();
    if (gate != kIOReturnSuccess) return gate;
    handle = handle_;
    ++busy_;
  }
  IOReturn result = request(handle);
  std::lock_guard<std::mutex> lock(mu_);
  if (--busy_ == 0) idle_.notify_all();
  return result;
}

namespace {
// Opening is for exclusive use. On Linux libusb_open succeeds even while
// another process holds the device; only claiming an interface tells. So the
// open claims every interface of the active configuration and fails as a whole
// when one is held elsewhere. The claims last until the handle is closed; the
// interface the caller claims later is already ours.
IOReturn ClaimForExclusiveUse(libusb_device *device, libusb_device_handle *handle) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS || !config) {
    return kIOReturnSuccess;  // not configured: no interface anyone could hold
  }
  IOReturn status = kIOReturnSuccess;
  for (int i = 0; i < config->bNumInterfaces && status == kIOReturnSuccess; ++i) {
    if (config->interface[i].num_altsetting < 1) continue;
    int number = config->interface[i].altsetting[0].bInterfaceNumber;
    int r = libusb_claim_interface(handle, number);
    if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_ACCESS) status = FromLibusbForAccess(r);
  }
  libusb_free_config_descriptor(config);
  return status;
}
}  // namespace

IOReturn DeviceState::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return kIOReturnNoDevice;
    if (handle_ != nullptr || opening_) return kIOReturnExclusiveAccess;  // open already, here
    opening_ = true;
  }
  libusb_device_handle *handle = nullptr;
  int r = libusb_open(device_, &handle);
  // A kernel driver bound to the interface is detached at claim and given
  // back at release; not supported everywhere, which is fine.
  IOReturn status = r == LIBUSB_SUCCESS ? kIOReturnSuccess : FromLibusbForAccess(r);
  if (r == LIBUSB_SUCCESS) {
    libusb_set_auto_detach_kernel_driver(handle, 1);
    status = ClaimForExclusiveUse(device_, handle);
    if (status != kIOReturnSuccess) libusb_close(handle);
  }
  std::lock_guard<std::mutex> lock(mu_);
  opening_ = false;
  if (status != kIOReturnSuccess) return status;
  handle_ = handle;
  closing_ = false;
  return kIOReturnSuccess;
}

void DeviceState::Close(bool wait) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handle_ == nullptr) return;
    closing_ = true;
  }
  CancelAndWait(-1, wait);
  libusb_device_handle *handle = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!wait || !inFlight_.empty() || handle_ == nullptr) {
      // Inside a callback: finish after the current event handling.
      if (handle_ != nullptr) core_->Defer(shared_from_this());
      return;
    }
    idle_.wait(lock, [this] { return busy_ == 0; });
    handle = handle_;
    handle_ = nullptr;
    closing_ = false;
  }
  libusb_close(handle);
}

IOReturn DeviceState::SetConfiguration(uint8_t value) {
  return WithHandle([value](libusb_device_handle *handle) {
    // Setting the active configuration again would reset it (and fail while
    // a kernel driver holds an interface): skip it.
    int active = -1;
    if (libusb_get_configuration(handle, &active) == LIBUSB_SUCCESS && active == value) {
      return kIOReturnSuccess;
    }
    // Another configuration: the kernel changes it only with no interface
    // claimed, so give back what the open claimed.
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) ==
            LIBUSB_SUCCESS &&
        config != nullptr) {
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        libusb_release_interface(handle, config->interface[i].altsetting[0].bInterfaceNumber);
      }
      libusb_free_config_descriptor(config);
    }
    return FromLibusbForAccess(libusb_set_configuration(handle, value));
  });
}

IOReturn DeviceState::ClaimInterface(uint8_t number) {
  return WithHandle([number](libusb_device_handle *handle) {
    return FromLibusbForAccess(libusb_claim_interface(handle, number));
  });
}

void DeviceState::ReleaseInterface(uint8_t number) {
  WithHandle([number](libusb_device_handle *handle) {
    return FromLibusb(libusb_release_interface(handle, number));
  });
}

IOReturn DeviceState::ClearHalt(uint8_t endpoint) {
  return WithHandle([endpoint](libusb_device_handle *handle) {
    return FromLibusb(libusb_clear_halt(handle, endpoint));
  });
}

IOReturn DeviceState::Reset() {
  return WithHandle([](libusb_device_handle *handle) {
    int r = libusb_reset_device(handle);
    // NOT_FOUND: the device came back as a new one (its descriptors
    // changed); this handle is dead and the old device leaves.
    if (r == LIBUSB_ERROR_NOT_FOUND) return kIOReturnNoDevice;
    return FromLibusb(r);
  });
}

Xfer *DeviceState::AcquireLocked() {
  if (!free_.empty()) {
    Xfer *x = free_.back();
    free_.pop_back();
    return x;
  }
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return nullptr;
  auto x = std::make_unique<Xfer>();
  x->transfer = transfer;
  x->state = this;
  pool_.push_back(std::move(x));
  return pool_.back().get();
}

void DeviceState::ReleaseLocked(Xfer *x) {
  x->async = nullptr;
  free_.push_back(x);
}

int DeviceState::SubmitLocked(Xfer *x, uint8_t endpoint, TransferType type, uint8_t *buffer,
                              uint32_t length, unsigned int timeout) {
  const int len = static_cast<int>(std::min<uint32_t>(length, INT_MAX));
  if (type == TransferType::Interrupt) {
    libusb_fill_interrupt_transfer(x->transfer, handle_, endpoint, buffer, len, OnTransfer, x,
                                   timeout);
  } else {
    libusb_fill_bulk_transfer(x->transfer, handle_, endpoint, buffer, len, OnTransfer, x, timeout);
  }
  x->endpoint = endpoint;
  x->done = false;
  x->completed = 0;
  int r = libusb_submit_transfer(x->transfer);
  if (r != LIBUSB_SUCCESS) return r;
  x->inFlight = true;
  inFlight_.push_back(x);
  return r;
}

void LIBUSB_CALL DeviceState::OnTransfer(libusb_transfer *transfer) {
  CallbackScope scope;
  auto *x = static_cast<Xfer *>(transfer->user_data);
  DeviceState *self = x->state;  // alive: states outlive their in-flight transfers
  IOReturn status = FromTransferStatus(transfer->status);
  const uint32_t actual =
      transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
  AsyncTransfer *async = x->async;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    // An unplugged device ends what was waiting with "no device", whatever
    // error the host controller saw first; an abort stays an abort.
    if (self->gone_ && status != kIOReturnSuccess && status != kIOReturnAborted) {
      status = kIOReturnNoDevice;
    }
  }
  // Outside mu_: the platform may submit again from here.
  if (async != nullptr) async->Complete(status, actual, 0);
  std::lock_guard<std::mutex> lock(self->mu_);
  x->inFlight = false;
  ++x->serial;
  auto it = std::find(self->inFlight_.begin(), self->inFlight_.end(), x);
  if (it != self->inFlight_.end()) self->inFlight_.erase(it);
  if (async != nullptr) {
    self->ReleaseLocked(x);
  } else {
    x->status = status;
    x->actual = actual;
    x->done = true;
    x->completed = 1;  // the waiter returns it to the pool
  }
}

IOReturn DeviceState::Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                               uint32_t timeoutMs) {
  if (length == nullptr) return kIOReturnBadArgument;
  const uint32_t want = *length;
  *length = 0;
  if (buffer == nullptr && want != 0) return kIOReturnBadArgument;
  if (type != TransferType::Bulk && type != TransferType::Interrupt) return kIOReturnUnsupported;
  // Inside a libusb callback this thread cannot handle events: waiting here
  // would never end.
  if (tCallbackDepth > 0) return kIOReturnError;
  // libusb: 0 = no timeout; "what is ready now" becomes the shortest wait.
  const unsigned int timeout = timeoutMs == kNoTimeout ? 0u : std::max<uint32_t>(timeoutMs, 1);
  Xfer *x = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    IOReturn gate = Gate();
    if (gate != kIOReturnSuccess) return gate;
    x = AcquireLocked();
    if (x == nullptr) return kIOReturnNoMemory;
    int r = SubmitLocked(x, endpoint, type, static_cast<uint8_t *>(buffer), want, timeout);
    if (r != LIBUSB_SUCCESS) {
      ReleaseLocked(x);
      return gone_ ? kIOReturnNoDevice : FromLibusb(r);
    }
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (x->done) {
        *length = x->actual;
        IOReturn status = x->status;
        ReleaseLocked(x);
        return status;
      }
    }
    // Handles events here, or waits while another thread does (libusb's
    // event lock); returns at the latest after the timeout.
    core_->HandleEvents(1000000, &x->completed);
  }
}

IOReturn DeviceState::Submit(AsyncTransfer *transfer) {
  if (transfer == nullptr || (transfer->buffer == nullptr && transfer->length != 0)) {
    return kIOReturnBadArgument;
  }
  if (transfer->type != TransferType::Bulk && transfer->type != TransferType::Interrupt) {
    return kIOReturnUnsupported;
  }
  std::lock_guard<std::mutex> lock(mu_);
  IOReturn gate = Gate();
  if (gate != kIOReturnSuccess) return gate;
  Xfer *x = AcquireLocked();
  if (x == nullptr) return kIOReturnNoMemory;
  x->async = transfer;
  int r =
      SubmitLocked(x, transfer->endpoint, transfer->type, transfer->buffer, transfer->length, 0);
  if (r != LIBUSB_SUCCESS) {
    ReleaseLocked(x);
    return gone_ ? kIOReturnNoDevice : FromLibusb(r);
  }
  return kIOReturnSuccess;
}

void DeviceState::CancelAndWait(int endpoint, bool wait) {
  std::vector<std::pair<Xfer *, uint64_t>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Xfer *x : inFlight_) {
      if (endpoint >= 0 && x->endpoint != endpoint) continue;
      targets.emplace_back(x, x->serial);
      // Under mu_: the transfer cannot complete and be reused meanwhile (its
      // callback needs mu_). A transfer that already finished answers
      // NOT_FOUND and is reaped as usual.
      libusb_cancel_transfer(x->transfer);
    }
  }
  if (!wait || tCallbackDepth > 0) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool pending = false;
      for (auto &t : targets)
        pending = pending || (t.first->inFlight && t.first->serial == t.second);
      if (!pending) return;
    }
    core_->HandleEvents(100000, nullptr);
  }
}

IOReturn DeviceState::Abort(uint8_t endpoint) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return kIOReturnNoDevice;
    if (handle_ == nullptr) return kIOReturnNotOpen;
  }
  CancelAndWait(endpoint, true);
  return kIOReturnSuccess;
}

// ---------------------------------------------------------------- LibusbDevice

LibusbDevice::LibusbDevice(std::shared_ptr<Core> core, libusb_device *device, uint8_t bus,
                           std::vector<uint8_t> ports, std::string name, uint16_t vendor,
                           uint16_t product, std::vector<uint8_t> deviceDescriptor,
                           std::vector<std::vector<uint8_t>> configs)
    : core_(core),
      state_(std::make_shared<DeviceState>(std::move(core), device)),
      bus_(bus),
      ports_(std::move(ports)),
      location_(PortLocation(bus, ports_.data(), static_cast<int>(ports_.size()))),
      name_(std::move(name)),
      vendor_(vendor),
      product_(product),
      deviceDescriptor_(std::move(deviceDescriptor)),
      configs_(std::move(configs)) {}

LibusbDevice::~LibusbDevice() {
  // Inside a libusb callback the close cannot wait for the cancelled
  // transfers: it cancels them and defers the rest (holding the state).
  state_->Close(tCallbackDepth == 0);
}

class LibusbBackend final : public Backend {
 public:
  LibusbBackend() : core_(std::make_shared<Core>()) {}
  ~LibusbBackend() override { core_->Shutdown(); }
  void Start(HotplugSink *sink) override { core_->Start(sink); }
  void AttachContext(GMainContext *context) override { core_->Attach(context); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Backend> MakeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace brelk::platform
