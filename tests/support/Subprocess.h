// Subprocess.h - runs a program as a test's subprocess: arguments, environment
// changes, all of its standard input at once, and both of its output streams
// collected, with a deadline.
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
#include <vector>

extern char **environ;

namespace brelk::test {

struct RunResult {
  bool timedOut = false;
  bool exited = false;  // ended through exit (else a signal, or timed out)
  int status = 0;       // exit status, or the signal
  std::string out, err;

  std::string Describe() const {
    std::string text = timedOut ? "timed out" : exited ? "exit " : "signal ";
    if (!timedOut) text += std::to_string(status);
    return text + "\n--- stdout ---\n" + out.substr(0, 4000) + "\n--- stderr ---\n" +
           err.substr(0, 4000);
  }
};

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

// Runs argv[0] with `argv`, the environment changed by `env`, and `input` as
// all of its standard input; kills it after `seconds`.
inline RunResult RunCommand(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env = {}, const std::string &input = "",
                            double seconds = 60) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  std::vector<std::string> environment = ChangedEnvironment(env);
  std::vector<char *> envp, args;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (std::string &a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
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
  RunResult r;
  size_t sent = 0;
  bool inOpen = !input.empty(), outOpen = true, errOpen = true;
  if (!inOpen) close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (outOpen || errOpen) {
    struct pollfd pfd[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                            {errOpen ? err[0] : -1, POLLIN, 0},
                            {inOpen ? in[1] : -1, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || poll(pfd, 3, static_cast<int>(left)) == 0) {
      r.timedOut = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(pfd[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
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
  if (r.timedOut) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.exited = !r.timedOut && WIFEXITED(wstatus);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return r;
}

}  // namespace brelk::test
