// Core.cpp - the libusb context, hot-plug, the present devices and the
// deferred closes (see Core.h).
#include "Core.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Descriptors.h"
#include "Device.h"
#include "FamilyIds.h"
#include "LocationID.h"

namespace brelk::platform::libusb {

Core::Core() {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS) return;  // no USB at all: nothing is ever found
  ctx_ = ctx;
  events_ = std::make_unique<EventSources>(ctx_);
  events_->InstallNotifiers();
}

Core::~Core() {
  StopNodeWatch();
  DropNodeEvents();
  if (ctx_ == nullptr) return;
  events_->RemoveNotifiers();
  events_.reset();
  libusb_exit(ctx_);
}

void Core::Attach(GMainContext *context, GSource *parent) {
  if (ctx_ == nullptr) return;
  events_->Attach(context, parent, shared_from_this());
}

void Core::HandleEvents(long timeoutUs, int *completed) {
  if (InCallback()) return;
  timeval tv{timeoutUs / 1000000, timeoutUs % 1000000};
  libusb_handle_events_timeout_completed(ctx_, &tv, completed);
  DeliverNodeEvents();
  DrainDeferred();
}

void Core::DeliverNodeEvents() {
  std::vector<NodeEvent> events;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (nodeEvents_.empty()) return;
    events.swap(nodeEvents_);
  }
  for (NodeEvent &e : events) {
    {
      CallbackScope scope;  // as in libusb's hot-plug callback
      if (e.arrived)
        Arrived(e.device, &e.ports);
      else
        Left(e.device);
    }
    libusb_unref_device(e.device);
  }
}

void Core::DropNodeEvents() {
  std::vector<NodeEvent> events;
  {
    std::lock_guard<std::mutex> lock(mu_);
    events.swap(nodeEvents_);
  }
  for (NodeEvent &e : events) libusb_unref_device(e.device);
}

void Core::Defer(std::shared_ptr<DeviceState> state) {
  std::lock_guard<std::mutex> lock(mu_);
  deferred_.push_back(std::move(state));
}

void Core::DrainDeferred() {
  if (InCallback()) return;
  std::vector<std::shared_ptr<DeviceState>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deferred_.empty()) return;
    work.swap(deferred_);
  }
  for (auto &state : work) state->Close(true);
  work.clear();  // may destroy states, outside every lock and callback
}

std::shared_ptr<LibusbDevice> Core::Describe(libusb_device *device,
                                             const std::vector<uint8_t> *ports) {
  DeviceFacts facts;
  if (!ReadDeviceFacts(device, IsFamilyDevice, &facts, ports)) return nullptr;
  return std::make_shared<LibusbDevice>(shared_from_this(), device, std::move(facts));
}

bool Core::KnownLocked(libusb_device *device) {
  const uint8_t bus = libusb_get_bus_number(device);
  const uint8_t address = libusb_get_device_address(device);
  for (auto &p : present_) {
    if (p.first == device) return true;
    if (libusb_get_bus_number(p.first) == bus && libusb_get_device_address(p.first) == address)
      return true;
  }
  return false;
}

void Core::AddPresentLocked(libusb_device *device, const std::shared_ptr<LibusbDevice> &described) {
  // A linear look at what is present: a real host has at most a few hundred
  // devices, and arrivals are rare.
  const std::vector<uint8_t> &ports = described->Ports();
  // AssignLocation calls `taken` before it returns, so under mu_.
  auto taken = [this](uint32_t id) {
    AssertHeld(mu_);
    for (auto &p : present_) {
      if (p.second->LocationID() == id) return true;
    }
    return false;
  };
  described->SetLocation(
      AssignLocation(described->Bus(), ports.data(), static_cast<int>(ports.size()), taken));
  present_.emplace_back(device, described);
}

void Core::Start(HotplugSink *sink) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink == nullptr || started_) return;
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
  // udevd makes /run/udev/control (libudev itself asks the same question);
  // under umockdev the testbed plays udev and its events reach libusb.
  const bool udevTells =
      access("/run/udev/control", F_OK) == 0 || getenv("UMOCKDEV_DIR") != nullptr;
  if (!udevTells) StartNodeWatch();

  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(ctx_, &list);
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> found;
  for (ssize_t i = 0; i < count; ++i) {
    // With no udevd, libusb's list is the one made at libusb_init: a device
    // whose node is gone since has left.
    if (watcher_.joinable()) {
      char path[64];
      snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list[i]),
               libusb_get_device_address(list[i]));
      if (access(path, F_OK) != 0) continue;
    }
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
      if (KnownLocked(entry.first)) continue;
      AddPresentLocked(entry.first, entry.second);
      report.push_back(entry.second);
    }
  }
  for (auto &device : report) {
    if (sink != nullptr) sink->Arrived(device);
  }
  // Devices that arrived after libusb_init and before the watch began.
  if (watcher_.joinable()) Reconcile(false);
}

int LIBUSB_CALL Core::OnHotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                void *user) {
  CallbackScope scope;
  auto *core = static_cast<Core *>(user);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) core->Arrived(device);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) core->Left(device);
  return 0;  // stay registered
}

void Core::Arrived(libusb_device *device, const std::vector<uint8_t> *ports) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ == nullptr) return;
    if (KnownLocked(device)) return;
  }
  std::shared_ptr<LibusbDevice> described = Describe(device, ports);
  if (!described) return;
  HotplugSink *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ == nullptr || KnownLocked(device)) return;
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
    // By libusb_device first; a device seen both ways (udevd and our watch)
    // is present under the one that came first, at the same bus and address.
    auto it = std::find_if(present_.begin(), present_.end(),
                           [device](const auto &p) { return p.first == device; });
    if (it == present_.end()) {
      const uint8_t bus = libusb_get_bus_number(device);
      const uint8_t address = libusb_get_device_address(device);
      it = std::find_if(present_.begin(), present_.end(), [&](const auto &p) {
        return libusb_get_bus_number(p.first) == bus &&
               libusb_get_device_address(p.first) == address;
      });
    }
    if (it != present_.end()) {
      leaving = std::move(it->second);
      present_.erase(it);
    }
    sink = sink_;
  }
  if (!leaving) return;
  leaving->MarkUnplugged();
  if (sink != nullptr) sink->Left(leaving.get());
  // Dropping our reference may destroy the device here, inside the callback:
  // its destructor defers the close.
}

void Core::Shutdown() {
  StopNodeWatch();
  DropNodeEvents();
  std::vector<std::pair<libusb_device *, std::shared_ptr<LibusbDevice>>> present;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = nullptr;
    present.swap(present_);
  }
  if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
  hotplugRegistered_ = false;
  present.clear();
  if (events_) events_->DestroyAll();
  DrainDeferred();
}

// ------------------------------------------------------------ /dev/bus/usb watch

namespace {

constexpr const char *kUsbfsRoot = "/dev/bus/usb";

// "007" -> 7; anything that is not a number from 1 to 255 -> -1.
int NodeNumber(const char *name) {
  if (name[0] == '\0') return -1;
  int value = 0;
  for (const char *c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 255) return -1;
    value = value * 10 + (*c - '0');
  }
  return value >= 1 && value <= 255 ? value : -1;
}

// The sysfs directory of the device whose node is `path` (/sys/dev/char/M:N).
bool SysfsOfNode(const char *path, std::string *dir) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  *dir = link;
  return true;
}

std::string ReadAttribute(const std::string &dir, const char *name) {
  std::string value;
  int file = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return value;
  char text[64];
  ssize_t n = read(file, text, sizeof text);
  close(file);
  if (n > 0) value.assign(text, static_cast<size_t>(n));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The port path from the device's sysfs name ("2-1.3": ports 1, 3). False for
// a root hub ("usb2") or when sysfs cannot tell.
bool PortsOfSysfs(const std::string &dir, std::vector<uint8_t> *ports) {
  char target[PATH_MAX];
  ssize_t n = readlink(dir.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char *name = strrchr(target, '/');
  name = name == nullptr ? target : name + 1;
  const char *dash = strchr(name, '-');
  if (dash == nullptr || strchr(name, ':') != nullptr) return false;
  ports->clear();
  int value = -1;
  for (const char *c = dash + 1;; ++c) {
    if (*c >= '0' && *c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (*c - '0');
      if (value > 255) return false;
    } else if ((*c == '.' || *c == '\0') && value >= 0) {
      ports->push_back(static_cast<uint8_t>(value));
      value = -1;
      if (*c == '\0') break;
    } else {
      return false;
    }
  }
  return !ports->empty();
}

}  // namespace

void Core::StartNodeWatch() {
  if (ctx_ == nullptr || watcher_.joinable()) return;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || stop_ < 0) {
    if (inotify_ >= 0) close(inotify_);
    if (stop_ >= 0) close(stop_);
    inotify_ = stop_ = -1;
    return;
  }
  WatchTree();
  watcher_ = std::thread([this] { WatchNodes(); });
}

void Core::StopNodeWatch() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  ssize_t ignored = write(stop_, &one, sizeof one);
  (void)ignored;
  if (watcher_.get_id() == std::this_thread::get_id()) {
    // The last reference to the core went with a device the watch let go.
    watcher_.detach();
    return;
  }
  watcher_.join();
  close(inotify_);
  close(stop_);
  inotify_ = stop_ = -1;
  busWatches_.clear();
  treeWatch_ = -1;
}

// Watches /dev/bus/usb and each bus directory in it; before the first USB
// device exists (no /dev/bus/usb yet), the nearest ancestor that does, until
// the directory below it appears.
void Core::WatchTree() {
  if (treeWatch_ >= 0) inotify_rm_watch(inotify_, treeWatch_);
  treeWatch_ = inotify_add_watch(inotify_, kUsbfsRoot, IN_CREATE | IN_DELETE | IN_ONLYDIR);
  treeIsUsb_ = treeWatch_ >= 0;
  if (!treeIsUsb_) {
    treeWatch_ = inotify_add_watch(inotify_, "/dev/bus", IN_CREATE | IN_ONLYDIR);
    if (treeWatch_ < 0) treeWatch_ = inotify_add_watch(inotify_, "/dev", IN_CREATE | IN_ONLYDIR);
    // Made between the failed watch and this one: look again.
    if (treeWatch_ >= 0 && access(kUsbfsRoot, F_OK) == 0) WatchTree();
    return;
  }
  DIR *dir = opendir(kUsbfsRoot);
  if (dir == nullptr) return;
  while (dirent *entry = readdir(dir)) {
    const int bus = NodeNumber(entry->d_name);
    if (bus > 0) WatchBus(bus);
  }
  closedir(dir);
}

void Core::WatchBus(int bus) {
  char path[32];
  snprintf(path, sizeof path, "%s/%03d", kUsbfsRoot, bus);
  const int wd = inotify_add_watch(inotify_, path, IN_CREATE | IN_DELETE | IN_ONLYDIR);
  if (wd < 0) return;
  for (auto &w : busWatches_) {
    if (w.first == wd) return;
  }
  busWatches_.emplace_back(wd, bus);
}

void Core::WatchNodes() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bool reconcile = false;
    std::vector<int> newBuses;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        reconcile = true;
        continue;
      }
      const char *name = event->len != 0 ? event->name : "";
      if (event->wd == treeWatch_) {
        if (!treeIsUsb_) {
          WatchTree();
          reconcile = true;  // buses and devices made before the watch
        } else if ((event->mask & IN_CREATE) && NodeNumber(name) > 0) {
          WatchBus(NodeNumber(name));
          newBuses.push_back(NodeNumber(name));
        }
        continue;
      }
      for (auto &w : busWatches_) {
        if (w.first != event->wd) continue;
        const int address = NodeNumber(name);
        if (address < 0) break;
        if (event->mask & IN_CREATE) NodeAdded(w.second, address, true);
        if (event->mask & IN_DELETE) NodeRemoved(w.second, address, true);
        break;
      }
    }
    // A bus directory's first nodes may be made before its watch.
    if (!newBuses.empty() || reconcile) Reconcile(true);
  }
}

void Core::NodeAdded(int bus, int address, bool queue) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ == nullptr) return;
    for (auto &p : present_) {
      if (libusb_get_bus_number(p.first) == bus && libusb_get_device_address(p.first) == address)
        return;
    }
  }
  char path[40];
  snprintf(path, sizeof path, "%s/%03d/%03d", kUsbfsRoot, bus, address);
  std::string sysfs;
  std::vector<uint8_t> ports;
  if (!SysfsOfNode(path, &sysfs) || !PortsOfSysfs(sysfs, &ports)) return;  // gone, or a root hub
  // Only the family's devices are opened (opening one resumes it from
  // autosuspend); a device whose IDs sysfs cannot give is asked itself.
  const std::string vendor = ReadAttribute(sysfs, "idVendor");
  const std::string product = ReadAttribute(sysfs, "idProduct");
  if (!vendor.empty() && !product.empty() &&
      !IsFamilyDevice(static_cast<uint16_t>(strtoul(vendor.c_str(), nullptr, 16)),
                      static_cast<uint16_t>(strtoul(product.c_str(), nullptr, 16))))
    return;
  // devtmpfs makes the node before the kernel picks the configuration; the
  // device is reported once it is configured (as udevd would), at most
  // 250 ms later.
  for (int i = 0; i < 50 && ReadAttribute(sysfs, "bConfigurationValue").empty() &&
                  access(sysfs.c_str(), F_OK) == 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // gone again
  libusb_device_handle *handle = nullptr;
  if (libusb_wrap_sys_device(ctx_, static_cast<intptr_t>(fd), &handle) != 0) {
    close(fd);
    return;
  }
  libusb_device *device = libusb_ref_device(libusb_get_device(handle));
  libusb_close(handle);  // leaves the fd open: it is ours
  close(fd);
  if (queue) {
    Queue(device, std::move(ports), true);
    return;
  }
  Arrived(device, &ports);
  libusb_unref_device(device);
}

void Core::Queue(libusb_device *device, std::vector<uint8_t> ports, bool arrived) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    nodeEvents_.push_back({device, std::move(ports), arrived});
  }
  libusb_interrupt_event_handler(ctx_);
}

void Core::NodeRemoved(int bus, int address, bool queue) {
  libusb_device *device = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : present_) {
      if (libusb_get_bus_number(p.first) == bus && libusb_get_device_address(p.first) == address)
        device = libusb_ref_device(p.first);
    }
    // An arrival still queued leaves too, once it has been reported.
    for (auto &e : nodeEvents_) {
      if (device == nullptr && e.arrived && libusb_get_bus_number(e.device) == bus &&
          libusb_get_device_address(e.device) == address)
        device = libusb_ref_device(e.device);
    }
  }
  if (device == nullptr) return;
  if (queue) {
    Queue(device, {}, false);
    return;
  }
  Left(device);
  libusb_unref_device(device);
}

void Core::Reconcile(bool queue) {
  std::set<std::pair<int, int>> nodes;
  if (DIR *root = opendir(kUsbfsRoot)) {
    while (dirent *b = readdir(root)) {
      const int bus = NodeNumber(b->d_name);
      if (bus < 0) continue;
      char path[32];
      snprintf(path, sizeof path, "%s/%03d", kUsbfsRoot, bus);
      if (DIR *dir = opendir(path)) {
        while (dirent *d = readdir(dir)) {
          const int address = NodeNumber(d->d_name);
          if (address > 0) nodes.emplace(bus, address);
        }
        closedir(dir);
      }
    }
    closedir(root);
  }
  std::vector<std::pair<int, int>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &p : present_) {
      std::pair<int, int> at(libusb_get_bus_number(p.first), libusb_get_device_address(p.first));
      if (nodes.erase(at) == 0) gone.push_back(at);
    }
  }
  for (auto &at : gone) NodeRemoved(at.first, at.second, queue);
  for (auto &at : nodes) NodeAdded(at.first, at.second, queue);
}

}  // namespace brelk::platform::libusb
