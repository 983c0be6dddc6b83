// Model.cpp - the device description parser and what the three device models
// (Models.h) share out of line: descriptors, the source pattern, Create.
//
// Every model shares one front (ModelBase) that applies what a description can
// make a device do wrong (stall, short reads, over-reporting, missing
// configuration or interface) so that the models themselves only move bytes.
#include "Model.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Models.h"
#include "Recording.h"

namespace brelk::sim {

namespace {

// ---------------------------------------------------------------- parsing

constexpr uint32_t kMaxFifoBytes = 64u << 20;

// The endpoints of the model called `model`; false for no such model.
bool EndpointsOf(const std::string &model, const EndpointDef **defs, size_t *count) {
  return WithModelNamed(model, [&](auto type) {
    using M = typename decltype(type)::type;
    if constexpr (std::is_same_v<M, Replay>) {
      *defs = nullptr;  // a replayed device's endpoints come from its recording
      *count = 0;
    } else {
      *defs = M::kEndpoints;
      *count = std::size(M::kEndpoints);
    }
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex with an optional 0x prefix, at most 8 digits, value <= max.
bool ParseHex(const std::string &text, uint32_t max, uint32_t *value) {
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

// Plain decimal, at most 10 digits, min <= value <= max.
bool ParseDecimal(const std::string &text, uint32_t min, uint32_t max, uint32_t *value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string Hex2(uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  s += kDigits[(v >> 4) & 0xF];
  s += kDigits[v & 0xF];
  return s;
}

bool Fail(std::string *error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

std::string Trim(const std::string &text) {
  const char *blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// The description's keys, each with what it does to a spec: false and *error
// set for a value it does not take. The order is the one the unknown-key
// message lists them in.
struct OptionKey {
  const char *name;
  bool replayOnly;  // a key of the replay model only
  bool (*apply)(const std::string &value, DeviceSpec *spec, std::string *error);
};

bool ApplyId(const char *key, const std::string &value, uint16_t *id, std::string *error) {
  uint32_t n = 0;
  if (!ParseHex(value, 0xFFFF, &n))
    return Fail(error, std::string(key) + "=" + value + ": expected a hex number from 0 to FFFF");
  *id = static_cast<uint16_t>(n);
  return true;
}

// A knob whose only value is "none".
bool ApplyNone(const char *key, const std::string &value, bool *flag, std::string *error) {
  if (value != "none")
    return Fail(error, std::string(key) + "=" + value + ": the only value is none");
  *flag = true;
  return true;
}

const OptionKey kOptionKeys[] = {
    {"vid", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ApplyId("vid", v, &s->vid, e);
     }},
    {"pid", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ApplyId("pid", v, &s->pid, e);
     }},
    {"speed", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       const bool replay = s->model == "replay";
       if (v == "full") {
         s->speed = Speed::Full;
       } else if (v == "high") {
         s->speed = Speed::High;
       } else if (v == "unlimited") {
         s->speed = Speed::Unlimited;
       } else if (v == "recorded" && replay) {
         s->recordedSpeed = true;
       } else {
         return Fail(e, "speed=" + v + ": expected full, high or unlimited" +
                            std::string(replay ? " or recorded" : ""));
       }
       return true;
     }},
    {"config", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ApplyNone("config", v, &s->noConfig, e);
     }},
    {"iface", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ApplyNone("iface", v, &s->noInterface, e);
     }},
    {"desc", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       if (v == "short") {
         s->descriptor = -1;
       } else if (v == "long") {
         s->descriptor = 1;
       } else {
         return Fail(e, "desc=" + v + ": expected short or long");
       }
       return true;
     }},
    {"stall", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       const EndpointDef *defs = nullptr;
       size_t count = 0;
       EndpointsOf(s->model, &defs, &count);
       uint32_t n = 0;
       if (ParseHex(v, 0xFF, &n)) {
         for (size_t i = 0; i < count; ++i) {
           if (defs[i].address != n) continue;
           s->stallEndpoint = static_cast<uint8_t>(n);
           return true;
         }
       }
       std::string list;
       for (size_t i = 0; i < count; ++i) list += " " + Hex2(defs[i].address);
       return Fail(e, "stall=" + v + ": expected the hex address of an endpoint of " + s->model +
                          " (" + list.substr(1) + ")");
     }},
    {"short", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ParseDecimal(v, 1, 0xFFFFFFFFu, &s->shortReads) ||
              Fail(e, "short=" + v + ": expected a decimal byte count of at least 1");
     }},
    {"over", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ParseDecimal(v, 0, 0x7FFFFFFFu, &s->overReport) ||
              Fail(e, "over=" + v + ": expected a decimal byte count");
     }},
    {"fifo", false,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       return ParseDecimal(v, 1, kMaxFifoBytes, &s->fifoBytes) ||
              Fail(e, "fifo=" + v + ": expected a decimal byte count from 1 to " +
                          std::to_string(kMaxFifoBytes));
     }},
    {"file", true,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       if (v.empty()) return Fail(e, "file=: expected the path of a capture");
       s->file = v;
       return true;
     }},
    {"device", true,
     [](const std::string &v, DeviceSpec *s, std::string *e) {
       const size_t dot = v.find('.');
       uint32_t n = 0, bus = 0, address = 0;
       if (dot == std::string::npos ? !ParseDecimal(v, 0, 0xFFFF, &n)
                                    : !ParseDecimal(v.substr(0, dot), 0, 0xFFFF, &bus) ||
                                          !ParseDecimal(v.substr(dot + 1), 1, 127, &address))
         return Fail(e, "device=" + v +
                            ": expected a device number (0 the first) or BUS.ADDRESS, as "
                            "'brelk capture-info' lists them");
       s->replayDevice = n;
       s->replayBusAddress = dot == std::string::npos ? 0 : bus << 8 | address;
       return true;
     }},
};

// One key=value option applied to *spec.
bool ApplyOption(const std::string &key, const std::string &value, DeviceSpec *spec,
                 std::string *error) {
  for (const OptionKey &k : kOptionKeys) {
    if (key == k.name && (!k.replayOnly || spec->model == "replay"))
      return k.apply(value, spec, error);
  }
  std::string common, replay;
  for (const OptionKey &k : kOptionKeys) {
    if (k.replayOnly)
      replay += (replay.empty() ? "" : " and ") + std::string(k.name);
    else
      common += (common.empty() ? "" : ", ") + std::string(k.name);
  }
  return Fail(error,
              "unknown key '" + key + "' (keys: " + common + "; and for replay, " + replay + ")");
}

// ------------------------------------------------------------- the pattern

// Byte k of a sourcesink stream is k % 63. The table holds whole periods plus
// one, so any offset can be followed by kPatternChunk bytes in one memcpy and
// the offset after a full chunk is unchanged.
constexpr uint32_t kPatternPeriod = 63;
constexpr uint32_t kPatternChunk = kPatternPeriod * 130;  // 8190

struct PatternTable {
  uint8_t bytes[kPatternChunk + kPatternPeriod];
  constexpr PatternTable() : bytes() {
    for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i % kPatternPeriod);
  }
};
constexpr PatternTable kPattern{};

// ------------------------------------------------------------- the models

void Put16(std::vector<uint8_t> *v, uint16_t value) {
  v->push_back(static_cast<uint8_t>(value & 0xFF));
  v->push_back(static_cast<uint8_t>(value >> 8));
}

// A family model's description with its descriptors (made of the model
// name, IDs, speed and descriptor knobs). Each descriptor is one allocation
// of its final size.
Description BuildDescription(const DeviceSpec &spec) {
  Description out;
  out.spec = spec;
  const EndpointDef *defs = nullptr;
  size_t count = 0;
  EndpointsOf(spec.model, &defs, &count);
  const bool hasConfig = !spec.noConfig;
  const bool hasInterface = hasConfig && !spec.noInterface;
  // The chip's own speed, unless the description chose one.
  Speed native = Speed::Full;
  for (size_t i = 0; i < count; ++i) {
    if (defs[i].attributes == 2 && defs[i].maxPacketSize == 512) native = Speed::High;
  }
  out.busSpeed = spec.speed == Speed::Unlimited ? native : spec.speed;
  const uint16_t bulkPacket = out.busSpeed == Speed::High ? 512 : 64;
  std::vector<uint8_t> &d = out.device;
  d.reserve(18);
  d = {18, 1};
  Put16(&d, 0x0200);                 // bcdUSB
  d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol, bMaxPacketSize0
  Put16(&d, spec.vid);
  Put16(&d, spec.pid);
  Put16(&d, 0x0100);                                                  // bcdDevice
  d.insert(d.end(), {0, 0, 0, hasConfig ? uint8_t{1} : uint8_t{0}});  // strings, configs
  if (!hasConfig) return out;

  std::vector<uint8_t> &c = out.config;
  const size_t endpointCount = hasInterface ? count : 0;
  const uint16_t total = static_cast<uint16_t>(9 + (hasInterface ? 9 + 7 * endpointCount : 0));
  c.reserve(total);
  c = {9, 2};
  Put16(&c, total);
  c.insert(c.end(), {hasInterface ? uint8_t{1} : uint8_t{0}, 1, 0, 0x80, 50});
  if (hasInterface) {
    out.endpoints.reserve(endpointCount);
    c.insert(c.end(), {9, 4, 0, 0, static_cast<uint8_t>(endpointCount), 0xFF, 0, 0, 0});
    for (size_t i = 0; i < endpointCount; ++i) {
      c.insert(c.end(), {7, 5, defs[i].address, defs[i].attributes});
      Put16(&c, defs[i].attributes == 2 ? bulkPacket : defs[i].maxPacketSize);
      c.push_back(defs[i].attributes == 3 ? 1 : 0);  // bInterval
      out.endpoints.push_back(defs[i].address);
    }
  }
  if (spec.descriptor < 0) c.resize(4);  // desc=short: the transfer stopped early
  if (spec.descriptor > 0) c[0] = 0xFF;  // desc=long: bLength lies
  out.configs.push_back(c);
  return out;
}

// Every member of a description, to tell descriptions apart.
auto KeyOf(const DeviceSpec &s) {
  return std::make_tuple(s.model, s.locationID, s.count, s.countGiven, s.vid, s.pid, s.speed,
                         s.noConfig, s.noInterface, s.descriptor, s.stallEndpoint, s.shortReads,
                         s.overReport, s.fifoBytes, s.file, s.replayDevice, s.replayBusAddress,
                         s.recordedSpeed, s.recording.get());
}

// The family models' descriptions now in use, one copy each: a rig plugs
// thousands of devices of one description, which would otherwise each keep
// a copy of it and make (and at unplug free) five small blocks of identical
// descriptor bytes. An entry lives as long as a model holds it; expired
// entries are swept when the table has doubled since the last sweep.
// Thread-safe.
std::shared_ptr<const Description> SharedDescription(const DeviceSpec &spec) {
  using Key = decltype(KeyOf(spec));
  struct Table {
    std::mutex mu;
    std::map<Key, std::weak_ptr<const Description>> entries;  // under mu
    size_t sweepAt = 64;                                      // under mu
  };
  static Table *table = new Table;  // never destroyed: no order at exit
  std::lock_guard<std::mutex> lock(table->mu);
  std::weak_ptr<const Description> &entry = table->entries[KeyOf(spec)];
  if (std::shared_ptr<const Description> shared = entry.lock()) return shared;
  std::shared_ptr<const Description> made = std::make_shared<Description>(BuildDescription(spec));
  entry = made;
  if (table->entries.size() >= table->sweepAt) {
    for (auto it = table->entries.begin(); it != table->entries.end();)
      it = it->second.expired() ? table->entries.erase(it) : std::next(it);
    table->sweepAt = std::max<size_t>(64, 2 * table->entries.size());
  }
  return made;
}

}  // namespace

ModelBase::ModelBase(const DeviceSpec &spec) : Model(SharedDescription(spec)) {}

void CopyPattern(uint8_t *data, uint64_t streamPos, uint32_t length) {
  uint32_t offset = static_cast<uint32_t>(streamPos % kPatternPeriod);
  while (length > 0) {
    uint32_t n = std::min(length, kPatternChunk);
    std::memcpy(data, kPattern.bytes + offset, n);
    data += n;
    length -= n;
    offset = (offset + n) % kPatternPeriod;
  }
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolFifos = false;
#else
constexpr bool kPoolFifos = true;
#endif
constexpr uint32_t kPooledFifoBytes = kDefaultFifoBytes;
constexpr uint32_t kFifosPerBlock = 64;

// The pool of default-size FIFOs: blocks are never given back, so a rig that
// is plugged again reuses them and memory stays flat from round to round.
struct FifoPool {
  std::mutex mu;
  std::vector<uint8_t *> free;  // under mu
  size_t made = 0;              // under mu: FIFOs cut from blocks so far
};
FifoPool &Pool() {
  static FifoPool *pool = new FifoPool;  // never destroyed: no order at exit
  return *pool;
}

}  // namespace

uint8_t *TakeFifo(uint32_t bytes) {
  if (!kPoolFifos || bytes != kPooledFifoBytes) return new uint8_t[bytes];
  FifoPool &pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.free.empty()) {
    // Room for every FIFO made, the new block's too, so that giving one back
    // never throws; grown by doubling, so that a rig's first load grows the
    // array a few times rather than once per block.
    const size_t made = pool.made + kFifosPerBlock;
    if (pool.free.capacity() < made) pool.free.reserve(std::max(2 * pool.free.capacity(), made));
    auto *block = new uint8_t[size_t{kPooledFifoBytes} * kFifosPerBlock];
    pool.made = made;
    for (uint32_t i = kFifosPerBlock; i > 0; --i)
      pool.free.push_back(block + size_t{kPooledFifoBytes} * (i - 1));
  }
  uint8_t *fifo = pool.free.back();
  pool.free.pop_back();
  return fifo;
}

void GiveFifo(uint8_t *fifo, uint32_t bytes) {
  if (fifo == nullptr) return;
  if (!kPoolFifos || bytes != kPooledFifoBytes) {
    delete[] fifo;
    return;
  }
  FifoPool &pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.free.push_back(fifo);  // within the capacity reserved when its block came
}

// The device of spec->file that device= picks (`picked`; else the first
// that can be replayed: a capture of a whole bus starts with root hubs and
// other devices), into spec->recording; false with one line why when there
// is none or it cannot be replayed.
static bool LoadReplayedDevice(DeviceSpec *spec, bool picked, std::string *error) {
  auto recording = std::make_shared<Recording>();
  if (!LoadRecording(spec->file, true, recording.get(), error)) return false;
  const std::vector<RecordedDevice> &devices = recording->devices;
  if (devices.empty()) return Fail(error, spec->file + ": no USB device in this capture");
  if (!picked) {
    std::string why;
    for (size_t i = 0; i < devices.size(); ++i) {
      const std::string problem = ReplayProblem(devices[i]);
      if (problem.empty()) {
        spec->recording = std::shared_ptr<const RecordedDevice>(recording, &recording->devices[i]);
        return true;
      }
      if (i < 8) {
        why += (i == 0 ? "" : "; ") + std::to_string(devices[i].bus) + "." +
               std::to_string(devices[i].address) + " " + problem;
      } else if (i == 8) {
        why += "; ...";
      }
    }
    return Fail(error, spec->file + ": none of its " + std::to_string(devices.size()) +
                           " device(s) can be replayed: " + why);
  }
  size_t index = spec->replayDevice;
  std::string name = "device=" + std::to_string(spec->replayDevice);
  if (spec->replayBusAddress != 0) {
    const uint16_t bus = static_cast<uint16_t>(spec->replayBusAddress >> 8);
    const uint16_t address = static_cast<uint16_t>(spec->replayBusAddress & 0xFF);
    name = "device=" + std::to_string(bus) + "." + std::to_string(address);
    const long found = FindRecordedDevice(*recording, bus, address);
    if (found < 0) return Fail(error, name + ": no device at that bus and address in the capture");
    index = static_cast<size_t>(found);
  } else if (index >= devices.size()) {
    return Fail(error, name + ": the capture has " + std::to_string(devices.size()) + " device(s)");
  }
  const std::string problem = ReplayProblem(devices[index]);
  if (!problem.empty())
    return Fail(error, spec->file + ": " + name + " (" + std::to_string(devices[index].bus) + "." +
                           std::to_string(devices[index].address) +
                           ") cannot be replayed: " + problem);
  spec->recording = std::shared_ptr<const RecordedDevice>(recording, &recording->devices[index]);
  return true;
}

bool ParseDeviceSpec(const std::string &text, DeviceSpec *spec, std::string *error) {
  if (spec == nullptr) return Fail(error, "no place for the result");
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return Fail(error, "empty device description");
  DeviceSpec out;
  size_t colon = trimmed.find(':');
  std::string head = trimmed.substr(0, colon);
  size_t at = head.find('@');
  const size_t star = head.find('*');
  out.model = head.substr(0, std::min(at, star));
  const EndpointDef *defs = nullptr;
  size_t count = 0;
  if (!EndpointsOf(out.model, &defs, &count))
    return Fail(
        error, "unknown model '" + out.model + "' (expected loopback, sourcesink, trio or replay)");
  if (star != std::string::npos && at != std::string::npos)
    return Fail(error,
                "a count (*N) and a location ID (@) cannot go together: the bus places a rig");
  if (star != std::string::npos) {
    const std::string n = head.substr(star + 1);
    if (!ParseDecimal(n, 1, kMaxRigCount, &out.count))
      return Fail(error, "count '" + n + "': expected a decimal number of devices from 1 to " +
                             std::to_string(kMaxRigCount));
    out.countGiven = true;
  }
  if (at != std::string::npos) {
    std::string location = head.substr(at + 1);
    if (!ParseHex(location, 0xFFFFFFFFu, &out.locationID) || out.locationID == 0)
      return Fail(error, "location ID '" + location +
                             "': expected a nonzero hex number of at most 8 digits");
  }
  std::vector<std::string> seen;
  while (colon != std::string::npos) {
    size_t next = trimmed.find(':', colon + 1);
    std::string option =
        trimmed.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    colon = next;
    size_t eq = option.find('=');
    if (option.empty() || eq == std::string::npos || eq == 0)
      return Fail(error, "option '" + option + "': expected key=value");
    std::string key = option.substr(0, eq);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return Fail(error, "key '" + key + "' given twice");
    seen.push_back(key);
    if (!ApplyOption(key, option.substr(eq + 1), &out, error)) return false;
  }
  if (out.model == "replay") {
    if (out.file.empty()) return Fail(error, "replay needs file=<capture>");
    std::string problem;
    const bool picked = std::find(seen.begin(), seen.end(), "device") != seen.end();
    if (!LoadReplayedDevice(&out, picked, &problem)) return Fail(error, problem);
    // The recorded device's IDs, unless the description gave others.
    const std::vector<uint8_t> &d = out.recording->deviceDescriptor;
    auto given = [&seen](const char *key) {
      return std::find(seen.begin(), seen.end(), key) != seen.end();
    };
    if (!given("vid")) out.vid = static_cast<uint16_t>(d[8] | d[9] << 8);
    if (!given("pid")) out.pid = static_cast<uint16_t>(d[10] | d[11] << 8);
  }
  *spec = std::move(out);
  return true;
}

Speed SpeedOfConfig(const std::vector<uint8_t> &config) {
  // Whole descriptors only, inside the bytes present.
  size_t pos = config.size() >= 2 && config[0] >= 2 ? config[0] : config.size();
  while (pos + 7 <= config.size() && config[pos] >= 2) {
    const uint8_t *d = config.data() + pos;
    if (d[1] == 5 && d[0] >= 7 && (d[3] & 3) == 2 && (d[4] | d[5] << 8) == 512) return Speed::High;
    pos += d[0];
  }
  return Speed::Full;
}

bool Model::HasEndpoint(uint8_t endpoint) const {
  const std::vector<uint8_t> &endpoints = Endpoints();
  return std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end();
}

Result Model::Step(uint8_t endpoint, uint8_t *data, uint32_t length, Progress *p) {
  p->movedNow = 0;
  if ((endpoint & 0x80) != 0) {
    uint32_t produced = 0, reported = 0;
    const Result r = In(endpoint, data, length, &produced, &reported);
    if (r != Result::NotReady) {
      p->done = produced;
      p->reported = reported;
      p->movedNow = produced;
    }
    return r;
  }
  Result r;
  do {
    uint32_t accepted = 0;
    r = Out(endpoint, data + p->done, length - p->done, &accepted);
    if (r != Result::Ok) break;
    if (accepted == 0 && p->done < length) {
      r = Result::NotReady;
      break;
    }
    p->done += accepted;
    p->movedNow += accepted;
  } while (p->done < length);
  p->reported = p->done;
  return r;
}

std::unique_ptr<Model> Model::Create(const DeviceSpec &spec) {
  std::unique_ptr<Model> model;
  WithModelNamed(spec.model,
                 [&](auto type) { model = std::make_unique<typename decltype(type)::type>(spec); });
  return model;
}

}  // namespace brelk::sim
