// Model.cpp - device descriptions read by the documented grammar, and the
// descriptors the simulated models send.
#include "Model.h"

#include <algorithm>
#include <cstdio>

namespace brelk::fuzz {
namespace {

std::string Trim(const std::string &text) {
  const char *blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex(const std::string &text, uint64_t max, uint32_t *value) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  if (i == text.size() || text.size() - i > 8) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Decimal: 0 not a number, 1 a number in range, 2 a number too large to tell.
int Decimal(const std::string &text, uint64_t min, uint64_t max, uint32_t *value) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min) return 0;
  if (v > max) return v > 0xFFFFFFFFull ? 0 : 2;
  *value = static_cast<uint32_t>(v);
  return 1;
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
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return Validity::Invalid;
  DevSpec out;
  size_t colon = trimmed.find(':');
  std::string head = trimmed.substr(0, colon);
  size_t at = head.find('@');
  std::string model = head.substr(0, at);
  if (model == "loopback") {
    out.kind = Kind::Loopback;
  } else if (model == "sourcesink") {
    out.kind = Kind::SourceSink;
  } else if (model == "trio") {
    out.kind = Kind::Trio;
  } else {
    return Validity::Invalid;
  }
  if (at != std::string::npos) {
    if (!Hex(head.substr(at + 1), 0xFFFFFFFFull, &out.loc) || out.loc == 0)
      return Validity::Invalid;
  }
  Validity result = Validity::Valid;
  std::vector<std::string> seen;
  while (colon != std::string::npos) {
    size_t next = trimmed.find(':', colon + 1);
    std::string option =
        trimmed.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    colon = next;
    size_t eq = option.find('=');
    if (option.empty() || eq == std::string::npos || eq == 0) return Validity::Invalid;
    std::string key = option.substr(0, eq), value = option.substr(eq + 1);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return Validity::Invalid;
    seen.push_back(key);
    uint32_t n = 0;
    if (key == "vid" || key == "pid") {
      if (!Hex(value, 0xFFFF, &n)) return Validity::Invalid;
      (key == "vid" ? out.vid : out.pid) = static_cast<uint16_t>(n);
    } else if (key == "speed") {
      if (value == "full") {
        out.speed = 1;
      } else if (value == "high") {
        out.speed = 2;
      } else if (value == "unlimited") {
        out.speed = 0;
      } else {
        return Validity::Invalid;
      }
    } else if (key == "config") {
      if (value != "none") return Validity::Invalid;
      out.noConfig = true;
    } else if (key == "iface") {
      if (value != "none") return Validity::Invalid;
      out.noIface = true;
    } else if (key == "desc") {
      if (value == "short") {
        out.desc = -1;
      } else if (value == "long") {
        out.desc = 1;
      } else {
        return Validity::Invalid;
      }
    } else if (key == "stall") {
      if (!Hex(value, 0xFF, &n)) return Validity::Invalid;
      bool found = false;
      for (int p = 1; p <= 4; ++p) found = found || out.Pipe(p) == n;
      if (!found) return Validity::Invalid;
      out.stall = static_cast<uint8_t>(n);
    } else if (key == "short") {
      if (Decimal(value, 1, 0xFFFFFFFFull, &n) != 1) return Validity::Invalid;
      out.shortN = n;
    } else if (key == "over") {
      int d = Decimal(value, 0, 0x7FFFFFFFull, &n);
      if (d == 0) return Validity::Invalid;
      if (d == 2) return Validity::Unknown;
      out.overN = n;
    } else if (key == "fifo") {
      // The documented grammar sets no upper limit; the bus may refuse a
      // size it cannot hold.
      int d = Decimal(value, 1, 64u << 20, &n);
      if (d == 0) return Validity::Invalid;
      if (d == 2) {
        result = Validity::Unknown;
        n = 64u << 20;
      }
      out.fifo = n;
    } else {
      return Validity::Invalid;
    }
  }
  *spec = out;
  return result;
}

}  // namespace brelk::fuzz
