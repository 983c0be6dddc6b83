// Gadget.cpp - the FunctionFS transport (Gadget.h).
#include "Gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelk::device {

namespace {

constexpr const char *kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char *kUdcs = "/sys/class/udc";
// What one IN write may carry: the model's data is handed on as it comes,
// so this bounds only what one completion moves.
constexpr uint32_t kInChunk = 16384;
// The bytes of OUT packets read ahead of the model. One packet at a time
// would be one packet per frame of a controller that schedules by frames
// (dummy_hcd); these few packets are like the chip's second FIFO buffer.
constexpr uint32_t kOutAhead = 4096;
constexpr size_t kMostSlots = 64;  // of one pipe (interrupt packets may be 8 bytes)
// Room for every transfer that can be in flight at once: 30 endpoints of a
// configuration with all their slots. A submit beyond it would fail.
constexpr unsigned kAioEvents = 30 * kMostSlots;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

bool WriteText(const std::string &path, const std::string &text, std::string *error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok && error != nullptr) *error = path + ": " + strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void Append32(std::vector<uint8_t> *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// FunctionFS's descriptor block for the model's interface: the set of the
// model's own speed, and for a high-speed model a full-speed set too (bulk
// packets of 64 bytes), for a host port that runs at full speed only. The
// interface names no string: the model answers none.
std::vector<uint8_t> FunctionDescriptors(const sim::Model &model) {
  const bool high = model.BusSpeed() == sim::Speed::High;
  auto set = [&](bool full) {
    std::vector<std::vector<uint8_t>> descriptors = DescriptorsOf(model.ConfigDescriptor());
    for (auto &d : descriptors) {
      if (d[1] == 4 && d.size() >= 9) d[8] = 0;  // iInterface
      if (d[1] == 5 && d.size() >= 7 && full) {
        const unsigned size = d[4] | (d[5] << 8);
        if ((d[3] & 3) >= 2 && size > 64) d[4] = 64, d[5] = 0;  // bulk, interrupt
      }
    }
    return descriptors;
  };
  const auto fullSet = set(true), highSet = set(false);
  std::vector<uint8_t> out;
  Append32(&out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  Append32(&out, 0);  // the length, filled in below
  Append32(&out, FUNCTIONFS_HAS_FS_DESC | (high ? FUNCTIONFS_HAS_HS_DESC : 0));
  Append32(&out, static_cast<uint32_t>(fullSet.size()));
  if (high) Append32(&out, static_cast<uint32_t>(highSet.size()));
  for (const auto &d : fullSet) out.insert(out.end(), d.begin(), d.end());
  if (high)
    for (const auto &d : highSet) out.insert(out.end(), d.begin(), d.end());
  const auto length = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

std::vector<uint8_t> NoStrings() {
  std::vector<uint8_t> out;
  Append32(&out, FUNCTIONFS_STRINGS_MAGIC);
  Append32(&out, 16);
  Append32(&out, 0);  // strings
  Append32(&out, 0);  // languages
  return out;
}

long IoSubmit(aio_context_t context, long count, iocb **list) {
  return syscall(SYS_io_submit, context, count, list);
}

}  // namespace

std::unique_ptr<GadgetTransport> GadgetTransport::Make(Served *served, Loop *loop,
                                                       const std::string &udc, bool plugged,
                                                       std::string *error) {
  std::unique_ptr<GadgetTransport> self(new GadgetTransport(served, loop));
  const std::string why = self->Refusal(served->Model());
  if (!why.empty()) {
    *error = why;
    return nullptr;
  }
  if (!self->MakeGadget(udc, error)) return nullptr;
  if (plugged) {
    if (!self->Bind(error)) {
      self->Release();  // the files closed, so that FunctionFS can be unmounted
      return nullptr;
    }
    self->plugged_ = true;
  }
  return self;
}

std::string GadgetTransport::Refusal(const sim::Model &model) const {
  const sim::DeviceSpec &spec = model.Spec();
  if (spec.noConfig || spec.noInterface)
    return "a gadget has a configuration with an interface: config=none and iface=none need "
           "usbredir";
  if (spec.descriptor != 0)
    return "the kernel composes a gadget's descriptors: desc= needs usbredir";
  if (spec.overReport != 0)
    return "a gadget's controller sends no packet larger than its endpoint's: over= needs usbredir";
  if (model.Endpoints().empty()) return "a gadget needs at least one endpoint";
  return {};
}

bool GadgetTransport::MakeGadget(const std::string &udc, std::string *error) {
  if (!Exists(kGadgets) && Exists("/sys/kernel/config"))
    mount("none", "/sys/kernel/config", "configfs", 0, nullptr);  // not mounted yet
  if (!Exists(kGadgets)) {
    *error = std::string("no USB gadget support (") + kGadgets +
             "): load libcomposite and usb_f_fs (modprobe libcomposite usb_f_fs)";
    return false;
  }
  udc_ = udc;
  if (udc_.empty()) {
    if (DIR *dir = opendir(kUdcs)) {
      while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') {
          udc_ = entry->d_name;
          break;
        }
      closedir(dir);
    }
    if (udc_.empty()) {
      *error = std::string("no USB device controller in ") + kUdcs +
               " (a board's OTG port in peripheral mode, or dummy_hcd)";
      return false;
    }
  } else if (!Exists(std::string(kUdcs) + "/" + udc_)) {
    *error = "no USB device controller " + udc_ + " in " + kUdcs;
    return false;
  }
  // Names of this process's own, so that two brelk-devices on two UDCs do
  // not meet.
  const std::string name = "brelk" + std::to_string(getpid());
  root_ = std::string(kGadgets) + "/brelk-device." + std::to_string(getpid());
  function_ = root_ + "/functions/ffs." + name;
  link_ = root_ + "/configs/c.1/ffs." + name;
  if (mkdir(root_.c_str(), 0755) != 0) {
    *error = "cannot make the gadget " + root_ + ": " + strerror(errno);
    root_.clear();
    return false;
  }
  if (mkdir((root_ + "/configs/c.1").c_str(), 0755) != 0) {
    *error = "cannot make the gadget's configuration: " + std::string(strerror(errno));
    return false;
  }
  if (mkdir(function_.c_str(), 0755) != 0) {
    *error = "no FunctionFS function (modprobe usb_f_fs): " + std::string(strerror(errno));
    return false;
  }
  if (symlink(function_.c_str(), link_.c_str()) != 0) {
    *error = "cannot put the function in the configuration: " + std::string(strerror(errno));
    return false;
  }
  char folder[] = "/tmp/brelk-ffs.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    *error = "cannot make a folder for FunctionFS: " + std::string(strerror(errno));
    return false;
  }
  mount_ = folder;
  if (mount(name.c_str(), mount_.c_str(), "functionfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    *error = "cannot mount FunctionFS: " + std::string(strerror(errno));
    return false;
  }
  mounted_ = true;
  aioEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (aioEvent_ < 0 || syscall(SYS_io_setup, kAioEvents, &aio_) != 0) {
    *error = "no Linux AIO: " + std::string(strerror(errno));
    return false;
  }
  loop_->Watch(aioEvent_, POLLIN, [this](short) { Completions(); });
  loop_->Watch(served_->WakeFd(), POLLIN, [this](short) {
    served_->Drain();
    Pump();
  });
  return true;
}

GadgetTransport::~GadgetTransport() {
  Unplug();
  loop_->Unwatch(served_->WakeFd());
  if (aioEvent_ >= 0) {
    loop_->Unwatch(aioEvent_);
    close(aioEvent_);
  }
  if (aio_ != 0) syscall(SYS_io_destroy, aio_);
  if (mounted_) umount(mount_.c_str());
  if (!mount_.empty()) rmdir(mount_.c_str());
  if (!root_.empty()) {
    unlink(link_.c_str());
    rmdir(function_.c_str());
    rmdir((root_ + "/configs/c.1").c_str());
    rmdir(root_.c_str());
  }
}

// The gadget's attributes from the model, FunctionFS's descriptors, and the
// binding to the UDC, at which the host sees the device arrive.
bool GadgetTransport::Bind(std::string *error) {
  const sim::Model &model = served_->Model();
  const auto &dd = model.DeviceDescriptor();
  const auto &config = model.ConfigDescriptor();
  if (dd.size() < 18 || config.size() < 9) {
    *error = "the model's descriptors are incomplete";
    return false;
  }
  const bool high = model.BusSpeed() == sim::Speed::High;
  const bool attributes =
      WriteText(root_ + "/idVendor", Hex(dd[8] | (dd[9] << 8), 4), error) &&
      WriteText(root_ + "/idProduct", Hex(dd[10] | (dd[11] << 8), 4), error) &&
      WriteText(root_ + "/bcdDevice", Hex(dd[12] | (dd[13] << 8), 4), error) &&
      WriteText(root_ + "/bDeviceClass", Hex(dd[4], 2), error) &&
      WriteText(root_ + "/bDeviceSubClass", Hex(dd[5], 2), error) &&
      WriteText(root_ + "/bDeviceProtocol", Hex(dd[6], 2), error) &&
      WriteText(root_ + "/max_speed", high ? "high-speed" : "full-speed", error) &&
      WriteText(root_ + "/configs/c.1/MaxPower", std::to_string(config[8] * 2), error);
  if (!attributes) return false;
  if ((config[7] & 0x80) != 0 && (config[7] & 0x1F) == 0)
    WriteText(root_ + "/configs/c.1/bmAttributes", Hex(config[7], 2), nullptr);

  ep0_ = open((mount_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    *error = mount_ + "/ep0: " + strerror(errno);
    return false;
  }
  const std::vector<uint8_t> descriptors = FunctionDescriptors(model), strings = NoStrings();
  if (write(ep0_, descriptors.data(), descriptors.size()) !=
          static_cast<ssize_t>(descriptors.size()) ||
      write(ep0_, strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
    *error = "FunctionFS refused the model's descriptors: " + std::string(strerror(errno));
    return false;
  }
  // Events without blocking from here on (the descriptors above are taken
  // whole or not at all).
  fcntl(ep0_, F_SETFL, fcntl(ep0_, F_GETFL) | O_NONBLOCK);
  pipes_.clear();
  for (uint8_t address : model.Endpoints()) {
    Pipe pipe;
    pipe.address = address;
    pipe.in = (address & 0x80) != 0;
    const std::string path = mount_ + "/ep" + std::to_string(pipes_.size() + 1);
    // Non-blocking: a transfer submitted while the host has the
    // configuration unset fails at once instead of waiting in io_submit.
    pipe.fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (pipe.fd < 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    pipes_.push_back(std::move(pipe));
  }
  loop_->Watch(ep0_, POLLIN, [this](short) { ReadEvents(); });
  if (!WriteText(root_ + "/UDC", udc_, error)) {
    if (errno == EBUSY)
      *error = "the USB device controller " + udc_ + " is in use by another gadget";
    return false;
  }
  return true;
}

void GadgetTransport::Plug() {
  if (plugged_) return;
  served_->Renew();
  std::string error;
  if (!Bind(&error)) {
    fprintf(stderr, "brelk-device: %s\n", error.c_str());
    Release();
    return;
  }
  plugged_ = true;
}

void GadgetTransport::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  WriteText(root_ + "/UDC", "\n", nullptr);  // the host sees the device leave
  Release();
}

void GadgetTransport::Release() {
  Disable();
  // Every transfer's completion is collected before its buffer goes.
  size_t busy = 0;
  for (auto &pipe : pipes_)
    for (auto &slot : pipe.slots) busy += slot.busy ? 1 : 0;
  while (busy > 0) {
    io_event events[16];
    timespec wait = {1, 0};
    const long n = syscall(SYS_io_getevents, aio_, 1, 16, events, &wait);
    if (n <= 0) break;
    busy -= std::min<size_t>(busy, static_cast<size_t>(n));
  }
  if (busy > 0) {  // none came within a second: io_destroy waits for the rest
    syscall(SYS_io_destroy, aio_);
    aio_ = 0;
    syscall(SYS_io_setup, kAioEvents, &aio_);
  }
  for (auto &pipe : pipes_)
    if (pipe.fd >= 0) close(pipe.fd);
  pipes_.clear();
  if (ep0_ >= 0) {
    loop_->Unwatch(ep0_);
    close(ep0_);  // FunctionFS waits for descriptors again
    ep0_ = -1;
  }
}

void GadgetTransport::ReadEvents() {
  // One event at a time: a SETUP must be answered before ep0 is read again.
  for (;;) {
    usb_functionfs_event event;
    const ssize_t n = read(ep0_, &event, sizeof event);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof event)) return;
    switch (event.type) {
      case FUNCTIONFS_ENABLE:
        Enable();
        break;
      case FUNCTIONFS_DISABLE:
      case FUNCTIONFS_UNBIND:
        Disable();
        break;
      case FUNCTIONFS_SETUP:
        Setup(reinterpret_cast<const uint8_t *>(&event.u.setup));
        break;
      default:
        break;
    }
  }
}

// A request of the interface or its endpoints that the kernel's gadget
// framework hands on: answered as every transport answers them, the rest
// stalled. A stall is a read for an IN request, a write for an OUT one.
void GadgetTransport::Setup(const uint8_t *request) {
  const uint8_t requestType = request[0], code = request[1];
  const auto value = static_cast<uint16_t>(request[2] | (request[3] << 8));
  const auto index = static_cast<uint16_t>(request[4] | (request[5] << 8));
  const auto length = static_cast<uint16_t>(request[6] | (request[7] << 8));
  const bool in = (requestType & 0x80) != 0;
  std::vector<uint8_t> reply;
  const bool ok = served_->Control(requestType, code, value, index, length, nullptr, &reply);
  ssize_t ignored;
  if (!ok) {
    ignored = in ? read(ep0_, nullptr, 0) : write(ep0_, nullptr, 0);
  } else if (in) {
    ignored = write(ep0_, reply.data(), reply.size());
  } else {
    std::vector<uint8_t> data(length);
    ignored = read(ep0_, data.data(), data.size());
  }
  (void)ignored;
}

// The host set the configuration: the endpoints run at the speed it
// connected at.
void GadgetTransport::Enable() {
  enabled_ = true;
  ++generation_;
  for (auto &pipe : pipes_) {
    usb_endpoint_descriptor descriptor = {};
    if (ioctl(pipe.fd, FUNCTIONFS_ENDPOINT_DESC, &descriptor) == 0) {
      const uint32_t size = descriptor.wMaxPacketSize & 0x7FF;
      if (size > 0) pipe.maxPacket = size;
    }
    Size(pipe);
  }
  Pump();
}

// The slots for the pipe's packet size, once none is in flight.
void GadgetTransport::Size(Pipe &pipe) {
  for (const auto &slot : pipe.slots)
    if (slot.busy) return;  // Completions comes back here
  const size_t count =
      pipe.in ? 1 : std::min(kMostSlots, std::max<size_t>(1, kOutAhead / pipe.maxPacket));
  const size_t bytes = pipe.in ? kInChunk : pipe.maxPacket;
  if (pipe.slots.size() == count && pipe.slots[0].buffer.size() == bytes) return;
  pipe.slots.assign(count, Slot());
  for (auto &slot : pipe.slots) slot.buffer.resize(bytes);
  pipe.take = 0;
  pipe.stepping = false;
}

// The host reset the device, unset its configuration or left: what was in
// flight ends, as in a chip whose FIFOs a reset empties.
void GadgetTransport::Disable() {
  if (!enabled_) return;
  enabled_ = false;
  for (auto &pipe : pipes_) {
    Cancel(pipe);
    if (pipe.stepping) served_->Ended(pipe.packet);
    pipe.stepping = false;
    for (auto &slot : pipe.slots) slot.full = false;
  }
  served_->Model().Reset();
}

void GadgetTransport::Cancel(Pipe &pipe) {
  for (auto &slot : pipe.slots) {
    if (!slot.busy || slot.cancelled) continue;
    io_event ignored;
    syscall(SYS_io_cancel, aio_, &slot.cb, &ignored);
    slot.cancelled = true;
  }
}

void GadgetTransport::Completions() {
  uint64_t count;
  while (read(aioEvent_, &count, sizeof count) > 0) {
  }
  io_event events[16];
  timespec now = {0, 0};
  long n;
  while ((n = syscall(SYS_io_getevents, aio_, 0, 16, events, &now)) > 0) {
    for (long i = 0; i < n; ++i) {
      const size_t p = events[i].data >> 8, k = events[i].data & 0xFF;
      if (p >= pipes_.size() || k >= pipes_[p].slots.size()) continue;
      Pipe &pipe = pipes_[p];
      Slot &slot = pipe.slots[k];
      slot.busy = false;
      const long result = static_cast<long>(events[i].res);
      // A packet read before a disable is not the model's. A read that
      // failed otherwise keeps its turn in the ring, with no packet.
      if (!pipe.in && enabled_ && slot.generation == generation_ &&
          !(result < 0 && slot.cancelled)) {
        slot.full = true;
        slot.failed = result < 0;
        slot.size = result < 0 ? 0 : static_cast<uint32_t>(result);
      }
      slot.cancelled = false;
      if (enabled_) Size(pipe);
    }
  }
  Pump();
}

bool GadgetTransport::Submit(Pipe &pipe, Slot &slot, uint32_t length) {
  slot.cb = iocb();
  slot.cb.aio_data = static_cast<uint64_t>(&pipe - pipes_.data()) << 8 |
                     static_cast<uint64_t>(&slot - pipe.slots.data());
  slot.cb.aio_fildes = static_cast<uint32_t>(pipe.fd);
  slot.cb.aio_lio_opcode = pipe.in ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
  slot.cb.aio_buf = reinterpret_cast<uintptr_t>(slot.buffer.data());
  slot.cb.aio_nbytes = length;
  slot.cb.aio_flags = IOCB_FLAG_RESFD;
  slot.cb.aio_resfd = static_cast<uint32_t>(aioEvent_);
  iocb *list[1] = {&slot.cb};
  if (IoSubmit(aio_, 1, list) != 1) return false;  // not enabled (any more)
  slot.busy = true;
  slot.generation = generation_;
  return true;
}

// A wrong-way transfer on an endpoint file halts the endpoint; the
// controller keeps the halt until the host clears it.
void GadgetTransport::Halt(Pipe &pipe) {
  uint8_t none = 0;
  ssize_t ignored = pipe.in ? read(pipe.fd, &none, 0) : write(pipe.fd, &none, 0);
  (void)ignored;
  served_->HaltTaken(pipe.address);
}

size_t GadgetTransport::Waiting(uint8_t endpoint) const {
  size_t held = 0;
  for (const auto &pipe : pipes_)
    if (pipe.address == endpoint)
      for (const auto &slot : pipe.slots) held += slot.full ? 1 : 0;
  return held;
}

// Moves what can move: OUT packets into the model and reads of the next
// ones, IN data out of the model. A packet the model takes may give another
// endpoint data (a loopback), so it goes round again after one.
void GadgetTransport::Pump() {
  if (!enabled_) return;
  for (bool moved = true; moved;) {
    moved = false;
    for (auto &pipe : pipes_) {
      bool busy = false;
      for (const auto &slot : pipe.slots) busy = busy || slot.busy;
      if (served_->Stalls(pipe.address)) {
        // An IN write in flight goes out first; OUT reads are taken back.
        if (!busy)
          Halt(pipe);
        else if (!pipe.in)
          Cancel(pipe);
        continue;
      }
      if (pipe.in)
        PumpIn(pipe);
      else
        PumpOut(pipe, &moved);
    }
  }
}

void GadgetTransport::PumpIn(Pipe &pipe) {
  if (pipe.slots.empty() || pipe.slots[0].busy) return;
  // A replay past the end of its recording would take this look ahead for a
  // host's read: the host's reads find the endpoint NAKing instead.
  if (served_->Model().InExhausted(pipe.address)) return;
  Slot &slot = pipe.slots[0];
  // Data the model gave whose write could not be submitted goes first.
  if (slot.full) {
    if (Submit(pipe, slot, slot.size)) slot.full = false;
    return;
  }
  Pending t;
  t.endpoint = pipe.address;
  t.length = static_cast<uint32_t>(slot.buffer.size());
  t.data.resize(t.length);
  const Outcome outcome = served_->Step(&t);
  if (outcome == Outcome::Waiting) return;
  if (outcome == Outcome::Stall) {
    Halt(pipe);
    return;
  }
  std::copy(t.data.begin(), t.data.begin() + t.progress.done, slot.buffer.begin());
  if (!Submit(pipe, slot, t.progress.done)) {
    slot.full = true;  // kept for the next pump: the model has let go of it
    slot.size = t.progress.done;
  }
}

void GadgetTransport::PumpOut(Pipe &pipe, bool *moved) {
  const size_t count = pipe.slots.size();
  if (count == 0) return;
  // The packets in arrival order, as far as the model takes them.
  while (pipe.slots[pipe.take].full) {
    Slot &slot = pipe.slots[pipe.take];
    if (slot.failed) {
      slot.full = slot.failed = false;
      pipe.take = (pipe.take + 1) % count;
      continue;
    }
    if (!pipe.stepping) {
      pipe.packet = Pending();
      pipe.packet.endpoint = pipe.address;
      pipe.packet.data.assign(slot.buffer.begin(), slot.buffer.begin() + slot.size);
      pipe.packet.length = slot.size;
      pipe.stepping = true;
    }
    const Outcome outcome = served_->Step(&pipe.packet);
    if (outcome == Outcome::Waiting) return;  // no room: the next packets wait
    pipe.stepping = false;
    slot.full = false;
    pipe.take = (pipe.take + 1) % count;
    *moved = true;
    if (outcome == Outcome::Stall) {
      Halt(pipe);
      return;
    }
  }
  // Reads for the free slots, after those in flight, in ring order; none
  // while a cancelled one may still bring a packet out of turn.
  for (const auto &slot : pipe.slots)
    if (slot.busy && slot.cancelled) return;
  size_t at = pipe.take;
  for (size_t i = 0; i < count && (pipe.slots[at].full || pipe.slots[at].busy); ++i)
    at = (at + 1) % count;
  for (size_t i = 0; i < count && !pipe.slots[at].full && !pipe.slots[at].busy; ++i) {
    if (!Submit(pipe, pipe.slots[at], pipe.maxPacket)) return;
    at = (at + 1) % count;
  }
}

}  // namespace brelk::device
