// Redir.cpp - the usbredir transport (Redir.h).
#include "Redir.h"

#include <unistd.h>
#include <usbredirparser.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelk::device {

namespace {

// The endpoints a configuration descriptor lists.
struct EndpointInfo {
  // maxPacket is the descriptor's raw 16-bit field, which SendConnect passes on unchanged.
  uint8_t address, attributes, interval;
  uint16_t maxPacket;
};
// Picks the endpoint descriptors (type 5) out of a configuration, in the order they stand there.
// One shorter than 7 bytes is skipped, since the interval is read from byte 6. The packet size is
// little-endian: bytes 0x00 0x02 give 512.
std::vector<EndpointInfo> EndpointsOf(const std::vector<uint8_t> &config) {
  std::vector<EndpointInfo> out;
  for (const auto &d : DescriptorsOf(config)) {
    if (d[1] == 5 && d.size() >= 7)
      out.push_back({d[2], d[3], d[6], static_cast<uint16_t>(d[4] | (d[5] << 8))});
  }
  return out;
}

// Index of an endpoint in usbredir's 32-entry tables: OUT endpoints take 0 to 15 and IN endpoints
// 16 to 31. For 0x81, 0x80 >> 3 is 16 and the low nibble is 1, giving 17; 0x02 gives 2.
int KeyOf(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0F); }

}  // namespace

// Sets every parser callback first, then starts the parser and the two watches. Takes over fd,
// which the destructor closes. served and loop are borrowed and must outlive this object, because
// the destructor still uses both.
RedirTransport::RedirTransport(Served *served, Loop *loop, int fd, bool plugged)
    : served_(served), loop_(loop), fd_(fd), plugged_(plugged) {
  parser_ = usbredirparser_create();
  // The callbacks are plain C function pointers and can capture nothing, so each finds its
  // transport again through priv.
  parser_->priv = this;
  // The parser's own messages only on request: a failure is told in one
  // line where it ends the session (Readable).
  parser_->log_func = [](void *, int level, const char *message) {
    if (level <= usbredirparser_error && getenv("BRELK_DEVICE_DEBUG") != nullptr)
      fprintf(stderr, "brelk-device: usbredir: %s\n", message);
  };
  // The parser takes 0 as "nothing to read now" and a negative value as an error. End of file
  // therefore has to become -1: returned as 0 it would look like an idle socket, and Readable
  // would not end the session.
  parser_->read_func = [](void *priv, uint8_t *data, int count) -> int {
    ssize_t n = read(Self(priv)->fd_, data, static_cast<size_t>(count));
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return n == 0 ? -1 : static_cast<int>(n);  // 0: the host closed the socket
  };
  // A full socket returns 0, which leaves the data queued in the parser; Flush notices that and
  // waits for room.
  parser_->write_func = [](void *priv, uint8_t *data, int count) -> int {
    ssize_t n = write(Self(priv)->fd_, data, static_cast<size_t>(count));
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(n);
  };
  // A device that starts unplugged is not announced here. helloSeen_ lets a later Plug do it.
  parser_->hello_func = [](void *priv, usb_redir_hello_header *) {
    auto *self = Self(priv);
    self->helloSeen_ = true;
    if (self->plugged_) self->SendConnect();
  };
  // The queued transfers end before the model is reset, so none is stepped against the fresh
  // state. No replies are sent for them.
  parser_->reset_func = [](void *priv) {
    auto *self = Self(priv);
    self->DropAll();  // the host forgets them too
    self->served_->Model().Reset();
  };
  // Runs as an ordinary SET_CONFIGURATION request (0x00, 0x09), so the model can refuse it. The
  // status carries the configuration read back after the attempt, not the value asked for.
  parser_->set_configuration_func = [](void *priv, uint64_t id,
                                       usb_redir_set_configuration_header *h) {
    auto *self = Self(priv);
    std::vector<uint8_t> reply;
    const bool ok = self->served_->Control(0x00, 0x09, h->configuration, 0, 0, nullptr, &reply);
    usb_redir_configuration_status_header st = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_stall),
        self->served_->Configuration()};
    usbredirparser_send_configuration_status(self->parser_, id, &st);
  };
  parser_->get_configuration_func = [](void *priv, uint64_t id) {
    auto *self = Self(priv);
    usb_redir_configuration_status_header st = {usb_redir_success, self->served_->Configuration()};
    usbredirparser_send_configuration_status(self->parser_, id, &st);
  };
  // Becomes a SET_INTERFACE request (0x01, 0x0B) with the alternate setting as value and the
  // interface as index. The alternate setting in the reply is fixed at 0.
  parser_->set_alt_setting_func = [](void *priv, uint64_t id, usb_redir_set_alt_setting_header *h) {
    auto *self = Self(priv);
    std::vector<uint8_t> reply;
    const bool ok = self->served_->Control(0x01, 0x0B, h->alt, h->interface, 0, nullptr, &reply);
    usb_redir_alt_setting_status_header st = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_inval), h->interface, 0};
    usbredirparser_send_alt_setting_status(self->parser_, id, &st);
  };
  // Answered without asking the model: interface 0 is at alternate setting 0, and another
  // interface number is invalid.
  parser_->get_alt_setting_func = [](void *priv, uint64_t id, usb_redir_get_alt_setting_header *h) {
    auto *self = Self(priv);
    usb_redir_alt_setting_status_header st = {
        static_cast<uint8_t>(h->interface == 0 ? usb_redir_success : usb_redir_inval), h->interface,
        0};
    usbredirparser_send_alt_setting_status(self->parser_, id, &st);
  };
  // No isochronous, stream or buffered-bulk pipes: refused.
  parser_->start_iso_stream_func = [](void *priv, uint64_t id,
                                      usb_redir_start_iso_stream_header *h) {
    usb_redir_iso_stream_status_header st = {usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(Self(priv)->parser_, id, &st);
  };
  // Stopping succeeds, here and for the other kinds below, because starting is refused and so
  // nothing can be running.
  parser_->stop_iso_stream_func = [](void *priv, uint64_t id, usb_redir_stop_iso_stream_header *h) {
    usb_redir_iso_stream_status_header st = {usb_redir_success, h->endpoint};
    usbredirparser_send_iso_stream_status(Self(priv)->parser_, id, &st);
  };
  // Refuses just the mode in which packets are collected ahead of requests. Single interrupt
  // packets are still served, through interrupt_packet_func.
  parser_->start_interrupt_receiving_func = [](void *priv, uint64_t id,
                                               usb_redir_start_interrupt_receiving_header *h) {
    usb_redir_interrupt_receiving_status_header st = {usb_redir_inval, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Self(priv)->parser_, id, &st);
  };
  parser_->stop_interrupt_receiving_func = [](void *priv, uint64_t id,
                                              usb_redir_stop_interrupt_receiving_header *h) {
    usb_redir_interrupt_receiving_status_header st = {usb_redir_success, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Self(priv)->parser_, id, &st);
  };
  parser_->alloc_bulk_streams_func = [](void *priv, uint64_t id,
                                        usb_redir_alloc_bulk_streams_header *h) {
    usb_redir_bulk_streams_status_header st = {h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(Self(priv)->parser_, id, &st);
  };
  parser_->free_bulk_streams_func = [](void *priv, uint64_t id,
                                       usb_redir_free_bulk_streams_header *h) {
    usb_redir_bulk_streams_status_header st = {h->endpoints, 0, usb_redir_success};
    usbredirparser_send_bulk_streams_status(Self(priv)->parser_, id, &st);
  };
  parser_->start_bulk_receiving_func = [](void *priv, uint64_t id,
                                          usb_redir_start_bulk_receiving_header *h) {
    usb_redir_bulk_receiving_status_header st = {h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(Self(priv)->parser_, id, &st);
  };
  parser_->stop_bulk_receiving_func = [](void *priv, uint64_t id,
                                         usb_redir_stop_bulk_receiving_header *h) {
    usb_redir_bulk_receiving_status_header st = {h->stream_id, h->endpoint, usb_redir_success};
    usbredirparser_send_bulk_receiving_status(Self(priv)->parser_, id, &st);
  };
  parser_->cancel_data_packet_func = [](void *priv, uint64_t id) { Self(priv)->Cancel(id); };
  parser_->filter_reject_func = [](void *) {};
  // The rule array belongs to the callback, so it is freed here; no rule is applied.
  parser_->filter_filter_func = [](void *priv, usbredirfilter_rule *rules, int) {
    (void)priv;
    free(rules);
  };
  // Nothing waits for this: Unplug has already ended the transfers and cleared its state when the
  // acknowledgement comes.
  parser_->device_disconnect_ack_func = [](void *) {};
  // Control requests are answered at once and do not go through the endpoint queues. The request's
  // header is reused for the reply. An IN reply reports the bytes it really carries, so a request
  // for 64 answered with 18 reports 18; a successful OUT reports the bytes received, and a stall
  // reports 0.
  parser_->control_packet_func = [](void *priv, uint64_t id, usb_redir_control_packet_header *h,
                                    uint8_t *data, int dataLength) {
    auto *self = Self(priv);
    std::vector<uint8_t> reply;
    const bool in = (h->requesttype & 0x80) != 0;
    const bool ok = self->served_->Control(h->requesttype, h->request, h->value, h->index,
                                           h->length, data, &reply);
    // The packet data is ours to free, but only after Control has read it.
    if (data != nullptr) usbredirparser_free_packet_data(self->parser_, data);
    h->status = ok ? usb_redir_success : usb_redir_stall;
    if (ok && in) {
      h->length = static_cast<uint16_t>(reply.size());
      usbredirparser_send_control_packet(self->parser_, id, h, reply.data(),
                                         static_cast<int>(reply.size()));
    } else {
      h->length = ok ? static_cast<uint16_t>(dataLength) : 0;
      usbredirparser_send_control_packet(self->parser_, id, h, nullptr, 0);
    }
  };
  parser_->bulk_packet_func = [](void *priv, uint64_t id, usb_redir_bulk_packet_header *h,
                                 uint8_t *data, int dataLength) {
    // The bulk length comes in two halves: length 0 with length_high 1 means 65536 bytes.
    const uint32_t length = h->length | (static_cast<uint32_t>(h->length_high) << 16);
    Self(priv)->Accept(id, h->endpoint, length, data, dataLength, false);
  };
  parser_->interrupt_packet_func = [](void *priv, uint64_t id, usb_redir_interrupt_packet_header *h,
                                      uint8_t *data, int dataLength) {
    Self(priv)->Accept(id, h->endpoint, h->length, data, dataLength, true);
  };
  parser_->iso_packet_func = [](void *priv, uint64_t id, usb_redir_iso_packet_header *h,
                                uint8_t *data, int) {
    auto *self = Self(priv);
    if (data != nullptr) usbredirparser_free_packet_data(self->parser_, data);
    h->status = usb_redir_inval;
    h->length = 0;
    usbredirparser_send_iso_packet(self->parser_, id, h, nullptr, 0);
  };

  // A capability takes effect when both ends announce it. The 32-bit bulk length is what gives
  // length_high its meaning, and the device version and packet size ones cover fields that
  // SendConnect fills.
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
  // This end plays usbredir's usb-host, the side that has the device. The call also queues our
  // hello, which the Flush at the end of the constructor sends.
  usbredirparser_init(parser_, "brelk-device", caps, USB_REDIR_CAPS_SIZE,
                      usbredirparser_fl_usb_host);
  loop_->Watch(fd_, POLLIN, [this](short) { Readable(); });
  // After a wake from Served, a transfer that was waiting may be able to finish, so the queues are
  // stepped again and the replies sent.
  loop_->Watch(served_->WakeFd(), POLLIN, [this](short) {
    served_->Drain();
    Pump();
    Flush();
  });
  Flush();
}

// The watches go first because their callbacks hold this object and the descriptor number may be
// reused after close. DropAll then tells Served that the queued transfers are over. No disconnect
// is sent to the host.
RedirTransport::~RedirTransport() {
  loop_->Unwatch(fd_);
  loop_->Unwatch(served_->WakeFd());
  DropAll();
  usbredirparser_destroy(parser_);
  close(fd_);
}

// The parser callbacks run inside usbredirparser_do_read. A closed or failed socket ends the loop
// with status 0, and input that does not parse ends it with 1.
void RedirTransport::Readable() {
  const int r = usbredirparser_do_read(parser_);
  if (r == usbredirparser_read_io_error) {
    fprintf(stderr, "brelk-device: the host closed the connection\n");
    loop_->Quit(0);
    return;
  }
  if (r != 0) {
    fprintf(stderr, "brelk-device: the host sent something that is not usbredir; disconnecting\n");
    loop_->Quit(1);
    return;
  }
  // Several callbacks, such as hello and the configuration ones, only queue their replies; this
  // Flush sends them. Pump comes first because a request may have let a waiting transfer go on.
  Pump();
  Flush();
}

// Writes until the parser's queue is empty or the socket takes no more. Whoever queues a message
// has to see that this runs afterwards, since queuing alone sends nothing.
void RedirTransport::Flush() {
  while (usbredirparser_has_data_to_write(parser_)) {
    if (usbredirparser_do_write(parser_) < 0) {
      fprintf(stderr, "brelk-device: the host closed the connection\n");
      loop_->Quit(0);
      return;
    }
    if (usbredirparser_has_data_to_write(parser_)) {
      // The socket is full: go on when it has room.
      loop_->Watch(fd_, POLLIN | POLLOUT, [this](short revents) {
        if (revents & POLLOUT) Flush();
        if (revents & (POLLIN | POLLHUP | POLLERR)) Readable();
      });
      return;
    }
  }
  // Stops asking for POLLOUT, which an idle socket would report on every poll, making the loop
  // spin. The callback installed above may stay, as it handles input as well.
  loop_->SetEvents(fd_, POLLIN);
}

// Announces the device once per plugging, and not before the host's hello. The hello callback and
// Plug both call it, so whichever comes second does the work. Interface and endpoint information
// go out before the connect message, so the host has them when the device appears.
void RedirTransport::SendConnect() {
  if (!helloSeen_ || connectSent_) return;
  const sim::Model &model = served_->Model();
  const auto &dd = model.DeviceDescriptor();
  const auto &configs = model.ConfigDescriptors();
  std::vector<EndpointInfo> endpoints;
  if (!configs.empty()) endpoints = EndpointsOf(configs[0]);

  usb_redir_interface_info_header ii = {};
  // The interface the configuration has, if any (iface=none: none).
  if (!configs.empty() && configs[0].size() >= 5 && configs[0][4] != 0) {
    ii.interface_count = 1;
    ii.interface_class[0] = 0xFF;
  }
  usbredirparser_send_interface_info(parser_, &ii);

  usb_redir_ep_info_header ei;
  memset(&ei, 0, sizeof ei);
  // Endpoints the configuration does not list must read as invalid; zero would mean control.
  memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
  ei.type[KeyOf(0x00)] = ei.type[KeyOf(0x80)] = usb_redir_type_control;
  // Byte 7 of the device descriptor is endpoint 0's packet size; 64 stands in when the descriptor
  // is too short to have it.
  ei.max_packet_size[KeyOf(0x00)] = ei.max_packet_size[KeyOf(0x80)] = dd.size() > 7 ? dd[7] : 64;
  for (const auto &e : endpoints) {
    const int key = KeyOf(e.address);
    ei.type[key] = usb_redir_type_bulk;  // interrupt ones too (Redir.h)
    ei.interval[key] = e.interval;
    ei.max_packet_size[key] = e.maxPacket;
  }
  usbredirparser_send_ep_info(parser_, &ei);

  usb_redir_device_connect_header dc = {};
  dc.speed = model.BusSpeed() == sim::Speed::High ? usb_redir_speed_high : usb_redir_speed_full;
  // Byte 13 is the last one read, hence 14. A shorter descriptor leaves class, IDs and version at
  // zero. The IDs are little-endian: bytes 0x34 0x12 give 0x1234.
  if (dd.size() >= 14) {
    dc.device_class = dd[4];
    dc.device_subclass = dd[5];
    dc.device_protocol = dd[6];
    dc.vendor_id = static_cast<uint16_t>(dd[8] | (dd[9] << 8));
    dc.product_id = static_cast<uint16_t>(dd[10] | (dd[11] << 8));
    dc.device_version_bcd = static_cast<uint16_t>(dd[12] | (dd[13] << 8));
  }
  usbredirparser_send_device_connect(parser_, &dc);
  connectSent_ = true;
}

void RedirTransport::Plug() {
  if (plugged_) return;
  // Has to precede SendConnect, which reads its descriptors from the model. If the hello has not
  // come yet, SendConnect does nothing and the hello callback announces the device later.
  served_->Renew();
  plugged_ = true;
  SendConnect();
  Flush();
}

void RedirTransport::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  DropAll();  // the host ends them with the disconnect
  // A host that was not told of the device gets no disconnect either. Clearing connectSent_ lets
  // the next Plug announce it again.
  if (connectSent_) usbredirparser_send_device_disconnect(parser_);
  connectSent_ = false;
  Flush();
}

// Turns a bulk or interrupt packet into a queued transfer and frees data after copying it. For IN,
// the buffer is sized to the requested length, to be filled as the transfer is stepped. For OUT,
// the length is that of the bytes that came, not the header's. A transfer that cannot be queued is
// answered at once: an I/O error while unplugged, a stall for an endpoint the device lacks.
void RedirTransport::Accept(uint64_t id, uint8_t endpoint, uint32_t length, const uint8_t *data,
                            int dataLength, bool interrupt) {
  Queued t;
  t.id = id;
  t.endpoint = endpoint;
  t.interrupt = interrupt;
  if (endpoint & 0x80) {
    t.length = length;
    t.data.resize(length);
  } else {
    const uint32_t sent = dataLength > 0 ? static_cast<uint32_t>(dataLength) : 0;
    t.data.assign(data, data + sent);
    t.length = sent;
  }
  if (data != nullptr) usbredirparser_free_packet_data(parser_, const_cast<uint8_t *>(data));
  if (!plugged_ || !served_->HasEndpoint(endpoint)) {
    Reply(t, plugged_ ? usb_redir_stall : usb_redir_ioerror, nullptr, 0);
  } else {
    queues_[endpoint].push_back(std::move(t));
    Pump();
  }
  Flush();
}

// Queues the answer in the parser without flushing. With null data, length still goes into the
// header, which is how an OUT transfer reports the bytes taken. A bulk length is split in two:
// 70000 goes out as 4464 in the low half and 1 in the high half.
void RedirTransport::Reply(const Queued &t, int status, const uint8_t *data, uint32_t length) {
  if (t.interrupt) {
    usb_redir_interrupt_packet_header h = {t.endpoint, static_cast<uint8_t>(status),
                                           static_cast<uint16_t>(length)};
    usbredirparser_send_interrupt_packet(parser_, t.id, &h, const_cast<uint8_t *>(data),
                                         data != nullptr ? static_cast<int>(length) : 0);
  } else {
    usb_redir_bulk_packet_header h = {t.endpoint, static_cast<uint8_t>(status),
                                      static_cast<uint16_t>(length & 0xFFFF), 0,
                                      static_cast<uint16_t>(length >> 16)};
    usbredirparser_send_bulk_packet(parser_, t.id, &h, const_cast<uint8_t *>(data),
                                    data != nullptr ? static_cast<int>(length) : 0);
  }
}

// Steps every endpoint's oldest transfer until none moves: bytes written to
// one endpoint of a loopback may complete a transfer waiting on another.
void RedirTransport::Pump() {
  for (bool moved = true; moved && plugged_;) {
    moved = false;
    for (auto &q : queues_) {
      while (!q.second.empty()) {
        Queued &t = q.second.front();
        const Outcome outcome = served_->Step(&t);
        // The oldest transfer holds back those behind it, so each endpoint's transfers finish in
        // order. Only a finished transfer sets moved and earns another round over the queues.
        if (outcome == Outcome::Waiting) break;
        const bool in = (t.endpoint & 0x80) != 0;
        switch (outcome) {
          case Outcome::Done:
            // An IN transfer may end short, so progress.done and not the buffer's size says how
            // much is sent.
            if (in)
              Reply(t, usb_redir_success, t.data.data(), t.progress.done);
            else
              Reply(t, usb_redir_success, nullptr, t.progress.done);
            break;
          case Outcome::Stall:
            Reply(t, usb_redir_stall, nullptr, 0);
            break;
          case Outcome::Babble:
            Reply(t, usb_redir_babble, nullptr, 0);
            break;
          case Outcome::Waiting:
            break;
        }
        // Comes after the replies because t refers to the queue's front.
        q.second.pop_front();
        moved = true;
      }
    }
  }
}

// Ends the queued transfer with this id and answers it as cancelled. An id that is not queued, for
// instance one already answered, is ignored without a reply. Served is told before the erase
// destroys the transfer, and the return matters because the erase invalidates the iterator.
void RedirTransport::Cancel(uint64_t id) {
  for (auto &q : queues_) {
    for (auto it = q.second.begin(); it != q.second.end(); ++it) {
      if (it->id != id) continue;
      served_->Ended(*it);
      Reply(*it, usb_redir_cancelled, nullptr, 0);
      q.second.erase(it);
      Flush();
      return;
    }
  }
}

// Ends everything queued without replying; reset, unplugging and destruction rely on that. Served
// hears of each transfer before it is destroyed.
void RedirTransport::DropAll() {
  for (auto &q : queues_) {
    for (auto &t : q.second) served_->Ended(t);
    q.second.clear();
  }
}

}  // namespace brelk::device
