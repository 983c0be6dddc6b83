// Device.cpp - a device of the libusb backend: open and close, the
// requests on its handle, and its transfers through a per-device pool of
// libusb transfers (see Device.h).
#include "Device.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "Core.h"
#include "Errors.h"
#include "LocationID.h"

namespace brelk::platform::libusb {

DeviceState::DeviceState(std::shared_ptr<Core> core, libusb_device *device)
    : core_(std::move(core)), ctx_(core_->Context()), device_(libusb_ref_device(device)) {}

DeviceState::~DeviceState() {
  // Nothing is in flight here (see Device.h, lifetime); the handle is closed
  // already unless the device was dropped without Close.
  if (handle_ != nullptr) libusb_close(handle_);
  for (auto &x : pool_) libusb_free_transfer(x->transfer);
  libusb_unref_device(device_);
}

IOReturn DeviceState::UsableLocked() const {
  if (unplugged_) return kIOReturnNoDevice;
  if (handle_ == nullptr || closing_) return kIOReturnNotOpen;
  return kIOReturnSuccess;
}

void DeviceState::MarkUnplugged() {
  std::lock_guard<std::mutex> lock(mu_);
  unplugged_ = true;
}

template <typename Request>
IOReturn DeviceState::WithHandle(Request request) {
  libusb_device_handle *handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    IOReturn usable = UsableLocked();
    if (usable != kIOReturnSuccess) return usable;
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
    if (unplugged_) return kIOReturnNoDevice;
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
    AssertHeld(mu_);
    if (!wait || !inFlight_.empty() || handle_ == nullptr) {
      // Inside a callback: finish after the current event handling.
      if (handle_ != nullptr) core_->Defer(shared_from_this());
      return;
    }
    idle_.wait(lock, [this] {
      AssertHeld(mu_);  // the wait calls its predicate with mu_ held
      return busy_ == 0;
    });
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
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) == LIBUSB_SUCCESS &&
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
  // No endpoint has an address with bits 4-6 set; the kernel refuses one with
  // EINVAL, which libusb reports as an unknown error.
  if ((endpoint & 0x70) != 0) return kIOReturnBadArgument;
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

PooledTransfer *DeviceState::AcquireLocked() {
  if (!free_.empty()) {
    PooledTransfer *x = free_.back();
    free_.pop_back();
    return x;
  }
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return nullptr;
  auto x = std::make_unique<PooledTransfer>();
  x->transfer = transfer;
  x->state = this;
  pool_.push_back(std::move(x));
  return pool_.back().get();
}

void DeviceState::ReleaseLocked(PooledTransfer *x) {
  x->async = nullptr;
  free_.push_back(x);
}

int DeviceState::SubmitLocked(PooledTransfer *x, uint8_t endpoint, TransferType type,
                              uint8_t *buffer, uint32_t length, unsigned int timeout) {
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
  auto *x = static_cast<PooledTransfer *>(transfer->user_data);
  DeviceState *self = x->state;  // alive: states outlive their in-flight transfers
  IOReturn status = FromTransferStatus(transfer->status);
  const uint32_t actual =
      transfer->actual_length > 0 ? static_cast<uint32_t>(transfer->actual_length) : 0;
  AsyncTransfer *async = x->async;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    // An unplugged device ends what was waiting with "no device", whatever
    // error the host controller saw first; an abort stays an abort.
    if (self->unplugged_ && status != kIOReturnSuccess && status != kIOReturnAborted) {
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
  if (InCallback()) return kIOReturnError;
  // libusb: 0 = no timeout; "what is ready now" becomes the shortest wait.
  const unsigned int timeout = timeoutMs == kNoTimeout ? 0u : std::max<uint32_t>(timeoutMs, 1);
  PooledTransfer *x = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    IOReturn usable = UsableLocked();
    if (usable != kIOReturnSuccess) return usable;
    x = AcquireLocked();
    if (x == nullptr) return kIOReturnNoMemory;
    int r = SubmitLocked(x, endpoint, type, static_cast<uint8_t *>(buffer), want, timeout);
    if (r != LIBUSB_SUCCESS) {
      ReleaseLocked(x);
      return unplugged_ ? kIOReturnNoDevice : FromLibusb(r);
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
  IOReturn usable = UsableLocked();
  if (usable != kIOReturnSuccess) return usable;
  PooledTransfer *x = AcquireLocked();
  if (x == nullptr) return kIOReturnNoMemory;
  x->async = transfer;
  int r =
      SubmitLocked(x, transfer->endpoint, transfer->type, transfer->buffer, transfer->length, 0);
  if (r != LIBUSB_SUCCESS) {
    ReleaseLocked(x);
    return unplugged_ ? kIOReturnNoDevice : FromLibusb(r);
  }
  return kIOReturnSuccess;
}

void DeviceState::CancelAndWait(int endpoint, bool wait) {
  std::vector<std::pair<PooledTransfer *, uint64_t>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PooledTransfer *x : inFlight_) {
      if (endpoint >= 0 && x->endpoint != endpoint) continue;
      targets.emplace_back(x, x->serial);
      // Under mu_: the transfer cannot complete and be reused meanwhile (its
      // callback needs mu_). A transfer that already finished answers
      // NOT_FOUND and is reaped as usual.
      libusb_cancel_transfer(x->transfer);
    }
  }
  if (!wait || InCallback()) return;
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
    if (unplugged_) return kIOReturnNoDevice;
    if (handle_ == nullptr) return kIOReturnNotOpen;
  }
  CancelAndWait(endpoint, true);
  return kIOReturnSuccess;
}

LibusbDevice::LibusbDevice(std::shared_ptr<Core> core, libusb_device *device, DeviceFacts facts)
    : core_(core),
      state_(std::make_shared<DeviceState>(std::move(core), device)),
      facts_(std::move(facts)),
      location_(
          PortLocation(facts_.bus, facts_.ports.data(), static_cast<int>(facts_.ports.size()))) {}

LibusbDevice::~LibusbDevice() {
  // Inside a libusb callback the close cannot wait for the cancelled
  // transfers: it cancels them and defers the rest (holding the state).
  state_->Close(!InCallback());
}

}  // namespace brelk::platform::libusb
