// The drops of a commune and of a signoff: which file is acted on, what is
// routed, and when the file goes.

#include "live/wrapper/file_drop.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/msg/drop_files.hpp"
#include "live/wrapper/drop_path.hpp"
#include "platform/path_text.hpp"
#include "support/test_env.hpp"
#include "support/wrapper_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::kSession;
using testenv::read_text;
using testenv::WrapperLoop;

class WrapperDrops : public WrapperLoop {
 protected:
  void SetUp() override {
    WrapperLoop::SetUp();
    state_.session_uuid = kSession;
  }
  fs::path drop(const std::string& kind, const std::string& body) {
    auto file = drop_file("alpha", kind);
    fs::create_directories(file.parent_path());
    write(file, body);
    return file;
  }
  std::string live_context() { return read_text(worktree("alpha") / "live_context.md"); }
};

TEST_F(WrapperDrops, ACommuneIsConsumedAfterStatusZeroAndKeptAfterAFailure) {
  const auto file = drop("commune", "<live-context>commune-marker</live-context>");
  answer("ok", 1);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  // Kept aside: what Self writes next is a drop of its own.
  const auto taken = common::drop_files::taken_drop_file(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(taken), "<live-context>commune-marker</live-context>");
  EXPECT_NE(log().find("exit=1 (will retry on next consume)"), std::string::npos);
  // Routed before the Psyche saw it, whatever the turn did.
  EXPECT_NE(live_context().find("commune-marker"), std::string::npos);
  EXPECT_NE(read_text(record_ / "stdin.1").find("commune-marker"), std::string::npos);

  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(taken));
  EXPECT_NE(log().find("(deleted)"), std::string::npos);
  // A late notice for the same drop finds it gone and runs nothing.
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 2);
  EXPECT_NE(log().find("(file gone)"), std::string::npos);
}

TEST_F(WrapperDrops, ASignoffSavesItsFinalCommuneEvenWhenTheFinalTurnFailsAndKeepsTheFile) {
  const auto file = drop("signoff", "final-words-marker");
  answer("", 1);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", platform::path_utf8(file)),
            w::FileDropOutcome::BreakLoop);
  EXPECT_NE(live_context().find("final-words-marker"), std::string::npos);
  const auto taken = common::drop_files::taken_drop_file(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(taken), "final-words-marker");

  answer("saved", 0);
  EXPECT_EQ(w::process_file_drop(state_, "signoff", platform::path_utf8(file)),
            w::FileDropOutcome::BreakLoop);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(taken));
  EXPECT_NE(read_text(record_ / "stdin.2").find("init_signoff"), std::string::npos);
}

// A commune kept after a failed turn goes before the drop Self wrote since,
// and is taken up again by itself once a poll has passed, a bounded number
// of times in a row; a turn that runs well takes both, each once.
TEST_F(WrapperDrops, AKeptCommuneIsTakenUpAfterAPollAndGoesFirst) {
  const auto file = drop("commune", "KEPT-WORDS");
  const auto taken = common::drop_files::taken_drop_file(file);
  answer("ok", 1);
  state_.iteration = 1;
  (void)w::process_file_drop(state_, "commune", platform::path_utf8(file));
  ASSERT_TRUE(fs::exists(taken));
  // Not in the pass that kept it, nor before a poll has passed.
  for (std::uint32_t pass : {1u, 2u}) {
    state_.iteration = pass;
    w::take_up_waiting_drop(state_);
  }
  EXPECT_EQ(count("runs"), 1);
  for (std::uint32_t pass = 3; pass < 3 + 2 * w::kMaxDropRetakes + 2; ++pass) {
    state_.iteration = pass;
    w::take_up_waiting_drop(state_);
  }
  EXPECT_EQ(count("runs"), 1 + static_cast<int>(w::kMaxDropRetakes));
  EXPECT_NE(log().find("passes that did not take it"), std::string::npos) << log();

  write(file, "NEWER-WORDS");
  answer("ok", 0);
  (void)w::process_file_drop(state_, "commune", platform::path_utf8(file));
  EXPECT_FALSE(fs::exists(taken));
  EXPECT_FALSE(fs::exists(file));
  const auto last = read_text(record_ / ("stdin." + std::to_string(count("runs") - 1)));
  const auto newest = read_text(record_ / ("stdin." + std::to_string(count("runs"))));
  EXPECT_NE(last.find("KEPT-WORDS"), std::string::npos);
  EXPECT_EQ(newest.find("KEPT-WORDS"), std::string::npos);
  EXPECT_NE(newest.find("NEWER-WORDS"), std::string::npos);
  EXPECT_EQ(testenv::count_of(live_context(), "KEPT-WORDS"), 1u) << live_context();
}

TEST_F(WrapperDrops, OnlySelfsOwnDropFileIsActedOn) {
  const auto own = drop("commune", "own");
  const auto outside = tmp_.path() / "elsewhere" / ".claude" / "alpha-commune.md";
  fs::create_directories(outside.parent_path());
  write(outside, "outside");
  const auto other = repo_ / ".claude" / "beta-commune.md";
  write(other, "other");
  // The drop name itself a link to a file elsewhere.
  fs::create_symlink(outside, repo_ / ".claude" / "alpha-signoff.md");
  fs::create_directories(repo_ / "sub");
  // The project's own drop folder reached through a link is the same file.
  const auto link_dir = tmp_.path() / "linked";
  fs::create_directories(link_dir);
  fs::create_directory_symlink(repo_ / ".claude", link_dir / ".claude");
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"commune", outside},
      {"commune", other},
      {"signoff", repo_ / ".claude" / "alpha-signoff.md"},
      {"signoff", own},
      {"commune", fs::path("relative/.claude/alpha-commune.md")},
  };
  for (const auto& [kind, path] : refused) {
    EXPECT_FALSE(w::is_self_drop_path("alpha", kind, path)) << kind << " " << path;
  }
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", own));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune",
                                   repo_ / "sub" / ".." / ".claude" / "alpha-commune.md"));
  EXPECT_TRUE(w::is_self_drop_path("alpha", "commune", link_dir / ".claude" / "alpha-commune.md"));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(outside)),
            w::FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(count("runs"), 0);
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
}

// A project whose .claude is a link to a folder elsewhere has no drop
// folder: a file there is refused, left in place, and never reaches the store.
TEST_F(WrapperDrops, ADropInALinkedClaudeFolderIsRefused) {
  const auto elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "alpha-commune.md", "<live-context>linked-marker</live-context>");
  fs::create_directory_symlink(elsewhere, repo_ / ".claude");
  const auto file = repo_ / ".claude" / "alpha-commune.md";
  EXPECT_FALSE(w::is_self_drop_path("alpha", "commune", file));
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "alpha-commune.md"));
  EXPECT_NE(log().find("[FILE-DROP] refused"), std::string::npos);
  EXPECT_EQ(live_context().find("linked-marker"), std::string::npos);
}

// A drop longer than the longest message is not read whole nor sent: it is
// refused with a line that says why, and stays for its writer to mend.
TEST_F(WrapperDrops, ADropLongerThanTheLongestMessageIsRefusedAndKept) {
  const auto file = drop("commune", "");
  fs::resize_file(file, common::drop_files::max_drop_bytes() + 1);
  answer("ok", 0);
  EXPECT_EQ(w::process_file_drop(state_, "commune", platform::path_utf8(file)),
            w::FileDropOutcome::Continue);
  EXPECT_EQ(count("runs"), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(log().find("[FILE-DROP] refused kind=commune path=" + platform::path_utf8(file) +
                       ": longer than " + std::to_string(common::drop_files::max_drop_bytes()) +
                       " bytes"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("(deleted)"), std::string::npos);
}

}  // namespace
