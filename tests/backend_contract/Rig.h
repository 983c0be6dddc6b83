// Rig.h - one backend on one bus of devices made from the simulated device
// models, as the behaviour suite (ContractTest.cpp) drives it: the simulated
// bus (SimRig.cpp) or libusb's real Linux code path on a umockdev bus
// (UmockdevRig.cpp). The suite is compiled once per rig; Rig::Make gives that
// program's rig.
//
// Threads: the rig is driven from the test's main thread. The sink and the
// recorded transfers may be called on any thread (see Backend.h).
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"

namespace brelk::test {

enum class Transport { Sim, Libusb };

// Where the kernel rig shows otherwise than the other rigs: the real kernel,
// and QEMU's xHCI and usb-redir between it and brelk-device. A case states
// its row for it.
enum class Unlike {
  // An OUT transfer that ends early (timeout, abort) counts every byte it
  // carried: QEMU's xHCI hands the whole transfer to usb-redir at once and
  // reports all of it moved, whatever the device took.
  PartialOut,
  // A transfer with timeout 0 moves what the bus moves at once: a write of
  // thousands of bytes at full speed is not done in that time.
  InstantBulk,
  // A transfer of another type than its endpoint's (an interrupt transfer on
  // the family's bulk endpoint 0x01): the kernel's usbfs refuses it (EINVAL,
  // which libusb calls an unknown error); the sim and umockdev move it.
  TypeChecked,
  // The device's descriptors carry other endpoint addresses than the
  // model's: a gadget's controller picks its own (the rig carries the
  // cases' addresses over, in descriptor order).
  Renumbered,
  // usbcore does not enumerate a device without a configuration or with a
  // configuration descriptor it cannot parse ("no configurations", "invalid
  // descriptor"): such a device never reaches usbfs, where umockdev's
  // emulated one lists it (KernelRefuses in ContractTest.cpp).
  KernelRefuses,
  // A babble ends the transfer with nothing: the host controller drops the
  // packet, where umockdev's URB keeps the bytes that fit.
  BabbleDropsAll,
  // QEMU's xHCI, stopping an endpoint to take back one transfer, takes back
  // every transfer queued there from usb-redir and does not hand them over
  // again: the others wait for ever. (The kernel rig's device counts them
  // all gone at once.)
  StopTakesAll,
  // The device sees the host's packets, not its transfers, as a chip behind
  // a real device-side controller does (a USB gadget): it cannot know a
  // read's room, so a read with less room than the packet it sends overruns
  // and a 0-length read waits for a packet; reads gather packets until a
  // short one; the controller takes OUT packets ahead of the model; and the
  // transfers the host has queued are not its to count. The cases that hold
  // the device to transfers are skipped there (NEED_TRANSFERS).
  PacketsOnly,
};

// A value that may differ between the transports: a row states both, so that
// every difference between the backends is written where the case is.
template <typename T>
struct PerTransport {
  T sim;
  T libusb;
};
template <typename T>
PerTransport<T> Same(T value) {
  return {value, value};
}

// Records arrivals and removals, from whichever thread the backend reports on.
class RecordingSink final : public platform::HotplugSink {
 public:
  void Arrived(std::shared_ptr<platform::BackendDevice> device) override;
  void Left(const platform::BackendDevice *device) override;

  // Drop the device in Left, as a registry that forgets it at once: possibly
  // the last reference, released inside the backend's removal callback.
  void DropOnLeft();
  size_t Arrivals();
  size_t Removals();
  std::shared_ptr<platform::BackendDevice> Device(size_t i);  // null once dropped
  std::thread::id ArrivalThread(size_t i);
  const platform::BackendDevice *Removed(size_t i);
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::BackendDevice>> arrived_;
  std::vector<std::thread::id> arrivedOn_;
  std::vector<const platform::BackendDevice *> left_;
  bool dropOnLeft_ = false;
};

// An asynchronous transfer over a buffer of its own that records each
// completion; thread-safe.
class RecordedTransfer final : public platform::AsyncTransfer {
 public:
  RecordedTransfer(uint8_t endpoint, uint32_t size,
                   platform::TransferType kind = platform::TransferType::Bulk);
  void Complete(platform::IOReturn status, uint32_t actual, int64_t notBeforeUs) override;

  int Calls();
  platform::IOReturn Status();
  uint32_t Actual();
  int64_t NotBefore();
  std::thread::id Thread();
  // The bytes the transfer moved (what the buffer holds up to Actual()).
  std::string Text();
  void Fill(const std::string &text);

  std::vector<uint8_t> bytes;

 private:
  std::mutex mu_;
  int calls_ = 0;
  platform::IOReturn status_ = 0;
  uint32_t actual_ = 0;
  int64_t notBefore_ = 0;
  std::thread::id thread_;
};

// The location ID both backends give a device at `port` of bus 1.
uint32_t LocationOfPort(const std::string &port);

class Rig {
 public:
  // The rig of this test program; Ok() false when its bus cannot be made.
  static std::unique_ptr<Rig> Make();
  virtual ~Rig();

  virtual Transport Kind() const = 0;
  virtual bool Ok() const = 0;
  // The ports a case may plug devices at; 0: any number (see NEED_PORTS).
  virtual int Ports() const { return 0; }
  // True where this rig's transport shows `what` (Unlike).
  virtual bool Is(Unlike) const { return false; }
  template <typename T>
  T For(const PerTransport<T> &value) const {
    return Kind() == Transport::Sim ? value.sim : value.libusb;
  }

  // Plugs a device described as on the simulated bus ("loopback:fifo=8") at
  // `port` of bus 1 ("2", or "6.3" behind a hub). Before Start it is present
  // at Start; after, it arrives. Returns the location ID the backend gives
  // it (the same on both rigs: the port path's), 0 on failure.
  virtual uint32_t Plug(const std::string &description, const std::string &port = "2") = 0;
  virtual bool Unplug(uint32_t location) = 0;
  // The location ID a device plugged at `port` has (LocationOfPort unless
  // the rig's one port is elsewhere on a real bus).
  virtual uint32_t LocationOf(const std::string &port) const { return LocationOfPort(port); }
  // The name the backend gives the device of `model` at `port`.
  virtual std::string NameOf(const std::string &model, const std::string &port) const = 0;
  // Transfers the device holds waiting on `endpoint` (sim: its endpoint
  // queue; umockdev: URBs the emulated device has not finished).
  virtual unsigned Waiting(platform::BackendDevice &device, uint8_t endpoint) = 0;

  // Makes and starts the backend (present devices are reported before this
  // returns) and attaches the rig's context to it. `nullSinkFirst`: a
  // Start(nullptr) comes first, which must change nothing.
  void Start(bool nullSinkFirst = false);
  // Iterates the rig's context on this thread until `done` holds (false
  // after `ms`). The libusb backend hands over hot-plug and asynchronous
  // completions only while some thread handles its events; the sim reports
  // on the thread that caused them, and this only waits.
  bool Await(const std::function<bool()> &done, int ms = 5000);
  GMainContext *Context() const { return context_; }
  RecordingSink &Sink() { return sink_; }
  platform::Backend &Backend() { return *backend_; }
  std::shared_ptr<platform::BackendDevice> Device(size_t i) { return sink_.Device(i); }
  // Plugs `description` at port 2, starts, and opens the device as the
  // platform does: Open, SetConfiguration(1), ClaimInterface(0).
  std::shared_ptr<platform::BackendDevice> StartOpened(const std::string &description);

 protected:
  Rig();
  virtual std::unique_ptr<platform::Backend> MakeBackend() = 0;
  // Drops the devices and the backend (before the rig's bus goes).
  void Stop();

 private:
  RecordingSink sink_;  // outlives the backend
  std::unique_ptr<platform::Backend> backend_;
  GMainContext *context_;
};

// A case that plugs devices at `n` ports is skipped, saying so, on a rig with
// fewer (the kernel stage's one usbredir port).
#define NEED_PORTS(n)                        \
  if (R().Ports() != 0 && R().Ports() < (n)) \
  GTEST_SKIP() << "needs " << (n) << " ports; this rig has " << R().Ports()

// A case that holds the device to the host's transfers (their room, their
// count, a 0-length read) is skipped, saying so, where the device sees only
// packets (Unlike::PacketsOnly).
#define NEED_TRANSFERS()           \
  if (R().Is(Unlike::PacketsOnly)) \
  GTEST_SKIP() << "the device sees packets, not the host's transfers (a USB gadget)"

}  // namespace brelk::test
