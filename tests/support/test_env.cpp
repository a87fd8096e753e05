#include "support/test_env.hpp"
#include "platform/env.hpp"
#include "platform/path_text.hpp"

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
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace testenv {

namespace fs = std::filesystem;

namespace {

// A new folder named `prefix` and a random number under `parent`.
fs::path make_unique_dir(const fs::path& parent, const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = parent / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    platform::env::set(name, *value);
  } else {
    platform::env::unset(name);
  }
}

// The sandbox that every test starts in (see test_env.hpp). The folders of a
// test are made before its fixture, which may then set its own, and removed
// after it.
class Sandbox : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    // A death test's child is this program started again: it works in the
    // sandbox of the parent, which removes it.
    const auto inherited = platform::env::get(kRootVariable);
    if (inherited && fs::is_directory(platform::path_from_utf8(*inherited))) {
      root_ = platform::path_from_utf8(*inherited);
    } else {
      root_ = make_unique_dir(fs::temp_directory_path(), "kez-tests-");
      owned_ = true;
      platform::env::set(kRootVariable, platform::path_utf8(root_));
    }
    const std::string temp = platform::path_utf8(fs::temp_directory_path());
    const std::vector<std::pair<const char*, std::optional<std::string>>> fixed = {
        // git: no configuration but the repository's own, no repository
        // found above the temporary folder, none named from outside, and an
        // identity of its own for the commits that tests make.
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_SYSTEM", std::nullopt},
        {"GIT_CONFIG_PARAMETERS", std::nullopt},
        {"GIT_CONFIG_COUNT", std::nullopt},
        {"GIT_CEILING_DIRECTORIES", temp},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_COMMON_DIR", std::nullopt},
        {"GIT_OBJECT_DIRECTORY", std::nullopt},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt},
        {"GIT_NAMESPACE", std::nullopt},
        {"GIT_TEMPLATE_DIR", std::nullopt},
        {"GIT_AUTHOR_NAME", "Kez Test"},
        {"GIT_AUTHOR_EMAIL", "kez-test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Kez Test"},
        {"GIT_COMMITTER_EMAIL", "kez-test@example.invalid"},
        // The tool's own places and switches, from nothing but the test.
        {"LOCALAPPDATA", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"ZUT_TRACE", std::nullopt},
        {"KEZ_UNDER_WRAPPER", std::nullopt},
        {"KEZ_HANDOFF_CHILD", std::nullopt},
        {"ZUT_WRAPPER_HANDOFF", std::nullopt},
        {"KEZ_SESSION_ID", std::nullopt},
    };
    for (const auto& [name, value] : fixed) set_env(name, value);
  }

  void OnTestStart(const testing::TestInfo&) override {
    std::string prefix = std::to_string(::getpid());
    prefix += '-';
    test_dir_ = make_unique_dir(root_, prefix);
    for (const char* sub : {"work", "home", "zut"}) fs::create_directory(test_dir_ / sub);
    platform::env::set("HOME", platform::path_utf8(test_dir_ / "home"));
    platform::env::set("ZUT_HOME", platform::path_utf8(test_dir_ / "zut"));
    fs::current_path(test_dir_ / "work");
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::error_code ec;
    fs::current_path(root_, ec);
    fs::remove_all(test_dir_, ec);
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (!owned_) return;
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root_, ec);
  }

 private:
  static constexpr const char* kRootVariable = "KEZ_TEST_SANDBOX";
  fs::path root_;
  fs::path test_dir_;
  bool owned_ = false;
};

[[maybe_unused]] const bool kSandboxInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Sandbox);
  return true;
}();

}  // namespace

TempDir::TempDir() : path_(make_unique_dir(fs::temp_directory_path(), "kez-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path kez_binary() { return KEZ_BINARY; }

namespace {

// The child's environment: this process's, with the options' changes.
std::vector<std::string> child_environment(const RunOptions& options) {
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
  sigemptyset(&stops);
  if (options.hold_stop_signals) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signo);
  }
  pthread_sigmask(SIG_BLOCK, &stops, &saved);
  pid_t pid = fork();
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // From here on only calls that are safe after a fork.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (full) {
      int dev_full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (dev_full < 0 || dup2(dev_full, 1) < 0) _exit(126);
    } else if (no_reader) {
      int gone[2];
      if (pipe2(gone, O_CLOEXEC) != 0 || dup2(gone[1], 1) < 0) _exit(126);
      close(gone[0]);
      signal(SIGPIPE, SIG_DFL);
    }
    setpgid(0, 0);
    if (options.cwd && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace
fs::path tests_dir() { return KEZ_TESTS_DIR; }

fs::path program_on_path(const std::string& name) {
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
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      if (!killed) kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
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
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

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
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    char buf[65536];
    ssize_t r = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_;
    if (r > 0) {
      (is_out ? out_buffer_ : err_buffer_).append(buf, static_cast<size_t>(r));
    } else {
      close(fds[i].fd);
      (is_out ? out_ : err_) = -1;
    }
  }
}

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

void Background::signal(int signo) { kill(pid_, signo); }

RunResult Background::finish(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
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
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  return result;
}

std::unique_ptr<Background> start_kez(const std::vector<std::string>& args,
                                      const RunOptions& options) {
  return std::make_unique<Background>(kez_binary(), args, options);
}

RunResult run_kez(const std::vector<std::string>& args, const RunOptions& options) {
  return run(kez_binary(), args, options);
}

}  // namespace testenv
