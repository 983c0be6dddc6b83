// Capture.cpp - the recorder of BRELK_CAPTURE: a BackendDevice wrapper per
// device, a sink that wraps arrivals, and a pcapng writer (see Capture.h).
//
// Threads and locks: the recorders run on whatever thread calls the backend
// device or completes its transfers; each record is built without a lock and
// appended to the writer's buffer under Writer::mu_, which is held for a copy
// only. The writer thread takes the buffer under mu_ and writes it without.
// CaptureSink::mu_ guards the map from backend devices to their wrappers.
#include "Capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "CaptureFile.h"
#include "ThreadSafety.h"

namespace brelk::platform {

int32_t UsbStatusOf(IOReturn status) {
  switch (status) {
    case kIOReturnSuccess:
      return 0;
    case kIOReturnAborted:
      return -ENOENT;
    case kIOUSBPipeStalled:
      return -EPIPE;
    case kIOReturnNoDevice:
      return -ENODEV;
    case kIOReturnTimeout:
      return -ETIMEDOUT;
    case kIOReturnOverrun:
      return -EOVERFLOW;
    case kIOReturnNotResponding:
      return -EPROTO;
    case kIOReturnExclusiveAccess:
      return -EBUSY;
    case kIOReturnBadArgument:
      return -EINVAL;
    case kIOReturnNoMemory:
      return -ENOMEM;
    case kIOReturnNotOpen:
      return -EBADF;
    case kIOReturnUnsupported:
      return -EOPNOTSUPP;
    default:
      return -EIO;
  }
}

IOReturn IOReturnOfUsbStatus(int32_t status) {
  switch (status) {
    case 0:
      return kIOReturnSuccess;
    case -ENOENT:
      return kIOReturnAborted;
    case -EPIPE:
      return kIOUSBPipeStalled;
    case -ENODEV:
      return kIOReturnNoDevice;
    case -ETIMEDOUT:
      return kIOReturnTimeout;
    case -EOVERFLOW:
      return kIOReturnOverrun;
    case -EPROTO:
      return kIOReturnNotResponding;
    case -EBUSY:
      return kIOReturnExclusiveAccess;
    case -EINVAL:
      return kIOReturnBadArgument;
    case -ENOMEM:
      return kIOReturnNoMemory;
    case -EBADF:
      return kIOReturnNotOpen;
    case -EOPNOTSUPP:
      return kIOReturnUnsupported;
    default:
      return kIOReturnError;
  }
}

namespace {

// ------------------------------------------------------------------ pcapng

void Put32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
void Put16(std::string &out, uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); }
void Pad4(std::string &out) { out.append((4 - out.size() % 4) % 4, '\0'); }

// Wraps a block body (after type and length) into a whole block.
std::string Block(uint32_t type, const std::string &body) {
  std::string out;
  auto total = static_cast<uint32_t>(12 + body.size());
  Put32(out, type);
  Put32(out, total);
  out += body;
  Put32(out, total);
  return out;
}

void Option(std::string &body, uint16_t code, const std::string &value) {
  Put16(body, code);
  Put16(body, static_cast<uint16_t>(value.size()));
  body += value;
  Pad4(body);
}

std::string FileHeader() {
  std::string shb;
  Put32(shb, 0x1A2B3C4D);  // byte-order magic: readers learn our byte order
  Put16(shb, 1);
  Put16(shb, 0);
  Put32(shb, 0xFFFFFFFF);  // section length not known
  Put32(shb, 0xFFFFFFFF);
  Option(shb, 4, "brelk capture");  // shb_userappl
  Put32(shb, 0);                    // end of options
  std::string idb;
  Put16(idb, kLinktypeUsbLinuxMmapped);
  Put16(idb, 0);
  Put32(idb, 0);            // no snapshot limit
  Option(idb, 2, "brelk");  // if_name
  Put32(idb, 0);
  return Block(0x0A0D0D0A, shb) + Block(1, idb);
}

// Keeps a comment to printable ASCII, so that one event is one line.
std::string Printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// One usbmon record as a pcapng enhanced packet block on interface 0, with
// its data and an optional comment.
std::string PacketBlock(const UsbmonHeader &h, int64_t now, const uint8_t *data, uint32_t bytes,
                        const std::string &comment) {
  std::string body;
  Put32(body, 0);  // interface 0
  Put32(body, static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
  Put32(body, static_cast<uint32_t>(now));
  Put32(body, static_cast<uint32_t>(64 + bytes));
  Put32(body, static_cast<uint32_t>(64 + bytes));
  body.append(reinterpret_cast<const char *>(&h), sizeof h);
  if (bytes != 0) body.append(reinterpret_cast<const char *>(data), bytes);
  Pad4(body);
  if (!comment.empty()) {
    Option(body, 1, comment);  // opt_comment
    Put32(body, 0);
  }
  return Block(6, body);
}

// An event of the capture itself (its end), as usbmon error events with URB
// ID 0 on bus 0 are written: the readers skip them as they skip our notes.
std::string CaptureNote(int64_t now, const std::string &comment) {
  UsbmonHeader h{};
  h.type = 'E';
  h.xferType = 2;
  h.setupFlag = '-';
  h.dataFlag = '>';
  h.tsSec = now / 1000000;
  h.tsUsec = static_cast<int32_t>(now % 1000000);
  return PacketBlock(h, now, nullptr, 0, comment);
}

// Room kept at the end of a file for the note that says it reached its limit.
constexpr size_t kNoteRoom = 256;

// The signals whose default action ends the process and after which the
// capture writes what it holds first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM};

// Set once the handlers are installed (at platform load).
std::atomic<bool> gHandlersInstalled{false};

// Keeps the ending signals from this thread while it holds a lock that the
// writer thread takes when a signal came: a handler that interrupted the lock
// holder would otherwise wait for the writer thread in vain. Declared before
// the lock, so that the signals come back after the lock is released.
class SignalsHeld {
 public:
  SignalsHeld() {
    if (!gHandlersInstalled.load(std::memory_order_relaxed)) return;
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals) sigaddset(&ending, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &ending, &saved_) == 0;
  }
  ~SignalsHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  bool held_ = false;
  sigset_t saved_{};
};

// ------------------------------------------------------------------ the writer

class Writer {
 public:
  // The file opened (and truncated), or null with one message.
  static Writer *Open(const std::string &path, uint64_t limit) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "brelk: cannot capture to %s: %s; carrying on without capture\n",
                   path.c_str(), std::strerror(errno));
      return nullptr;
    }
    int wake[2], done[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "brelk: cannot capture to %s: %s; carrying on without capture\n",
                   path.c_str(), std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
    auto *writer = new Writer(fd, path, limit, wake, done);
    writer->Append(FileHeader());
    return writer;
  }

  // Starts the writer thread; `onSignal` runs on it when an ending signal
  // came, before what is buffered is written.
  void Start(std::function<void(int)> onSignal) {
    onSignal_ = std::move(onSignal);
    owner_ = getpid();
    thread_ = std::thread([this] { Run(); });
    running_ = 1;
  }

  bool Active() const { return active_.load(std::memory_order_relaxed); }

  // Microseconds: wall-clock time at the start plus the monotonic clock since.
  int64_t NowUs() const { return baseUs_ + MonotonicUs(); }

  // Callers hold the ending signals (SignalsHeld) or run on the writer thread.
  void Append(std::string block) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_.load(std::memory_order_relaxed)) return;
    // A disk that cannot keep up: records beyond 64 MiB waiting are dropped
    // (said once), rather than holding the host's memory hostage.
    if (pending_.size() > (64u << 20)) {
      if (!warnedFull_) {
        std::fprintf(stderr, "brelk: capture to %s falls behind; records are being dropped\n",
                     path_.c_str());
        warnedFull_ = true;
      }
      return;
    }
    pending_ += block;
  }

  // Writes what is buffered and stops the thread (at process exit).
  void Close() {
    if (!running_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    const char quit = 0;
    if (::write(wake_[1], &quit, 1) != 1) {
      // The pipe is full of wake-ups already: the thread is awake.
    }
    if (thread_.joinable()) thread_.join();
    running_ = 0;
  }

  // From a signal handler (async-signal-safe calls only): wakes the writer
  // thread and waits, at most 2 s, until it has written what it holds.
  void EndFromSignal(int sig) {
    // A child forked without exec has the handler but not the thread: the
    // pipes lead to its parent's writer.
    if (!running_ || getpid() != owner_) return;
    const char code = static_cast<char>(sig);
    if (::write(wake_[1], &code, 1) != 1) return;
    struct pollfd done = {done_[0], POLLIN, 0};
    while (poll(&done, 1, 2000) < 0 && errno == EINTR) {
    }
  }

 private:
  Writer(int fd, const std::string &path, uint64_t limit, const int wake[2], const int done[2])
      : fd_(fd), path_(path), limit_(limit), wake_{wake[0], wake[1]}, done_{done[0], done[1]} {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    baseUs_ = (int64_t{real.tv_sec} - mono.tv_sec) * 1000000 + (real.tv_nsec - mono.tv_nsec) / 1000;
  }

  static int64_t MonotonicUs() {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return int64_t{mono.tv_sec} * 1000000 + mono.tv_nsec / 1000;
  }

  // Every 100 ms, and at once when woken by Close or a signal. The ending
  // signals are blocked here, so that their handler never waits for the
  // thread it runs on.
  void Run() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals) sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    for (;;) {
      struct pollfd wake = {wake_[0], POLLIN, 0};
      int signal = 0;
      if (poll(&wake, 1, 100) > 0) {
        char codes[16];
        ssize_t n = ::read(wake_[0], codes, sizeof codes);
        for (ssize_t i = 0; i < n; ++i) signal = codes[i] != 0 ? codes[i] : signal;
      }
      if (signal != 0 && onSignal_) onSignal_(signal);
      std::string out;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mu_);
        out.swap(pending_);
        stop = stop_;
      }
      if (!out.empty()) WriteAll(out);
      if (signal != 0) {
        const char done = 1;
        if (::write(done_[1], &done, 1) != 1) {
          // The handler waits for one byte; more are already there.
        }
      }
      if (stop) break;
    }
    ::close(fd_);
  }

  // Whole records only: the blocks that fit under the limit (keeping room
  // for the note that ends the file there), then the note and one message.
  void WriteAll(const std::string &out) {
    if (!active_.load(std::memory_order_relaxed)) return;
    size_t fit = out.size();
    if (written_ + out.size() + kNoteRoom > limit_) {
      fit = 0;
      while (fit + 8 <= out.size()) {
        uint32_t total;
        std::memcpy(&total, out.data() + fit + 4, 4);  // our own blocks, in our byte order
        if (written_ + fit + total + kNoteRoom > limit_) break;
        fit += total;
      }
    }
    if (!WriteBytes(out.data(), fit) || fit == out.size()) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "brelk: capture stopped at its limit of %llu bytes (BRELK_CAPTURE_LIMIT)",
                  static_cast<unsigned long long>(limit_));
    const std::string note = CaptureNote(NowUs(), text);
    if (!WriteBytes(note.data(), note.size())) return;
    std::fprintf(stderr,
                 "brelk: capture to %s stopped at its limit of %llu bytes (BRELK_CAPTURE_LIMIT); "
                 "carrying on without capture\n",
                 path_.c_str(), static_cast<unsigned long long>(limit_));
    active_.store(false);
  }

  // A write that fails part-way is cut back to the last complete record, and
  // capture ends with one message.
  bool WriteBytes(const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = n < 0 ? errno : ENOSPC;
        if (ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
          // Nothing more can be done; the file holds what it holds.
        }
        std::fprintf(stderr, "brelk: capture to %s stopped: %s; carrying on without capture\n",
                     path_.c_str(), std::strerror(error));
        active_.store(false);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    written_ += size;
    return true;
  }

  int fd_;
  std::string path_;
  uint64_t limit_;
  int wake_[2];  // wake-ups of the writer thread: 0 from Close, a signal's number
  int done_[2];  // the writer thread's answer to a signal
  int64_t baseUs_ = 0;
  std::atomic<bool> active_{true};
  volatile sig_atomic_t running_ = 0;  // the thread runs: a signal may wait for it
  pid_t owner_ = 0;                    // the process whose thread that is
  std::function<void(int)> onSignal_;  // set before the thread starts
  std::mutex mu_;
  std::string pending_ GUARDED_BY(mu_);  // whole blocks only
  bool stop_ GUARDED_BY(mu_) = false;
  bool warnedFull_ GUARDED_BY(mu_) = false;
  uint64_t written_ = 0;  // writer thread only
  std::thread thread_;
};

Writer *gWriter = nullptr;  // set once at platform load; lives for the process

__attribute__((destructor)) void CloseCapture() {
  if (gWriter != nullptr) gWriter->Close();
}

// SIGINT or SIGTERM where the process would have ended at once: the capture
// gets its last records and the release of claimed interfaces written first
// (by the writer thread, which this handler waits for), then the signal ends
// the process as it would have. Only async-signal-safe calls here.
volatile sig_atomic_t gEnding = 0;

void OnEndingSignal(int sig) {
  const int savedErrno = errno;
  if (!gEnding) {
    gEnding = 1;
    gWriter->EndFromSignal(sig);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);  // delivered once this handler returns
  errno = savedErrno;
}

// Installed only over the default action: a host's own handler (or SIG_IGN)
// is left as it is, and such a host ends its capture when it exits.
void InstallEndingHandlers() {
  for (int sig : kEndingSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, nullptr) == 0) gHandlersInstalled.store(true);
  }
}

// BRELK_CAPTURE's file name: %p is the process ID, %% a percent sign.
std::string ExpandPath(const char *pattern) {
  std::string out;
  for (const char *c = pattern; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'p') {
      out += std::to_string(getpid());
      ++c;
    } else if (c[0] == '%' && c[1] == '%') {
      out += '%';
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

// BRELK_CAPTURE_LIMIT: bytes, or with k, M or G (powers of 1024), from 4k to
// 1G (the largest capture the reader takes whole). Unset: 1G.
bool ParseLimit(const char *text, uint64_t *limit) {
  *limit = sim::kMaxCaptureBytes;
  if (text == nullptr || *text == '\0') return true;
  uint64_t value = 0;
  const char *c = text;
  for (; *c >= '0' && *c <= '9'; ++c) {
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > sim::kMaxCaptureBytes) return false;
  }
  if (c == text) return false;
  uint64_t unit = 1;
  if (*c == 'k' || *c == 'K') {
    unit = uint64_t{1} << 10;
  } else if (*c == 'm' || *c == 'M') {
    unit = uint64_t{1} << 20;
  } else if (*c == 'g' || *c == 'G') {
    unit = uint64_t{1} << 30;
  }
  if (unit != 1) ++c;
  if (*c != '\0') return false;
  value *= unit;
  if (value < 4096 || value > sim::kMaxCaptureBytes) return false;
  *limit = value;
  return true;
}

std::atomic<uint64_t> gUrbIds{1};

// ------------------------------------------------------------------ records

uint8_t UsbmonType(TransferType type) {
  switch (type) {
    case TransferType::Isochronous:
      return 0;
    case TransferType::Interrupt:
      return 1;
    case TransferType::Control:
      return 2;
    case TransferType::Bulk:
      return 3;
  }
  return 3;
}

struct Event {
  char type;
  uint64_t id;
  uint8_t xferType;
  uint8_t endpoint;
  int32_t status = 0;
  uint32_t length = 0;
  const uint8_t *setup = nullptr;  // 8 bytes, control submissions only
  const uint8_t *data = nullptr;
  uint32_t dataBytes = 0;
  bool dataExpected = false;  // no data, but this event kind may carry some
  std::string comment;
};

class CapturedDevice final : public BackendDevice {
 public:
  CapturedDevice(std::shared_ptr<BackendDevice> inner, Writer *writer, uint8_t address)
      : inner_(std::move(inner)), writer_(writer), address_(address) {}

  BackendDevice *Inner() const { return inner_.get(); }

  // The descriptors as the host reads them when the device arrives.
  void RecordArrival() {
    char text[160];
    std::snprintf(text, sizeof text, "brelk: arrived 0x%08X %04x:%04x \"%s\"", LocationID(),
                  Vendor(), Product(), Printable(Name()).c_str());
    const auto &device = DeviceDescriptor();
    Control(0x80, 6, 0x0100, 0, device.data(), static_cast<uint32_t>(device.size()), 0x12, text);
    const auto &configs = ConfigDescriptors();
    for (size_t i = 0; i < configs.size(); ++i) {
      Control(0x80, 6, static_cast<uint16_t>(0x0200 | i), 0, configs[i].data(),
              static_cast<uint32_t>(configs[i].size()), static_cast<uint16_t>(configs[i].size()),
              "");
    }
  }

  void RecordRemoval() {
    char text[64];
    std::snprintf(text, sizeof text, "brelk: removed 0x%08X", LocationID());
    Note(0, kIOReturnNoDevice, text);
  }

  uint32_t LocationID() const override { return inner_->LocationID(); }
  uint16_t Vendor() const override { return inner_->Vendor(); }
  uint16_t Product() const override { return inner_->Product(); }
  std::string Name() const override { return inner_->Name(); }
  std::string Speed() const override { return inner_->Speed(); }
  const std::vector<uint8_t> &DeviceDescriptor() const override {
    return inner_->DeviceDescriptor();
  }
  const std::vector<std::vector<uint8_t>> &ConfigDescriptors() const override {
    return inner_->ConfigDescriptors();
  }

  IOReturn Open() override { return inner_->Open(); }
  void Close() override { inner_->Close(); }

  IOReturn SetConfiguration(uint8_t value) override {
    uint8_t setup[8] = {0x00, 9, value, 0, 0, 0, 0, 0};
    uint64_t id = gUrbIds.fetch_add(1);
    Record({'S', id, 2, 0x00, -EINPROGRESS, 0, setup, nullptr, 0, false, ""});
    IOReturn status = inner_->SetConfiguration(value);
    Record({'C', id, 2, 0x00, UsbStatusOf(status), 0, nullptr, nullptr, 0, false, ""});
    return status;
  }

  IOReturn ClaimInterface(uint8_t number) override {
    IOReturn status = inner_->ClaimInterface(number);
    if (status == kIOReturnSuccess) {
      SignalsHeld held;
      std::lock_guard<std::mutex> lock(claimedMu_);
      claimed_.insert(number);
    }
    Note(0, status, "brelk: claim interface " + std::to_string(number));
    return status;
  }

  void ReleaseInterface(uint8_t number) override {
    inner_->ReleaseInterface(number);
    {
      SignalsHeld held;
      std::lock_guard<std::mutex> lock(claimedMu_);
      claimed_.erase(number);
    }
    Note(0, kIOReturnSuccess, "brelk: release interface " + std::to_string(number));
  }

  // The process is ending by `sig` (on the writer thread): the kernel
  // releases what is still claimed, and the capture says so.
  void RecordEnd(int sig) {
    std::set<uint8_t> claimed;
    {
      std::lock_guard<std::mutex> lock(claimedMu_);
      claimed.swap(claimed_);
    }
    const char *name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
    for (uint8_t number : claimed) {
      Note(0, kIOReturnSuccess,
           "brelk: release interface " + std::to_string(number) + " (the process ends by " + name +
               ")");
    }
  }

  IOReturn Transfer(uint8_t endpoint, TransferType type, void *buffer, uint32_t *length,
                    uint32_t timeoutMs) override {
    if (!writer_->Active()) return inner_->Transfer(endpoint, type, buffer, length, timeoutMs);
    const bool in = (endpoint & 0x80) != 0;
    const uint32_t asked = *length;
    uint64_t id = gUrbIds.fetch_add(1);
    auto *bytes = static_cast<const uint8_t *>(buffer);
    Record({'S', id, UsbmonType(type), endpoint, -EINPROGRESS, asked, nullptr, in ? nullptr : bytes,
            in ? 0 : asked, !in, ""});
    IOReturn status = inner_->Transfer(endpoint, type, buffer, length, timeoutMs);
    // The length is what the device reported (a misbehaving one may claim more
    // than there was room for); the data is what really is in the buffer.
    uint32_t moved = std::min(*length, asked);
    Record({'C', id, UsbmonType(type), endpoint, UsbStatusOf(status), *length, nullptr,
            in ? bytes : nullptr, in ? moved : 0, in, ""});
    return status;
  }

  IOReturn Submit(AsyncTransfer *transfer) override;

  IOReturn Abort(uint8_t endpoint) override {
    char text[48];
    std::snprintf(text, sizeof text, "brelk: abort endpoint 0x%02x", endpoint);
    Note(endpoint, kIOReturnAborted, text);
    return inner_->Abort(endpoint);
  }

  IOReturn ClearHalt(uint8_t endpoint) override {
    uint8_t setup[8] = {0x02, 1, 0, 0, endpoint, 0, 0, 0};
    uint64_t id = gUrbIds.fetch_add(1);
    Record({'S', id, 2, 0x00, -EINPROGRESS, 0, setup, nullptr, 0, false, ""});
    IOReturn status = inner_->ClearHalt(endpoint);
    Record({'C', id, 2, 0x00, UsbStatusOf(status), 0, nullptr, nullptr, 0, false, ""});
    return status;
  }

  IOReturn Reset() override {
    IOReturn status = inner_->Reset();
    Note(0, status, "brelk: device reset");
    return status;
  }

  // With the ending signals held throughout, so that a handler never waits on
  // this thread in the middle of the buffer's lock or of an allocation here.
  void Record(const Event &e) const {
    if (!writer_->Active()) return;
    SignalsHeld held;
    UsbmonHeader h{};
    h.id = e.id;
    h.type = static_cast<uint8_t>(e.type);
    h.xferType = e.xferType;
    h.endpoint = e.endpoint;
    h.device = address_;
    h.bus = static_cast<uint16_t>(LocationID() >> 24);
    h.setupFlag = e.setup != nullptr ? 0 : '-';
    h.dataFlag = e.dataBytes != 0 ? 0 : (e.endpoint & 0x80 ? '<' : '>');
    int64_t now = writer_->NowUs();
    h.tsSec = now / 1000000;
    h.tsUsec = static_cast<int32_t>(now % 1000000);
    h.status = e.status;
    h.length = e.length;
    h.captured = e.dataBytes;
    if (e.setup != nullptr) std::memcpy(h.setup, e.setup, 8);
    writer_->Append(PacketBlock(h, now, e.data, e.dataBytes, e.comment));
  }

 private:
  // A control transfer the platform answers from what it knows (descriptors).
  void Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
               const uint8_t *data, uint32_t size, uint16_t asked, const std::string &comment) {
    uint8_t setup[8] = {requestType,
                        request,
                        static_cast<uint8_t>(value),
                        static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(index),
                        static_cast<uint8_t>(index >> 8),
                        static_cast<uint8_t>(asked),
                        static_cast<uint8_t>(asked >> 8)};
    uint64_t id = gUrbIds.fetch_add(1);
    Record({'S', id, 2, 0x80, -EINPROGRESS, asked, setup, nullptr, 0, false, comment});
    Record({'C', id, 2, 0x80, 0, size, nullptr, data, size, true, ""});
  }

  // An event usbmon has no URB for.
  void Note(uint8_t endpoint, IOReturn status, const std::string &comment) {
    Record({'E', 0, endpoint == 0 ? uint8_t{2} : uint8_t{3}, endpoint, UsbStatusOf(status), 0,
            nullptr, nullptr, 0, false, comment});
  }

  std::shared_ptr<BackendDevice> inner_;
  Writer *writer_;
  uint8_t address_;
  std::mutex claimedMu_;
  std::set<uint8_t> claimed_ GUARDED_BY(claimedMu_);  // interfaces claimed and not released
};

// An asynchronous transfer on its way through the backend: records the
// completion, then hands it on to the platform's own transfer.
struct CapturedTransfer final : AsyncTransfer {
  AsyncTransfer *outer = nullptr;
  const CapturedDevice *device = nullptr;
  uint64_t id = 0;

  void Complete(IOReturn status, uint32_t actual, int64_t notBeforeUs) override {
    const bool in = (endpoint & 0x80) != 0;
    uint32_t moved = std::min(actual, length);
    device->Record({'C', id, UsbmonType(type), endpoint, UsbStatusOf(status), actual, nullptr,
                    in ? buffer : nullptr, in ? moved : 0, in, ""});
    AsyncTransfer *target = outer;
    delete this;
    target->Complete(status, actual, notBeforeUs);
  }
};

IOReturn CapturedDevice::Submit(AsyncTransfer *transfer) {
  if (!writer_->Active()) return inner_->Submit(transfer);
  auto *wrapped = new (std::nothrow) CapturedTransfer;
  if (wrapped == nullptr) return kIOReturnNoMemory;
  wrapped->endpoint = transfer->endpoint;
  wrapped->type = transfer->type;
  wrapped->buffer = transfer->buffer;
  wrapped->length = transfer->length;
  wrapped->outer = transfer;
  wrapped->device = this;
  wrapped->id = gUrbIds.fetch_add(1);
  const bool in = (transfer->endpoint & 0x80) != 0;
  Record({'S', wrapped->id, UsbmonType(transfer->type), transfer->endpoint, -EINPROGRESS,
          transfer->length, nullptr, in ? nullptr : transfer->buffer, in ? 0 : transfer->length,
          !in, ""});
  uint64_t id = wrapped->id;
  IOReturn status = inner_->Submit(wrapped);
  if (status != kIOReturnSuccess) {
    // Not taken: it never completes. usbmon shows a refused submission so.
    Record({'E', id, UsbmonType(transfer->type), transfer->endpoint, UsbStatusOf(status), 0,
            nullptr, nullptr, 0, false, ""});
    delete wrapped;
  }
  return status;
}

// ------------------------------------------------------------------ the sink

class CaptureSink final : public HotplugSink {
 public:
  CaptureSink(HotplugSink *next, Writer *writer) : next_(next), writer_(writer) {}

  void Arrived(std::shared_ptr<BackendDevice> device) override {
    std::shared_ptr<CapturedDevice> wrapped;
    {
      SignalsHeld held;
      std::lock_guard<std::mutex> lock(mu_);
      nextAddress_ = nextAddress_ % 127 + 1;
      wrapped = std::make_shared<CapturedDevice>(device, writer_, nextAddress_);
      devices_[device.get()] = wrapped;
    }
    wrapped->RecordArrival();
    next_->Arrived(wrapped);
  }

  void Left(const BackendDevice *device) override {
    std::shared_ptr<CapturedDevice> wrapped;
    {
      SignalsHeld held;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = devices_.find(device);
      if (it == devices_.end()) return;
      wrapped = it->second;
      devices_.erase(it);
    }
    wrapped->RecordRemoval();
    next_->Left(wrapped.get());
  }

  // On the writer thread, when an ending signal came.
  void RecordEnd(int sig) {
    std::map<const BackendDevice *, std::shared_ptr<CapturedDevice>> devices;
    {
      std::lock_guard<std::mutex> lock(mu_);
      devices = devices_;
    }
    for (auto &entry : devices) entry.second->RecordEnd(sig);
  }

 private:
  HotplugSink *next_;
  Writer *writer_;
  std::mutex mu_;
  std::map<const BackendDevice *, std::shared_ptr<CapturedDevice>> devices_ GUARDED_BY(mu_);
  uint8_t nextAddress_ GUARDED_BY(mu_) = 0;
};

}  // namespace

HotplugSink *CaptureSinkFor(const char *path, HotplugSink *sink) {
  if (path == nullptr || *path == '\0') return sink;
  const char *limitText = std::getenv("BRELK_CAPTURE_LIMIT");
  uint64_t limit = 0;
  if (!ParseLimit(limitText, &limit)) {
    std::fprintf(stderr,
                 "brelk: BRELK_CAPTURE_LIMIT=%s: expected a size from 4k to 1G (bytes, or with k, "
                 "M or G); carrying on without capture\n",
                 limitText);
    return sink;
  }
  gWriter = Writer::Open(ExpandPath(path), limit);
  if (gWriter == nullptr) return sink;
  auto *captured = new CaptureSink(sink, gWriter);  // lives for the process, as the backend does
  gWriter->Start([captured](int sig) { captured->RecordEnd(sig); });
  InstallEndingHandlers();
  return captured;
}

}  // namespace brelk::platform
