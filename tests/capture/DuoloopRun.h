// DuoloopRun.h - runs the duoloop program on a simulated bus and presses its
// break key once it shows a given cycle, for the capture and replay tests.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace brelk::test {

// duoloop with BRELK_SIM=`sim` and BRELK_CAPTURE=`capture`, its break key
// pressed once it shows cycle `cycle`: its standard output and error and its
// exit status.
inline RunResult RunDuoloop(const std::string &sim, const std::string &capture, int cycle) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return RunResult();
  std::vector<std::string> env =
      ChangedEnvironment({"BRELK_SIM=" + sim, "BRELK_CAPTURE=" + capture});
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    char *argv[] = {const_cast<char *>(BRELK_DUOLOOP), nullptr};
    execve(BRELK_DUOLOOP, argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  char mark[16];
  std::snprintf(mark, sizeof mark, "Cnt=%4d,", cycle);
  std::string text, errors;
  bool pressed = false;
  char buf[65536];
  // Both streams at once: a run full of messages must not block on either.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        continue;
      }
      (k == 0 ? text : errors).append(buf, static_cast<size_t>(n));
    }
    if (!pressed &&
        text.find(mark, text.size() > 70000 ? text.size() - 70000 : 0) != std::string::npos) {
      if (write(in[1], " ", 1) == 1) pressed = true;
    }
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.exited = WIFEXITED(status);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  r.out = std::move(text);
  r.err = std::move(errors);
  return r;
}

}  // namespace brelk::test
