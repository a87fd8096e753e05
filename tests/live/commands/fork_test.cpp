// Forking a live agent's stored context to a new id: the refusals, which
// change nothing; the copy and its commit in the new agent's worktree, with
// and without a memory format and without git; the start that follows, with
// Self in service in the calling session; `live fork` run as the built
// binary; and a forked agent's life beside its source, with the real wrapper.

#include "live/commands/fork.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_agent_home.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using live::fork::fork_files_only;
using testenv::count_of;
using testenv::read_text;

class Fork : public testenv::LiveHome {
 protected:
  std::string fork_error(const std::string& src, const std::string& new_id) {
    auto done = fork_files_only(src, new_id);
    return done ? std::string() : done.error();
  }
  std::string tree_files(const fs::path& worktree) {
    return git(worktree, {"show", "--name-only", "--format=", "HEAD"});
  }
};

TEST_F(Fork, RefusalsChangeNothing) {
  store_context("src7", "ctx\n");
  write(kz::kezery_dir() / "taken" / "info.json", "{}");
  const std::string long_id(65, 'a');
  // Agent ids, but too long to be started: their Psyche's id would pass 64.
  const std::string id_58(58, 'b');
  const std::string id_64(64, 'b');
  auto too_long = [](const std::string& id) {
    return "INVALID_NEW_ID:" + id + " (" + id + " has " + std::to_string(id.size()) +
           " characters; a live agent's id has at most 57, its Psyche's id adding \"-psyche\")";
  };
  struct Case {
    std::string src, new_id, error;
  };
  const std::vector<Case> cases = {
      {"../etc/passwd", "new4", "INVALID_SRC:../etc/passwd (../etc/passwd)"},
      {"src7", "../escape", "INVALID_NEW_ID:../escape (../escape)"},
      {"", "new4", "INVALID_SRC: ()"},
      {long_id, "new4", "INVALID_SRC:" + long_id + " (" + long_id + ")"},
      {"src7", long_id, "INVALID_NEW_ID:" + long_id + " (" + long_id + ")"},
      {"src7", id_58, too_long(id_58)},
      {"src7", id_64, too_long(id_64)},
      {"src7", "src7", "INVALID_FORK:src7 src and new_id must differ"},
      {"src7", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fork_error(c.src, c.new_id), c.error) << c.src << " -> " << c.new_id;
  }
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("new4")));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("taken")));
  EXPECT_FALSE(fs::exists(kz::tracked_root() / "escape"));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path(long_id)));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path(id_58)));
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path(id_64)));
}

TEST_F(Fork, NoContext) {
  EXPECT_EQ(fork_error("ghost", "new3"),
            "NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to fork)");
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("new3") / "live_context.md"));
}

TEST_F(Fork, CopiesContextAndMemformatAndCommits) {
  store_context("src1", "ctx body\n");
  write(worktree("src1") / "memformat.xml", "<memformat>x</memformat>");
  const std::string new_id(57, 'n');  // the longest id that can be started
  ASSERT_TRUE(fork_files_only("src1", new_id));

  const fs::path dest = kz::agent_worktree_path(new_id);
  EXPECT_EQ(read_text(dest / "live_context.md"), "ctx body\n");
  EXPECT_EQ(read_text(dest / "memformat.xml"), "<memformat>x</memformat>");
  EXPECT_EQ(last_subject(dest), "context-save: " + new_id + " memformat \u2014 fork");
  EXPECT_EQ(tree_files(dest), "info.json\nlive_context.md\nmemformat.xml");
  EXPECT_NE(read_text(dest / "info.json").find(new_id), std::string::npos);
  // The source is left as it was.
  EXPECT_EQ(read_text(kz::agent_worktree_path("src1") / "live_context.md"), "ctx body\n");
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("src1") / "info.json"));
}

TEST_F(Fork, ContextOnlyOverAnOlderCopy) {
  store_context("src2", "new text\n");
  store_context("new2", "old text of a stored agent\n");
  ASSERT_EQ(fork_error("src2", "new2"), "");
  const fs::path dest = kz::agent_worktree_path("new2");
  EXPECT_EQ(read_text(dest / "live_context.md"), "new text\n");
  EXPECT_FALSE(fs::exists(dest / "memformat.xml"));
  EXPECT_EQ(last_subject(dest), "context-save: new2 live_context \u2014 fork");
}

TEST_F(Fork, WithoutGitTheCopyStaysAndOneWarning) {
  write(kz::agent_worktree_path("src5") / "live_context.md", "plain\n");
  auto path = no_git();
  testing::internal::CaptureStderr();
  auto done = fork_files_only("src5", "new5");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(kz::agent_worktree_path("new5") / "live_context.md"), "plain\n");
  EXPECT_EQ(count_of(err, "[fork] tracked commit failed for new5 (payload still on disk): "), 1u)
      << err;
}

// The new agent is started only after a copy, and with its Self perch in
// service in the calling session (its Claude Code process, its session id,
// its folder), as a session's own listener would leave it: the new wrapper's
// first look for Self finds it there. A start that fails takes that perch out
// of service again.
TEST_F(Fork, StartsTheNewAgentAttachedToTheCallingSessionOnlyAfterACopy) {
  const std::string session = "0f0e0d0c-0b0a-4908-8706-050403020100";
  testenv::ScopedEnv session_env("KEZ_SESSION_ID", session);
  store_context("src8", "ctx\n");
  struct Seen {
    std::string id;
    std::optional<std::uint64_t> period;
    bool self_alive = false;
  };
  std::vector<Seen> starts;
  int status = 0;
  auto fake_start = [&](std::string_view id, std::optional<std::uint64_t> period) {
    starts.push_back({std::string(id), period, live::wrapper::self_is_alive(id)});
    return status;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(live::fork::run_fork({"src8", "src8", 90}, fake_start), 1);
  EXPECT_EQ(live::fork::run_fork({"ghost", "new8", 90}, fake_start), 1);
  EXPECT_TRUE(starts.empty());
  EXPECT_FALSE(fs::exists(kz::perch_dir("new8")));
  EXPECT_EQ(live::fork::run_fork({"src8", "new8", 90}, fake_start), 0);
  status = 7;
  EXPECT_EQ(live::fork::run_fork({"src8", "new9", std::nullopt}, fake_start), 7);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].id, "new8");
  EXPECT_EQ(starts[0].period, std::optional<std::uint64_t>(90));
  EXPECT_TRUE(starts[0].self_alive);
  EXPECT_EQ(starts[1].id, "new9");
  EXPECT_EQ(starts[1].period, std::nullopt);
  EXPECT_TRUE(starts[1].self_alive);
  EXPECT_NE(err.find("INVALID_FORK:src8 src and new_id must differ\n"), std::string::npos);
  EXPECT_NE(err.find("FORKED:src8 -> new8"), std::string::npos);

  auto info = common::types::InfoJson::from_json(read_text(kz::info_file("new8")));
  ASSERT_TRUE(info.ok()) << read_text(kz::info_file("new8"));
  EXPECT_EQ(info->kez_id, "new8");
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->session_id, session);
  EXPECT_EQ(info->parent_pid, platform::get_parent_pid());
  ASSERT_TRUE(info->cwd);
  EXPECT_EQ(platform::path_from_utf8(*info->cwd), fs::current_path());
  EXPECT_TRUE(live::wrapper::self_is_alive("new8"));
  // The failed start's Self is out of service, its record kept.
  EXPECT_FALSE(live::wrapper::self_is_alive("new9"));
  EXPECT_TRUE(fs::exists(kz::info_file("new9")));
}

TEST_F(Fork, CommandLine) {
  store_context("src9", "ctx\n");
  auto refused = testenv::run_kez({"live", "fork", "src9", "../x"}, kez_options());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "INVALID_NEW_ID:../x (../x)\n");

  // An id that `live start` would refuse is refused before anything is
  // printed or written.
  const std::string new_id(60, 'n');
  auto forked = testenv::run_kez({"live", "fork", "src9", new_id, "--period", "30"}, kez_options());
  EXPECT_EQ(forked.status, 1) << forked.err;
  EXPECT_EQ(forked.err, "INVALID_NEW_ID:" + new_id + " (" + new_id +
                            " has 60 characters; a live agent's id has at most 57, its Psyche's "
                            "id adding \"-psyche\")\n");
  EXPECT_EQ(forked.out, "");
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path(new_id)));
  EXPECT_FALSE(fs::exists(kz::perch_dir(new_id)));
}

// `claude` for the Psyches: a turn answers its sender with the message
// marker it was given.
const std::string kAnsweringClaude =
    std::string(testenv::kFakeClaudeHead) + "out [[REPLY]]\\ngot {word}\\n[[/REPLY]]\n";

class ForkedAgent : public testenv::LiveAgentHome {
 protected:
  void SetUp() override {
    LiveHome::SetUp();
    use_fake_claude(kAnsweringClaude);
  }
  void send(const std::string& target, const std::string& body) {
    auto r = testenv::run_kez({"send", target, "gamma"}, options(body));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  bool answered(const std::string& marker) {
    const auto got = bodies("gamma");
    return std::count(got.begin(), got.end(), "got " + marker) == 1;
  }
};

// The new agent runs on well past the grace that a wrapper gives a Self it
// finds gone, its Self attached to the session that forked it, and answers a
// message; the source agent's wrapper, perch and context are as they were,
// and it answers too.
TEST_F(ForkedAgent, RunsOnAttachedToTheCallingSessionBesideItsSource) {
  self_perch("alpha");
  store_context("alpha", "ctx of alpha\n");
  auto started = testenv::run_kez({"live", "start", "alpha"}, options());
  started_.push_back("alpha");
  ASSERT_EQ(started.status, 0) << started.err;
  const auto alpha_wrapper = live::wrapper_pid::read_wrapper_pid("alpha");
  ASSERT_TRUE(alpha_wrapper);
  const std::string alpha_record = read_text(kz::info_file("alpha"));

  auto forked = testenv::run_kez({"live", "fork", "alpha", "beta"}, options());
  started_.push_back("beta");
  ASSERT_EQ(forked.status, 0) << forked.err;
  EXPECT_NE(forked.err.find("FORKED:alpha -> beta"), std::string::npos) << forked.err;
  EXPECT_NE(forked.err.find("LIVE:beta (gen 1, wrapper pid "), std::string::npos) << forked.err;
  EXPECT_EQ(forked.err.find("has no perch in service"), std::string::npos) << forked.err;
  const auto beta_wrapper = live::wrapper_pid::read_wrapper_pid("beta");
  ASSERT_TRUE(beta_wrapper);

  // Its first pass found Self there and went on to its poll; a while later,
  // longer than the grace, it is still there and has never missed Self.
  ASSERT_TRUE(wait_for([&] {
    return log("beta").find("ready file exists: true") != std::string::npos;
  })) << log("beta");
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(platform::is_process_alive(*beta_wrapper)) << log("beta");
  EXPECT_EQ(log("beta").find("Self parent session is gone"), std::string::npos) << log("beta");
  EXPECT_TRUE(fs::exists(kz::ready_file("beta")));
  auto info = common::types::InfoJson::from_json(read_text(kz::info_file("beta")));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->parent_pid, platform::current_pid());

  send("beta-psyche", "MSG-beta");
  EXPECT_TRUE(wait_for([&] { return answered("MSG-beta"); })) << log("beta");

  EXPECT_TRUE(platform::is_process_alive(*alpha_wrapper)) << log("alpha");
  EXPECT_EQ(live::wrapper_pid::read_wrapper_pid("alpha"), alpha_wrapper);
  EXPECT_EQ(read_text(kz::info_file("alpha")), alpha_record);
  EXPECT_EQ(read_text(kz::agent_worktree_path("alpha") / "live_context.md"), "ctx of alpha\n");
  send("alpha-psyche", "MSG-alpha");
  EXPECT_TRUE(wait_for([&] { return answered("MSG-alpha"); })) << log("alpha");
}

}  // namespace
