#pragma once
// Helpers shared by the tests: temporary folders and runs of the built binary.
//
// Every test also starts in a sandbox of its own, set up before its fixture
// (see test_env.cpp): an empty current folder, HOME and ZUT_HOME, none of the
// tool's variables from the caller's environment, and a git that reads no
// configuration of the user or the system, commits as a fixed test identity
// and finds no repository above the temporary folder. So no result depends on
// where the suite was built or started, or on the machine's git set-up.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// A folder under the system's temporary folder, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Whether files carry POSIX modes for a test to check. Windows keeps an
// access list instead, which its own tests look at (fs_win_test.cpp).
#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif

// Whether a test may make symbolic links: Windows lets only an administrator
// or an account in developer mode make them, and its tests run as neither.
#ifdef _WIN32
inline constexpr bool kSymbolicLinks = false;
#else
inline constexpr bool kSymbolicLinks = true;
#endif

// Waits in tests only stop a hang; they never tell fast from slow. Each is
// far longer than anything takes on a loaded machine.
inline constexpr int kHangMs = 60000;     // one step: a line, a message, an end
inline constexpr int kRunHangMs = 120000;  // a whole run of a program
// A time limit that a test means to reach, on a child that must first do
// something small (start a process, write a line or a file): long enough for
// that on a loaded machine.
inline constexpr int kLimitToReachMs = 3000;

// Waits until `file` exists; false when only a hang explains its absence.
bool file_appears(const std::filesystem::path& file);

struct RunOptions {
  std::string input;                                      // written to standard input
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::optional<std::filesystem::path> cwd;
  int timeout_ms = kRunHangMs;  // the child is killed past this
  // The child starts with interrupt, terminate and hang-up blocked: one sent
  // before the program could take it in, even before it reached main, waits
  // for it instead of ending it.
  bool hold_stop_signals = false;
  // Where the child's standard output goes: captured (RunResult::out), or
  // an output that fails: /dev/full, or a pipe whose reader has gone (the
  // child then starts with SIGPIPE at its default, as under a real host).
  enum class Stdout { Captured, Full, NoReader };
  Stdout stdout_to = Stdout::Captured;
};

// Runs an executable with the given arguments (argv[0] is the program itself).
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the built kez binary.
RunResult run_kez(const std::vector<std::string>& args, const RunOptions& options = {});

// A child started in the background, its standard output read line by line
// and its standard error collected; killed when the object goes away.
class Background {
 public:
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const RunOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output without its line feed; nothing when
  // none comes within `timeout_ms` or the output ended.
  std::optional<std::string> next_line(int timeout_ms = kHangMs);
  // Waits until standard error holds `text`; false after `timeout_ms`.
  bool wait_for_err(const std::string& text, int timeout_ms = kHangMs);
  void signal(int signo);
  // Waits for the end (killing the child past `timeout_ms`): its status,
  // the rest of its output and all of its standard error.
  RunResult finish(int timeout_ms = kHangMs);
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  // What a platform keeps besides these (Windows: the process, its job and
  // the readers of its output).
  struct State;
  std::shared_ptr<State> state_;
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool finished_ = false;
};

// `kez` started in the background.
std::unique_ptr<Background> start_kez(const std::vector<std::string>& args,
                                      const RunOptions& options = {});

std::filesystem::path kez_binary();
std::filesystem::path tests_dir();

// Where the search path finds the program `name` (for a fake to hand over
// to, or a run that replaces the search path); `/usr/bin/<name>` when it
// finds none.
std::filesystem::path program_on_path(const std::string& name);

}  // namespace testenv
