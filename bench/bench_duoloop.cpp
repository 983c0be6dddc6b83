// duoloop against its floor.
//
// Program: a whole ten-million-cycle run of the duoloop binary on the
// simulated loopback device (BRELK_SIM=loopback), stdout to /dev/null, stdin
// at end of input, from exec to exit.
// Floor: the same cycles in-process without the library or the platform:
// the same draws and block fills, the progress line printed to /dev/null with
// the same buffering, one key poll, an echo through memcpy, the same length
// check and compare, and the same 200 ms pause in cycle 0.
//   Floor/0: a poll() system call on an input at end of file every cycle.
//   Floor/1: the key poll as the programs do it: after end of input has been
//            seen once, no more system calls.
// After the runs the ratios program / floor are printed, of wall-clock and of
// CPU time, from the medians and from the best runs over all repetitions (run
// with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true:
// on a shared machine single runs of the same binary vary by tens of percent).
//
//   bench_duoloop [--duoloop=PATH] [benchmark flags]
// PATH defaults to ../programs/duoloop/duoloop next to this executable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Progress.h"
#include "TestRandom.h"

extern char **environ;

namespace {

constexpr uint32_t kCycles = 10000000;
constexpr uint32_t kBlock = 512;

std::string gDuoloopPath;
// Wall-clock and CPU (user + system) seconds of every run of each.
struct Runs {
  std::vector<double> wall, cpu;
  void Add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};
Runs gProgram, gFloor[2];

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void PrintRatios(const char *floorName, const Runs &floor) {
  if (gProgram.wall.empty() || floor.wall.empty()) return;
  printf(
      "duoloop / floor (%s), %zu and %zu runs: wall clock median %.2f, best %.2f; "
      "CPU time median %.2f, best %.2f\n",
      floorName, gProgram.wall.size(), floor.wall.size(),
      Median(gProgram.wall) / Median(floor.wall), Best(gProgram.wall) / Best(floor.wall),
      Median(gProgram.cpu) / Median(floor.cpu), Best(gProgram.cpu) / Best(floor.cpu));
}

double Seconds(const struct timeval &t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double CpuNow() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run of the binary; false unless it ran to its end (status 0: no error,
// end of input at the final wait). *cpu: the run's user + system time.
bool RunDuoloop(double *cpu) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "BRELK_SIM=", 10) != 0) env.emplace_back(*e);
  env.emplace_back("BRELK_SIM=loopback");
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = gDuoloopPath;
  char *argv[] = {arg0.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  *cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DuoloopProgram(benchmark::State &state) {
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    double start = Now();
    if (!RunDuoloop(&cpu)) {
      state.SkipWithError(("no clean run of " + gDuoloopPath).c_str());
      return;
    }
    seconds = Now() - start;
    gProgram.Add(seconds, cpu);
  }
  state.counters["ns_per_cycle"] = seconds * 1e9 / kCycles;
  state.counters["cpu_ns_per_cycle"] = cpu * 1e9 / kCycles;
}

// The floor's key poll, on an input at end of file (/dev/null).
struct KeyPoll {
  int fd;
  bool pollEveryCycle;
  bool ended = false;
  int Hit() {
    if (ended && !pollEveryCycle) return 0;
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    if (poll(&pfd, 1, 0) <= 0) return 0;
    char c;
    if (read(fd, &c, 1) == 1) return 1;
    ended = true;
    return 0;
  }
};

void BM_Floor(benchmark::State &state) {
  static char outBuffer[1 << 16];  // as the programs' stdout off a terminal
  FILE *out = fopen("/dev/null", "w");
  setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
  KeyPoll keys{open("/dev/null", O_RDONLY), state.range(0) == 0};
  alignas(16) static uint8_t block[kBlock], echoed[kBlock];
  int32_t errors = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    double start = Now();
    double startCpu = CpuNow();
    brelkprog::gRandState = 1;
    for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
      const uint32_t kind = cycle & 3;
      if (kind == 0)
        memset(block, 0x00, kBlock);
      else if (kind == 1)
        memset(block, 0xFF, kBlock);
      else
        brelkprog::FillRandomBytes(block, kBlock);
      uint32_t endpoint = static_cast<uint32_t>(brelkprog::Rand() & 1) + 1;
      block[0] = 0x21;
      uint32_t writeLength = static_cast<uint32_t>(brelkprog::Rand()) % kBlock;
      if (writeLength == 0) writeLength = kBlock;
      brelkprog::PrintProgress(out, cycle, writeLength, block);
      if (keys.Hit()) break;
      benchmark::DoNotOptimize(endpoint);
      if (cycle == 0) usleep(200000);
      uint32_t readLength = writeLength;  // the echo
      memcpy(echoed, block, readLength);
      benchmark::ClobberMemory();
      if (readLength != writeLength || readLength == 0) {
        ++errors;
        continue;
      }
      if (memcmp(echoed, block, readLength) != 0) ++errors;
    }
    fflush(out);
    seconds = Now() - start;
    cpu = CpuNow() - startCpu;
    gFloor[state.range(0)].Add(seconds, cpu);
  }
  benchmark::DoNotOptimize(errors);
  fclose(out);
  close(keys.fd);
  state.counters["ns_per_cycle"] = seconds * 1e9 / kCycles;
  state.counters["cpu_ns_per_cycle"] = cpu * 1e9 / kCycles;
}

BENCHMARK(BM_DuoloopProgram)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::string DefaultDuoloopPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "duoloop";
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.find_last_of('/'));
  return dir + "/../programs/duoloop/duoloop";
}

}  // namespace

int main(int argc, char **argv) {
  gDuoloopPath = DefaultDuoloopPath();
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--duoloop=", 10) == 0)
      gDuoloopPath = argv[i] + 10;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios("polling as duoloop", gFloor[1]);
  PrintRatios("polling every cycle", gFloor[0]);
  return 0;
}
