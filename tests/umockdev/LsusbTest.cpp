// LsusbTest.cpp - the emulated devices read by a third-party parser: lsusb
// (usbutils), run as a subprocess under this process's umockdev testbed
// (it inherits the preload and UMOCKDEV_DIR), lists each device's
// descriptors and its speed, and those must be what the model sends and what
// USB 2.0 allows at that speed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Model.h"
#include "Subprocess.h"
#include "UmockdevBus.h"

#ifndef BRELK_LSUSB
#error "BRELK_LSUSB must name the lsusb program"
#endif

namespace brelk::test {
namespace {

struct Endpoint {
  unsigned address = 0;
  std::string type;  // "Bulk", "Interrupt", ...
  unsigned maxPacket = 0;
};

struct Listing {
  unsigned bcdUSB = 0;       // 0x0200 for "2.00"
  unsigned maxPacket0 = 0;   // bMaxPacketSize0
  unsigned vendor = 0, product = 0;
  unsigned configurations = 0;
  std::vector<Endpoint> endpoints;
};

// The value after `key` on a line of lsusb -v ("  wMaxPacketSize     0x0040  1x 64 bytes").
bool Field(const std::string &line, const std::string &key, std::string *value) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != key) return false;
  in >> *value;
  return true;
}

unsigned Number(const std::string &text) {
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 0));
}

// The descriptors of the one device lsusb -v printed.
Listing Parse(const std::string &text) {
  Listing l;
  std::istringstream in(text);
  std::string line, value;
  while (std::getline(in, line)) {
    if (Field(line, "bcdUSB", &value)) {
      // "2.00": BCD digits either side of the dot.
      const size_t dot = value.find('.');
      if (dot != std::string::npos) {
        l.bcdUSB = static_cast<unsigned>(std::strtoul(value.substr(0, dot).c_str(), nullptr, 16)) << 8 |
                   static_cast<unsigned>(std::strtoul(value.substr(dot + 1).c_str(), nullptr, 16));
      }
    } else if (Field(line, "bMaxPacketSize0", &value)) {
      l.maxPacket0 = Number(value);
    } else if (Field(line, "idVendor", &value)) {
      l.vendor = Number(value);
    } else if (Field(line, "idProduct", &value)) {
      l.product = Number(value);
    } else if (Field(line, "bNumConfigurations", &value)) {
      l.configurations = Number(value);
    } else if (Field(line, "bEndpointAddress", &value)) {
      l.endpoints.push_back(Endpoint{Number(value), "", 0});
    } else if (line.find("Transfer Type") != std::string::npos && !l.endpoints.empty()) {
      std::istringstream words(line);
      std::string w;
      while (words >> w) l.endpoints.back().type = w;
    } else if (Field(line, "wMaxPacketSize", &value) && !l.endpoints.empty()) {
      l.endpoints.back().maxPacket = Number(value) & 0x7FF;
    }
  }
  return l;
}

// The speed lsusb -t gives the device at `port` of bus 1 ("12M", "480M").
std::string TreeSpeed(const std::string &tree, const std::string &port) {
  std::istringstream in(tree);
  std::string line;
  const std::string where = "Port " + port + ": Dev ";
  while (std::getline(in, line)) {
    if (line.find(where) == std::string::npos) continue;
    const size_t comma = line.rfind(", ");
    return comma == std::string::npos ? "" : line.substr(comma + 2);
  }
  return "";
}

class Lsusb : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<UmockdevBus>();
    ASSERT_TRUE(bus_->Ok());
  }
  RunResult Run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {BRELK_LSUSB};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {}, "", 20);
  }
  std::unique_ptr<UmockdevBus> bus_;
};

TEST_F(Lsusb, ReadsTheModelsDescriptorsValidAtTheirSpeed) {
  struct Case {
    const char *description;
    const char *port;
    const char *speed;  // as lsusb -t prints it
  };
  const Case cases[] = {
      {"loopback", "2", "12M"},                  // the family: full speed
      {"sourcesink:vid=2e4d", "3", "12M"},
      {"trio:pid=6c2c", "4", "480M"},            // the trio: high speed
      {"loopback:speed=high:pid=6c2d", "5", "480M"},
      {"trio:speed=full:pid=6c2e", "6", "12M"},
  };
  std::vector<MockDevice *> mocks;
  for (const Case &c : cases) {
    mocks.push_back(bus_->Plug(c.description, c.port));
    ASSERT_NE(nullptr, mocks.back()) << c.description;
  }
  const RunResult tree = Run({"-t"});
  ASSERT_TRUE(tree.exited && tree.status == 0) << tree.Describe();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.description);
    const sim::Model &model = mocks[i]->Model();
    EXPECT_EQ(c.speed, TreeSpeed(tree.out, c.port)) << tree.out;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", model.Spec().vid, model.Spec().pid);
    const RunResult verbose = Run({"-v", "-d", ids});
    ASSERT_TRUE(verbose.exited) << verbose.Describe();
    const Listing l = Parse(verbose.out);
    EXPECT_EQ(0x0200u, l.bcdUSB) << verbose.out;
    EXPECT_EQ(model.Spec().vid, l.vendor);
    EXPECT_EQ(model.Spec().pid, l.product);
    EXPECT_EQ(1u, l.configurations);
    EXPECT_EQ(64u, l.maxPacket0);  // the one value valid at both speeds

    // What the model sends, endpoint by endpoint, in order.
    const std::vector<uint8_t> &config = model.ConfigDescriptor();
    ASSERT_EQ(model.Endpoints().size(), l.endpoints.size()) << verbose.out;
    for (size_t e = 0; e < l.endpoints.size(); ++e) {
      const uint8_t *d = config.data() + 18 + 7 * e;
      EXPECT_EQ(d[2], l.endpoints[e].address);
      EXPECT_EQ((d[3] & 3) == 2 ? "Bulk" : "Interrupt", l.endpoints[e].type);
      EXPECT_EQ(static_cast<unsigned>(d[4] | d[5] << 8), l.endpoints[e].maxPacket);
    }
    // USB 2.0, 5.7.3 and 5.8.3: full-speed bulk and interrupt endpoints have
    // at most 64-byte packets (bulk: 8, 16, 32 or 64); a high-speed bulk
    // endpoint has 512-byte packets, an interrupt one at most 1024.
    const bool high = std::string(c.speed) == "480M";
    for (const Endpoint &e : l.endpoints) {
      SCOPED_TRACE(e.address);
      if (e.type == "Bulk" && high) {
        EXPECT_EQ(512u, e.maxPacket);
      } else if (e.type == "Bulk") {
        EXPECT_TRUE(e.maxPacket == 8 || e.maxPacket == 16 || e.maxPacket == 32 ||
                    e.maxPacket == 64)
            << e.maxPacket;
      } else {
        EXPECT_LE(e.maxPacket, high ? 1024u : 64u);
      }
    }
  }
}

}  // namespace
}  // namespace brelk::test
