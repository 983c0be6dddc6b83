// Locations.h - the location IDs the simulated bus gives devices plugged
// without one: ports of a tree of hubs, as real buses number them.
#pragma once

#include <cstdint>
#include <iterator>
#include <vector>

namespace brelk::sim {

// Automatic location IDs, as a tree of 15-port hubs would give them: the
// usual form (bus in the top byte, then one nibble per port level, the root
// hub's port first), on the root ports of bus 1, then of bus 2, ... 255.
// A device plugged alone takes the first free root port. A rig (model*N)
// takes, one after another, the first free root ports, each carrying a tree
// of `levels` hub levels below it: just as many as 15 root ports need to hold
// the rig (none up to 15 devices, one up to 225, two up to 3,375, ...), and
// fills each port's tree in port order before it takes the next free root
// port. A root port is free while no present device's ID lies on it, so an
// automatic ID never meets one in use, whoever gave it.
//
// Root ports are counted in a table and looked for in a bit set of the free
// ones: plugging and unplugging cost the same whatever is present.
class RootPorts {
 public:
  static constexpr uint32_t kPorts = 255 * 15;  // buses 1-255, ports 1-15

  RootPorts() {
    users_.assign(kPorts, 0);
    for (uint32_t slot = 0; slot < kPorts; ++slot) free_[slot / 64] |= uint64_t{1} << (slot % 64);
  }

  // The root port an ID lies on, or -1 (bus 0, or no root port nibble).
  static int SlotOf(uint32_t id) {
    const uint32_t bus = id >> 24, port = (id >> 20) & 0xF;
    if (bus == 0 || port == 0) return -1;
    return static_cast<int>((bus - 1) * 15 + port - 1);
  }
  // The ID of a root port with `below` (the nibbles under it) added.
  static uint32_t IdOf(int slot, uint32_t below) {
    const uint32_t s = static_cast<uint32_t>(slot);
    return (s / 15 + 1) << 24 | (s % 15 + 1) << 20 | below;
  }

  // The first free root port, or -1 when every one is taken.
  int FirstFree() const {
    for (size_t w = 0; w < std::size(free_); ++w) {
      if (free_[w] != 0)
        return static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(free_[w])));
    }
    return -1;
  }

  void Use(uint32_t id) {
    const int slot = SlotOf(id);
    if (slot < 0) return;
    if (users_[static_cast<size_t>(slot)]++ == 0) Flip(slot);
  }
  void Release(uint32_t id) {
    const int slot = SlotOf(id);
    if (slot < 0) return;
    if (--users_[static_cast<size_t>(slot)] == 0) Flip(slot);
  }

 private:
  void Flip(int slot) { free_[slot / 64] ^= uint64_t{1} << (slot % 64); }

  std::vector<uint32_t> users_;             // present devices on each root port
  uint64_t free_[(kPorts + 63) / 64] = {};  // bit set: root ports with no user
};

// Hub levels below each root port for a rig of `count` devices: the fewest
// with which 15 root ports hold it.
inline uint32_t RigLevels(uint32_t count) {
  uint32_t levels = 0;
  for (uint64_t perPort = 1; perPort * 15 < count; perPort *= 15) ++levels;
  return levels;
}

// The nibbles below the root port of device `index` of a port's tree with
// `levels` hub levels: its base-15 digits, each plus one, highest level first.
inline uint32_t TreeNibbles(uint32_t index, uint32_t levels) {
  uint32_t below = 0;
  for (uint32_t level = levels; level > 0; --level) {
    below |= (index % 15 + 1) << (20 - 4 * level);
    index /= 15;
  }
  return below;
}

}  // namespace brelk::sim
