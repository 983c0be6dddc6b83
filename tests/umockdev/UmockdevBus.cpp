// UmockdevBus.cpp - usbdevfs emulation over the simulated device models.
//
// What the kernel does for usbfs, as far as libusb sees it:
//  - SUBMITURB: an OUT URB is fed to Model::Out at once (as far as the model
//    takes it), an IN URB waits until Model::In delivers. A finished URB
//    becomes reapable (REAPURBNDELAY); DISCARDURB finishes a pending one with
//    -ENOENT and the bytes moved so far.
//  - Poll readiness: libusb polls the device fd for POLLOUT, which usbfs
//    raises while a URB is reapable. umockdev's device node is a plain file
//    (always ready), so the node is replaced by a FIFO that this emulation
//    keeps full (not writable: nothing to reap) or empty (reapable URBs).
//  - Unplug: pending URBs end with -ENODEV, later ioctls fail with ENODEV
//    (after the reapable URBs are reaped), then the "remove" uevent.
//
// Threads and locks: umockdev calls OnIoctl on its worker thread; every access
// to the URBs' umockdev data (the client's memory images) happens there, so
// Unplug runs its part on that thread too. Impl::mu guards the device state;
// the model's change listener runs inside model calls made under mu, on the
// same thread, and only raises a flag.

#include "UmockdevBus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace brelk::test {
namespace {

constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Format(const char *format, unsigned a, unsigned b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// A hub: device descriptor plus one configuration with the hub interface and
// its interrupt endpoint.
std::vector<uint8_t> HubDescriptors(uint16_t vendor, uint16_t product) {
  return {18, 1, 0x00, 0x02, 9, 0, 1, 64, static_cast<uint8_t>(vendor & 0xFF),
          static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product & 0xFF),
          static_cast<uint8_t>(product >> 8), 0x00, 0x01, 0, 0, 0, 1,
          // configuration, interface (class 9), endpoint 0x81 interrupt
          9, 2, 25, 0, 1, 1, 0, 0xE0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12};
}

// The umockdev records of a device: its sysfs directory with what the kernel
// keeps there (node, udev properties, the attributes it derives from the
// descriptors, the raw descriptors), then, when it is configured, one
// directory per interface of that configuration, as lsusb -t and udev expect
// to find them. `speed`: the sysfs speed in Mb/s (12 full speed, 480 high
// speed). `ports`: a hub's downstream ports (maxchild), 0 for a device.
// `interfaces` gets the interface directories' sysfs paths.
std::string Record(const std::string &sysName, const std::string &parent, unsigned devnum,
                   uint16_t vendor, uint16_t product, int configuration, unsigned speed,
                   unsigned ports, const std::vector<uint8_t> &descriptors,
                   std::vector<std::string> *interfaces = nullptr) {
  const std::string node = Format("bus/usb/001/%03u", devnum);
  const std::string path = "/devices/" + (parent.empty() ? sysName : parent + "/" + sysName);
  auto byte = [&descriptors](size_t i) -> unsigned {
    return i < descriptors.size() ? descriptors[i] : 0;
  };
  std::string r;
  r += "P: " + path + "\n";
  r += "N: " + node + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  r += "E: DEVNAME=/dev/" + node + "\n";
  r += "E: BUSNUM=001\n" + Format("E: DEVNUM=%03u\n", devnum);
  r += "A: busnum=1\\n\n" + Format("A: devnum=%u\\n\n", devnum);
  r += Format("A: idVendor=%04x\\n\n", vendor) + Format("A: idProduct=%04x\\n\n", product);
  r += Format("A: speed=%u\\n\n", speed);
  r += Format("A: version=%2x.%02x\\n\n", byte(3), byte(2));
  r += Format("A: bDeviceClass=%02x\\n\n", byte(4));
  r += Format("A: bDeviceSubClass=%02x\\n\n", byte(5));
  r += Format("A: bDeviceProtocol=%02x\\n\n", byte(6));
  r += Format("A: bMaxPacketSize0=%u\\n\n", byte(7));
  r += Format("A: bcdDevice=%04x\\n\n", byte(12) | byte(13) << 8);
  r += Format("A: bNumConfigurations=%u\\n\n", byte(17));
  r += Format("A: maxchild=%u\\n\n", ports);
  r += "A: removable=unknown\\n\nA: rx_lanes=1\\n\nA: tx_lanes=1\\n\n";
  // The active configuration's attributes (the kernel leaves them empty on
  // an unconfigured device).
  const size_t config = 18;
  const bool configured = configuration > 0 && descriptors.size() >= config + 9;
  r += configured ? Format("A: bConfigurationValue=%u\\n\n", unsigned(configuration))
                  : std::string("A: bConfigurationValue=\\n\n");
  r += configured ? Format("A: bNumInterfaces=%2u\\n\n", byte(config + 4))
                  : std::string("A: bNumInterfaces=\\n\n");
  r += configured ? Format("A: bmAttributes=%2x\\n\n", byte(config + 7))
                  : std::string("A: bmAttributes=\\n\n");
  r += configured ? Format("A: bMaxPower=%umA\\n\n", byte(config + 8) * 2)
                  : std::string("A: bMaxPower=\\n\n");
  r += "A: configuration=\\n\n";
  r += Format("A: dev=189:%u\\n\n", devnum - 1);
  r += "H: descriptors=" + Hex(descriptors) + "\n";
  if (!configured) return r;
  // Whole descriptors only, inside the configuration's bytes.
  const size_t end =
      std::min<size_t>(descriptors.size(), config + (byte(config + 2) | byte(config + 3) << 8));
  for (size_t at = config + byte(config); byte(at) >= 2 && at + byte(at) <= end; at += byte(at)) {
    if (byte(at + 1) != 4 || byte(at) < 9 || byte(at + 3) != 0) continue;  // interfaces, alt 0
    // A root hub's interfaces are named after port 0 of its bus: 1-0:1.0.
    const std::string name = (sysName == "usb1" ? std::string("1-0") : sysName) +
                             Format(":%u.%u", unsigned(configuration), byte(at + 2));
    r += "\nP: " + path + "/" + name + "\n";
    if (interfaces != nullptr) interfaces->push_back("/sys" + path + "/" + name);
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    r += Format("A: bInterfaceNumber=%02x\\n\n", byte(at + 2));
    r += Format("A: bAlternateSetting=%2u\\n\n", byte(at + 3));
    r += Format("A: bNumEndpoints=%02x\\n\n", byte(at + 4));
    r += Format("A: bInterfaceClass=%02x\\n\n", byte(at + 5));
    r += Format("A: bInterfaceSubClass=%02x\\n\n", byte(at + 6));
    r += Format("A: bInterfaceProtocol=%02x\\n\n", byte(at + 7));
  }
  return r;
}

// The sysfs directory above a device at `portPath`: "3.2.1" -> "usb1/1-3/1-3.2".
std::string ParentDir(const std::string &portPath) {
  std::string dir = "usb1";
  for (size_t dot = portPath.find('.'); dot != std::string::npos;
       dot = portPath.find('.', dot + 1)) {
    dir += "/1-" + portPath.substr(0, dot);
  }
  return dir;
}

bool WriteFile(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

struct Urb {
  UMockdevIoctlClient *client = nullptr;  // one reference
  UMockdevIoctlData *urb = nullptr;       // one reference: our image of struct usbdevfs_urb
  UMockdevIoctlData *buffer = nullptr;    // one reference, null for 0 bytes
  unsigned long address = 0;              // the URB in the client's memory
  uint8_t endpoint = 0;
  uint32_t length = 0;
  sim::Progress progress;  // through the model, while pending

  usbdevfs_urb *Image() { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
  uint8_t *Data() { return buffer != nullptr ? buffer->data : nullptr; }
  void Finish(int status, uint32_t actual) {
    Image()->status = status;
    Image()->actual_length = static_cast<int>(actual);
  }
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (urb != nullptr) g_object_unref(urb);
    if (client != nullptr) g_object_unref(client);
  }
};

}  // namespace

struct MockDevice::Impl {
  sim::Model *model = nullptr;
  UMockdevTestbed *testbed = nullptr;
  std::string configFile;  // real path of bConfigurationValue in the testbed
  UMockdevIoctlBase *handler = nullptr;
  int fifo = -1;

  mutable std::mutex mu;
  GMainContext *worker = nullptr;  // umockdev's worker context, once a client connected
  bool fifoFull = false;
  bool gone = false;
  int configuration = 0;
  uint8_t configValue = 0;  // the model's one configuration (0: none)
  unsigned interfaces = 0;  // interfaces in that configuration
  std::set<unsigned> claimed;
  std::map<unsigned long, std::pair<int, unsigned>> faults;  // request -> errno, count
  std::map<unsigned long, unsigned> counts;
  std::deque<Urb *> pending;
  std::deque<Urb *> reapable;
  std::atomic<bool> changed{false};

  ~Impl() {
    for (Urb *u : pending) delete u;
    for (Urb *u : reapable) delete u;
    if (fifo >= 0) close(fifo);
    if (worker != nullptr) g_main_context_unref(worker);
  }

  static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<Impl *>(self)->Handle(client);
    return TRUE;
  }

  static void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->worker == nullptr) impl->worker = g_main_context_ref_thread_default();
  }

  // Runs `fn` on umockdev's worker thread (or here when no client ever
  // connected: then no URB exists either) and waits for it.
  void RunOnWorker(const std::function<void()> &fn) {
    GMainContext *context = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (worker != nullptr) context = g_main_context_ref(worker);
    }
    if (context == nullptr) {
      fn();
      return;
    }
    struct Call {
      const std::function<void()> *fn;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto *c = static_cast<Call *>(data);
          (*c->fn)();
          std::lock_guard<std::mutex> lock(c->m);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> lock(call.m);
    call.cv.wait(lock, [&] { return call.done; });
    g_main_context_unref(context);
  }

  // Called with mu held. Full FIFO: the node is not writable, libusb sleeps.
  void UpdateFifo() {
    const bool ready = !reapable.empty();
    uint8_t chunk[4096] = {};
    if (ready && fifoFull) {
      while (read(fifo, chunk, sizeof chunk) > 0) {
      }
      fifoFull = false;
    } else if (!ready && !fifoFull) {
      while (write(fifo, chunk, sizeof chunk) > 0) {
      }
      fifoFull = true;
    }
  }

  // Moves `u` as far as the model allows (Model::Step), and on its end
  // gives it the status usbdevfs would; true when it is finished.
  bool Advance(Urb *u) {
    switch (model->Step(u->endpoint, u->Data(), u->length, &u->progress)) {
      case sim::Result::NotReady:
        return false;
      case sim::Result::Ok:
        // A device that sends more than the URB holds babbles: the host
        // controller ends the URB with -EOVERFLOW.
        if (u->progress.reported > u->length) {
          u->Finish(-EOVERFLOW, u->progress.done);
        } else {
          u->Finish(0, std::max(u->progress.done, u->progress.reported));
        }
        return true;
      case sim::Result::Stall:
        u->Finish(-EPIPE, u->progress.done);
        return true;
      case sim::Result::NoEndpoint:
        u->Finish(-ENOENT, u->progress.done);
        return true;
    }
    return true;
  }

  // Called with mu held: serves pending URBs in order, per endpoint, until
  // the model stops changing.
  void Pump() {
    do {
      changed = false;
      std::set<uint8_t> blocked;  // an earlier URB of the endpoint is waiting
      for (auto it = pending.begin(); it != pending.end();) {
        Urb *u = *it;
        if (blocked.count(u->endpoint) == 0 && Advance(u)) {
          reapable.push_back(u);
          it = pending.erase(it);
        } else {
          blocked.insert(u->endpoint);
          ++it;
        }
      }
    } while (changed.exchange(false));
    UpdateFifo();
  }

  void Complete(UMockdevIoctlClient *client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  template <typename T>
  UMockdevIoctlData *Resolve(UMockdevIoctlData *arg, T **value) {
    GError *error = nullptr;
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
    if (error != nullptr) g_error_free(error);
    *value = data != nullptr ? reinterpret_cast<T *>(data->data) : nullptr;
    return data;
  }

  // Reads an unsigned int argument (interface, endpoint, configuration).
  bool ReadUint(UMockdevIoctlData *arg, unsigned *out) {
    unsigned *value = nullptr;
    UMockdevIoctlData *data = Resolve(arg, &value);
    if (data == nullptr) return false;
    *out = *value;
    g_object_unref(data);
    return true;
  }

  void Submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    usbdevfs_urb *image = nullptr;
    UMockdevIoctlData *data = Resolve(arg, &image);
    if (data == nullptr) return Complete(client, -1, EFAULT);
    auto *u = new Urb;
    u->client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
    u->urb = data;
    u->address = data->client_addr;
    u->endpoint = image->endpoint;
    if (image->buffer_length < 0 || image->type == USBDEVFS_URB_TYPE_ISO) {
      delete u;
      return Complete(client, -1, EINVAL);
    }
    u->length = static_cast<uint32_t>(image->buffer_length);
    if (image->type == USBDEVFS_URB_TYPE_CONTROL) {
      // No control requests are modelled: the device stalls them.
      u->Finish(-EPIPE, 0);
      reapable.push_back(u);
      UpdateFifo();
      return Complete(client, 0, 0);
    }
    if (configuration == 0 || !model->HasEndpoint(u->endpoint)) {
      delete u;
      return Complete(client, -1, ENOENT);
    }
    if (u->length > 0) {
      GError *error = nullptr;
      u->buffer =
          umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), u->length, &error);
      if (error != nullptr) g_error_free(error);
      if (u->buffer == nullptr) {
        delete u;
        return Complete(client, -1, EFAULT);
      }
    }
    // The image stays as the client wrote it until the URB finishes: umockdev
    // writes back only bytes that differ from what it first read, so an
    // interim status written back with this SUBMITURB would stay in the
    // client's memory when the final one equals the client's first value
    // (a zero-length URB that ends with status 0 and length 0).
    pending.push_back(u);
    Pump();
    Complete(client, 0, 0);
  }

  void Reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    auto it =
        std::find_if(reapable.begin(), reapable.end(), [&](Urb *u) { return u->client == client; });
    if (it == reapable.end()) return Complete(client, -1, gone ? ENODEV : EAGAIN);
    void **pointer = nullptr;
    UMockdevIoctlData *data = Resolve(arg, &pointer);
    if (data == nullptr) return Complete(client, -1, EFAULT);
    Urb *u = *it;
    reapable.erase(it);
    // Points the client's `struct usbdevfs_urb *` at its URB and writes the
    // URB (and an IN URB's data) back into the client's memory.
    umockdev_ioctl_data_set_ptr(data, 0, u->urb);
    g_object_unref(data);
    UpdateFifo();
    Complete(client, 0, 0);
    delete u;
  }

  void Discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    const unsigned long address = *reinterpret_cast<unsigned long *>(arg->data);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](Urb *u) { return u->client == client && u->address == address; });
    if (it == pending.end()) return Complete(client, -1, EINVAL);
    Urb *u = *it;
    pending.erase(it);
    u->Finish(-ENOENT, u->progress.done);
    model->Ended(u->endpoint);
    reapable.push_back(u);
    // The URBs queued behind it on its endpoint may go on now.
    Pump();
    Complete(client, 0, 0);
  }

  void Handle(UMockdevIoctlClient *client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mu);
    ++counts[request];
    const unsigned long faultKey =
        request == USBDEVFS_DISCONNECT_CLAIM ? USBDEVFS_CLAIMINTERFACE : request;
    auto fault = faults.find(faultKey);
    if (fault != faults.end() && fault->second.second > 0) {
      --fault->second.second;
      return Complete(client, -1, fault->second.first);
    }
    const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
    if (gone && !reap) return Complete(client, -1, ENODEV);

    unsigned value = 0;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        uint32_t *caps = nullptr;
        UMockdevIoctlData *data = Resolve(arg, &caps);
        if (data == nullptr) return Complete(client, -1, EFAULT);
        *caps = kCapabilities;
        g_object_unref(data);
        return Complete(client, 0, 0);
      }
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        return Complete(client, -1, ENODATA);  // no kernel driver on any interface
      case USBDEVFS_SETCONFIGURATION:
        if (!ReadUint(arg, &value)) return Complete(client, -1, EFAULT);
        if (!claimed.empty()) return Complete(client, -1, EBUSY);
        if (value != 0 && value != configValue) return Complete(client, -1, EINVAL);
        configuration = static_cast<int>(value);
        // libusb reads the active configuration from sysfs.
        WriteFile(configFile, value != 0 ? std::to_string(value) + "\n" : "\n");
        return Complete(client, 0, 0);
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM: {
        // Both start with the interface number.
        if (!ReadUint(arg, &value)) return Complete(client, -1, EFAULT);
        if (configuration == 0 || value >= interfaces) {
          // No such interface: the kernel's claim says ENOENT, its
          // disconnect-and-claim EINVAL.
          return Complete(client, -1, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
        }
        claimed.insert(value);
        return Complete(client, 0, 0);
      }
      case USBDEVFS_RELEASEINTERFACE:
        if (!ReadUint(arg, &value)) return Complete(client, -1, EFAULT);
        if (claimed.erase(value) == 0) return Complete(client, -1, EINVAL);
        return Complete(client, 0, 0);
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURBNDELAY:
      case USBDEVFS_REAPURB:
        return Reap(client, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(client, arg);
      case USBDEVFS_CLEAR_HALT:
        if (!ReadUint(arg, &value)) return Complete(client, -1, EFAULT);
        if (!model->HasEndpoint(static_cast<uint8_t>(value))) return Complete(client, -1, ENOENT);
        model->ClearHalt(static_cast<uint8_t>(value));
        Pump();
        return Complete(client, 0, 0);
      case USBDEVFS_RESET:
        model->Reset();
        Pump();
        return Complete(client, 0, 0);
      default:
        return Complete(client, -1, ENOTTY);
    }
  }
};

MockDevice::MockDevice() : impl_(std::make_unique<Impl>()) {}

MockDevice::~MockDevice() {
  if (impl_->handler != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->handler, impl_.get());
    // The last ioctl answered on the worker thread happened before (the
    // client waited for it over umockdev's socket, which sanitizers cannot
    // see); taking the lock it held makes that order visible.
    { std::lock_guard<std::mutex> lock(impl_->mu); }
    if (impl_->testbed != nullptr) {
      umockdev_testbed_detach_ioctl(impl_->testbed, devNode_.c_str(), nullptr);
    }
    g_object_unref(impl_->handler);
  }
}

void MockDevice::FailNext(unsigned long request, int error, unsigned count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[request] = {error, count};
}

unsigned MockDevice::Count(unsigned long request) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->counts.find(request);
  return it == impl_->counts.end() ? 0 : it->second;
}

unsigned MockDevice::PendingUrbs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<unsigned>(impl_->pending.size());
}

unsigned MockDevice::PendingUrbs(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<unsigned>(
      std::count_if(impl_->pending.begin(), impl_->pending.end(),
                    [endpoint](Urb *u) { return u->endpoint == endpoint; }));
}

int MockDevice::Configuration() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->configuration;
}

bool MockDevice::Claimed(unsigned interface) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->claimed.count(interface) != 0;
}

UmockdevBus::UmockdevBus() {
  testbed_ = umockdev_testbed_new();
  if (testbed_ == nullptr) return;
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr, "UmockdevBus: not running under libumockdev-preload\n");
    return;
  }
  GError *error = nullptr;
  const std::string hub =
      Record("usb1", "", 1, 0x1d6b, 0x0002, 1, 480, 127, HubDescriptors(0x1d6b, 0x0002));
  if (!umockdev_testbed_add_from_string(testbed_, hub.c_str(), &error)) {
    std::fprintf(stderr, "UmockdevBus: root hub: %s\n", error->message);
    g_error_free(error);
    return;
  }
  ok_ = true;
}

UmockdevBus::~UmockdevBus() {
  devices_.clear();
  if (testbed_ != nullptr) g_object_unref(testbed_);
}

void UmockdevBus::EnsureHub(const std::string &portPath) {
  if (std::find(hubs_.begin(), hubs_.end(), portPath) != hubs_.end()) return;
  const size_t dot = portPath.rfind('.');
  if (dot != std::string::npos) EnsureHub(portPath.substr(0, dot));
  const unsigned devnum = static_cast<unsigned>(nextDevnum_++);
  const std::string record = Record("1-" + portPath, ParentDir(portPath), devnum, 0x05e3, 0x0608, 1,
                                    480, 127, HubDescriptors(0x05e3, 0x0608));
  GError *error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    std::fprintf(stderr, "UmockdevBus: hub 1-%s: %s\n", portPath.c_str(), error->message);
    g_error_free(error);
    return;
  }
  hubs_.push_back(portPath);
}

MockDevice *UmockdevBus::Plug(const std::string &description, const std::string &portPath,
                              bool configured, size_t descriptorBytes) {
  if (!ok_) return nullptr;
  sim::DeviceSpec spec;
  std::string why;
  if (!sim::ParseDeviceSpec(description, &spec, &why)) {
    std::fprintf(stderr, "UmockdevBus: %s: %s\n", description.c_str(), why.c_str());
    return nullptr;
  }
  const size_t dot = portPath.rfind('.');
  if (dot != std::string::npos) EnsureHub(portPath.substr(0, dot));
  const std::string parent = ParentDir(portPath);

  std::unique_ptr<MockDevice> device(new MockDevice);
  device->model_ = sim::Model::Create(spec);
  if (!device->model_) return nullptr;
  MockDevice::Impl &impl = *device->impl_;
  impl.model = device->model_.get();
  impl.testbed = testbed_;
  const std::vector<uint8_t> &config = impl.model->ConfigDescriptor();
  impl.configValue = config.size() >= 6 ? config[5] : 0;
  impl.interfaces = config.size() >= 5 ? config[4] : 0;
  impl.configuration = configured ? impl.configValue : 0;
  // The ioctl handler pumps pending URBs after every model call, so it
  // listens for changes all the time.
  impl.model->SetChangeListener([&impl] { impl.changed = true; });
  impl.model->AddWatcher();

  const unsigned devnum = static_cast<unsigned>(nextDevnum_++);
  const std::string sysName = "1-" + portPath;
  device->devNode_ = Format("/dev/bus/usb/001/%03u", devnum);
  device->sysPath_ = "/sys/devices/" + parent + "/" + sysName;

  impl.handler = umockdev_ioctl_base_new();
  g_signal_connect(impl.handler, "handle-ioctl", G_CALLBACK(MockDevice::Impl::OnIoctl), &impl);
  g_signal_connect(impl.handler, "client-connected", G_CALLBACK(MockDevice::Impl::OnConnected),
                   &impl);
  GError *error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, device->devNode_.c_str(), impl.handler, &error)) {
    std::fprintf(stderr, "UmockdevBus: attach ioctl: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }

  std::vector<uint8_t> descriptors = impl.model->DeviceDescriptor();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  if (descriptorBytes < descriptors.size()) descriptors.resize(descriptorBytes);
  // The speed the model's descriptors were made for (see Model::BusSpeed).
  const unsigned speed = impl.model->BusSpeed() == sim::Speed::High ? 480 : 12;
  const std::string record = Record(sysName, parent, devnum, spec.vid, spec.pid, impl.configuration,
                                    speed, 0, descriptors, &device->interfaces_);
  // The "add" uevent goes out with this; libusb only reads sysfs on it.
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    std::fprintf(stderr, "UmockdevBus: %s: %s\n", sysName.c_str(), error->message);
    g_error_free(error);
    return nullptr;
  }

  gchar *root = umockdev_testbed_get_root_dir(testbed_);
  const std::string rootDir = root;
  g_free(root);
  impl.configFile = rootDir + device->sysPath_ + "/bConfigurationValue";
  const std::string node = rootDir + device->devNode_;
  if (unlink(node.c_str()) != 0 || mkfifo(node.c_str(), 0666) != 0) {
    std::perror("UmockdevBus: device node FIFO");
    return nullptr;
  }
  impl.fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (impl.fifo < 0) {
    std::perror("UmockdevBus: open FIFO");
    return nullptr;
  }
  fcntl(impl.fifo, F_SETPIPE_SZ, 4096);  // one page: cheap to fill and drain
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.UpdateFifo();
  }
  devices_.push_back(std::move(device));
  return devices_.back().get();
}

void UmockdevBus::Unplug(MockDevice *device) {
  if (device == nullptr) return;
  MockDevice::Impl &impl = *device->impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    if (impl.gone) return;
  }
  impl.RunOnWorker([&impl] {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.gone = true;
    for (Urb *u : impl.pending) {
      u->Finish(-ENODEV, u->progress.done);
      impl.model->Ended(u->endpoint);
      impl.reapable.push_back(u);
    }
    impl.pending.clear();
    impl.UpdateFifo();
  });
  // Interfaces first, as the kernel does: each also has its link under
  // /sys/bus/usb/devices, which must go before the port can be used again.
  for (const std::string &interface : device->interfaces_) {
    umockdev_testbed_remove_device(testbed_, interface.c_str());
  }
  umockdev_testbed_uevent(testbed_, device->sysPath_.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, device->sysPath_.c_str());
}

}  // namespace brelk::test
