/*
 * Runs the list and live list commands on a home with a known mix of perches and compares what
 * they print. The tests cover which perches each mode selects, how nested perches are indented
 * below their parent, and when one is marked as an orphan because its parent is not shown. Where
 * several blocks may come in any order, blocks() puts the output into a fixed order first. A
 * second fixture covers --here, which needs a real git repository.
 */
#include "kez/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::kDeadPid;
using testenv::live_pid;

// The output cut into blocks, one per top-level line with its indented lines
// after it. The file system's listing order is not fixed, so the children of a
// block, the group blocks and the orphan blocks are each sorted; orphan blocks
// come last, as the listing puts them.
std::vector<std::string> blocks(const std::string& out) {
  std::vector<std::vector<std::string>> groups, orphans;
  // Points at the list that got the latest top-level line, so that indented lines join the right
  // block. An indented line with no block before it starts one of its own.
  std::vector<std::vector<std::string>>* last = nullptr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  ", 0) == 0 && last) {
      last->back().push_back(line);
      continue;
    }
    last = line.find("(orphan)") != std::string::npos ? &orphans : &groups;
    last->push_back({line});
  }
  auto join = [](std::vector<std::string> lines) {
    // The first line is the block's heading and stays in front; only the lines below it are
    // sorted. A block is created with one line, so begin() + 1 is valid.
    std::sort(lines.begin() + 1, lines.end());
    std::string text = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
    return text;
  };
  std::vector<std::string> result, orphan_blocks;
  for (auto& b : groups) result.push_back(join(b));
  for (auto& b : orphans) orphan_blocks.push_back(join(b));
  std::sort(result.begin(), result.end());
  std::sort(orphan_blocks.begin(), orphan_blocks.end());
  result.insert(result.end(), orphan_blocks.begin(), orphan_blocks.end());
  return result;
}
using Blocks = std::vector<std::string>;

TEST(ListTag, RoleUpperCased) {
  EXPECT_EQ(kez::list::terse_line(common::types::PerchState::Listener, "alpha"), "LISTENER:alpha");
  EXPECT_EQ(kez::list::perch_tag(common::types::PerchState::Working), "WORKING");
}

class ListCommand : public testenv::PerchHome {
 protected:
  // The perches differ in why they are online or not: beta is ready but its process is dead, while
  // g has a live process but is not ready. The psyche below g is online, which lets it appear
  // without its parent.
  void SetUp() override {
    perch_as("alpha", "live", R"("BUSY")", true);
    perch_as("alpha/nested/alpha-psyche", "psyche", R"("BUSY")", true);
    perch_as("alpha/nested/alpha-w1", "working", "0", true);  // workers record no process
    perch_as("beta", "listener", kDeadPid, true);
    perch_as("g", "listener", live_pid(), false);
    perch_as("g/nested/g-psyche", "psyche", live_pid(), true);
    // A record that does not parse appears in none of the expected listings, and it must not make
    // the command fail.
    perch("bad", "{not json", true);
  }
};

TEST_F(ListCommand, DefaultShowsOnlinePerchesGrouped) {
  auto r = kez({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The order is certain here without blocks(): there is one group with one child, and orphans
  // come last.
  EXPECT_EQ(r.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\nPSYCHE:g-psyche (orphan)\n");
}

TEST_F(ListCommand, AllAndOfflineModes) {
  auto all = kez({"list", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  // With g itself in the listing, its psyche is printed below it and is no longer an orphan.
  EXPECT_EQ(blocks(all.out),
            (Blocks{"LISTENER:beta (offline)", "LISTENER:g (offline)\n  PSYCHE:g-psyche",
                    "LIVE:alpha\n  PSYCHE:alpha-psyche\n  WORKING:alpha-w1 (offline)"}));

  auto offline = kez({"list", "--offline"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  // The online perches drop out, so the worker of alpha loses its heading and becomes an orphan,
  // and g stands without its psyche.
  EXPECT_EQ(blocks(offline.out), (Blocks{"LISTENER:beta (offline)", "LISTENER:g (offline)",
                                         "WORKING:alpha-w1 (offline) (orphan)"}));
}

// Each line is followed by the perch's record and, for a perch that has a
// spool, the number of messages waiting there: deferred ones count, taken
// ones do not. The listing gives no perch a spool.
TEST_F(ListCommand, VerboseAddsTheRecordAndThePendingCountOfASpool) {
  const std::string alpha = testenv::perch_record("alpha", "live", R"("BUSY")");
  const std::string psyche = testenv::perch_record("alpha-psyche", "psyche", R"("BUSY")");
  const std::string g = testenv::perch_record("g-psyche", "psyche", live_pid());
  // The counts are passed as whole lines, with their own indentation and line end, so an empty
  // string means that no pending line is printed.
  auto listed = [&](const std::string& alpha_count, const std::string& psyche_count) {
    return "LIVE:alpha\n  info.json: " + alpha + "\n" + alpha_count +
           "  PSYCHE:alpha-psyche\n    info.json: " + psyche + "\n" + psyche_count +
           "PSYCHE:g-psyche (orphan)\n  info.json: " + g + "\n";
  };
  auto r = kez({"list", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listed("", ""));
  for (const char* id : {"alpha", "alpha-psyche", "g-psyche"}) {
    EXPECT_FALSE(fs::exists(kezery_ / id / "spool.db")) << id;
  }

  namespace spool = common::spool;
  ASSERT_TRUE(spool::spool_message("alpha", "x", "taken", kezery_).ok());
  ASSERT_TRUE(spool::spool_message("alpha", "x", "waiting", kezery_).ok());
  ASSERT_TRUE(spool::spool_message_deferred("alpha", "x", "deferred", kezery_).ok());
  // Message 1 is the first one queued. Of the three, one is delivered and two remain, which gives
  // "pending: 2" with the deferred one counted.
  ASSERT_TRUE(spool::mark_delivered("alpha", {1}, kezery_).ok());
  ASSERT_TRUE(spool::spool_message("alpha-psyche", "x", "taken", kezery_).ok());
  // Draining empties the spool but leaves it in place, so the listing shows "pending: 0" and not a
  // missing line.
  ASSERT_TRUE(spool::drain_all("alpha-psyche", kezery_).ok());
  r = kez({"list", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listed("  pending: 2\n", "    pending: 0\n"));
  EXPECT_FALSE(fs::exists(kezery_ / "g-psyche"));
}

TEST_F(ListCommand, LiveListShowsSelvesAndPsychesOnly) {
  auto r = kez({"live", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\nPSYCHE:g-psyche (orphan)\n");

  auto all = kez({"live", "list", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  // --all adds nothing here: the perches that are offline are listeners and a worker, which live
  // list leaves out in either case.
  EXPECT_EQ(all.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\nPSYCHE:g-psyche (orphan)\n");
}

TEST_F(ListCommand, AfterAStopThePerchIsOffline) {
  ASSERT_EQ(kez({"stop", "alpha"}).status, 0);
  auto r = kez({"list"});
  // Stopping alpha does not stop its psyche, which stays online and turns into an orphan once its
  // parent is hidden.
  EXPECT_EQ(blocks(r.out), (Blocks{"PSYCHE:alpha-psyche (orphan)", "PSYCHE:g-psyche (orphan)"}));
}

// The home does not exist before the first command runs. Listing it must succeed with no output
// and leaves the kezery folder created.
TEST(ListCommandEmpty, EmptyHomeListsNothing) {
  testenv::TempDir tmp;
  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(tmp.path() / "home");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--all", "--verbose"}, {"live", "list", "--offline"}}) {
    auto r = testenv::run_kez(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_directory(tmp.path() / "home" / "kezery"));
}

}  // namespace

namespace {

// --here keeps the perches whose project history names the current folder's
// repository, whether the history holds entries or legacy bare names.
class ListHere : public testenv::PerchHome {};

TEST_F(ListHere, MatchesTheCurrentRepository) {
  perch_as("alpha", "listener", R"("BUSY")", true,
           R"(,"project_history":[{"name":"repo-a","branch":"main","first_seen":"t","last_seen":"t"}])");
  perch_as("beta", "listener", R"("BUSY")", true, R"(,"project_history":["repo-a"])");
  perch_as("gamma", "listener", R"("BUSY")", true, R"(,"project_history":["repo-b"])");
  perch_as("delta", "listener", R"("BUSY")", true);
  fs::path repo = tmp_.path() / "repo-a";
  fs::create_directories(repo / "sub");
  // The command has to recognise a real repository, so an empty one is made with git.
  ASSERT_EQ(testenv::run(testenv::program_on_path("git"), {"init", "-q", platform::path_utf8(repo)})
                .status,
            0);

  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  // Running from a subfolder shows that the repository's name is matched, repo-a, and not that of
  // the current folder, sub.
  options.cwd = repo / "sub";
  auto r = testenv::run_kez({"list", "--here"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  // gamma names another repository and delta has no history, so neither is listed.
  EXPECT_EQ(lines, (std::vector<std::string>{"LISTENER:alpha", "LISTENER:beta"}));
}

}  // namespace
