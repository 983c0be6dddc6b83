// Rig.cpp - what both rigs share: the recording sink and transfers, starting
// the backend, and waiting for what it reports.
#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Waiting.h"
#include "libusb/LocationID.h"

namespace brelk::test {

using platform::BackendDevice;
using platform::IOReturn;

// The device and the thread that reported it are pushed under one lock, so index i names the same
// arrival in arrived_ and arrivedOn_.
void RecordingSink::Arrived(std::shared_ptr<BackendDevice> device) {
  std::lock_guard<std::mutex> lock(mu_);
  arrived_.push_back(std::move(device));
  arrivedOn_.push_back(std::this_thread::get_id());
}

void RecordingSink::Left(const BackendDevice *device) {
  std::shared_ptr<BackendDevice> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mu_);
  left_.push_back(device);
  if (!dropOnLeft_) return;
  for (auto &d : arrived_) {
    // Moving out leaves a null slot instead of erasing it, so later arrivals keep their indices:
    // Arrivals() still counts the slot, and Device(i) then returns null for it.
    if (d.get() == device) dropped = std::move(d);
  }
}

void RecordingSink::DropOnLeft() {
  std::lock_guard<std::mutex> lock(mu_);
  dropOnLeft_ = true;
}

size_t RecordingSink::Arrivals() {
  std::lock_guard<std::mutex> lock(mu_);
  return arrived_.size();
}

size_t RecordingSink::Removals() {
  std::lock_guard<std::mutex> lock(mu_);
  return left_.size();
}

std::shared_ptr<BackendDevice> RecordingSink::Device(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return i < arrived_.size() ? arrived_[i] : nullptr;
}

std::thread::id RecordingSink::ArrivalThread(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  // An index out of range gives the default id, which equals that of no running thread.
  return i < arrivedOn_.size() ? arrivedOn_[i] : std::thread::id();
}

const BackendDevice *RecordingSink::Removed(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return i < left_.size() ? left_[i] : nullptr;
}

void RecordingSink::Clear() {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is free
  // again before a device's destructor can run.
  std::vector<std::shared_ptr<BackendDevice>> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(arrived_);
  arrivedOn_.clear();
  left_.clear();
}

// buffer points into bytes, so bytes must not be resized while the transfer is in use. A size of 0
// gives a null buffer.
RecordedTransfer::RecordedTransfer(uint8_t ep, uint32_t size, platform::TransferType kind)
    : bytes(size) {
  endpoint = ep;
  type = kind;
  buffer = size != 0 ? bytes.data() : nullptr;
  length = size;
}

void RecordedTransfer::Complete(IOReturn status, uint32_t actual, int64_t notBeforeUs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counting the calls lets a case tell one completion from two; the other fields keep only the
  // last call's values.
  ++calls_;
  status_ = status;
  actual_ = actual;
  notBefore_ = notBeforeUs;
  thread_ = std::this_thread::get_id();
}

int RecordedTransfer::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

IOReturn RecordedTransfer::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

uint32_t RecordedTransfer::Actual() {
  std::lock_guard<std::mutex> lock(mu_);
  return actual_;
}

int64_t RecordedTransfer::NotBefore() {
  std::lock_guard<std::mutex> lock(mu_);
  return notBefore_;
}

std::thread::id RecordedTransfer::Thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_;
}

std::string RecordedTransfer::Text() {
  // Clamped to the buffer: an actual of 80 on a 64-byte transfer yields 64 characters.
  const uint32_t n = std::min<uint32_t>(Actual(), static_cast<uint32_t>(bytes.size()));
  return std::string(bytes.begin(), bytes.begin() + n);
}

void RecordedTransfer::Fill(const std::string &text) {
  // Copies what fits and leaves length alone: "abc" in an 8-byte transfer changes three bytes, and
  // length stays 8.
  std::copy(text.begin(), text.begin() + std::min(text.size(), bytes.size()), bytes.begin());
}

Rig::Rig() : context_(g_main_context_new()) {}

Rig::~Rig() { g_main_context_unref(context_); }

// A derived rig whose backend points into its own members, as KernelRig's does to model_ and mu_,
// has to call this in its destructor, while they still exist.
void Rig::Stop() {
  sink_.Clear();  // the last references: devices close here
  backend_.reset();
}

void Rig::Start(bool nullSinkFirst) {
  backend_ = MakeBackend();
  if (nullSinkFirst) backend_->Start(nullptr);
  backend_->Start(&sink_);
  backend_->AttachContext(context_, nullptr);
}

bool Rig::Await(const std::function<bool()> &done, int ms) { return RunUntil(done, ms, context_); }

std::shared_ptr<BackendDevice> Rig::StartOpened(const std::string &description) {
  // Plugged before Start, so the device is already present when the backend starts. Plug returns 0
  // on failure.
  if (Plug(description, "2") == 0) return nullptr;
  Start();
  auto device = Device(0);
  if (!device) return nullptr;
  // EXPECT records a failure and carries on, so a non-null result alone doesn't prove that the
  // device was opened and claimed.
  EXPECT_EQ(platform::kIOReturnSuccess, device->Open());
  EXPECT_EQ(platform::kIOReturnSuccess, device->SetConfiguration(1));
  EXPECT_EQ(platform::kIOReturnSuccess, device->ClaimInterface(0));
  return device;
}

uint32_t LocationOfPort(const std::string &port) {
  std::vector<uint8_t> ports;
  size_t begin = 0;
  for (;;) {
    const size_t dot = port.find('.', begin);
    // "9.3" pushes 9, then 3. For the last part dot is npos, and substr stops at the string's end.
    ports.push_back(static_cast<uint8_t>(std::atoi(port.substr(begin, dot - begin).c_str())));
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  return platform::PortLocation(1, ports.data(), static_cast<int>(ports.size()));
}

}  // namespace brelk::test
