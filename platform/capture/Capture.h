// Capture.h - recording every USB operation the platform performs, for Wireshark.
//
// With BRELK_CAPTURE=<file> set when the platform loads, every device the
// backend reports is wrapped, above the backend contract, in a recorder that
// writes what the platform asks of it and what came back into a pcapng file
// with the Linux usbmon link type (the memory-mapped form, 64-byte headers),
// which Wireshark and tshark decode as USB traffic:
//  - at arrival, the device's descriptors as GET_DESCRIPTOR control transfers
//    (device, then each configuration), the first with a comment naming the
//    location ID;
//  - SET_CONFIGURATION and, for a pipe reset, CLEAR_FEATURE(ENDPOINT_HALT) as
//    control transfers;
//  - every synchronous and asynchronous bulk and interrupt transfer as a
//    submission ('S') and a completion ('C') with the endpoint, the length
//    asked and moved, the status (as Linux reports it: -ENOENT aborted or
//    timed out... see UsbStatusOf) and the data;
//  - events that usbmon has no URB for (interface claim and release, an
//    abort, a device reset, a removal) as a usbmon error event ('E') with URB
//    ID 0 and a comment "brelk: ..." saying what happened; decoders show them
//    as URB errors, and the replay model skips them.
// Timestamps are monotonic (wall-clock time at the start plus the monotonic
// clock since). Records are buffered in memory and written by a thread of
// their own every 100 ms, a whole block at a time, so a transfer never waits
// for the disk and the file always ends at a complete record, also when the
// program is killed. A file that cannot be written gives one message on
// standard error, and the program carries on without capture.
//
// Long runs: %p in the file name is the process ID (%% a percent sign), so
// that each process of a test run writes its own file. BRELK_CAPTURE_LIMIT
// (bytes, or with k, M or G; 4k to 1G, 1G by default: the largest file the
// reader takes) bounds the file: the capture stops cleanly there, with a
// note "brelk: capture stopped at its limit ..." as the last record and one
// message; a full disk stops it the same way. SIGINT and SIGTERM left at their
// default action get a handler that has the writer thread record the release
// of every claimed interface and write what is buffered, then ends the
// process by the signal as before (see OnEndingSignal).
#pragma once

#include <cstdint>
#include <string>

#include "Backend.h"
#include "Usbmon.h"

namespace brelk::platform {

using sim::kLinktypeUsbLinuxMmapped;
using sim::UsbmonHeader;

// The sink that the backend reports to when BRELK_CAPTURE names a file it can
// create; otherwise `sink` itself (with a message when the file cannot be made).
HotplugSink *CaptureSinkFor(const char *path, HotplugSink *sink);

// The status usbmon would show for a platform status, and back.
int32_t UsbStatusOf(IOReturn status);
IOReturn IOReturnOfUsbStatus(int32_t status);

}  // namespace brelk::platform
