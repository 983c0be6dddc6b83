// Gadget.h - the FunctionFS transport: the served device as a Linux USB
// gadget, for a host plugged into this machine's device-side port (a board's
// USB OTG port, or dummy_hcd, which loops a gadget back to this same kernel).
//
// brelk-device makes the gadget itself under /sys/kernel/config/usb_gadget:
// the model's IDs and class, its speed, one configuration and one FunctionFS
// function whose interface and endpoints are the model's. It mounts the
// function's FunctionFS instance in a private folder, writes the descriptors
// there and binds the gadget to a UDC; it takes all of it down when it ends.
// Plugging is binding: "unplug" unbinds the gadget (the host sees the device
// leave), "plug" binds it again with a fresh model.
//
// Packets as a chip's FIFOs see them: an OUT endpoint is read one packet at a
// time, and the next packet is taken only once the model has taken the last
// (the controller NAKs meanwhile), so every packet reaches the model when it
// arrives, whether or not a short one ends the host's transfer. An IN
// endpoint is given what the model has when it has it, with no zero-length
// packet of the device's own: a host transfer ends at a short packet or when
// it is full, as with a chip that NAKs while its FIFO is empty.
//
// What a gadget cannot do: the kernel composes the descriptors, so desc=,
// config=none and iface=none cannot be served; a device-side controller sends
// no packet larger than its endpoint's, so neither can over= or a babble. The
// controller picks the endpoint addresses the host sees (dummy_hcd renumbers
// them); the library takes the interface's pipes in descriptor order, so the
// host finds the chip's pipes all the same.
//
// Threads: the loop's thread only. Transfers are Linux AIO on the endpoint
// files; their completions are signalled on an eventfd the loop watches.
#pragma once

#include <linux/aio_abi.h>

#include <memory>
#include <string>
#include <vector>

#include "Loop.h"
#include "Served.h"

namespace brelk::device {

class GadgetTransport final : public Transport {
 public:
  // Makes the gadget on `udc` (empty: the first in /sys/class/udc), plugged
  // in unless `plugged` is false. Null, with *error, when it cannot: no
  // gadget support or UDC here, not root, or a model a gadget cannot serve.
  static std::unique_ptr<GadgetTransport> Make(Served *served, Loop *loop, const std::string &udc,
                                               bool plugged, std::string *error);
  ~GadgetTransport() override;
  GadgetTransport(const GadgetTransport &) = delete;
  GadgetTransport &operator=(const GadgetTransport &) = delete;

  void Plug() override;
  void Unplug() override;
  bool Plugged() const override { return plugged_; }
  // The device never sees the host's transfers, only its packets: the OUT
  // packets that wait for room in the model.
  size_t Waiting(uint8_t endpoint) const override;
  std::string Refusal(const sim::Model &model) const override;
  bool Babbles() const override { return false; }
  void Tick() override { Pump(); }

 private:
  // One AIO transfer of an endpoint file and its buffer.
  struct Slot {
    iocb cb = {};
    std::vector<uint8_t> buffer;
    bool busy = false;  // in flight
    bool cancelled = false;
    uint64_t generation = 0;  // of the enable it was submitted in
    // OUT: a packet, not yet all taken by the model. IN: data the model gave
    // that is not yet submitted.
    bool full = false;
    bool failed = false;  // OUT: full, but the read brought no packet
    uint32_t size = 0;
  };
  struct Pipe {
    uint8_t address = 0;  // the model's
    bool in = false;
    int fd = -1;
    uint32_t maxPacket = 64;  // of the speed the host connected at
    // IN: one write. OUT: a ring of packet reads, submitted and completed in
    // ring order; `take` is the oldest, whose packet the model takes next.
    std::vector<Slot> slots;
    size_t take = 0;
    Pending packet;  // OUT: slots[take]'s packet while the model takes it
    bool stepping = false;
  };

  GadgetTransport(Served *served, Loop *loop) : served_(served), loop_(loop) {}
  bool MakeGadget(const std::string &udc, std::string *error);
  bool Bind(std::string *error);
  void Release();  // ends every transfer and closes the function's files
  void ReadEvents();
  void Setup(const uint8_t *request);
  void Enable();
  void Disable();
  void Completions();
  void Size(Pipe &pipe);
  bool Submit(Pipe &pipe, Slot &slot, uint32_t length);
  void Cancel(Pipe &pipe);
  void PumpIn(Pipe &pipe);
  void PumpOut(Pipe &pipe, bool *moved);
  void Halt(Pipe &pipe);
  void Pump();

  Served *const served_;
  Loop *const loop_;
  std::string udc_, root_, function_, link_, mount_;
  bool mounted_ = false;
  bool plugged_ = false;
  bool enabled_ = false;
  uint64_t generation_ = 0;
  int ep0_ = -1;
  int aioEvent_ = -1;
  aio_context_t aio_ = 0;
  std::vector<Pipe> pipes_;  // in descriptor order: ep1, ep2, ... of the mount
};

}  // namespace brelk::device
