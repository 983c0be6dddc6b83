// fuzz_capture_reader - a libFuzzer target for the capture reader: any bytes,
// read as a USB capture the way the replay model and `brelk capture-info` read
// it, must end (no hang), without a memory fault, undefined behaviour or an
// allocation beyond a small multiple of the input. Built with clang's
// -fsanitize=fuzzer,address,undefined (tests/capture/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (bool keepData : {false, true}) {
    brelk::sim::Recording recording;
    std::string error;
    if (!brelk::sim::ParseRecording(data, size, keepData, &recording, &error)) {
      // Every refusal says why, in one line.
      if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
      continue;
    }
    for (const brelk::sim::RecordedDevice &device : recording.devices) {
      if (brelk::sim::ReplayProblem(device).find('\n') != std::string::npos) __builtin_trap();
      for (const brelk::sim::RecordedTransfer &t : device.transfers) {
        // What is kept of a transfer's data is never more than the file held.
        if (t.in.size() > size || t.out.size() > size) __builtin_trap();
      }
      if (brelk::sim::FindRecordedDevice(recording, device.bus, device.address) < 0)
        __builtin_trap();
    }
  }
  return 0;
}
