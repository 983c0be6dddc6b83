// BrelkIndexed.h - the device-access interface as the test programs call it:
// by device number instead of location ID, plus endpoint-addressed transfers.
//
// libBrelkLib is not linked: LoadBrelkLibrary() opens "libBrelkLib.so.1" with
// dlopen (found through the program's RUNPATH, the usual way) and resolves the
// calls used here, so that a program starts, and says so, without it.
//
// Device number n is the n-th location ID of BrelkGetDeviceLocation (0: the
// earliest arrival). BrelkOpenDevice binds the number to that location ID
// until BrelkCloseDevice; the other calls use the bound location ID while the
// number is open, and look the number up afresh otherwise. A number with no
// device fails as the library fails for an absent device (-1 or 0).
//
// Endpoint transfers: BrelkWriteEndP(dev, n, ...) writes USB OUT endpoint n,
// BrelkReadEndP(dev, n, ...) reads IN endpoint n, found among the endpoints of
// the interface the library opened; an endpoint the device lacks fails (0).
// They are bounded by the timeouts set with BrelkSetTimeout (each as both the
// no-data and the completion timeout; BRELK_TIMEOUT_NONE: untimed), and return
// 1 when the platform transfer succeeded, else 0. *ioLength out: a read stores
// the bytes received (never more than the room, also on failure); a write
// leaves it as it was, which on success is the number of bytes sent.
//
// Threads: one thread, the program's; none of this is locked.
#pragma once

#include <cstdint>

namespace brelkidx {

// The presence check: loads the library and resolves its calls. False when
// the file cannot be loaded or lacks a call (a reason goes to stderr).
bool LoadBrelkLibrary();

int32_t BrelkOpenDevice(uint32_t device);
void BrelkCloseDevice(uint32_t device);
uint32_t BrelkSetTimeout(uint32_t device, uint32_t writeTimeout, uint32_t readTimeout);
uint32_t BrelkWriteData(uint32_t device, void *buffer, uint32_t *ioLength);
uint32_t BrelkReadData(uint32_t device, void *buffer, uint32_t *ioLength);
uint32_t BrelkWriteEndP(uint32_t device, uint32_t endpoint, void *buffer, uint32_t *ioLength);
uint32_t BrelkReadEndP(uint32_t device, uint32_t endpoint, void *buffer, uint32_t *ioLength);

}  // namespace brelkidx
