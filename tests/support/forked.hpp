#pragma once
// Several processes at once, each a fork of the test running one function:
// for tests of what separate processes do to one file at the same time. A
// child runs only its function (no test macros) and ends with the status it
// returns; a child that is still running when a hang is the only explanation
// left is killed. Windows has no fork: there a test that asks for one fails,
// and its case is left out of the Windows runs (child_runs.hpp starts
// processes on every platform).

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace testenv {

// Runs `body(i)` for i in 0..n-1, each in a child process of its own, all at
// once; gives each child's exit status (128 + signal for one that was ended).
// A load raised for a full run may need a longer `hang_ms` for all of them.
#ifdef _WIN32
inline std::vector<int> run_forked(int, const std::function<int(int)>&, int = kRunHangMs) {
  ADD_FAILURE() << "forked processes are POSIX only";
  return {};
}
#else
inline std::vector<int> run_forked(int n, const std::function<int(int)>& body,
                                   int hang_ms = kRunHangMs) {
  std::fflush(nullptr);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int status = 1;
      try {
        status = body(i);
      } catch (...) {
        status = 125;
      }
      std::fflush(nullptr);
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms);
  for (pid_t pid : pids) {
    if (pid < 0) {
      statuses.push_back(-1);
      continue;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    statuses.push_back(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  }
  return statuses;
}
#endif

}  // namespace testenv
