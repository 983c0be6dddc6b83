// Supervisor.cpp - the parent process of the fuzzer. Each sequence runs in a
// child of its own (the library's load-time start-up runs once per process,
// and a crash, a sanitizer report or a hang must not take the run with it).
// The child logs every step to a file before it runs it, so the steps up to a
// crash are known.
#include "Supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FuzzCommon.h"

// Runs fuzz sequences or a given step list in child processes, one at a time, and turns each
// failure into step files that can be replayed. Run makes a temporary directory and starts
// children through RunChild, which captures standard error in a file and has Classify turn a bad
// end into a signature. Report reads the child's log back, saves it, and lets Reproduces and
// Shrink replay shorter lists that must fail with the same signature. Children reuse fixed file
// names in that directory, so two must not run at once, and a log has to be read before the next
// child overwrites it.
extern char **environ;

namespace brelk::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

struct ChildResult {
  bool failed = false;
  std::string signature;  // what kind of failure, stable enough to shrink on
  std::string report;     // the lines that tell what went wrong
  double seconds = 0;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first frame's function of a sanitizer report that starts at `from`.
std::string FirstFrame(const std::string &text, size_t from) {
  // The search is not bounded to one report; "?" keeps the signature usable when no frame follows.
  size_t at = text.find("#0 ", from);
  if (at == std::string::npos) return "?";
  size_t eol = text.find('\n', at);
  std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  size_t in = line.find(" in ");
  // "#0 0x4f in Foo a.cc:3" leaves "Foo a.cc:3" here, and "#0 Foo a.cc:3 (lib+0x1)" leaves the
  // text after "#0 ". Both are then cut at the first space to "Foo", so addresses and line numbers
  // stay out of the signature.
  std::string fn = in != std::string::npos ? line.substr(in + 4) : line.substr(3);
  // "#0 0x... in Func file:line" (ASan) or "#0 Func file:line (lib+0x..)" (TSan)
  if (in == std::string::npos) {
    size_t sp = fn.find(' ');
    fn = fn.substr(0, sp);
  } else {
    size_t sp = fn.find(' ');
    fn = fn.substr(0, sp);
  }
  return fn;
}

// Classifies a child's end by its standard error and exit status.
void Classify(const std::string &err, int status, ChildResult *result) {
  // Gives the whole line around an offset, without its newline; the first and last lines need the
  // npos cases.
  auto lineAt = [&](size_t at) {
    size_t start = err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = err.find('\n', at);
    return err.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  size_t at;
  // The first match wins, so the order matters: a child stopped by a sanitizer also ends with a
  // signal or an exit status, and testing those first would hide the real cause.
  if ((at = err.find(kFailureMarker)) != std::string::npos) {
    size_t close = err.find(']', at);
    result->signature = "check:" + err.substr(at + std::strlen(kFailureMarker),
                                              close - at - std::strlen(kFailureMarker));
    // The report stops before the seed line; without one it is cut at 600 characters.
    size_t end = err.find("\n  sequence seed", at);
    result->report = err.substr(at, end == std::string::npos ? 600 : end - at);
  } else if ((at = err.find(kHangMarker)) != std::string::npos) {
    result->signature = "hang";
    result->report = lineAt(at);
  } else if ((at = err.find("ERROR: AddressSanitizer: ")) != std::string::npos) {
    // 25 is the length of the searched text, so "ERROR: AddressSanitizer: heap-use-after-free on
    // address" gives "heap-use-after-free".
    std::string kind = err.substr(at + 25, err.find_first_of(" \n", at + 25) - at - 25);
    result->signature = "asan:" + kind + "@" + FirstFrame(err, at);
    result->report = err.substr(at, std::min<size_t>(err.size() - at, 3000));
  } else if ((at = err.find("ERROR: LeakSanitizer")) != std::string::npos) {
    result->signature = "leak@" + FirstFrame(err, at);
    result->report = err.substr(at, std::min<size_t>(err.size() - at, 3000));
  } else if ((at = err.find("WARNING: ThreadSanitizer: ")) != std::string::npos) {
    size_t start = at + 26;
    // The kind may hold spaces, so it ends at the parenthesis: "data race (pid=7)" gives "data
    // race " and then, trimmed, "data race". The process id differs in each run and would keep
    // signatures from matching.
    std::string kind = err.substr(start, err.find_first_of("(\n", start) - start);
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    result->signature = "tsan:" + kind + "@" + FirstFrame(err, at);
    result->report = err.substr(at, std::min<size_t>(err.size() - at, 4000));
  } else if ((at = err.find("runtime error:")) != std::string::npos) {
    result->signature = "ubsan:" + lineAt(at).substr(0, 200);
    result->report =
        err.substr(err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1, 2000);
  } else if (WIFSIGNALED(status)) {
    result->signature = "signal:" + std::to_string(WTERMSIG(status));
    result->report = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                     strsignal(WTERMSIG(status)) + ")";
  } else {
    // Status 0 can get here too: RunChild counts any "ERROR: " text as a failure, so an
    // unrecognised one with a normal exit becomes "exit:0".
    result->signature = "exit:" + std::to_string(WEXITSTATUS(status));
    result->report = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  // rfind with position 0 tests for a prefix only.
  if (result->report.empty() || result->signature.rfind("signal:", 0) == 0 ||
      result->signature.rfind("exit:", 0) == 0) {
    // The last lines of standard error say most about an unclassified end.
    size_t from = err.size() > 1500 ? err.size() - 1500 : 0;
    result->report += "\n" + err.substr(from);
  }
}

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions &options) : opt_(options) {}
  int Run();

 private:
  ChildResult RunChild(const std::vector<std::string> &args);
  ChildResult RunGenerated(uint64_t seqSeed, const std::string &logPath);
  ChildResult RunReplay(const std::string &path);
  void Report(const char *what, uint64_t seqSeed, const ChildResult &result,
              const std::string &logPath);
  std::vector<std::string> Shrink(std::vector<std::string> steps, const std::string &signature);
  bool Reproduces(const std::vector<std::string> &steps, const std::string &signature, int tries);
  std::string WriteSteps(const std::vector<std::string> &steps, const std::string &path);

  SupervisorOptions opt_;
  // Set by Run before the first child starts; RunChild, RunReplay and Reproduces build their file
  // paths from it.
  std::string tmp_;
  // Counts every RunReplay call and is never reset, so it includes the replays that confirm a
  // failure before shrinking.
  int replays_ = 0;
};

// Keeps the accepted lines unchanged, so writing them out gives a list that can be replayed. Lines
// that Step::Parse rejects and teardown steps are dropped; a missing file gives an empty list.
std::vector<std::string> StepLines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Step s;
    if (Step::Parse(line, &s) && s.op != "teardown") out.push_back(line);
  }
  return out;
}

ChildResult Supervisor::RunChild(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(opt_.self.c_str()));
  // These pointers borrow from args and opt_.self, so both must stay alive and unchanged until
  // posix_spawn returns.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const std::string errPath = tmp_ + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A file, unlike a pipe, cannot fill up and block a child that nobody reads from while it runs.
  // O_TRUNC keeps an earlier child's report from being classified again.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildResult result;
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, opt_.self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    result.failed = true;
    result.signature = "spawn";
    result.report = std::string("cannot start ") + opt_.self + ": " + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's own watchdog ends a hung step; this is the last resort.
  const auto limit = std::chrono::seconds(opt_.watchdogSeconds * 4 + 60);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leaves room to check the time limit between
    // polls.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // With the default watchdog of 30 s, the limit is 30 * 4 + 60 = 180 s.
    if (Clock::now() - start > limit) {
      kill(pid, SIGKILL);
      // Reaps the killed child and fills in status, so Classify sees signal 9 unless standard
      // error holds a more telling marker.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string err = ReadFile(errPath);
  if (opt_.verbose) std::fputs(err.c_str(), stderr);
  // Exit status 0 alone is not enough: a sanitizer can print a report and let the program go on to
  // a normal exit.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && err.find("ERROR: ") == std::string::npos &&
      err.find("WARNING: ThreadSanitizer") == std::string::npos &&
      err.find("runtime error:") == std::string::npos) {
    return result;
  }
  result.failed = true;
  Classify(err, status, &result);
  return result;
}

// Always 18 characters, zero-padded: 255 becomes "0x00000000000000ff".
std::string SeedText(uint64_t seed) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, seed);
  return buf;
}

// The child gets only the seed and the step count, so its log is where the supervisor learns which
// steps ran.
ChildResult Supervisor::RunGenerated(uint64_t seqSeed, const std::string &logPath) {
  std::vector<std::string> args = {"--child",
                                   "--seq-seed",
                                   SeedText(seqSeed),
                                   "--steps",
                                   std::to_string(opt_.steps),
                                   "--log",
                                   logPath,
                                   "--watchdog",
                                   std::to_string(opt_.watchdogSeconds)};
  if (opt_.verbose) args.push_back("--verbose");
  return RunChild(args);
}

// Logs to a file of its own, so the step list being replayed is not overwritten.
ChildResult Supervisor::RunReplay(const std::string &path) {
  ++replays_;
  std::vector<std::string> args = {"--child",
                                   "--replay",
                                   path,
                                   "--log",
                                   tmp_ + "/replay.log",
                                   "--watchdog",
                                   std::to_string(opt_.watchdogSeconds)};
  if (opt_.verbose) args.push_back("--verbose");
  return RunChild(args);
}

std::string Supervisor::WriteSteps(const std::vector<std::string> &steps, const std::string &path) {
  std::ofstream out(path);
  for (const std::string &s : steps) out << s << "\n";
  return path;
}

// Several tries give a failure that depends on timing more chances to show. A failure with another
// signature counts as not reproduced, which keeps Shrink from drifting to a different problem.
bool Supervisor::Reproduces(const std::vector<std::string> &steps, const std::string &signature,
                            int tries) {
  const std::string path = WriteSteps(steps, tmp_ + "/candidate.steps");
  for (int i = 0; i < tries; ++i) {
    ChildResult r = RunReplay(path);
    if (opt_.verbose) {
      std::fprintf(stderr, "  candidate of %zu steps: %s\n", steps.size(),
                   r.failed ? r.signature.c_str() : "passed");
    }
    if (r.failed && r.signature == signature) return true;
  }
  return false;
}

// Delta debugging over the recorded steps: drop chunks while the same failure
// still happens, then single steps.
std::vector<std::string> Supervisor::Shrink(std::vector<std::string> steps,
                                            const std::string &signature) {
  const Clock::time_point start = Clock::now();
  // Tested between candidates only, so a replay under way may run past the limit.
  auto outOfTime = [&] { return Clock::now() - start > std::chrono::seconds(opt_.shrinkSeconds); };
  size_t n = 2;
  while (steps.size() >= 2 && !outOfTime()) {
    // Rounds up so that n chunks cover all steps: 10 steps with n = 4 give chunks of 3, 3, 3 and
    // 1.
    size_t chunk = (steps.size() + n - 1) / n;
    bool reduced = false;
    for (size_t i = 0; i < n && !outOfTime(); ++i) {
      size_t from = i * chunk;
      // Rounding up can use up the steps early: 5 steps with n = 4 make chunks of 2, and the
      // fourth would start at 6.
      if (from >= steps.size()) break;
      size_t to = std::min(steps.size(), from + chunk);
      std::vector<std::string> rest(steps.begin(), steps.begin() + static_cast<long>(from));
      rest.insert(rest.end(), steps.begin() + static_cast<long>(to), steps.end());
      if (Reproduces(rest, signature, 2)) {
        steps = std::move(rest);
        // One chunk fewer keeps the chunk size about the same: 8 steps in 4 chunks become 6 steps
        // in 3, still 2 each.
        n = std::max<size_t>(n - 1, 2);
        reduced = true;
        std::fprintf(stderr, "  shrinking: %zu steps\n", steps.size());
        break;
      }
    }
    if (!reduced) {
      // Chunks are single steps by now, and none could be dropped; otherwise the next round uses
      // chunks half as large.
      if (n >= steps.size()) break;
      n = std::min(steps.size(), n * 2);
    }
  }
  // Going backwards keeps the lower indices valid after an erase. Each step gets one attempt, and
  // even the last one left may go.
  for (size_t i = steps.size(); i-- > 0 && !outOfTime();) {
    std::vector<std::string> rest = steps;
    rest.erase(rest.begin() + static_cast<long>(i));
    if (Reproduces(rest, signature, 2)) steps = std::move(rest);
  }
  return steps;
}

void Supervisor::Report(const char *what, uint64_t seqSeed, const ChildResult &result,
                        const std::string &logPath) {
  std::fprintf(stderr, "\nbrelk_fuzz: FAILURE (%s) in %s\n%s\n", result.signature.c_str(), what,
               result.report.c_str());
  // Read first, then saved to outDir, because Run deletes the temporary directory at the end.
  std::vector<std::string> steps = StepLines(logPath);
  // substr(2) drops the "0x". The name depends on the seed alone, so a later failure with the same
  // seed replaces the files.
  const std::string base = opt_.outDir + "/brelk_fuzz-" + SeedText(seqSeed).substr(2);
  const std::string full = WriteSteps(steps, base + ".steps");
  std::fprintf(stderr, "  all %zu steps: %s\n", steps.size(), full.c_str());
  if (!opt_.shrink) {
    std::fprintf(stderr, "  replay: %s --replay %s\n", opt_.self.c_str(), full.c_str());
    return;
  }
  // Shrinking makes sense only if the full list fails again with this signature; otherwise the
  // candidates would be rejected one after another until the time ran out.
  if (!Reproduces(steps, result.signature, 3)) {
    std::fprintf(stderr,
                 "  the recorded steps do not fail the same way again (timing); not shrunk.\n"
                 "  replay: %s --replay %s   or   %s --seq-seed %s --steps %d\n",
                 opt_.self.c_str(), full.c_str(), opt_.self.c_str(), SeedText(seqSeed).c_str(),
                 opt_.steps);
    return;
  }
  std::fprintf(stderr, "  shrinking (at most %d s)...\n", opt_.shrinkSeconds);
  std::vector<std::string> small = Shrink(steps, result.signature);
  const std::string min = WriteSteps(small, base + ".min.steps");
  std::fprintf(stderr, "  shrunk to %zu steps (%d replays): %s\n", small.size(), replays_,
               min.c_str());
  for (const std::string &s : small) std::fprintf(stderr, "    %s\n", s.c_str());
  std::fprintf(stderr, "  replay: %s --replay %s\n", opt_.self.c_str(), min.c_str());
}

// Returns 0 when nothing failed, 1 after any failure and 2 when the temporary directory cannot be
// made.
int Supervisor::Run() {
  // Must be a writable array: mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/brelk_fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  tmp_ = pattern;
  // The result is ignored because the directory usually exists already; missing parent directories
  // are not created.
  mkdir(opt_.outDir.c_str(), 0755);
  int failures = 0;
  if (!opt_.replayPath.empty()) {
    std::vector<std::string> steps = StepLines(opt_.replayPath);
    const std::string copy = WriteSteps(steps, tmp_ + "/given.steps");
    ChildResult r = RunReplay(copy);
    if (r.failed) {
      ++failures;
      // The filtered copy stands in for the log, as Report reads it through StepLines as well.
      Report(("replay of " + opt_.replayPath).c_str(), opt_.seed, r, copy);
    } else {
      std::fprintf(stderr, "brelk_fuzz: the replay of %s (%zu steps) passed\n",
                   opt_.replayPath.c_str(), steps.size());
    }
  } else {
    std::fprintf(stderr, "brelk_fuzz: run seed %s, %d steps a sequence%s\n",
                 SeedText(opt_.seed).c_str(), opt_.steps,
                 opt_.oneSequence ? " (one sequence)" : "");
    const Clock::time_point start = Clock::now();
    long done = 0;
    double nextNote = 60;
    for (long i = 0;; ++i) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (opt_.oneSequence && i >= 1) break;
      if (opt_.sequences > 0 && i >= opt_.sequences) break;
      // Checked only before a sequence starts, so the last one runs to its end.
      if (opt_.seconds > 0 && elapsed >= opt_.seconds) break;
      // With no limit set at all, one sequence runs, still with a mixed seed.
      if (!opt_.oneSequence && opt_.sequences == 0 && opt_.seconds <= 0 && i >= 1) break;
      if (elapsed >= nextNote) {
        std::fprintf(stderr, "brelk_fuzz: %ld sequences in %.0f s, %d failed\n", done, elapsed,
                     failures);
        // Moves on by 60 rather than to the current time: after a sequence ending at 130 s, the
        // notes due at 60 and 120 s come out in successive rounds.
        nextNote += 60;
      }
      // A seed given for one sequence is used as it is; mixing it again would run a different
      // sequence from the one a failure message named.
      const uint64_t seqSeed =
          opt_.oneSequence ? opt_.seed : Mix64(opt_.seed + static_cast<uint64_t>(i));
      const std::string logPath = tmp_ + "/sequence.log";
      ChildResult r = RunGenerated(seqSeed, logPath);
      ++done;
      if (!r.failed) continue;
      ++failures;
      const std::string what = "sequence " + std::to_string(i) + " (sequence seed " +
                               SeedText(seqSeed) + ", run seed " + SeedText(opt_.seed) + ")";
      Report(what.c_str(), seqSeed, r, logPath);
      if (!opt_.keepGoing) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr,
                 "brelk_fuzz: %ld sequences (%d steps each) in %.1f s, %d failed; run seed %s\n",
                 done, opt_.steps, elapsed, failures, SeedText(opt_.seed).c_str());
  }
  // Leave nothing behind in /tmp.
  for (const char *f : {"stderr", "sequence.log", "replay.log", "candidate.steps", "given.steps"}) {
    // Every file name used in the directory must be in this list, since rmdir removes only an
    // empty directory. Files that were not created just make unlink fail, which is ignored.
    unlink((tmp_ + "/" + f).c_str());
  }
  rmdir(tmp_.c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int Supervise(const SupervisorOptions &options) { return Supervisor(options).Run(); }

}  // namespace brelk::fuzz
