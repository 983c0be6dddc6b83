// brelk_churn - a hot-plug soak: plug a device, open it, move bytes through
// the buffered queues, unplug it (open or closed), over and over for a bounded
// time; the heap in use must stay flat once the first rounds have warmed up.
//
//   brelk_churn [--seconds N] [--devices N]      (default 20 s, one device)
//
// Rounds take turns among the ways a session can end: closed then unplugged,
// unplugged while open with transfers in flight, with completions delivered
// on the loading thread or on a worker's context, and with completions sent
// to a worker context that nobody iterates (the library must take its source
// off when the session ends, or every round leaves its record and deliveries
// behind). Under the ASan preset LeakSanitizer checks the exit as well.
//
// With --devices N the soak runs a rig instead: N loopbacks present at once
// (the first round's come with the library's load, from BRELK_SIM's
// `loopback*N`; later rounds plug them one by one with UsbSimPlug), all opened,
// each streaming both buffered ways with its completions on the loading
// thread's context, every echo checked byte for byte against what that device
// was sent, then unplugged in a random order (some closed first, the rest open
// with writes in flight). The heap in use is taken after each round; from the
// first round on it must not grow round after round.
//
// Threads: the main thread loaded the library and runs its context; two
// workers (Workers.h) run the calls of some rounds, one of them never
// iterating its context (the rig runs on the main thread alone).
#include <dlfcn.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BrelkApi.h"
#include "HeapInUse.h"
#include "UsbSim.h"
#include "Workers.h"

#ifndef BRELK_LIB_PATH
#error "BRELK_LIB_PATH must name the libBrelkLib file under test"
#endif

#include "TsanGlibSources.h"

namespace {

using brelk::BrelkApi;
using brelk::fuzz::Worker;
using brelk::test::HeapInUse;
using Clock = std::chrono::steady_clock;

std::atomic<int> gArrivals{0}, gRemovals{0};

// Arrivals come as the (positive) location IDs used here, removals negated.
void OnDevice(int32_t location) {
  if (location > 0) {
    gArrivals.fetch_add(1);
  } else {
    gRemovals.fetch_add(1);
  }
}

size_t RssBytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

[[noreturn]] void Die(const char *what, int round) {
  std::fprintf(stderr, "brelk_churn: round %d: %s\n", round, what);
  std::exit(1);
}

// Iterates the default context until `done` or about `ms` milliseconds passed.
template <typename Pred>
bool IterateUntil(Pred done, int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
  }
  return true;
}

size_t Median(std::vector<size_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------------ the rig

constexpr uint32_t kRigBlock = 1000;  // bytes each device is sent per pass

// The bytes device `location` is sent in pass `pass` of round `round`: every
// device and pass gets its own, so an echo that went to the wrong device or
// record, or came twice, does not compare equal.
void RigPattern(uint32_t location, int round, int pass, uint8_t *out) {
  uint64_t x =
      (uint64_t{location} << 24) ^ (uint64_t(round) << 4) ^ uint64_t(pass) ^ 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < kRigBlock; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 32);
  }
}

// The listed locations, in list order.
std::vector<uint32_t> Listed(const BrelkApi &api) {
  uint32_t *ids = nullptr;
  const int32_t n = api.GetDeviceLocation(&ids);
  std::vector<uint32_t> out(ids, ids + (n > 0 ? n : 0));
  free(ids);
  return out;
}

// One pass of streaming: a block down to every device (buffered download),
// the run loop until every echo is in its upload queue, then each read back
// and compared with what that device was sent.
bool RigStream(const BrelkApi &api, const std::vector<uint32_t> &ids, int round, int pass) {
  std::vector<uint8_t> out(kRigBlock), in(2 * kRigBlock);
  for (uint32_t id : ids) {
    RigPattern(id, round, pass, out.data());
    uint32_t n = kRigBlock;
    if (api.WriteData(id, out.data(), &n) != 1 || n != kRigBlock) {
      std::fprintf(stderr, "brelk_churn: round %d: device 0x%08X took %u of %u bytes\n", round, id,
                   n, kRigBlock);
      return false;
    }
  }
  // Devices before `echoed` hold their whole echo in the upload queue (and are
  // still open with the mode on: not 0xFFFFFFFF).
  size_t echoed = 0;
  bool lost = false;
  IterateUntil(
      [&] {
        for (; echoed < ids.size(); ++echoed) {
          const uint32_t held = api.QueryBufUpload(ids[echoed]);
          lost = held == 0xFFFFFFFFu;
          if (lost || held < kRigBlock) break;
        }
        return lost || echoed == ids.size();
      },
      60000);
  if (echoed < ids.size()) {
    if (lost) {
      std::fprintf(stderr, "brelk_churn: round %d: device 0x%08X lost its buffered upload\n", round,
                   ids[echoed]);
    } else {
      std::fprintf(stderr, "brelk_churn: round %d: device 0x%08X echoed %u of %u bytes\n", round,
                   ids[echoed], api.QueryBufUpload(ids[echoed]), kRigBlock);
    }
    return false;
  }
  for (uint32_t id : ids) {
    RigPattern(id, round, pass, out.data());
    uint32_t n = static_cast<uint32_t>(in.size());
    api.ReadData(id, in.data(), &n);
    if (n != kRigBlock || std::memcmp(in.data(), out.data(), kRigBlock) != 0) {
      std::fprintf(stderr,
                   "brelk_churn: round %d: device 0x%08X read back %u bytes, not the "
                   "%u it was sent\n",
                   round, id, n, kRigBlock);
      return false;
    }
  }
  return true;
}

int RigSoak(const BrelkApi &api, int devices, double seconds) {
  const uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  const size_t count = static_cast<size_t>(devices);
  const Clock::time_point start = Clock::now();
  std::vector<size_t> heap;  // after each round from the first on
  int round = 0;
  // At least four rounds, so that three follow the first; then until the time is up.
  for (; round < 4 || std::chrono::duration<double>(Clock::now() - start).count() < seconds;
       ++round) {
    std::vector<uint32_t> ids;
    if (round == 0) {
      ids = Listed(api);  // the rig of BRELK_SIM, listed when the library loaded
    } else {
      const int arrivals = gArrivals.load();
      for (size_t i = 0; i < count; ++i) {
        const uint32_t id = UsbSimPlug("loopback");
        if (id == 0) Die("UsbSimPlug failed", round);
        ids.push_back(id);
      }
      if (!IterateUntil([&] { return gArrivals.load() - arrivals >= devices; }, 60000))
        Die("not every arrival was told", round);
      if (Listed(api) != ids) Die("the list is not the devices in arrival order", round);
    }
    if (ids.size() != count) Die("the rig is not listed whole", round);
    for (uint32_t id : ids) {
      if (api.OpenDevice(id) != 0) Die("BrelkOpenDevice failed", round);
      if (api.SetTimeout(id, 50, 50) != 1 || api.SetBufUpload(id, 1) != 1 ||
          api.SetBufDownload(id, 1) != 1) {
        Die("setting a device up failed", round);
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (!RigStream(api, ids, round, pass)) return 1;
    }

    // Sessions end two ways: a third closed before the unplug, the rest
    // unplugged open, with a block on its way down and its echo coming into
    // the upload queue. Removals are told while further unplugs come.
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<uint8_t> out(kRigBlock);
    for (size_t i = 0; i < count; ++i) {
      if (i % 3 == 0) {
        api.CloseDevice(ids[i]);
      } else {
        RigPattern(ids[i], round, 2, out.data());
        uint32_t n = kRigBlock;
        api.WriteData(ids[i], out.data(), &n);
      }
    }
    for (int i = 0; i < 4; ++i) g_main_context_iteration(nullptr, FALSE);
    const int removals = gRemovals.load();
    for (size_t i = 0; i < count; ++i) {
      if (UsbSimUnplug(ids[i]) != 0) Die("UsbSimUnplug failed", round);
      if (i % 64 == 63) g_main_context_iteration(nullptr, FALSE);
    }
    if (!IterateUntil([&] { return gRemovals.load() - removals >= devices; }, 60000))
      Die("not every removal was told", round);
    for (int i = 0; i < 8; ++i) g_main_context_iteration(nullptr, FALSE);
    if (!Listed(api).empty()) Die("devices are still listed after the last removal", round);
    if (round >= 1) heap.push_back(HeapInUse());
  }

  // Flat from the first round on: a record, a queue or a delivery kept per
  // device, in every round or only now and then, puts the later rounds' figures
  // tens of bytes a device and round above the first; a table that grew once,
  // or the allocator's own bookkeeping, stays far below both bounds.
  const std::vector<size_t> late(heap.end() - static_cast<std::ptrdiff_t>((heap.size() + 2) / 3),
                                 heap.end());
  const double growth = static_cast<double>(Median(late)) - static_cast<double>(heap.front());
  const double perDeviceRound =
      growth / static_cast<double>(count) / static_cast<double>(heap.size() - 1);
  const bool growing = growth > 64 * 1024 && perDeviceRound > 4;
  std::printf(
      "brelk_churn: %d rounds of %d devices in %.1f s (seed %u); heap in use after the "
      "first round %zu bytes, at most %zu, after the last %zu; RSS %zu KiB\n",
      round, devices, std::chrono::duration<double>(Clock::now() - start).count(), seed,
      heap.front(), *std::max_element(heap.begin(), heap.end()), heap.back(), RssBytes() / 1024);
  if (growing) {
    std::fprintf(stderr, "brelk_churn: the heap grew by %.0f bytes (%.1f a device and round)\n",
                 growth, perDeviceRound);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 20;
  int devices = 0;  // 0: the one-device rounds
  for (int i = 1; i < argc; ++i) {
    char *end = nullptr;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::strtod(argv[++i], &end);
      if (*end == '\0' && seconds >= 0) continue;
    } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      const long n = std::strtol(argv[++i], &end, 10);
      devices = static_cast<int>(n);
      // Each later round's devices take root ports of their own (UsbSimPlug).
      if (*end == '\0' && n >= 1 && n <= 2048) continue;
    }
    std::fprintf(stderr, "usage: brelk_churn [--seconds N] [--devices 1-2048]\n");
    return 2;
  }
  if (std::getenv("BRELK_SIM") == nullptr) {
    // The platform chose its bus when it loaded: run again on the simulated
    // one, with the rig present from the start.
    const std::string rig = devices > 0 ? "loopback*" + std::to_string(devices) : "";
    setenv("BRELK_SIM", rig.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 2;
  }
  void *handle = dlopen(BRELK_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "brelk_churn: %s\n", dlerror());
    return 1;
  }
  BrelkApi api{};
  if (!brelk::ResolveBrelkApi(handle, &api)) Die("a Brelk function is missing", 0);
  api.SetDeviceNotify(OnDevice);
  if (devices > 0) {
    const int result = RigSoak(api, devices, seconds);
    api.SetDeviceNotify(nullptr);
    if (dlclose(handle) != 0) Die("dlclose failed", 0);
    return result;
  }
  Worker iterated;  // its context runs after each of its calls
  Worker idle;      // its context never runs: completions sent there wait for ever

  const Clock::time_point start = Clock::now();
  const double warmup = std::min(3.0, seconds / 4);
  std::vector<size_t> early, late;
  std::vector<uint8_t> out(1500), in(8192);
  int round = 0;
  size_t rssWarm = 0;
  for (;; ++round) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= seconds) break;
    const int variant = round % 5;
    const bool sink = variant == 4;
    // Locations cycle, so a port is reused by a new device soon after the last one left.
    const uint32_t location = 0x02100000u + (static_cast<uint32_t>(round % 6) << 20);
    char desc[64];
    std::snprintf(desc, sizeof desc, "%s@0x%08X%s", sink ? "sourcesink" : "loopback", location,
                  round % 3 == 0 ? ":fifo=512" : "");
    const int arrivals = gArrivals.load();
    if (UsbSimPlug(desc) != location) Die("UsbSimPlug failed", round);
    if (!IterateUntil([&] { return gArrivals.load() > arrivals; }, 5000)) Die("no arrival", round);
    if (api.OpenDevice(location) != 0) Die("BrelkOpenDevice failed", round);
    if (api.SetTimeout(location, 5, 5) != 1) Die("BrelkSetTimeout failed", round);

    // Who makes the buffered calls, and so where the completions go.
    Worker *caller = variant == 2 ? &iterated : variant == 3 ? &idle : nullptr;
    auto call = [&](auto f) {
      if (caller == nullptr) {
        f();
      } else {
        caller->Run(f);
      }
    };
    auto run = [&](int n) {
      for (int i = 0; i < n; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        if (caller == &iterated) iterated.Iterate(1);
      }
    };
    bool ok = true;
    call([&] { ok = api.SetBufUpload(location, 1) == 1 && api.SetBufDownload(location, 1) == 1; });
    if (!ok) Die("switching the buffered modes on failed", round);
    for (int k = 0; k < 6; ++k) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(round + k + i);
      uint32_t n = static_cast<uint32_t>(out.size());
      call([&] { ok = api.WriteData(location, out.data(), &n) == 1; });
      if (!ok) Die("a buffered write failed", round);
      run(2);
      n = static_cast<uint32_t>(in.size());
      call([&] { api.ReadData(location, in.data(), &n); });
    }
    // The session ends: closed first, or unplugged with transfers in flight.
    if (variant == 0 || variant == 2 || variant == 3) {
      if (variant == 3) {
        idle.Run([&] { api.CloseDevice(location); });
      } else {
        api.CloseDevice(location);
      }
    }
    const int removals = gRemovals.load();
    if (UsbSimUnplug(location) != 0) Die("UsbSimUnplug failed", round);
    if (!IterateUntil([&] { return gRemovals.load() > removals; }, 5000)) Die("no removal", round);
    run(3);

    // The same point of every round: no device, every session over.
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    if (now >= warmup && now < warmup + 2) {
      early.push_back(HeapInUse());
      if (rssWarm == 0) rssWarm = RssBytes();
    } else if (now >= seconds - 2) {
      late.push_back(HeapInUse());
    }
  }
  uint32_t *ids = nullptr;
  int32_t left = api.GetDeviceLocation(&ids);
  free(ids);
  if (left != 0) Die("devices are still listed after the last removal", round);

  const size_t before = Median(early), after = Median(late);
  const double growth = static_cast<double>(after) - static_cast<double>(before);
  const int measured = round > 0 ? round : 1;
  std::printf(
      "brelk_churn: %d rounds in %.0f s; heap in use %zu -> %zu bytes (%+.0f), "
      "RSS %zu -> %zu KiB\n",
      round, seconds, before, after, growth, rssWarm / 1024, RssBytes() / 1024);
  // A record, a queue or a delivery left behind per round is hundreds of
  // bytes; allocator and GLib caches settle well within the allowance.
  const double perRound = growth / measured;
  if (early.empty() || late.empty()) {
    std::printf("brelk_churn: run too short to compare the heap\n");
  } else if (growth > 128 * 1024 && perRound > 16) {
    std::fprintf(stderr, "brelk_churn: the heap grew by %.0f bytes (%.1f a round)\n", growth,
                 perRound);
    return 1;
  }

  api.SetDeviceNotify(nullptr);
  GMainContext *kept = idle.Retire(false);
  iterated.Retire(true);
  if (dlclose(handle) != 0) Die("dlclose failed", round);
  g_main_context_unref(kept);
  return 0;
}
