#pragma once
// Helpers shared by the tests: temporary folders and runs of the built binary.

#include <filesystem>
#include <map>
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
};

// Runs an executable with the given arguments (argv[0] is the program itself).
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the built kez binary.
RunResult run_kez(const std::vector<std::string>& args, const RunOptions& options = {});

std::filesystem::path kez_binary();
std::filesystem::path tests_dir();

}  // namespace testenv
