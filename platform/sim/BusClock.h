// BusClock.h - bus-time pacing of a simulated device: with speed=full|high a
// device moves bytes no faster than that bus's bulk limit, so that the
// throughput programs print realistic figures; unlimited devices are not paced.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "Model.h"

namespace brelk::sim {

class BusClock {
 public:
  // A transfer may start this much before "now" on the bus clock, so that the
  // latency of the caller between transfers (timer oversleep, run-loop
  // delivery) does not accumulate into a lower rate.
  static constexpr double kCatchUpSlackUs = 2000;
  // A paced synchronous transfer sleeps only when its end lies at least this
  // far ahead; otherwise it returns and the bus clock carries the difference.
  // Short sleeps would cost a timer's minimum latency each and fall behind.
  static constexpr int64_t kMinSleepUs = 1000;

  // The bulk limits of USB 2.0 in bytes per microsecond: 19 x 64 bytes per
  // 1 ms frame at full speed, 13 x 512 bytes per 125 us microframe at high.
  explicit BusClock(Speed speed)
      : bytesPerUs_(speed == Speed::Full   ? 1.216
                    : speed == Speed::High ? 53.248
                                           : 0.0) {}

  bool Paced() const { return bytesPerUs_ != 0.0; }

  // Bus time for `bytes` moved now: returns when they are through
  // (g_get_monotonic_time scale), 0 for an unpaced device or no bytes.
  // Any thread; busMu_ is a leaf lock.
  int64_t Reserve(uint32_t bytes) {
    if (!Paced() || bytes == 0) return 0;
    const double now = static_cast<double>(g_get_monotonic_time());
    std::lock_guard<std::mutex> lock(busMu_);
    freeUs_ = std::max(now - kCatchUpSlackUs, freeUs_) + bytes / bytesPerUs_;
    return static_cast<int64_t>(freeUs_ + 0.999);
  }

  // Makes the calling thread wait until `endUs` (from Reserve, or 0), when
  // that lies far enough ahead to be worth a sleep.
  static void WaitUntil(int64_t endUs) {
    if (endUs == 0 || endUs - g_get_monotonic_time() < kMinSleepUs) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(endUs / 1000000);
    ts.tv_nsec = static_cast<long>((endUs % 1000000) * 1000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

 private:
  const double bytesPerUs_;  // 0: unpaced
  std::mutex busMu_;
  double freeUs_ = 0;  // under busMu_: when the bus is next free
};

}  // namespace brelk::sim
