// Device models on their own: the description parser, the descriptors each
// model sends, and the data plane of loopback, sourcesink and trio with the
// misbehaviour knobs.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "Model.h"

namespace brelk::sim {
namespace {

// A refused description fails the test but does not end it: EXPECT_TRUE lets the helper go on and
// hand back whatever the spec then holds. The parser's error text goes into the failure message
// beside the description.
DeviceSpec Parse(const std::string &text) {
  DeviceSpec spec;
  std::string error;
  EXPECT_TRUE(ParseDeviceSpec(text, &spec, &error)) << text << ": " << error;
  return spec;
}

// Goes through the parser and then Model::Create, so both must accept the text. A null model is
// reported here and still returned. The callers dereference the result at once, so pass a
// description that is meant to be valid.
std::unique_ptr<Model> Make(const std::string &text) {
  auto model = Model::Create(Parse(text));
  EXPECT_NE(model, nullptr) << text;
  return model;
}

// Reads a 16-bit field low byte first, the byte order of USB descriptors: the bytes 0x17, 0x5A
// give 0x5A17. The checked at() throws past the end instead of reading outside the vector.
uint16_t Get16(const std::vector<uint8_t> &v, size_t at) {
  return static_cast<uint16_t>(v.at(at) | v.at(at + 1) << 8);
}

// ------------------------------------------------------------------ parser

TEST(ParseDeviceSpec, AcceptsWellFormedDescriptions) {
  struct Case {
    const char *text;
    const char *model;
    uint32_t location;
    uint16_t vid, pid;
    Speed speed;
    bool noConfig, noInterface;
    // 0 leaves the configuration descriptor as it is; desc=short gives -1 and desc=long gives 1.
    int descriptor;
    uint8_t stall;
    uint32_t shortReads, over, fifo;
  };
  // Rows without a key spell out its default, so a changed default shows up here. Location, vid
  // and pid are read as hexadecimal with or without 0x, in either case (@1200000 is 0x01200000,
  // pid=abcd is 0xABCD), while short and fifo are decimal (short=10 is ten). Location 0 means that
  // none was given.
  const Case cases[] = {
      {"loopback", "loopback", 0, 0x5A17, 0x6C2B, Speed::Unlimited, false, false, 0, 0, 0, 0, 8192},
      {"  trio  ", "trio", 0, 0x5A17, 0x6C2B, Speed::Unlimited, false, false, 0, 0, 0, 0, 8192},
      {"sourcesink@1200000", "sourcesink", 0x01200000, 0x5A17, 0x6C2B, Speed::Unlimited, false,
       false, 0, 0, 0, 0, 8192},
      {"loopback@0x81200000", "loopback", 0x81200000, 0x5A17, 0x6C2B, Speed::Unlimited, false,
       false, 0, 0, 0, 0, 8192},
      {"loopback@0XfFfFfFfF:speed=full", "loopback", 0xFFFFFFFF, 0x5A17, 0x6C2B, Speed::Full, false,
       false, 0, 0, 0, 0, 8192},
      {"trio:vid=0x1234:pid=abcd:speed=high", "trio", 0, 0x1234, 0xABCD, Speed::High, false, false,
       0, 0, 0, 0, 8192},
      {"sourcesink:vid=0:pid=FFFF:speed=unlimited", "sourcesink", 0, 0, 0xFFFF, Speed::Unlimited,
       false, false, 0, 0, 0, 0, 8192},
      {"loopback:config=none", "loopback", 0, 0x5A17, 0x6C2B, Speed::Unlimited, true, false, 0, 0,
       0, 0, 8192},
      {"loopback:iface=none:desc=short", "loopback", 0, 0x5A17, 0x6C2B, Speed::Unlimited, false,
       true, -1, 0, 0, 0, 8192},
      {"loopback:desc=long", "loopback", 0, 0x5A17, 0x6C2B, Speed::Unlimited, false, false, 1, 0, 0,
       0, 8192},
      {"loopback:stall=0x82:short=10:over=3:fifo=100", "loopback", 0, 0x5A17, 0x6C2B,
       Speed::Unlimited, false, false, 0, 0x82, 10, 3, 100},
      {"trio@2F00000:stall=4:over=0", "trio", 0x02F00000, 0x5A17, 0x6C2B, Speed::Unlimited, false,
       false, 0, 0x04, 0, 0, 8192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    DeviceSpec s = Parse(c.text);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.locationID, c.location);
    EXPECT_EQ(s.vid, c.vid);
    EXPECT_EQ(s.pid, c.pid);
    EXPECT_EQ(s.speed, c.speed);
    EXPECT_EQ(s.noConfig, c.noConfig);
    EXPECT_EQ(s.noInterface, c.noInterface);
    EXPECT_EQ(s.descriptor, c.descriptor);
    EXPECT_EQ(s.stallEndpoint, c.stall);
    EXPECT_EQ(s.shortReads, c.shortReads);
    EXPECT_EQ(s.overReport, c.over);
    EXPECT_EQ(s.fifoBytes, c.fifo);
  }
}

// The count form of a rig: the keys apply to every device; no count is one
// device, not a rig.
TEST(ParseDeviceSpec, ReadsTheCountOfARig) {
  struct Case {
    const char *text;
    uint32_t count;
    // Tells "trio*1" from plain "trio": both have a count of 1, and just the first one counts as a
    // rig.
    bool given;
    Speed speed;
  };
  const Case cases[] = {{"loopback", 1, false, Speed::Unlimited},
                        {"trio*1", 1, true, Speed::Unlimited},
                        {"loopback*128:speed=high", 128, true, Speed::High},
                        {" sourcesink*65536 ", 65536, true, Speed::Unlimited}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    DeviceSpec s = Parse(c.text);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.countGiven, c.given);
    EXPECT_EQ(s.speed, c.speed);
    // A count and a location cannot be combined, as the rejection test below checks, so a rig's
    // spec keeps location 0.
    EXPECT_EQ(s.locationID, 0u);
  }
}

// Several rows sit just past a limit: vid=10000 is 0x10000, one more than 16 bits hold; @123456789
// has nine hex digits, one too many for 32 bits; *65537 is one above the largest count accepted
// above. fifo=0x10 fails because that key takes no hex prefix.
TEST(ParseDeviceSpec, RejectsMalformedDescriptionsWithAReason) {
  // Each with a word the message must contain, so the user sees what is wrong.
  const std::pair<const char *, const char *> cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"loopbak", "unknown model"},
      {"Loopback", "unknown model"},
      {"@1100000", "unknown model"},
      {"loopback@", "location"},
      {"loopback@0", "location"},
      {"loopback@0x", "location"},
      {"loopback@123456789", "location"},
      {"loopback@12g", "location"},
      {"loopback@-1", "location"},
      {"loopback:", "key=value"},
      {"loopback::speed=full", "key=value"},
      {"loopback:speed", "key=value"},
      {"loopback:=full", "key=value"},
      {"loopback:color=red", "unknown key"},
      {"loopback:speed=fast", "speed"},
      {"loopback:speed=", "speed"},
      {"loopback:vid=10000", "vid"},
      {"loopback:vid=", "vid"},
      {"loopback:pid=0x", "pid"},
      {"loopback:pid=12z4", "pid"},
      {"loopback:vid=1:vid=2", "twice"},
      {"loopback:config=one", "config"},
      {"loopback:iface=0", "iface"},
      {"loopback:desc=medium", "desc"},
      {"loopback:stall=0x83", "stall"},
      {"trio:stall=0x02", "stall"},
      {"loopback:stall=", "stall"},
      {"loopback:short=0", "short"},
      {"loopback:short=-1", "short"},
      {"loopback:short=12345678901", "short"},
      {"loopback:over=x", "over"},
      {"loopback:fifo=0", "fifo"},
      {"loopback:fifo=999999999", "fifo"},
      {"loopback:fifo=0x10", "fifo"},
      {"loopback*", "count"},
      {"loopback*0", "count"},
      {"loopback*65537", "count"},
      {"loopback*1e3", "count"},
      {"loopback*2*2", "count"},
      {"*5", "unknown model"},
      {"loopback*2@1100000", "cannot go together"},
      {"loopback@1100000*2", "cannot go together"},
  };
  for (const auto &[text, word] : cases) {
    SCOPED_TRACE(text);
    DeviceSpec spec;
    // A marker to show that a refused description leaves the caller's model name alone. A parser
    // that filled in the spec while still reading would overwrite it before reaching a late fault,
    // such as the second vid in "vid=1:vid=2".
    spec.model = "untouched";
    std::string error;
    EXPECT_FALSE(ParseDeviceSpec(text, &spec, &error));
    EXPECT_NE(error.find(word), std::string::npos) << error;
    EXPECT_EQ(spec.model, "untouched");
  }
  // The text is valid here, so the refusal comes from the null output pointers, which must give
  // false and not a crash.
  EXPECT_FALSE(ParseDeviceSpec("loopback", nullptr, nullptr));
}

// The spec is filled in by hand because the parser would refuse this name first. Create has to
// check the name itself and answer with null.
TEST(ModelCreate, RejectsAnUnknownModel) {
  DeviceSpec spec;
  spec.model = "gadget";
  EXPECT_EQ(Model::Create(spec), nullptr);
}

// ------------------------------------------------------------- descriptors

struct EndpointExpect {
  // The address has bit 7 set for an IN endpoint. The attributes hold the USB transfer type: 2 is
  // bulk, 3 is interrupt.
  uint8_t address, attributes;
  uint16_t maxPacket;
};

// Compares the raw bytes with the USB descriptor layout. The expected endpoints must be listed in
// the order the model sends them, since both the descriptors and Endpoints() are compared by
// position. A failed ASSERT returns from this helper alone, and the calling test carries on with
// its next model.
void ExpectDescriptors(const Model &m, uint16_t vid, uint16_t pid,
                       const std::vector<EndpointExpect> &endpoints) {
  const std::vector<uint8_t> &d = m.DeviceDescriptor();
  // Has to be fatal: the lines below index the bytes without a bounds check.
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(Get16(d, 2), 0x0200);
  // The packet size of endpoint 0, which stays 64 whatever size the bulk endpoints have.
  EXPECT_EQ(d[7], 64);
  EXPECT_EQ(Get16(d, 8), vid);
  EXPECT_EQ(Get16(d, 10), pid);
  EXPECT_EQ(d[17], 1);

  const std::vector<uint8_t> &c = m.ConfigDescriptor();
  // 9 bytes of configuration header, 9 of interface and 7 for each endpoint, so four endpoints
  // make 46. This also guards the raw pointer reads below.
  ASSERT_EQ(c.size(), 9u + 9u + 7u * endpoints.size());
  EXPECT_EQ(c[0], 9);
  EXPECT_EQ(c[1], 2);
  // wTotalLength covers the whole block, not just the 9-byte header, since a host uses it to ask
  // for the full set.
  EXPECT_EQ(Get16(c, 2), c.size());
  EXPECT_EQ(c[4], 1);  // bNumInterfaces
  EXPECT_EQ(c[5], 1);  // bConfigurationValue
  // The first six bytes of the interface descriptor: length, type, interface number 0, alternate
  // setting 0, the endpoint count and class 0xFF, which is vendor specific. The three bytes after
  // them are not compared.
  const uint8_t interface[] = {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xFF};
  EXPECT_EQ(0, std::memcmp(c.data() + 9, interface, sizeof interface));
  std::vector<uint8_t> addresses;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    SCOPED_TRACE(i);
    // The endpoint descriptors start after the 18 bytes of the two headers: the first is at 18,
    // the second at 25.
    const uint8_t *e = c.data() + 18 + 7 * i;
    EXPECT_EQ(e[0], 7);
    EXPECT_EQ(e[1], 5);
    EXPECT_EQ(e[2], endpoints[i].address);
    EXPECT_EQ(e[3], endpoints[i].attributes);
    EXPECT_EQ(e[4] | e[5] << 8, endpoints[i].maxPacket);
    addresses.push_back(endpoints[i].address);
  }
  EXPECT_EQ(m.Endpoints(), addresses);
}

TEST(ModelDescriptors, EachModelDescribesItsEndpoints) {
  // Shared by loopback and sourcesink. Endpoint 0x81 is the one interrupt endpoint; its partner
  // 0x01 is bulk like the others.
  const std::vector<EndpointExpect> family = {
      {0x82, 2, 64}, {0x02, 2, 64}, {0x81, 3, 64}, {0x01, 2, 64}};
  const std::vector<EndpointExpect> trio = {
      {0x81, 2, 512}, {0x82, 2, 512}, {0x83, 2, 512}, {0x04, 2, 512}};
  ExpectDescriptors(*Make("loopback"), 0x5A17, 0x6C2B, family);
  ExpectDescriptors(*Make("sourcesink:vid=1234:pid=0x0042"), 0x1234, 0x0042, family);
  ExpectDescriptors(*Make("trio:speed=high"), 0x5A17, 0x6C2B, trio);
}

// A device runs at its chip's speed unless the description picks one, and its
// bulk endpoints have the packet size USB 2.0 gives that speed (interrupt
// endpoints keep 64 bytes, valid at both).
TEST(ModelDescriptors, BulkPacketsFollowTheBusSpeed) {
  struct Case {
    const char *description;
    // The speed the model settles on, which is not the parsed one: without a speed key the spec
    // says Unlimited, yet BusSpeed answers Full or High.
    Speed speed;
    uint16_t bulk;
  };
  const Case cases[] = {{"loopback", Speed::Full, 64},
                        {"sourcesink", Speed::Full, 64},
                        {"trio", Speed::High, 512},
                        {"loopback:speed=full", Speed::Full, 64},
                        {"loopback:speed=high", Speed::High, 512},
                        {"trio:speed=full", Speed::Full, 64},
                        {"trio:speed=high", Speed::High, 512}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    auto m = Make(c.description);
    EXPECT_EQ(c.speed, m->BusSpeed());
    // SpeedOfConfig sees just the descriptor bytes, so its answer agrees with BusSpeed only if the
    // packet sizes were written for the right speed.
    EXPECT_EQ(c.speed, SpeedOfConfig(m->ConfigDescriptor()));
    const std::vector<uint8_t> &config = m->ConfigDescriptor();
    // Steps over the 18 bytes of headers and then by 7, the size of an endpoint descriptor. The
    // bound keeps the last read inside the block.
    for (size_t at = 18; at + 7 <= config.size(); at += 7) {
      const uint16_t packet = static_cast<uint16_t>(config[at + 4] | config[at + 5] << 8);
      EXPECT_EQ(config[at + 3] == 2 ? c.bulk : 64, packet) << "endpoint " << int(config[at + 2]);
    }
  }
}

TEST(ModelDescriptors, KnobsBreakTheDescriptorsAsAsked) {
  // The undamaged 46 bytes, from which the expected short and long forms are built below.
  const std::vector<uint8_t> normal = Make("loopback")->ConfigDescriptor();

  auto noConfig = Make("loopback:config=none");
  EXPECT_EQ(noConfig->DeviceDescriptor().size(), 18u);
  // Byte 17 is the number of configurations. It must drop to 0 along with the missing descriptor,
  // or the device would announce one it cannot send.
  EXPECT_EQ(noConfig->DeviceDescriptor()[17], 0);
  EXPECT_TRUE(noConfig->ConfigDescriptor().empty());
  EXPECT_TRUE(noConfig->Endpoints().empty());

  auto noInterface = Make("trio:iface=none");
  // Still a well-formed descriptor: total length 9, no interfaces, configuration value 1, bus
  // powered, and 50 units of 2 mA, which is 100 mA.
  const std::vector<uint8_t> header = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  EXPECT_EQ(noInterface->ConfigDescriptor(), header);
  EXPECT_TRUE(noInterface->Endpoints().empty());

  auto shortDesc = Make("loopback:desc=short");
  // The four bytes include the total length, so the device still claims 46 bytes while it sends 4.
  EXPECT_EQ(shortDesc->ConfigDescriptor(),
            std::vector<uint8_t>(normal.begin(), normal.begin() + 4));

  auto longDesc = Make("loopback:desc=long");
  std::vector<uint8_t> lying = normal;
  // The first length byte claims 255 bytes although the block is still 46 long. A reader that
  // steps by this length would leave the data.
  lying[0] = 0xFF;
  EXPECT_EQ(longDesc->ConfigDescriptor(), lying);
  // A broken descriptor does not take the endpoints away.
  EXPECT_EQ(shortDesc->Endpoints().size(), 4u);
}

// Models of one description share one copy of it and its descriptors; every
// member of a description keeps descriptions apart, whatever else is alive
// (also past the point where the shared table sweeps itself).
TEST(ModelDescriptors, ModelsShareOnlyEqualDescriptions) {
  std::vector<std::string> descriptions = {"loopback",
                                           "sourcesink",
                                           "trio",
                                           "loopback:vid=1",
                                           "loopback:pid=2",
                                           "loopback:speed=high",
                                           "loopback:speed=full",
                                           "loopback:config=none",
                                           "loopback:iface=none",
                                           "loopback:desc=short",
                                           "loopback:desc=long",
                                           "trio:speed=full",
                                           "loopback:fifo=64",
                                           "loopback:short=3",
                                           "loopback:over=2",
                                           "loopback:stall=0x82",
                                           "loopback@0x01230000"};
  // Adds 128 descriptions to the 17 above. to_string writes decimal and the parser reads hex, so
  // 0x100 becomes "pid=256" and the product ID 0x256; the IDs are still distinct.
  for (int pid = 0x100; pid < 0x180; ++pid)
    descriptions.push_back("sourcesink:pid=" + std::to_string(pid));
  // A copy of what a model shows of its description, so it can be compared after the model is
  // gone. A new description member that must keep models apart has to be added to the fields, to
  // operator== and to the lambda below.
  struct Seen {
    std::vector<uint8_t> device, config, endpoints;
    Speed speed;
    uint32_t locationID, fifoBytes, shortReads, overReport;
    uint8_t stall;
    bool operator==(const Seen &o) const {
      return device == o.device && config == o.config && endpoints == o.endpoints &&
             speed == o.speed && locationID == o.locationID && fifoBytes == o.fifoBytes &&
             shortReads == o.shortReads && overReport == o.overReport && stall == o.stall;
    }
  };
  auto seen = [](const Model &m) {
    const DeviceSpec &s = m.Spec();
    return Seen{m.DeviceDescriptor(), m.ConfigDescriptor(), m.Endpoints(),
                m.BusSpeed(),         s.locationID,         s.fifoBytes,
                s.shortReads,         s.overReport,         s.stallEndpoint};
  };
  std::vector<Seen> alone;
  // Each model is a temporary that is destroyed before the next is made, so the snapshot shows
  // what a description gives with none of the others alive.
  for (const std::string &d : descriptions) alone.push_back(seen(*Make(d)));

  std::vector<std::unique_ptr<Model>> together;
  // Now the models stay alive together, made in the opposite order from the first pass. The model
  // for description i is therefore at size - 1 - i: with 145 descriptions, number 0 is at index
  // 144.
  for (size_t i = descriptions.size(); i > 0; --i) together.push_back(Make(descriptions[i - 1]));
  for (size_t i = 0; i < descriptions.size(); ++i) {
    SCOPED_TRACE(descriptions[i]);
    EXPECT_TRUE(seen(*together[descriptions.size() - 1 - i]) == alone[i]);
  }
  auto first = Make("loopback:fifo=64"), second = Make("loopback:fifo=64");
  // Equal contents would not prove sharing, so the addresses are compared. Both models must be
  // alive at this point for that to mean anything.
  EXPECT_EQ(&first->Spec(), &second->Spec());
  EXPECT_EQ(first->DeviceDescriptor().data(), second->DeviceDescriptor().data());
}

// --------------------------------------------------------------- data plane

struct Counter {
  int changes = 0;
  // The listener keeps a pointer to this counter, so the counter must not be moved or destroyed
  // while the model may still call it. Adding a watcher is part of attaching, because the model
  // calls no listener while it has none.
  void Attach(Model &m) {
    m.SetChangeListener([this] { ++changes; });
    m.AddWatcher();
  }
};

TEST(LoopbackModel, ReturnsBytesPerPairInOrderWithinTheFifo) {
  auto m = Make("loopback:fifo=10");
  Counter counter;
  counter.Attach(*m);
  uint32_t n = 0, produced = 0, reported = 0;
  uint8_t buf[32];

  // An empty FIFO answers NotReady, not an Ok with 0 bytes, so a caller can tell "wait" from
  // "done".
  EXPECT_EQ(m->In(0x82, buf, 8, &produced, &reported), Result::NotReady);
  // A write of 0 bytes succeeds with a null buffer and does not call the listener, since nothing
  // new can be read.
  EXPECT_EQ(m->Out(0x02, nullptr, 0, &n), Result::Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(counter.changes, 0);

  const uint8_t a[] = "ABCDEFGHIJKL";
  // Offers 12 bytes to a FIFO of 10: A to J go in, and K and L are left to the caller, who learns
  // it from n.
  EXPECT_EQ(m->Out(0x02, a, 12, &n), Result::Ok);
  EXPECT_EQ(n, 10u);  // min(length, free)
  EXPECT_EQ(counter.changes, 1);
  // A full FIFO takes nothing, sets n to 0 and stays silent.
  EXPECT_EQ(m->Out(0x02, a, 1, &n), Result::NotReady);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(counter.changes, 1);

  // The other pair is independent.
  const uint8_t b[] = "xyz";
  EXPECT_EQ(m->Out(0x01, b, 3, &n), Result::Ok);
  // Asks for 32 bytes and gets the 3 that are there: a read takes what is available and does not
  // wait to fill its buffer.
  EXPECT_EQ(m->In(0x81, buf, 32, &produced, &reported), Result::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), produced), "xyz");

  // Takes 4 of the 10 bytes, which leaves EFGHIJ and room for 4 more.
  EXPECT_EQ(m->In(0x82, buf, 4, &produced, &reported), Result::Ok);
  EXPECT_EQ(produced, 4u);
  EXPECT_EQ(reported, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ABCD");
  // The transfers on the other pair and the read above may have called the listener too, so the
  // count is taken afresh. The +1 below then belongs to the write alone and shows that the read of
  // 0 bytes made no call.
  const int before = counter.changes;
  EXPECT_EQ(m->In(0x82, buf, 0, &produced, &reported), Result::Ok);  // 0 bytes: done at once
  EXPECT_EQ(produced, 0u);
  // Writes K and L, the 11th and 12th bytes of the stream, into a FIFO of 10. The read that
  // follows must join them to the six left over, in order.
  EXPECT_EQ(m->Out(0x02, a + 10, 2, &n), Result::Ok);  // room again, and it wraps
  EXPECT_EQ(counter.changes, before + 1);
  EXPECT_EQ(m->In(0x82, buf, 32, &produced, &reported), Result::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), produced), "EFGHIJKL");

  // Leaves 5 bytes waiting so that Reset has something to discard; the read after it finds the
  // FIFO empty.
  m->Out(0x02, a, 5, &n);
  m->Reset();
  EXPECT_EQ(m->In(0x82, buf, 32, &produced, &reported), Result::NotReady);
}

TEST(LoopbackModel, CallsTheListenerOnlyWhileSomebodyWatches) {
  auto m = Make("loopback");
  int changes = 0;
  m->SetChangeListener([&changes] { ++changes; });
  uint32_t n = 0, produced = 0, reported = 0;
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(m->Out(0x01, buf, 4, &n), Result::Ok);
  EXPECT_EQ(m->In(0x81, buf, 4, &produced, &reported), Result::Ok);
  EXPECT_EQ(changes, 0);

  // Watchers are counted. With two of them the write below makes one call, not two, and after one
  // removal the read still makes its own, which gives the total of 2.
  m->AddWatcher();
  m->AddWatcher();
  EXPECT_EQ(m->Out(0x01, buf, 4, &n), Result::Ok);
  m->RemoveWatcher();
  EXPECT_EQ(m->In(0x81, buf, 4, &produced, &reported), Result::Ok);
  EXPECT_EQ(changes, 2);  // one watcher is left
  m->RemoveWatcher();
  // With the last watcher gone even a reset stays silent.
  m->Reset();
  EXPECT_EQ(changes, 2);
}

// Checks the FIFO against a deque through 2000 random reads and writes. The fixed seed makes a
// failure repeatable. Lengths run from 1 to 150 against 97 bytes of room, so full, empty and
// partly served transfers and wraps at changing offsets come up.
TEST(LoopbackModel, WrappingFifoMatchesAPlainQueue) {
  auto m = Make("loopback:fifo=97");
  std::deque<uint8_t> expected;
  std::mt19937 rng(7);
  uint8_t next = 0;
  for (int round = 0; round < 2000; ++round) {
    uint8_t buf[200];
    uint32_t len = static_cast<uint32_t>(rng() % 150 + 1);
    if (rng() & 1) {
      for (uint32_t i = 0; i < len; ++i) buf[i] = next++;
      uint32_t n = 0;
      Result r = m->Out(0x02, buf, len, &n);
      // Taken before the accepted bytes join the deque, as the model judged the write by the room
      // it had then.
      const size_t room = 97 - expected.size();
      ASSERT_EQ(r, room == 0 ? Result::NotReady : Result::Ok);
      ASSERT_EQ(n, std::min<size_t>(len, room));
      expected.insert(expected.end(), buf, buf + n);
      // Gives back the values the FIFO did not accept, so the stream goes on without a gap: of 150
      // bytes offered with room for 97, next steps back by 53. A refused write steps back by its
      // whole length.
      next = static_cast<uint8_t>(next - (len - n));
    } else {
      uint32_t produced = 0, reported = 0;
      Result r = m->In(0x82, buf, len, &produced, &reported);
      ASSERT_EQ(r, expected.empty() ? Result::NotReady : Result::Ok);
      ASSERT_EQ(produced, std::min<size_t>(len, expected.size()));
      // The byte check comes after the result and length checks, which need the deque as it was
      // before these bytes are popped.
      for (uint32_t i = 0; i < produced; ++i) {
        ASSERT_EQ(buf[i], expected.front());
        expected.pop_front();
      }
    }
  }
}

TEST(SourceSinkModel, EveryInEndpointStreamsTheContinuingPattern) {
  auto m = Make("sourcesink");
  Counter counter;
  counter.Attach(*m);
  uint32_t n = 0;
  std::vector<uint8_t> big(100000);
  // The sink takes any of these lengths whole; there is no FIFO to limit a write.
  EXPECT_EQ(m->Out(0x02, big.data(), 100000, &n), Result::Ok);
  EXPECT_EQ(n, 100000u);
  EXPECT_EQ(m->Out(0x01, big.data(), 7, &n), Result::Ok);

  uint64_t pos82 = 0;
  // The first lengths fall around the pattern's period of 63, and 8190 is 130 whole periods with
  // 8191 one byte more. A read that restarted the pattern or lost its place would show in the next
  // one.
  const uint32_t lengths[] = {1, 62, 63, 64, 4096, 8190, 8191, 20000, 5, 100000};
  for (uint32_t len : lengths) {
    uint32_t produced = 0, reported = 0;
    ASSERT_EQ(m->In(0x82, big.data(), len, &produced, &reported), Result::Ok);
    ASSERT_EQ(produced, len);
    ASSERT_EQ(reported, len);
    // Byte k of the stream is k % 63, counted across reads: after the reads of 1 and 62 bytes, the
    // third starts at position 63 and so at value 0 again.
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(big[i], (pos82 + i) % 63) << len << " " << i;
    pos82 += len;
    // The interrupt endpoint has its own stream, untouched by reads of 0x82.
    ASSERT_EQ(m->In(0x81, big.data(), 1, &produced, &reported), Result::Ok);
  }
  uint32_t produced = 0, reported = 0;
  ASSERT_EQ(m->In(0x81, big.data(), 3, &produced, &reported), Result::Ok);
  // The ten rounds above each took one byte from 0x81, values 0 to 9, so its stream goes on at 10
  // however much 0x82 has sent.
  const uint8_t next81[] = {10, 11, 12};
  EXPECT_EQ(0, std::memcmp(big.data(), next81, 3));
  EXPECT_EQ(counter.changes, 0);  // nothing ever becomes available that was not
}

TEST(TrioModel, ReadsWaitForTheFirstByteOnEndpointFour) {
  auto m = Make("trio");
  Counter counter;
  counter.Attach(*m);
  std::vector<uint8_t> buf(4096);
  uint32_t produced = 0, reported = 0, n = 0;
  for (uint8_t ep : std::initializer_list<uint8_t>{0x81, 0x82, 0x83})
    EXPECT_EQ(m->In(ep, buf.data(), 512, &produced, &reported), Result::NotReady);
  EXPECT_EQ(m->Out(0x04, buf.data(), 0, &n), Result::Ok);  // 0 bytes reach nothing
  EXPECT_EQ(m->In(0x81, buf.data(), 512, &produced, &reported), Result::NotReady);
  EXPECT_EQ(counter.changes, 0);

  // One byte is enough to arm the three IN endpoints together, and the listener hears of it once,
  // not once for each endpoint.
  EXPECT_EQ(m->Out(0x04, buf.data(), 1, &n), Result::Ok);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(counter.changes, 1);
  for (uint8_t ep : std::initializer_list<uint8_t>{0x81, 0x82, 0x83}) {
    // Asks for 4096 bytes but gets 512, the most one read yields here. The shorter request below
    // gets exactly its 100.
    EXPECT_EQ(m->In(ep, buf.data(), 4096, &produced, &reported), Result::Ok);
    EXPECT_EQ(produced, 512u);
    EXPECT_EQ(m->In(ep, buf.data(), 100, &produced, &reported), Result::Ok);
    EXPECT_EQ(produced, 100u);
  }
  m->Out(0x04, buf.data(), 3000, &n);
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(counter.changes, 1);  // already armed: nothing new

  // Disarms the endpoints, so reads wait for a new first byte.
  m->Reset();
  EXPECT_EQ(m->In(0x82, buf.data(), 512, &produced, &reported), Result::NotReady);
}

TEST(ModelKnobs, StallShortOverAndUnknownEndpoints) {
  uint8_t buf[600];
  uint32_t produced = 0, reported = 0, n = 0;

  auto stallIn = Make("loopback:stall=0x82");
  // Puts data in the pair first, so the read below fails because of the stall and not for want of
  // bytes.
  EXPECT_EQ(stallIn->Out(0x02, buf, 10, &n), Result::Ok);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stallIn->In(0x82, buf, 10, &produced, &reported), Result::Stall);
    EXPECT_EQ(produced, 0u);
    stallIn->ClearHalt(0x82);  // a broken device: clearing does not help
  }
  EXPECT_EQ(stallIn->Out(0x01, buf, 10, &n), Result::Ok);
  EXPECT_EQ(stallIn->In(0x81, buf, 10, &produced, &reported), Result::Ok);

  auto stallOut = Make("trio:stall=0x04");
  EXPECT_EQ(stallOut->Out(0x04, buf, 1, &n), Result::Stall);
  EXPECT_EQ(stallOut->Out(0x04, buf, 0, &n), Result::Stall);
  // The byte sent to the stalled endpoint did not count as the first byte, so reads still wait.
  EXPECT_EQ(stallOut->In(0x81, buf, 512, &produced, &reported), Result::NotReady);

  auto shortReads = Make("trio:short=100:over=7");
  shortReads->Out(0x04, buf, 1, &n);
  // short caps what is delivered, and over adds to the reported figure alone: 512 asked, 100
  // placed in the buffer, 107 reported. A read of 40 is below the cap and gives 40 and 47, so the
  // report can exceed the length asked for.
  EXPECT_EQ(shortReads->In(0x83, buf, 512, &produced, &reported), Result::Ok);
  EXPECT_EQ(produced, 100u);
  EXPECT_EQ(reported, 107u);
  EXPECT_EQ(shortReads->In(0x83, buf, 40, &produced, &reported), Result::Ok);
  EXPECT_EQ(produced, 40u);
  EXPECT_EQ(reported, 47u);

  auto loop = Make("loopback:short=3:over=1");
  loop->Out(0x02, buf, 10, &n);
  EXPECT_EQ(loop->In(0x82, buf, 10, &produced, &reported), Result::Ok);
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(reported, 4u);

  // A write needs an exact OUT address. Endpoint 0, an absent number, an IN address and 0x12,
  // which has a stray bit beside the number 2, are refused alike.
  for (uint8_t ep : std::initializer_list<uint8_t>{0x00, 0x80, 0x03, 0x83, 0x12, 0x82})
    EXPECT_EQ(loop->Out(ep, buf, 1, &n), Result::NoEndpoint) << int(ep);
  EXPECT_TRUE(loop->HasEndpoint(0x81));
  EXPECT_FALSE(loop->HasEndpoint(0x83));
  // The same for reads: 0xC2 is 0x82 with an extra bit and must not be masked down to it.
  for (uint8_t ep : std::initializer_list<uint8_t>{0x00, 0x80, 0x83, 0x02, 0x01, 0xC2})
    EXPECT_EQ(loop->In(ep, buf, 1, &produced, &reported), Result::NoEndpoint) << int(ep);
  auto noIface = Make("loopback:iface=none");
  EXPECT_EQ(noIface->Out(0x02, buf, 1, &n), Result::NoEndpoint);
  EXPECT_EQ(noIface->In(0x82, buf, 1, &produced, &reported), Result::NoEndpoint);
}

// ------------------------------------------------------------ Model::Step

// A transfer that does not fit goes on where it stopped, step after step,
// and every step says what it moved (the bus clock counts it).
TEST(ModelStep, AnOutLargerThanTheFifoGoesOnWhereItStopped) {
  auto m = Make("loopback:fifo=100");
  std::vector<uint8_t> out(250), in(250);
  // Multiplying by 7 modulo 256 does not repeat a value within 256 steps, so the 250 bytes are
  // distinct and a lost, repeated or misplaced one shows in the final comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  // Carries the write from step to step. Step gets the same buffer start and full length again
  // each time and finds from done where to go on, so this object must not be replaced midway.
  Progress write;
  EXPECT_EQ(m->Step(0x02, out.data(), 250, &write), Result::NotReady);
  EXPECT_EQ(write.done, 100u);
  EXPECT_EQ(write.movedNow, 100u);
  EXPECT_EQ(m->Step(0x02, out.data(), 250, &write), Result::NotReady);  // still full
  EXPECT_EQ(write.done, 100u);
  // movedNow covers the latest step alone, while done adds up over the transfer.
  EXPECT_EQ(write.movedNow, 0u);

  uint32_t received = 0;
  Result ended = Result::NotReady;
  // Takes three rounds: reads of 100, 100 and 50 bytes, with the write reaching 200 after the
  // first and 250 after the second. The limit of 10 ends the loop if no progress is made.
  for (int round = 0; round < 10 && received < 250; ++round) {
    // A new Progress for each read, because a read that returns what was there is a finished
    // transfer. The test itself advances the buffer and the length for the next one.
    Progress read;
    ASSERT_EQ(m->Step(0x82, in.data() + received, 250 - received, &read), Result::Ok);
    EXPECT_EQ(read.reported, read.done);
    EXPECT_EQ(read.movedNow, read.done);
    received += read.done;
    // Once the write has ended it is not stepped again, so ended keeps its final result while the
    // remaining bytes are read.
    if (ended == Result::NotReady) ended = m->Step(0x02, out.data(), 250, &write);
  }
  EXPECT_EQ(ended, Result::Ok);
  EXPECT_EQ(write.done, 250u);
  EXPECT_EQ(write.reported, 250u);
  EXPECT_EQ(in, out);
}

// How a step ends a transfer, from a fresh Progress.
TEST(ModelStep, EndsTransfersAsTheDataPlaneAnswers) {
  // The zero-length rows show the order of the checks: a read of 0 bytes ends at once where one of
  // 10 has to wait, but a stalled endpoint refuses even a write of 0 bytes.
  struct Case {
    const char *device;
    uint8_t endpoint;
    uint32_t length;
    Result result;
    uint32_t done, reported;
  };
  const Case cases[] = {
      {"loopback", 0x02, 0, Result::Ok, 0, 0},                 // 0-length OUT
      {"loopback", 0x82, 0, Result::Ok, 0, 0},                 // 0-length IN
      {"loopback", 0x82, 10, Result::NotReady, 0, 0},          // nothing to read yet
      {"loopback:stall=0x02", 0x02, 0, Result::Stall, 0, 0},   // 0-length OUT still stalls
      {"loopback:stall=0x02", 0x02, 64, Result::Stall, 0, 0},  // halted OUT
      {"loopback", 0x83, 1, Result::NoEndpoint, 0, 0},
      {"loopback", 0x03, 1, Result::NoEndpoint, 0, 0},
      {"sourcesink:short=100:over=7", 0x82, 512, Result::Ok, 100, 107},  // over-reported
  };
  for (const Case &c : cases) {
    // A new model for each row, so that no bytes from an earlier row are waiting in a FIFO.
    auto m = Make(c.device);
    // Must hold the longest length in the table, at present 512.
    uint8_t buf[512] = {};
    Progress p;
    EXPECT_EQ(m->Step(c.endpoint, buf, c.length, &p), c.result)
        << c.device << " " << int(c.endpoint);
    EXPECT_EQ(p.done, c.done) << c.device;
    EXPECT_EQ(p.reported, c.reported) << c.device;
  }
}

}  // namespace
}  // namespace brelk::sim
