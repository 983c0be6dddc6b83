// Redir.h - the usbredir transport: the served device as QEMU's usb-redir
// (or any usbredir host) sees it over a connected socket.
//
// Every data endpoint is announced to the host as a bulk pipe, interrupt ones
// included: the host then passes each transfer as it is queued and the device
// answers it when the model has data or room (a real chip NAKs meanwhile),
// instead of the device pushing interrupt packets that the host buffers or
// drops. The descriptors, which the guest's kernel goes by, stay exact.
//
// Threads: the loop's thread only.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "Loop.h"
#include "Served.h"

struct usbredirparser;

namespace brelk::device {

class RedirTransport final : public Transport {
 public:
  // Takes `fd` (a connected stream socket) and serves `served` on it, plugged
  // in from the start unless `plugged` is false.
  RedirTransport(Served *served, Loop *loop, int fd, bool plugged);
  ~RedirTransport() override;
  RedirTransport(const RedirTransport &) = delete;
  RedirTransport &operator=(const RedirTransport &) = delete;

  void Plug() override;
  void Unplug() override;
  bool Plugged() const override { return plugged_; }
  size_t Waiting(uint8_t endpoint) const override {
    auto it = queues_.find(endpoint);
    return it == queues_.end() ? 0 : it->second.size();
  }

 private:
  struct Queued : Pending {
    bool interrupt = false;  // the host sent it as an interrupt packet
  };
  void Readable();
  void Flush();
  void Pump();
  void SendConnect();
  void Reply(const Queued &t, int status, const uint8_t *data, uint32_t length);
  void Accept(uint64_t id, uint8_t endpoint, uint32_t length, const uint8_t *data, int dataLength,
              bool interrupt);
  void Cancel(uint64_t id);
  void DropAll();

  static RedirTransport *Self(void *priv) { return static_cast<RedirTransport *>(priv); }

  Served *const served_;
  Loop *const loop_;
  const int fd_;
  usbredirparser *parser_ = nullptr;
  bool helloSeen_ = false;
  bool plugged_;
  bool connectSent_ = false;
  std::map<uint8_t, std::deque<Queued>> queues_;  // by endpoint address, in arrival order
};

}  // namespace brelk::device
