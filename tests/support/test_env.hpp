#pragma once
// Helpers shared by the tests: temporary folders and runs of the built binary.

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

struct RunOptions {
  std::string input;                                      // written to standard input
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::optional<std::filesystem::path> cwd;
  int timeout_ms = 20000;  // the child is killed past this
  // The child starts with interrupt, terminate and hang-up blocked: one sent
  // before the program could take it in, even before it reached main, waits
  // for it instead of ending it.
  bool hold_stop_signals = false;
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
  std::optional<std::string> next_line(int timeout_ms = 5000);
  // Waits until standard error holds `text`; false after `timeout_ms`.
  bool wait_for_err(const std::string& text, int timeout_ms = 5000);
  void signal(int signo);
  // Waits for the end (killing the child past `timeout_ms`): its status,
  // the rest of its output and all of its standard error.
  RunResult finish(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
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

}  // namespace testenv
