#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_tied.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the child's group has been killed, output that a descendant outside
// the group still holds open is waited for this long at most.
constexpr std::chrono::milliseconds kDrainAfterKill{200};
// Without a process descriptor, how often a timed run looks whether the child
// has ended once its output is closed.
constexpr std::chrono::milliseconds kExitPollInterval{10};
// A stop request passed on to a captured child: how long the child gets to
// end before its group is killed, and how soon a request that came just
// before a wait began is seen.
constexpr std::chrono::milliseconds kStopPassGrace{3000};
constexpr std::chrono::milliseconds kStopCheckInterval{1000};
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

SpawnError failure(SpawnError::Kind kind, std::string step, int err) {
  return SpawnError{kind, std::move(step), std::error_code(err, std::system_category())};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The child moves its stream descriptors onto 0, 1 and 2; a source that is
// itself one of those (the caller had closed its own) is first moved above.
bool lift_above_stdio(Fd& fd) {
  if (!fd.valid() || fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Everything the child needs, prepared before fork: between fork and exec the
// child may only make async-signal-safe calls, so it allocates nothing.
struct Prepared {
  std::string exec_path;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
  int max_fd = 1024;
  // A child that shares a stream of the caller stays in the caller's group.
  bool own_group = true;
  // The child calls setsid, which also makes it the leader of a new group.
  bool standalone = false;
  // The child is killed when the thread that started it ends, however it
  // ends. The system ties this to the starting thread, not to its process,
  // so it is only for a child that this thread waits for to its end; `parent`
  // is the starting process, to tell whether it already ended before the
  // child could ask.
  bool dies_with_caller = false;
  pid_t parent = 0;
};

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::vector<std::string> child_environment(const std::optional<EnvList>& base,
                                           const std::vector<EnvChange>& changes, int& error) {
  std::vector<std::string> env;
  if (base) {
    for (const auto& [name, value] : *base) {
      if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
          holds_nul(value)) {
        error = EINVAL;
        return {};
      }
      env.push_back(name + "=" + value);
    }
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& change : changes) {
    if (change.name.empty() || change.name.find('=') != std::string::npos ||
        holds_nul(change.name) || (change.value && holds_nul(*change.value))) {
      error = EINVAL;
      return {};
    }
    std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

bool is_executable_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// Only absolute folders of the search path are tried: an empty or relative
// entry would run whatever program of that name lies in the current folder.
std::optional<std::string> find_program(const std::string& name,
                                        const std::vector<std::string>& env, int& error) {
  std::string search = kDefaultSearchPath;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  error = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = folder + "/" + name;
    if (is_executable_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<SpawnError> prepare(const SpawnRequest& request, Prepared& p) {
  if (request.program.empty() || holds_nul(request.program)) {
    return failure(SpawnError::Kind::SpawnFailed, "exec " + request.program, ENOENT);
  }
  for (const auto& arg : request.args) {
    if (holds_nul(arg)) return failure(SpawnError::Kind::SpawnFailed, "argument", EINVAL);
  }
  int error = 0;
  p.env_text = child_environment(request.base_env, request.env, error);
  if (error != 0) return failure(SpawnError::Kind::SpawnFailed, "environment", error);

  if (request.program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(request.program, ec);
    p.exec_path = ec ? request.program : absolute.string();
  } else if (auto found = find_program(request.program, p.env_text, error)) {
    p.exec_path = *found;
  } else {
    return failure(SpawnError::Kind::SpawnFailed, "exec " + request.program, error);
  }

  if (request.cwd) {
    p.cwd = request.cwd->string();
    p.has_cwd = true;
    if (holds_nul(p.cwd)) return failure(SpawnError::Kind::SpawnFailed, "chdir", EINVAL);
  }

  p.standalone = request.standalone;
  p.own_group =
      request.standalone || (!request.inherit_input && request.stdout_mode != OutputMode::Inherit &&
                             request.stderr_mode != OutputMode::Inherit);

  p.argv_text.reserve(request.args.size() + 1);
  p.argv_text.push_back(request.program);
  p.argv_text.insert(p.argv_text.end(), request.args.begin(), request.args.end());
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  } else {
    p.max_fd = 1 << 20;
  }
  return std::nullopt;
}

// What the child reports through the error pipe when it cannot exec. A
// detached start's intermediate process reports the id of the child it
// started, and its own failure to start one, the same way.
constexpr int kStageFork = 3;
constexpr int kStageStarted = 4;
struct ChildFailure {
  int stage;  // 0: chdir, 1: exec, 2: stream setup, kStageFork, kStageStarted
  int error;  // errno; the child's id for kStageStarted
};

// The step a child's report names: "exec <program>" for a failed exec.
std::string failed_step(const ChildFailure& report, const std::string& program) {
  static constexpr const char* kStages[] = {"chdir", "exec", "stdio", "fork"};
  std::string step = kStages[std::clamp(report.stage, 0, kStageFork)];
  if (report.stage == 1) step += " " + program;
  return step;
}

// The steps a child takes before its exec are not instrumented by the address
// sanitizer: on a stack that the sanitizer does not know, its check before a
// call that does not return would report on the child's standard error,
// which the caller reads as the child's own.
#if defined(__SANITIZE_ADDRESS__)
#define KEZ_BEFORE_EXEC __attribute__((no_sanitize_address))
#else
#define KEZ_BEFORE_EXEC
#endif

[[noreturn]] KEZ_BEFORE_EXEC void child_fail(int report_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child before its exec: async-signal-safe calls only, and
// nothing written but its own stack, since a captured child shares the
// caller's memory until then. A stream given as -1 is the caller's own, left
// where it is.
[[noreturn]] KEZ_BEFORE_EXEC void child_main(const Prepared& p, int in_fd, int out_fd, int err_fd,
                                             int report_fd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (p.standalone) {
    ::setsid();
  } else if (p.own_group) {
    ::setpgid(0, 0);
  }
  if (p.dies_with_caller) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) child_fail(report_fd, 0);
  if ((in_fd >= 0 && ::dup2(in_fd, 0) < 0) || (out_fd >= 0 && ::dup2(out_fd, 1) < 0) ||
      (err_fd >= 0 && ::dup2(err_fd, 2) < 0)) {
    child_fail(report_fd, 2);
  }
  // Every inherited descriptor above the three streams closes at exec; the
  // report pipe is one of them, so a successful exec closes it too.
  bool marked = false;
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  marked = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  ::execve(p.exec_path.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd, 1);
}

// What a child started on the caller's memory is given.
struct ChildStart {
  const Prepared* prepared;
  int in_fd, out_fd, err_fd, report_fd;
};

// The first step of such a child, on a stack of its own. Every handler the
// caller installed goes back to the default before any signal is let in: it
// would run on the caller's memory, and a stop handler would set the
// caller's own flag.
KEZ_BEFORE_EXEC int child_entry(void* start) {
  const auto& s = *static_cast<const ChildStart*>(start);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  child_main(*s.prepared, s.in_fd, s.out_fd, s.err_fd, s.report_fd);
}

// Starts child_main in a child that shares the caller's memory until it
// execs or fails, while the calling thread waits, as the C library's own
// spawn does: the caller's page tables are not copied, and neither side then
// pays a copy-on-write fault for each page it writes. A caller that holds a
// few megabytes (the Psyche wrapper, which starts a poll and a run each
// turn) saves most of a millisecond a start. -1 when it could not start,
// with errno set.
pid_t start_child(const Prepared& p, int in_fd, int out_fd, int err_fd, int report_fd) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kStackBytes]);
  if (!stack) {
    errno = ENOMEM;
    return -1;
  }
  // The stack grows down from its 16-byte-aligned top.
  const auto top = (reinterpret_cast<std::uintptr_t>(stack.get()) + kStackBytes) &
                   ~static_cast<std::uintptr_t>(15);
  ChildStart start{&p, in_fd, out_fd, err_fd, report_fd};
  // No signal is taken on this thread until the child has left its memory.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid =
      ::clone(child_entry, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return pid;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// True once the child has ended; it stays unreaped, so its id (and that of
// its process group) cannot pass to another process before the final wait.
bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

void kill_child(pid_t pid, bool own_group) {
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int wait_for_exit(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// wait_for_exit that passes the caller's first stop request on to the child.
// The child stays unreaped until it has ended, so the signal cannot reach
// another process that took over its id. A request that lands just before a
// wait begins is seen within a second.
int wait_passing_stop(pid_t pid, int& status) {
  Fd pidfd(open_pidfd(pid));
  while (!signals::stop_requested()) {
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 1000);
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    } else {
      if (child_has_ended(pid)) break;
      struct timespec nap {
        0, 100'000'000
      };
      ::nanosleep(&nap, nullptr);
    }
  }
  if (signals::stop_requested() && !child_has_ended(pid)) ::kill(pid, signals::stop_request_kind());
  return wait_for_exit(pid, status);
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole caller. While standard input is fed the signal is held back on this
// thread, and one that the feeding raised is taken off again afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    active_ = ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &saved_) == 0;
  }
  ~SigpipeGuard() {
    if (!active_) return;
    if (raised_ && !was_pending_) {
      struct timespec zero {};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t saved_{};
  bool was_pending_ = false;
  bool active_ = false;
  bool raised_ = false;
};

int millis_until(Clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Terminated, WTERMSIG(status)};
  return {ExitStatus::Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Streams {
  Fd in;   // our end of the child's standard input
  Fd out;  // our end of its standard output
  Fd err;  // our end of its standard error
};

// Feeds and drains the child until it has ended and closed its output, or the
// time limit has passed and it was killed. With `pass_on_stop`, the caller's
// first stop request goes on to the child (to its whole group when it leads
// one: a child that left something holding its output open would otherwise
// keep the caller here), and the group is killed when it has not ended
// kStopPassGrace later. Returns 0, or the errno of a failed poll or read.
// Each stream keeps at most `keep` bytes; the rest is read and counted.
int pump(pid_t pid, bool own_group, Streams& s, const std::string& input,
         std::optional<Clock::time_point> deadline, bool pass_on_stop, std::size_t keep,
         ChildOutput& result, const std::function<void(std::string_view)>& on_out) {
  bool& timed_out = result.timed_out;
  std::string& out = result.out;
  SigpipeGuard sigpipe;
  Fd pidfd(open_pidfd(pid));
  std::size_t& written = result.input_taken;
  bool ended = false;
  bool killed = false;
  // A child that shares the caller's streams gets the request in the final
  // wait instead, without a limit.
  bool stop_passed = !pass_on_stop || !(s.out.valid() || s.err.valid());
  Clock::time_point give_up{};
  char buf[65536];

  if (s.in.valid() && input.empty()) s.in.reset();

  // Without a limit (or once killed) the final wait needs no watching here.
  auto finished = [&] {
    bool output_open = s.out.valid() || s.err.valid();
    bool feeding = s.in.valid() && !ended;
    return !output_open && !feeding && (ended || !deadline || killed);
  };

  for (;;) {
    if (!stop_passed && signals::stop_requested()) {
      stop_passed = true;
      if (own_group) ::kill(-pid, signals::stop_request_kind());
      if (!ended) ::kill(pid, signals::stop_request_kind());
      const auto grace_end = Clock::now() + kStopPassGrace;
      if (!deadline || *deadline > grace_end) deadline = grace_end;
    }
    if (finished()) return 0;
    if (killed && Clock::now() >= give_up) return 0;

    pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    auto add = [&](int& index, int fd, short events) {
      index = n;
      fds[n++] = {fd, events, 0};
    };
    if (s.in.valid()) add(in_i, s.in.get(), POLLOUT);
    if (s.out.valid()) add(out_i, s.out.get(), POLLIN);
    if (s.err.valid()) add(err_i, s.err.get(), POLLIN);
    if (pidfd.valid() && !ended) add(pid_i, pidfd.get(), POLLIN);

    int timeout = -1;
    if (killed) {
      timeout = millis_until(give_up);
    } else if (deadline) {
      timeout = millis_until(*deadline);
      if (!pidfd.valid() && !ended) {
        timeout = std::min(timeout, static_cast<int>(kExitPollInterval.count()));
      }
    }
    if (!stop_passed) {
      const int check = static_cast<int>(kStopCheckInterval.count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }

    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }

    if (pid_i >= 0 && fds[pid_i].revents != 0) ended = true;
    if (!pidfd.valid() && !ended) ended = child_has_ended(pid);

    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(s.in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) s.in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading; what it did not take is dropped, and
        // the caller is told why.
        if (errno == EPIPE) sigpipe.note_broken_pipe();
        result.input_error = std::error_code(errno, std::system_category());
        s.in.reset();
      }
    }
    for (auto [index, fd, sink, dropped] :
         {std::tuple{out_i, &s.out, &out, &result.out_dropped},
          std::tuple{err_i, &s.err, &result.err, &result.err_dropped}}) {
      if (index < 0 || fds[index].revents == 0) continue;
      ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r > 0) {
        const auto got = static_cast<std::size_t>(r);
        const std::size_t kept = std::min(got, keep - std::min(keep, sink->size()));
        sink->append(buf, kept);
        *dropped += got - kept;
        if (sink == &out && on_out) on_out(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0) {
        fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }

    // Past the limit with the child still running, or with something it
    // started still holding its streams open: end the whole group.
    if (deadline && !killed && Clock::now() >= *deadline && !finished()) {
      kill_child(pid, own_group);
      killed = true;
      timed_out = true;
      give_up = Clock::now() + kDrainAfterKill;
      s.in.reset();
    }
  }
}

// The variable that marks every process of one tied run: the child has it
// in its environment, and so has whatever it starts that keeps the
// environment it was given, also in a group or a session of its own (a
// client starts each of its hooks with a session of its own).
constexpr char kTiedRunVariable[] = "KEZ_TIED_RUN";

// "KEZ_TIED_RUN=<token>" for a run of this process that no other run shares.
std::string tied_run_entry() {
  static std::atomic<std::uint64_t> runs = 0;
  const auto now = Clock::now().time_since_epoch().count();
  return std::string(kTiedRunVariable) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(now) + "." + std::to_string(++runs);
}

// Whether the environment of process `pid` (its name in /proc) holds
// `entry` as one whole entry. Async-signal-safe.
bool environment_holds(const char* pid, const char* entry, std::size_t entry_size) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = pid; *c && at < sizeof path - 10; ++c) path[at++] = *c;
  for (const char* c = "/environ"; *c; ++c) path[at++] = *c;
  path[at] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries are NUL-ended; `matched` counts the bytes of the current one
  // that agree with `entry`, or is past its size once one did not.
  char buffer[65536];
  constexpr std::size_t kMismatch = ~std::size_t{0};
  std::size_t matched = 0;
  bool found = false;
  while (!found) {
    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (ssize_t i = 0; i < r && !found; ++i) {
      const char c = buffer[i];
      if (c == 0) {
        found = matched == entry_size;
        matched = 0;
      } else if (matched != kMismatch) {
        matched = matched < entry_size && c == entry[matched] ? matched + 1 : kMismatch;
      }
    }
  }
  // The last entry of a block without a final NUL.
  found = found || matched == entry_size;
  ::close(fd);
  return found;
}

// Kills every process of the caller's user whose environment holds `entry`,
// looking again until a look finds none (a process that started another
// between a look and its kill). Async-signal-safe: only system calls, and
// its buffers on the stack.
void kill_marked(const char* entry, std::size_t entry_size) {
#if defined(SYS_getdents64)
  struct LinuxDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char entries[32768];
  const pid_t self = ::getpid();
  for (int look = 0; look < 20; ++look) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    bool killed = false;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* d = reinterpret_cast<const LinuxDirent*>(entries + at);
        at += d->reclen;
        pid_t pid = 0;
        bool digits = d->name[0] != 0;
        for (const char* c = d->name; *c && digits; ++c) {
          digits = *c >= '0' && *c <= '9';
          pid = pid * 10 + (*c - '0');
        }
        if (!digits || pid == self) continue;
        if (environment_holds(d->name, entry, entry_size) && ::kill(pid, SIGKILL) == 0) {
          killed = true;
        }
      }
    }
    ::close(dir);
    if (!killed) return;
  }
#else
  (void)entry;
  (void)entry_size;
#endif
}

// Ends the child's whole group when the caller ends while the child runs,
// not only the child itself: a watcher process in a session of its own
// (out of reach of whatever ends the caller's group) that waits on a pipe
// only the caller holds. However the caller ends, the system closes the pipe
// and the watcher kills the group, then every process that carries the
// run's mark in its environment, wherever it went (a group or a session of
// its own, its parent gone); once the caller has waited for the child it
// ends the watcher first.
class GroupWatch {
 public:
  GroupWatch() = default;
  GroupWatch(const GroupWatch&) = delete;
  GroupWatch& operator=(const GroupWatch&) = delete;
  ~GroupWatch() { release(); }

  // Best effort: without a watcher only the child itself goes with the caller.
  // `mark` is the run's entry (tied_run_entry), the child's environment's.
  void start(pid_t group, int max_fd, const std::string& mark) {
    Fd read_end, write_end;
    if (!make_pipe(read_end, write_end)) return;
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) watch(group, read_end.get(), max_fd, mark.c_str(), mark.size());
    watcher_ = pid;
    word_ = std::move(write_end);
  }
  // Ends the watcher before the pipe closes, so that it touches nothing. It
  // stays unreaped until then, so its id cannot pass to another process.
  void release() {
    if (watcher_ < 0) return;
    ::kill(watcher_, SIGKILL);
    int status = 0;
    wait_for_exit(watcher_, status);
    word_.reset();
    watcher_ = -1;
  }

 private:
  // The watcher: async-signal-safe calls only.
  [[noreturn]] static void watch(pid_t group, int read_fd, int max_fd, const char* mark,
                                 std::size_t mark_size) {
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool closed = false;
#if defined(SYS_close_range)
    const auto own = static_cast<unsigned>(read_fd);
    closed = (own == 0 || ::syscall(SYS_close_range, 0U, own - 1U, 0U) == 0) &&
             ::syscall(SYS_close_range, own + 1U, ~0U, 0U) == 0;
#endif
    for (int fd = 0; !closed && fd < max_fd; ++fd) {
      if (fd != read_fd) ::close(fd);
    }
    char word = 0;
    ssize_t r = 0;
    do {
      r = ::read(read_fd, &word, 1);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      ::kill(-group, SIGKILL);
      kill_marked(mark, mark_size);
    }
    ::_exit(0);
  }

  pid_t watcher_ = -1;
  Fd word_;
};

}  // namespace

namespace {

common::Result<ChildOutput, SpawnError> run_captured_with(const SpawnRequest& given,
                                                          bool tied_group) {
  const bool tied = tied_group && !given.standalone;
  // A tied run marks its processes, so that the watcher finds those that
  // left the child's group too.
  SpawnRequest marked;
  std::string mark;
  if (tied) {
    marked = given;
    mark = tied_run_entry();
    marked.env.push_back({kTiedRunVariable, mark.substr(sizeof kTiedRunVariable)});
  }
  const SpawnRequest& request = tied ? marked : given;
  Prepared prep;
  if (auto error = prepare(request, prep)) return common::err(std::move(*error));
  // This thread waits for the child to its end, so the child may go with it;
  // one of a session of its own is meant to be out of reach of whatever ends
  // the caller.
  prep.dies_with_caller = !request.standalone;
  prep.parent = ::getpid();

  auto setup_failed = [](const char* step) {
    return common::err(failure(SpawnError::Kind::SpawnFailed, step, errno));
  };

  Fd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_dev.valid()) return setup_failed("open /dev/null");

  Streams ours;
  Fd child_in, child_out, child_err;
  if (request.input && !request.inherit_input) {
    if (!make_pipe(child_in, ours.in)) return setup_failed("pipe");
    if (::fcntl(ours.in.get(), F_SETFL, O_NONBLOCK) != 0) return setup_failed("pipe");
  }
  if (request.stdout_mode == OutputMode::Capture && !make_pipe(ours.out, child_out)) {
    return setup_failed("pipe");
  }
  if (request.stderr_mode == OutputMode::Capture && !make_pipe(ours.err, child_err)) {
    return setup_failed("pipe");
  }
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return setup_failed("pipe");
  for (Fd* fd : {&null_dev, &child_in, &child_out, &child_err, &report_write}) {
    if (!lift_above_stdio(*fd)) return setup_failed("fcntl");
  }
  auto child_fd = [&](const Fd& pipe_end, bool inherited) {
    if (inherited) return -1;
    return pipe_end.valid() ? pipe_end.get() : null_dev.get();
  };
  int in_fd = child_fd(child_in, request.inherit_input);
  int out_fd = child_fd(child_out, request.stdout_mode == OutputMode::Inherit);
  int err_fd = child_fd(child_err, request.stderr_mode == OutputMode::Inherit);

  const pid_t pid = start_child(prep, in_fd, out_fd, err_fd, report_write.get());
  if (pid < 0) return setup_failed("fork");

  // Also set here, so the group exists whichever of the two runs first. Not
  // for a new session: a child that already leads a group cannot start one.
  if (prep.own_group && !prep.standalone) ::setpgid(pid, pid);
  child_in.reset();
  child_out.reset();
  child_err.reset();
  null_dev.reset();
  report_write.reset();

  ChildFailure reported{};
  std::size_t got = 0;
  while (got < sizeof reported) {
    ssize_t r =
        ::read(report_read.get(), reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  report_read.reset();
  if (got > 0) {
    int status = 0;
    wait_for_exit(pid, status);
    return common::err(failure(SpawnError::Kind::SpawnFailed,
                               failed_step(reported, request.program),
                               got == sizeof reported ? reported.error : EIO));
  }

  GroupWatch group_watch;
  if (tied && prep.own_group && !prep.standalone) group_watch.start(pid, prep.max_fd, mark);

  std::optional<Clock::time_point> deadline;
  if (request.time_limit) deadline = Clock::now() + *request.time_limit;

  ChildOutput result;
  const std::size_t input_size =
      request.input && !request.inherit_input ? request.input->size() : 0;
  int pump_error = pump(pid, prep.own_group, ours, request.input.value_or(std::string()), deadline,
                        request.pass_on_stop, request.max_output_bytes.value_or(SIZE_MAX), result,
                        request.on_stdout);
  ours = Streams{};
  // A child that ended before a write could fail has still not taken it all.
  if (result.input_taken < input_size && !result.input_error && !result.timed_out &&
      !(request.pass_on_stop && signals::stop_requested())) {
    result.input_error = std::make_error_code(std::errc::broken_pipe);
  }
  if (pump_error != 0) kill_child(pid, prep.own_group);

  int status = 0;
  int wait_error = request.pass_on_stop && pump_error == 0 ? wait_passing_stop(pid, status)
                                                           : wait_for_exit(pid, status);
  if (pump_error != 0) return common::err(failure(SpawnError::Kind::Io, "read", pump_error));
  if (wait_error != 0) return common::err(failure(SpawnError::Kind::Io, "wait", wait_error));
  result.status = decode_status(status);
  // A run ended before its end (its limit, a stop passed on, a kill) takes
  // what it started outside its group with it as well: the work of a run
  // that is tried again must not go on beside the new one.
  if (tied && (result.timed_out || result.status.kind == ExitStatus::Kind::Terminated)) {
    kill_marked(mark.c_str(), mark.size());
  }
  return result;
}

}  // namespace

common::Result<ChildOutput, SpawnError> run_captured(const SpawnRequest& request) {
  return run_captured_with(request, false);
}

common::Result<ChildOutput, SpawnError> run_captured_tied(const SpawnRequest& request) {
  return run_captured_with(request, true);
}

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

common::Result<std::uint32_t, SpawnError> start_detached(const SpawnRequest& given) {
  // A detached process is meant to outlive whatever started it: it carries
  // no tied run's mark, which would have it ended with that run.
  SpawnRequest request = given;
  request.env.push_back({kTiedRunVariable, std::nullopt});
  Prepared prep;
  if (auto error = prepare(request, prep)) return common::err(std::move(*error));
  // The intermediate process makes the session; the child it starts belongs
  // to it without leading it, so it can never take a terminal.
  prep.own_group = false;
  prep.standalone = false;

  auto setup_failed = [](const char* step) {
    return common::err(failure(SpawnError::Kind::SpawnFailed, step, errno));
  };
  Fd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_dev.valid()) return setup_failed("open /dev/null");
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return setup_failed("pipe");
  for (Fd* fd : {&null_dev, &report_write}) {
    if (!lift_above_stdio(*fd)) return setup_failed("fcntl");
  }

  pid_t middle = ::fork();
  if (middle < 0) return setup_failed("fork");
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) child_fail(report_write.get(), kStageFork);
    if (child == 0) {
      child_main(prep, null_dev.get(), null_dev.get(), null_dev.get(), report_write.get());
    }
    ChildFailure started{kStageStarted, static_cast<int>(child)};
    ssize_t ignored = ::write(report_write.get(), &started, sizeof started);
    (void)ignored;
    ::_exit(0);
  }
  null_dev.reset();
  report_write.reset();

  // Reports are smaller than a pipe's atomic write, so each arrives whole;
  // the end comes when the child has exec'd (or failed) and the
  // intermediate process has ended.
  std::optional<pid_t> started;
  std::optional<ChildFailure> failed;
  ChildFailure report{};
  std::size_t got = 0;
  for (;;) {
    ssize_t r =
        ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got < sizeof report) continue;
    if (report.stage == kStageStarted) {
      started = static_cast<pid_t>(report.error);
    } else {
      failed = report;
    }
    got = 0;
  }
  report_read.reset();
  int status = 0;
  wait_for_exit(middle, status);

  if (failed) {
    return common::err(failure(SpawnError::Kind::SpawnFailed, failed_step(*failed, request.program),
                               failed->error));
  }
  if (!started || *started <= 0) {
    return common::err(failure(SpawnError::Kind::SpawnFailed, "fork", EIO));
  }
  return static_cast<std::uint32_t>(*started);
}

namespace {

SpawnRequest no_inherit_request(const std::filesystem::path& exe,
                                const std::vector<std::string>& args, const EnvList& envs) {
  SpawnRequest request;
  request.program = exe.string();
  request.args = args;
  if (!envs.empty()) request.base_env = envs;
  request.standalone = true;
  request.pass_on_stop = true;
  return request;
}

}  // namespace

common::Result<SpawnOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs) {
  auto run = run_captured(no_inherit_request(exe, args, envs));
  if (!run) return common::err(run.error().message());
  SpawnOutput output;
  output.out = std::move(run->out);
  output.err = std::move(run->err);
  output.exit_code = run->status.code();
  return output;
}

common::Result<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs) {
  auto started = start_detached(no_inherit_request(exe, args, envs));
  if (!started) return common::err(started.error().message());
  return *started;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace platform
