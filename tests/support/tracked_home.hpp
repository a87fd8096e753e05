#pragma once
// A home of its own per tracked-store test, with a real git that sees none of
// the user's configuration, and helpers to ask that git about the store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/kezery.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testenv {

class TrackedHome : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path home_path_ = tmp_.path() / "home";
  ScopedEnv zut_home_{"ZUT_HOME", home_path_.string()};
  ScopedEnv home_{"HOME", tmp_.path().string()};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").string()};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv machine_{"COMPUTERNAME", "test-machine"};

  std::filesystem::path root() { return common::kezery::psyche_dir(); }
  std::filesystem::path seed() { return root() / "seed"; }

  // A git query that must succeed; its trimmed output.
  std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    auto r = common::git::run_git(args, std::nullopt, std::chrono::seconds(20));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  bool git_ok(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    return static_cast<bool>(common::git::run_git(args, std::nullopt, std::chrono::seconds(20)));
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

  // Puts a folder holding only the given `git` script first on the search
  // path (and nothing else of the system's, so only `sh` and what the script
  // names by full path are found).
  std::unique_ptr<ScopedEnv> fake_git(const std::string& script) {
    auto bin = tmp_.path() / "fakebin";
    std::filesystem::create_directories(bin);
    write_script(bin / "git", script);
    return std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // A search path without git.
  std::unique_ptr<ScopedEnv> no_git() {
    auto bin = tmp_.path() / "emptybin";
    std::filesystem::create_directories(bin);
    return std::make_unique<ScopedEnv>("PATH", bin.string());
  }
};

}  // namespace testenv
