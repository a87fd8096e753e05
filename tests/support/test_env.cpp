// The parts of the test helpers that every platform shares: the sandbox
// each test starts in and temporary folders. The runs of programs are in the
// platform's own file beside this one.
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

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
    std::string prefix = std::to_string(platform::current_pid());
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

fs::path tests_dir() { return KEZ_TESTS_DIR; }

std::unique_ptr<Background> start_kez(const std::vector<std::string>& args,
                                      const RunOptions& options) {
  return std::make_unique<Background>(kez_binary(), args, options);
}

RunResult run_kez(const std::vector<std::string>& args, const RunOptions& options) {
  return run(kez_binary(), args, options);
}

bool file_appears(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testenv
