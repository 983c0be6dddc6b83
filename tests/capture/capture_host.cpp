// capture_host - a small host program whose session the capture tests record
// and replay. It prints the result of every call, so that two runs (one on the
// devices, one on their recording) can be compared line by line.
//
// Devices: the first listed is a loopback, the second (when present) has a
// stalling interrupt endpoint. With "deviate" as its argument, the host writes
// other bytes than it did when it was recorded.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BrelkLib.h"
#include "UsbSim.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

void Iterate(int n) {
  for (int i = 0; i < n; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

int main(int argc, char **argv) {
  const bool deviate = argc > 1 && std::strcmp(argv[1], "deviate") == 0;
  uint32_t *ids = nullptr;
  int32_t count = BrelkGetDeviceLocation(&ids);
  std::printf("devices %d\n", count);
  if (count < 1) return 1;
  uint32_t loop = ids[0];
  uint32_t stalling = count > 1 ? ids[1] : 0;
  std::free(ids);

  std::printf("open %d\n", BrelkOpenDevice(loop));
  std::printf("timeouts %u\n", BrelkSetTimeout(loop, 1000, 1000));
  // A synchronous echo.
  std::vector<uint8_t> out = Bytes(100, deviate ? 9 : 1), in(100);
  uint32_t length = 100;
  std::printf("write %u %u\n", BrelkWriteData(loop, out.data(), &length), length);
  length = 100;
  std::printf("read %u %u %s\n", BrelkReadData(loop, in.data(), &length), length,
              std::memcmp(in.data(), out.data(), 100) == 0 ? "same" : "different");
  // A timed read with nothing to read.
  length = 10;
  BrelkSetTimeout(loop, 1000, 20);
  std::printf("empty read %u %u\n", BrelkReadData(loop, in.data(), &length), length);
  BrelkSetTimeout(loop, 1000, 1000);
  // Buffered both ways: 300 bytes through the chains and back.
  std::printf("buffers %u %u\n", BrelkSetBufUpload(loop, 1), BrelkSetBufDownload(loop, 1));
  std::vector<uint8_t> many = Bytes(300, 50);
  length = 300;
  std::printf("queued %u %u\n", BrelkWriteData(loop, many.data(), &length), length);
  for (int i = 0; i < 1000 && BrelkQueryBufUpload(loop) < 300; ++i) Iterate(1);
  std::vector<uint8_t> back(300);
  length = 300;
  std::printf("drained %u %u %s\n", BrelkReadData(loop, back.data(), &length), length,
              back == many ? "same" : "different");
  // An abort of the read chain, and a pipe reset.
  std::printf("abort %u\n", BrelkAbortRead(loop));
  Iterate(4);
  std::printf("reset %u\n", BrelkResetRead(loop));
  std::printf("buffers off %u %u\n", BrelkSetBufUpload(loop, 0), BrelkSetBufDownload(loop, 0));
  // The auxiliary pipe.
  length = 5;
  std::printf("aux %u\n", BrelkWriteAuxData(loop, out.data(), &length));
  BrelkCloseDevice(loop);

  if (stalling != 0) {
    std::printf("open %d\n", BrelkOpenDevice(stalling));
    length = 8;
    std::printf("interrupt %u %u\n", BrelkReadInter(stalling, in.data(), &length), length);
    std::printf("reset interrupt %u\n", BrelkResetInter(stalling));
    // Unplugged while open, with a read chain running.
    std::printf("buffered %u\n", BrelkSetBufUpload(stalling, 1));
    std::printf("unplug %d\n", UsbSimUnplug(stalling));
    for (int i = 0; i < 100; ++i) {
      Iterate(1);
      if (BrelkQueryBufUpload(stalling) == 0xFFFFFFFFu) break;
    }
    std::printf("gone %u\n", BrelkQueryBufUpload(stalling));
  }
  std::printf("done\n");
  return 0;
}
