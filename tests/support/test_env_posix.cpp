// Runs of programs for the tests, through fork and exec.
#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "support/test_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace testenv {

namespace fs = std::filesystem;

namespace {

// The child's environment: this process's, with the options' changes.
std::vector<std::string> child_environment(const RunOptions& options) {
  // A name listed in the options is left out of the inherited part whether it is to be set or
  // unset. The second loop then adds back only those with a value, so a name never stands twice.
  // With an inherited `HOME=/a`, the option `HOME` = `/b` leaves just `HOME=/b`, and `nullopt`
  // leaves no `HOME` at all.
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (options.env.count(std::string(entry.substr(0, eq)))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) entries.push_back(key + "=" + *value);
  }
  return entries;
}

// Forks and runs `program` with the given standard streams, in a process group
// of its own so that a kill reaches whatever it starts. Everything the child
// needs is built before the fork: the tests fork from several threads at once,
// and a child that allocates can block for good on a lock that another thread
// held at the moment of the fork.
pid_t start_child(const fs::path& program, const std::vector<std::string>& args,
                  const RunOptions& options, int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> argv_text{platform::path_utf8(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `argv_text`, so that vector must be complete by now
  // and stay unchanged until the exec. The same holds for `envp` and `env_text`.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? platform::path_utf8(*options.cwd) : std::string();
  const bool full = options.stdout_to == RunOptions::Stdout::Full;
  const bool no_reader = options.stdout_to == RunOptions::Stdout::NoReader;

  // Blocked in this thread before the fork, so that the child holds them
  // from its first instruction on.
  sigset_t stops, saved;
  // Without held signals the set stays empty: blocking it changes nothing, but `saved` is still
  // filled, so the restore after the fork is right in both cases.
  sigemptyset(&stops);
  if (options.hold_stop_signals) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signo);
  }
  pthread_sigmask(SIG_BLOCK, &stops, &saved);
  pid_t pid = fork();
  // This also runs when the fork failed, before the throw, so the calling thread never keeps the
  // signals blocked. The child skips it, and its mask survives `execve`.
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // From here on only calls that are safe after a fork.
    dup2(in_fd, 0);
    // A descriptor made by `dup2` does not carry close-on-exec. So 0, 1 and 2 stay open in the
    // program, while the pipe ends they were copied from close at the exec.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (full) {
      int dev_full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      // 126 tells a failed set-up of the child from 127, a program that could not be executed.
      if (dev_full < 0 || dup2(dev_full, 1) < 0) _exit(126);
    } else if (no_reader) {
      int gone[2];
      if (pipe2(gone, O_CLOEXEC) != 0 || dup2(gone[1], 1) < 0) _exit(126);
      close(gone[0]);
      // `run` ignores SIGPIPE while it forks, and an ignored signal stays ignored across `execve`.
      // Without this line the child would get EPIPE instead of the signal.
      signal(SIGPIPE, SIG_DFL);
    }
    setpgid(0, 0);
    if (options.cwd && chdir(cwd.c_str()) != 0) _exit(126);
    // `execve` does not look at the search path, so `program` has to be a path. A relative one is
    // resolved after the `chdir` above, from the child's folder.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace
fs::path program_on_path(const std::string& name) {
  // An empty entry is skipped rather than taken as the current folder. `/a::/b` is cut into `/a`,
  // an empty part and `/b`, and only the first and the last are looked at.
  const std::string path = platform::env::get("PATH").value_or("");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    const fs::path dir = platform::path_from_utf8(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return dir / name;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fs::path("/usr/bin") / name;
}

// One poll loop serves all three pipes. Writing the whole input first could block for good: the
// child may stop reading while it waits for room in a full output pipe that nobody empties.
RunResult run(const fs::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  // A child may exit before it has read all of its input; the old handler
  // comes back afterwards so that tests of our own SIGPIPE handling still
  // see the default.
  struct PipeGuard {
    void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~PipeGuard() { ::signal(SIGPIPE, old); }
  } pipe_guard;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = start_child(program, args, options, in_pipe[0], out_pipe[1], err_pipe[1]);
  // The child's ends must be closed here. While this process held a writing end, the reads below
  // would never see the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // POLLOUT promises some room, not room for the whole input. A blocking write of a long input
  // would stop the loop from draining the outputs; this way it writes what fits and goes on later.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.input.empty()) {
    // With no input the child reads end of file at once.
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool killed = false;
  // The loop lasts until both outputs have ended, not until the child exits. A process that the
  // child started and that still holds an output keeps it going up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The kill goes to the whole group, so helpers that hold the pipes end too and the reads reach
    // end of file. It is sent once. From then on the time left is negative on each pass, and every
    // poll gets a second to drain what remains.
    if (left <= 0) {
      if (!killed) kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    // An interrupted poll marks no stream, so the pass below does nothing and the time left is
    // worked out again.
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // Any event counts, not only POLLIN: a closed pipe may report POLLHUP alone, and the read
      // that returns 0 is what closes our end.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The child no longer reads, for example with EPIPE. The rest of the input is dropped by
        // counting it as written, which closes the pipe below, and the run goes on.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written >= options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a child killed at the deadline by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Neither `input` nor `timeout_ms` of the options is used here: the child reads from `/dev/null`,
// and each waiting method takes a limit of its own.
Background::Background(const fs::path& program, const std::vector<std::string>& args,
                       const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = start_child(program, args, options, devnull, out_pipe[1], err_pipe[1]);
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// After the kill, `finish` drains the pipes, closes them and reaps the child. Once `finished_` is
// set the pid may belong to another process, so no signal is sent.
Background::~Background() {
  if (!finished_) {
    kill(-pid_, SIGKILL);
    finish(kHangMs);
  }
}

// Reads what is there, waiting at most `timeout_ms` for something.
void Background::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  // With both outputs ended this returns at once, without waiting. Callers have to check the
  // descriptors themselves, or their loops would spin until the deadline.
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    char buf[65536];
    ssize_t r = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_;
    // Text from either stream goes into its own buffer, whichever one the caller waits for, so a
    // child that fills one pipe is not stuck while a test watches the other.
    if (r > 0) {
      (is_out ? out_buffer_ : err_buffer_).append(buf, static_cast<size_t>(r));
    } else {
      close(fds[i].fd);
      (is_out ? out_ : err_) = -1;
    }
  }
}

// The buffer is searched before the clock is checked, so a line already read is returned even with
// no time left. After one read of `a\nb\nc`, two calls give `a` and `b` without waiting. The `c`
// stays in the buffer and comes out of `finish` if no line feed follows.
std::optional<std::string> Background::next_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pump(static_cast<int>(left));
  }
}

// The buffer is searched whole and never cut. Text split over two reads is still found, a second
// wait for the same text succeeds at once, and `finish` can return all of it.
bool Background::wait_for_err(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (err_buffer_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || err_ < 0) return err_buffer_.find(text) != std::string::npos;
    pump(static_cast<int>(left));
  }
  return true;
}

// This reaches the child alone, not its group, unlike the kills in the destructor and in `finish`.
void Background::signal(int signo) { kill(pid_, signo); }

RunResult Background::finish(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Past the limit the group is killed and the pipes get two more seconds. If they are still
    // open then, the kill is repeated.
    if (left <= 0) {
      kill(-pid_, SIGKILL);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      left = 2000;
    }
    pump(static_cast<int>(left));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  finished_ = true;
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Lines already taken by `next_line` are gone from this buffer, so `out` holds only what came
  // after them.
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  return result;
}

}  // namespace testenv
