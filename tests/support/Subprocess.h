// Subprocess.h - runs a program as a test's subprocess: arguments, environment
// changes, all of its standard input at once, and both of its output streams
// collected, with a deadline. The one place tests start programs with pipes
// (the transcripts of the four programs on the simulated bus and under
// umockdev, capture, lsusb).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace brelk::test {

struct RunResult {
  bool timedOut = false;
  bool exited = false;  // ended through exit (else a signal, or timed out)
  int status = 0;       // exit status, or the signal
  std::string out, err;

  // For failure messages: how it ended, and its output (the head and the
  // tail of a long one).
  std::string Describe() const {
    std::string text = timedOut ? "timed out" : exited ? "exit " : "signal ";
    if (!timedOut) text += std::to_string(status);
    auto cut = [](const std::string &s) {
      return s.size() > 4000 ? s.substr(0, 2000) + "\n[...]\n" + s.substr(s.size() - 2000) : s;
    };
    return text + "\n--- stdout ---\n" + cut(out) + "\n--- stderr ---\n" + cut(err);
  }
};

// Kills `pid` first when `killFirst` (it ran out of time), then reaps it: how it ended.
inline RunResult Reap(pid_t pid, bool killFirst) {
  RunResult r;
  if (killFirst) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.timedOut = killFirst;
  r.exited = !killFirst && WIFEXITED(wstatus);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return r;
}

// The current environment with `changes` applied: "KEY=VALUE" sets, "KEY"
// removes.
inline std::vector<std::string> ChangedEnvironment(const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  auto keyOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string &change : changes) replaced = replaced || keyOf(change) == keyOf(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const std::string &change : changes) {
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Pointers to the strings, null-terminated, for execve.
inline std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Runs argv[0] with `argv`, the environment changed by `env`, and `input` as
// all of its standard input (then end of input); kills it after `seconds`.
// Input that fits a pipe (up to 60,000 bytes) is all there before the program
// starts, so where a program that polls its input sees each key is fixed;
// longer input is fed as the program reads.
inline RunResult RunCommand(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env = {}, const std::string &input = "",
                            double seconds = 60) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  size_t sent = 0;
  if (input.size() <= 60000) {
    while (sent < input.size()) {
      const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
  }
  std::vector<std::string> environment = ChangedEnvironment(env);
  std::vector<char *> envp = Pointers(environment);
  std::vector<std::string> argCopy = argv;
  std::vector<char *> args = Pointers(argCopy);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  bool inOpen = sent < input.size(), outOpen = true, errOpen = true;
  if (!inOpen) close(in[1]);
  std::string outText, errText;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (outOpen || errOpen) {
    struct pollfd pfd[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                            {errOpen ? err[0] : -1, POLLIN, 0},
                            {inOpen ? in[1] : -1, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || poll(pfd, 3, static_cast<int>(left)) == 0) {
      timedOut = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(pfd[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outText : errText).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (inOpen && pfd[2].revents != 0) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  close(err[0]);
  RunResult r = Reap(pid, timedOut);
  r.out = std::move(outText);
  r.err = std::move(errText);
  return r;
}

}  // namespace brelk::test
