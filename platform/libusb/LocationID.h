// LocationID.h - location IDs of real USB devices (not installed).
//
// A location ID names a device by where it is plugged in: the same port gives
// the same ID after a replug, and no two devices present at once share one.
//
// The usual form, for a device at most six hub levels deep whose ports are
// all numbered 1 to 15 (nearly every device on nearly every host):
//
//     bits 31-24  bus number
//     bits 23-0   one nibble per port, the root hub's port first (bits 23-20),
//                 zero nibbles after the last port
//
// e.g. bus 1, root port 6, hub port 3: 0x01630000. A device sits on at least
// one port, so the usual form of a device never has zero in bits 23-20.
//
// Every other path (a port numbered 0 or above 15, as on root hubs with many
// ports, or a seventh hub level) takes the hashed form, which is exactly the
// usual form's unused space:
//
//     bits 31-24  bus number
//     bits 23-20  zero
//     bits 19-0   h = FNV-1a-32 over the bytes (bus, depth, port 1 ... port
//                 depth), folded to 20 bits as (x ^ (x >> 20)) & 0xFFFFF,
//                 and 1 when that is 0
//
// Both forms depend only on the bus and the full port path, so they are
// stable for a port. When the computed ID is already held by another device
// present (two hashed paths meeting, or a path reported twice), the device
// takes the next free hashed value of its bus instead: h+1, h+2, ...,
// wrapping from 0xFFFFF to 1. Probing never enters the usual form's space, so
// a device in the usual form never loses its ID to another; only a device
// that met such a collision gets an ID that depends on what else is present.
#pragma once

#include <cstdint>

namespace brelk::platform {

constexpr int kUsualLocationDepth = 6;  // port levels the usual form holds
constexpr uint32_t kHashedLocationMask = 0xFFFFFu;

// The hashed form's low 20 bits for (bus, path): never 0.
inline uint32_t HashedLocationBits(uint8_t bus, const uint8_t *ports, int depth) {
  uint32_t x = 2166136261u;
  auto mix = [&x](uint8_t byte) {
    x ^= byte;
    x *= 16777619u;
  };
  mix(bus);
  mix(static_cast<uint8_t>(depth));
  for (int i = 0; i < depth; ++i) mix(ports[i]);
  const uint32_t h = (x ^ (x >> 20)) & kHashedLocationMask;
  return h == 0 ? 1 : h;
}

// The ID the device at (bus, path) gets when nothing else holds it.
// `depth` 0 (no port known: a root hub) gives the bus alone, as always.
inline uint32_t PortLocation(uint8_t bus, const uint8_t *ports, int depth) {
  const uint32_t top = uint32_t{bus} << 24;
  bool usual = depth >= 0 && depth <= kUsualLocationDepth;
  for (int i = 0; usual && i < depth; ++i) usual = ports[i] >= 1 && ports[i] <= 15;
  if (!usual) return top | HashedLocationBits(bus, ports, depth);
  uint32_t id = top;
  for (int i = 0; i < depth; ++i) id |= uint32_t{ports[i]} << (20 - 4 * i);
  return id;
}

// PortLocation, or when `taken(id)` says another present device holds it,
// the next free hashed value of the bus (see the file comment).
template <typename Taken>
uint32_t AssignLocation(uint8_t bus, const uint8_t *ports, int depth, Taken taken) {
  const uint32_t first = PortLocation(bus, ports, depth);
  if (!taken(first)) return first;
  const uint32_t top = uint32_t{bus} << 24;
  uint32_t h = (first & 0x00F00000u) == 0 && (first & kHashedLocationMask) != 0
                   ? first & kHashedLocationMask
                   : HashedLocationBits(bus, ports, depth) - 1;  // probe from the hash itself
  for (uint32_t step = 0; step < kHashedLocationMask; ++step) {
    h = h >= kHashedLocationMask ? 1 : h + 1;
    if (!taken(top | h)) return top | h;
  }
  return first;  // a million devices on one bus: cannot happen on USB
}

}  // namespace brelk::platform
