// Model.cpp - device descriptions read by the grammar UsbSim.h documents, and
// the descriptors the simulated models send.
//
// The reading is the oracle's own: the grammar's pieces as regular
// expressions and a table of keys, written from the documentation rather
// than from the bus's parser, so that the two can disagree.
#include "Model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace brelk::fuzz {
namespace {

// The lexemes: a hex number of at most 8 digits with an optional 0x prefix,
// and a decimal of at most 10 digits.
const std::regex &HexNumber() {
  static const std::regex re("(0[xX])?([0-9A-Fa-f]{1,8})");
  return re;
}
const std::regex &DecimalNumber() {
  static const std::regex re("[0-9]{1,10}");
  return re;
}

bool ReadHex(const std::string &text, uint64_t max, uint64_t *value) {
  std::smatch m;
  if (!std::regex_match(text, m, HexNumber())) return false;
  *value = std::strtoull(m[2].str().c_str(), nullptr, 16);
  return *value <= max;
}

bool ReadDecimal(const std::string &text, uint64_t *value) {
  if (!std::regex_match(text, DecimalNumber())) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// One key's value applied to `out`: Invalid for a value the grammar refuses,
// Unknown for one the documentation does not settle.
using KeyReader = Validity (*)(const std::string &value, DevSpec *out);

Validity Word(bool ok) { return ok ? Validity::Valid : Validity::Invalid; }

const std::vector<std::pair<std::string, KeyReader>> &Keys() {
  static const std::vector<std::pair<std::string, KeyReader>> keys = {
      {"vid",
       [](const std::string &v, DevSpec *out) {
         uint64_t n = 0;
         if (!ReadHex(v, 0xFFFF, &n)) return Validity::Invalid;
         out->vid = static_cast<uint16_t>(n);
         return Validity::Valid;
       }},
      {"pid",
       [](const std::string &v, DevSpec *out) {
         uint64_t n = 0;
         if (!ReadHex(v, 0xFFFF, &n)) return Validity::Invalid;
         out->pid = static_cast<uint16_t>(n);
         return Validity::Valid;
       }},
      {"speed",
       [](const std::string &v, DevSpec *out) {
         static const char *const kSpeeds[] = {"unlimited", "full", "high"};
         for (int i = 0; i < 3; ++i) {
           if (v == kSpeeds[i]) {
             out->speed = i;
             return Validity::Valid;
           }
         }
         return Validity::Invalid;
       }},
      {"config",
       [](const std::string &v, DevSpec *out) {
         out->noConfig = true;
         return Word(v == "none");
       }},
      {"iface",
       [](const std::string &v, DevSpec *out) {
         out->noIface = true;
         return Word(v == "none");
       }},
      {"desc",
       [](const std::string &v, DevSpec *out) {
         out->desc = v == "short" ? -1 : 1;
         return Word(v == "short" || v == "long");
       }},
      {"stall",
       [](const std::string &v, DevSpec *out) {
         // The address of one of the model's four endpoints.
         uint64_t n = 0;
         if (!ReadHex(v, 0xFF, &n)) return Validity::Invalid;
         for (int pipe = 1; pipe <= 4; ++pipe) {
           if (out->Pipe(pipe) == n) {
             out->stall = static_cast<uint8_t>(n);
             return Validity::Valid;
           }
         }
         return Validity::Invalid;
       }},
      {"short",
       [](const std::string &v, DevSpec *out) {
         uint64_t n = 0;
         if (!ReadDecimal(v, &n) || n < 1 || n > 0xFFFFFFFFu) return Validity::Invalid;
         out->shortN = static_cast<uint32_t>(n);
         return Validity::Valid;
       }},
      {"over",
       [](const std::string &v, DevSpec *out) {
         // The documentation sets no limit: a count beyond a signed 32-bit
         // one may be refused.
         uint64_t n = 0;
         if (!ReadDecimal(v, &n) || n > 0xFFFFFFFFu) return Validity::Invalid;
         if (n > 0x7FFFFFFF) return Validity::Unknown;
         out->overN = static_cast<uint32_t>(n);
         return Validity::Valid;
       }},
      {"fifo",
       [](const std::string &v, DevSpec *out) {
         uint64_t n = 0;
         if (!ReadDecimal(v, &n) || n < 1 || n > (64u << 20)) return Validity::Invalid;
         out->fifo = static_cast<uint32_t>(n);
         return Validity::Valid;
       }},
  };
  return keys;
}

const uint8_t kFamily[4][3] = {{0x82, 2, 64}, {0x02, 2, 64}, {0x81, 3, 64}, {0x01, 2, 64}};
const uint8_t kTrio[4][3] = {{0x81, 2, 0}, {0x82, 2, 0}, {0x83, 2, 0}, {0x04, 2, 0}};

}  // namespace

std::vector<uint8_t> DevSpec::ConfigDescriptor() const {
  if (noConfig) return {};
  const bool hasIface = !noIface;
  const uint16_t total = static_cast<uint16_t>(9 + (hasIface ? 9 + 7 * 4 : 0));
  std::vector<uint8_t> c = {9,
                            2,
                            static_cast<uint8_t>(total & 0xFF),
                            static_cast<uint8_t>(total >> 8),
                            static_cast<uint8_t>(hasIface ? 1 : 0),
                            1,
                            0,
                            0x80,
                            50};
  if (hasIface) {
    c.insert(c.end(), {9, 4, 0, 0, 4, 0xFF, 0, 0, 0});
    for (int i = 0; i < 4; ++i) {
      const uint8_t *e = kind == Kind::Trio ? kTrio[i] : kFamily[i];
      // Bulk endpoints take the packet size of the device's speed (the chip's
      // own when unlimited: the trio high, the others full); interrupt ones
      // keep theirs.
      const bool high = speed == 2 || (speed == 0 && kind == Kind::Trio);
      uint16_t mps = e[1] == 2 ? (high ? 512 : 64) : (kind == Kind::Trio ? 512 : 64);
      c.insert(c.end(), {7, 5, e[0], e[1], static_cast<uint8_t>(mps & 0xFF),
                         static_cast<uint8_t>(mps >> 8), static_cast<uint8_t>(e[1] == 3 ? 1 : 0)});
    }
  }
  if (desc < 0) c.resize(4);
  if (desc > 0) c[0] = 0xFF;
  return c;
}

std::string DevSpec::Render() const {
  std::string s = kind == Kind::Loopback     ? "loopback"
                  : kind == Kind::SourceSink ? "sourcesink"
                                             : "trio";
  char buf[64];
  if (loc != 0) {
    std::snprintf(buf, sizeof buf, "@0x%08X", loc);
    s += buf;
  }
  if (vid != 0x5A17) {
    std::snprintf(buf, sizeof buf, ":vid=%04x", vid);
    s += buf;
  }
  if (pid != 0x6C2B) {
    std::snprintf(buf, sizeof buf, ":pid=%04X", pid);
    s += buf;
  }
  if (speed == 1) s += ":speed=full";
  if (speed == 2) s += ":speed=high";
  if (noConfig) s += ":config=none";
  if (noIface) s += ":iface=none";
  if (desc < 0) s += ":desc=short";
  if (desc > 0) s += ":desc=long";
  if (stall != 0) {
    std::snprintf(buf, sizeof buf, ":stall=0x%02x", stall);
    s += buf;
  }
  if (shortN != 0) s += ":short=" + std::to_string(shortN);
  if (overN != 0) s += ":over=" + std::to_string(overN);
  if (fifo != 8192) s += ":fifo=" + std::to_string(fifo);
  return s;
}

Validity ParseSpec(const std::string &text, DevSpec *spec) {
  // Blanks around the description do not count; inside it they do.
  static const std::regex blanks("^[ \\t\\r\\n]+|[ \\t\\r\\n]+$");
  const std::string trimmed = std::regex_replace(text, blanks, "");
  // model[@locationID] up to the first ':', then ':key=value' options.
  static const std::regex head("(loopback|sourcesink|trio)(@([^:]*))?(:[\\s\\S]*)?");
  std::smatch m;
  if (!std::regex_match(trimmed, m, head)) return Validity::Invalid;
  DevSpec out;
  out.kind = m[1] == "loopback"     ? Kind::Loopback
             : m[1] == "sourcesink" ? Kind::SourceSink
                                    : Kind::Trio;
  if (m[2].matched) {
    uint64_t loc = 0;
    if (!ReadHex(m[3].str(), 0xFFFFFFFFu, &loc) || loc == 0) return Validity::Invalid;
    out.loc = static_cast<uint32_t>(loc);
  }
  Validity result = Validity::Valid;
  if (m[4].matched) {
    static const std::regex option("([^=]+)=([\\s\\S]*)");
    const std::string options = m[4].str().substr(1) + ":";
    std::vector<std::string> seen;
    for (size_t from = 0, to; (to = options.find(':', from)) != std::string::npos; from = to + 1) {
      const std::string one = options.substr(from, to - from);
      std::smatch kv;
      if (!std::regex_match(one, kv, option)) return Validity::Invalid;
      const std::string key = kv[1].str();
      if (std::count(seen.begin(), seen.end(), key) != 0) return Validity::Invalid;
      seen.push_back(key);
      auto reader = std::find_if(Keys().begin(), Keys().end(),
                                 [&key](const auto &k) { return k.first == key; });
      if (reader == Keys().end()) return Validity::Invalid;
      Validity v = reader->second(kv[2].str(), &out);
      if (v == Validity::Invalid) return v;
      if (v == Validity::Unknown) result = v;
    }
  }
  *spec = out;
  return result;
}

}  // namespace brelk::fuzz
