#pragma once
// A home of its own with a tracked store, and a small git repository of its
// own as the current folder, for the tests of a live agent's stored context.
// Git sees no configuration but the repository's, and commits with a fixed
// identity.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/tracked_home.hpp"

namespace testenv {

class LiveHome : public TrackedHome {
 protected:
  ScopedEnv global_null_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv author_{"GIT_AUTHOR_NAME", "Test"};
  ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "test@example.invalid"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "Test"};
  ScopedEnv committer_mail_{"GIT_COMMITTER_EMAIL", "test@example.invalid"};
  ScopedEnv git_dir_{"GIT_DIR", std::nullopt};
  ScopedEnv git_work_tree_{"GIT_WORK_TREE", std::nullopt};
  ScopedEnv claude_{"CLAUDE_CONFIG_DIR", platform::path_utf8(tmp_.path() / "claude")};
  std::string project_ = "proj";
  std::filesystem::path repo_;
  std::unique_ptr<ScopedCwd> cwd_;

  void SetUp() override { use_repo(project_); }

  // A fresh repository named `name` on `main` with one commit, made the
  // current folder.
  void use_repo(const std::string& name) {
    project_ = name;
    repo_ = tmp_.path() / "work" / name;
    std::filesystem::create_directories(repo_);
    cwd_.reset();
    ASSERT_TRUE(git_ok(repo_, {"init", "-q", "-b", "main"}));
    commit("first");
    cwd_ = std::make_unique<ScopedCwd>(repo_);
  }

  void commit(const std::string& subject) {
    ASSERT_TRUE(git_ok(repo_, {"commit", "-q", "--allow-empty", "-m", subject}));
  }
  std::string head() { return git(repo_, {"rev-parse", "HEAD"}); }

  // The agent's worktree, laid out as the store lays it out. The store's own
  // git runs have short limits that a loaded machine can trip, so the test
  // makes it with a patient git; the code under test then finds it in place.
  std::filesystem::path worktree(const std::string& id) {
    const auto dir = common::kezery::agent_worktree_path(id);
    if (std::filesystem::exists(dir / ".git")) return dir;
    patient_seed();
    EXPECT_TRUE(git_ok(
        seed(), {"worktree", "add", "-q", "-b", "a-" + id, "--", "../agents/" + id, "main"}));
    return dir;
  }
  // The seed, created again over a half-made one until it stands.
  void patient_seed() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (common::tracked::ensure_seed()) return;
    }
    ADD_FAILURE() << "the tracked seed could not be made";
  }
  // Writes the agent's live_context.md in its worktree.
  std::filesystem::path store_context(const std::string& id, const std::string& text) {
    auto file = worktree(id) / "live_context.md";
    write(file, text);
    return file;
  }
  std::filesystem::path drop_file(const std::string& id, const std::string& kind) {
    return repo_ / ".claude" / (id + "-" + kind + ".md");
  }

  // Self's flat perch in service, owned by this test's process and working
  // in the repository.
  void self_perch(const std::string& id) {
    write(
        common::kezery::info_file(id),
        perch_record(id, "live", "\"BUSY\"", ",\"parent_pid\":" + live_pid() + cwd_member(repo_)));
    write(common::kezery::ready_file(id), "");
  }

  // Self's perch record of `id`, in service at the repository after the
  // client session `session`; the path of that session's transcript, which
  // the caller writes.
  std::filesystem::path perch_after_session(const std::string& id, const std::string& session) {
    write(common::kezery::info_file(id),
          perch_record(id, "live", live_pid(), cwd_member(repo_) + prior_session_member(session)));
    return tmp_.path() / "claude" / "projects" / common::kezery::encode_project_path(repo_) /
           (session + ".jsonl");
  }

  // Waits until `done` holds; false when only a hang could explain the wait
  // (a wait that takes in back-offs of its own may give a larger limit).
  static bool wait_for(const std::function<bool()>& done, int hang_ms = testenv::kHangMs) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The bodies of what waits in the spool of `id`, oldest first.
  std::vector<std::string> bodies(const std::string& id) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(common::kezery::kezery_dir() / id / "spool.db")) return out;
    auto rows = common::spool::peek_all(id, common::kezery::kezery_dir());
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.body);
    return out;
  }

  // Options for a run of the built kez in this home and repository.
  RunOptions kez_options() {
    RunOptions o;
    o.cwd = repo_;
    o.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    o.env["HOME"] = platform::path_utf8(tmp_.path());
    o.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["CLAUDE_CONFIG_DIR"] = platform::path_utf8(tmp_.path() / "claude");
    o.env["KEZ_UNDER_WRAPPER"] = std::nullopt;
    return o;
  }
};

// How often `needle` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testenv
