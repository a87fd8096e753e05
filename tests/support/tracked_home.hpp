#pragma once
// A home of its own per tracked-store test, with a real git that sees none of
// the user's configuration, and helpers to ask that git about the store. The
// test works in a repository of its own with one commit, so that the stamp a
// commit carries finds a head there (and warns of none) wherever the suite
// was built or started.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "platform/path_text.hpp"
#include "support/fake_git.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testenv {

class TrackedHome : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path home_path_ = tmp_.path() / "home";
  ScopedEnv zut_home_{"ZUT_HOME", platform::path_utf8(home_path_)};
  ScopedEnv home_{"HOME", platform::path_utf8(tmp_.path())};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", platform::path_utf8(tmp_.path() / "gitconfig")};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // The name the tool records for this machine, the system's own.
  const std::string machine_ = common::git::hostname();
  std::filesystem::path work_ = make_work_repo(tmp_.path() / "workproj");
  ScopedCwd cwd_{work_};

  static constexpr const char* kWorkSubject = "work: first";

  std::filesystem::path root() { return common::kezery::psyche_dir(); }
  std::filesystem::path seed() { return root() / "seed"; }

  // A git query that must succeed; its trimmed output.
  static std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    auto r = common::git::run_git(args, std::nullopt, std::chrono::milliseconds(kHangMs));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  static bool git_ok(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    return static_cast<bool>(
        common::git::run_git(args, std::nullopt, std::chrono::milliseconds(kHangMs)));
  }
  static std::filesystem::path make_work_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
              "--allow-empty", "-m", kWorkSubject});
    return dir;
  }
  std::string last_subject(const std::filesystem::path& dir) {
    return git(dir, {"log", "-1", "--format=%s"});
  }
  int commit_count(const std::filesystem::path& dir, const std::string& rev = "HEAD") {
    return std::stoi(git(dir, {"rev-list", "--count", rev}));
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  // Puts a git that answers `answer` (stand_in.hpp; hand_over() for the runs
  // it passes to the real git) first on the search path while the result
  // lives.
  std::unique_ptr<ScopedEnv> fake_git(const std::string& answer) {
    return fake_git_in(tmp_.path() / "fakebin", answer);
  }
  // A search path without git.
  std::unique_ptr<ScopedEnv> no_git() {
    auto bin = tmp_.path() / "emptybin";
    std::filesystem::create_directories(bin);
    return std::make_unique<ScopedEnv>("PATH", platform::path_utf8(bin));
  }
};

}  // namespace testenv
