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
#include "Waiting.h"

using brelk::test::Iterate;
using brelk::test::Pattern;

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
  std::vector<uint8_t> out = Pattern(100, deviate ? 9 : 1), in(100);
  uint32_t length = 100;
  // Each call in a statement of its own: the order of a printf's arguments is
  // not fixed.
  uint32_t result = BrelkWriteData(loop, out.data(), &length);
  std::printf("write %u %u\n", result, length);
  length = 100;
  result = BrelkReadData(loop, in.data(), &length);
  std::printf("read %u %u %s\n", result, length,
              std::memcmp(in.data(), out.data(), 100) == 0 ? "same" : "different");
  // A timed read with nothing to read.
  length = 10;
  BrelkSetTimeout(loop, 1000, 20);
  result = BrelkReadData(loop, in.data(), &length);
  std::printf("empty read %u %u\n", result, length);
  BrelkSetTimeout(loop, 1000, 1000);
  // Buffered both ways: 300 bytes through the chains and back.
  result = BrelkSetBufUpload(loop, 1);
  std::printf("buffers %u %u\n", result, BrelkSetBufDownload(loop, 1));
  std::vector<uint8_t> many = Pattern(300, 50);
  length = 300;
  result = BrelkWriteData(loop, many.data(), &length);
  std::printf("queued %u %u\n", result, length);
  // Up to 5 s: a replay paced as recorded, on a busy machine, may take longer.
  for (gint64 end = g_get_monotonic_time() + 5000000;
       BrelkQueryBufUpload(loop) < 300 && g_get_monotonic_time() < end;) {
    Iterate(1);
    g_usleep(200);
  }
  std::vector<uint8_t> back(300);
  length = 300;
  result = BrelkReadData(loop, back.data(), &length);
  std::printf("drained %u %u %s\n", result, length, back == many ? "same" : "different");
  // An abort of the read chain, and a pipe reset.
  std::printf("abort %u\n", BrelkAbortRead(loop));
  Iterate(4);
  std::printf("reset %u\n", BrelkResetRead(loop));
  result = BrelkSetBufUpload(loop, 0);
  std::printf("buffers off %u %u\n", result, BrelkSetBufDownload(loop, 0));
  // The auxiliary pipe.
  length = 5;
  std::printf("aux %u\n", BrelkWriteAuxData(loop, out.data(), &length));
  BrelkCloseDevice(loop);

  if (stalling != 0) {
    std::printf("open %d\n", BrelkOpenDevice(stalling));
    length = 8;
    result = BrelkReadInter(stalling, in.data(), &length);
    std::printf("interrupt %u %u\n", result, length);
    std::printf("reset interrupt %u\n", BrelkResetInter(stalling));
    // Unplugged while open, with a read chain running.
    std::printf("buffered %u\n", BrelkSetBufUpload(stalling, 1));
    std::printf("unplug %d\n", UsbSimUnplug(stalling));
    for (gint64 end = g_get_monotonic_time() + 5000000;
         BrelkQueryBufUpload(stalling) != 0xFFFFFFFFu && g_get_monotonic_time() < end;) {
      Iterate(1);
      g_usleep(200);
    }
    std::printf("gone %u\n", BrelkQueryBufUpload(stalling));
  }
  // 0 on a device that is not replayed, or one that kept to its recording.
  std::printf("divergences %d\n", UsbSimDivergences(loop));
  std::printf("done\n");
  return 0;
}
