/*
 * Checks the session log of an agent, from single rows up to the file in its git worktree. The
 * first tests compose and parse rows as plain text; the fixture tests append to sessions.log and
 * seal it, which commits the rows and then empties the file. A row is found again by its session
 * and trigger together, so a repeated append renews a time instead of adding a row. Failures come
 * back as a TrackedError, which the tests compare whole or by kind.
 */
#include "common/tracked/session_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/time.hpp"
#include "support/forked.hpp"
#include "support/tracked_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = common::tracked;
namespace kz = common::kezery;
using common::session_log::SessionEntry;
using common::tracked::TrackedError;

// The exact bytes of one row without its line feed: the keys in a fixed order and no spaces
// between them.
const std::string kRow =
    R"({"ts":"2026-05-20T08:00:00Z","session_uuid":"e0616fa0-1234-5678-9abc-def012345678","trigger":"pulse"})";

TEST(SessionLines, ComposeWritesOneCompactRow) {
  auto line = common::session_log::compose_session_line(
      "2026-05-20T08:00:00Z", "e0616fa0-1234-5678-9abc-def012345678", "pulse");
  EXPECT_EQ(line, kRow + "\n");
  // The row has 101 characters, and the line feed makes 102.
  EXPECT_EQ(line.size(), 102u);

  // Quotes, backslashes and control characters are escaped, with the short form where JSON has one
  // and four hex digits otherwise. Text outside ASCII is written as its own UTF-8 bytes.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"uuid\nwith\nnewline", R"(uuid\nwith\nnewline)"},
      {"q\"b\\s", R"(q\"b\\s)"},
      {"\r\t\b\f", R"(\r\t\b\f)"},
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94"},
  };
  for (const auto& [value, written] : escapes) {
    auto row = common::session_log::compose_session_line("t", value, "boot");
    EXPECT_EQ(row, R"({"ts":"t","session_uuid":")" + written + R"(","trigger":"boot"})" "\n");
    // The only line feed is the one that ends the row. One left raw inside a value would split the
    // row in two, and the parser would lose both halves.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);
    // Parsing must give back the original value, so the escapes are undone exactly.
    EXPECT_EQ(common::session_log::parse_session_lines(row),
              (std::vector<SessionEntry>{{"t", value, "boot"}}));
  }
}

TEST(SessionLines, ParseKeepsRowsAndDropsTheRest) {
  const std::string a = common::session_log::compose_session_line("t1", "a", "boot");
  const std::string b = common::session_log::compose_session_line("t2", "b", "pulse");
  const std::string c = common::session_log::compose_session_line("t3", "c", "signoff");
  const std::vector<SessionEntry> ab = {{"t1", "a", "boot"}, {"t2", "b", "pulse"}};
  // Each line stands on its own, so a bad one is dropped and its neighbours survive. White space
  // around a row and unknown keys do no harm. A missing field, a number in place of text, trailing
  // words, a cut-off row or an array costs the whole line.
  const std::vector<std::pair<std::string, std::vector<SessionEntry>>> cases = {
      {"", {}},
      {"\n\n", {}},
      {a + b + c, {{"t1", "a", "boot"}, {"t2", "b", "pulse"}, {"t3", "c", "signoff"}}},
      {a + "not json\n" + b, ab},
      {a + "\r\n" + "  " + b.substr(0, b.size() - 1) + " \r\n", ab},
      {a + b.substr(0, b.size() - 1), ab},  // a last line without its line feed
      {a + R"({"ts":"t2","session_uuid":"b","trigger":"pulse","extra":1})" "\n", ab},
      {a + R"({"ts":"t9","session_uuid":"x"})" "\n" + b, ab},
      {a + R"({"ts":9,"session_uuid":"x","trigger":"boot"})" "\n" + b, ab},
      {a + R"({"ts":"t9","session_uuid":"x","trigger":"boot"} trailing)" "\n" + b, ab},
      {a + R"({"ts":"t9","session_uuid":"x","trigger":)" "\n" + b, ab},
      {a + R"(["t9","x","boot"])" "\n" + b, ab},
  };
  for (const auto& [text, rows] : cases)
    EXPECT_EQ(common::session_log::parse_session_lines(text), rows) << text;
}

TEST(SessionLines, TriggersAreExact) {
  for (auto t : {"boot", "pulse", "commune", "signoff"})
    EXPECT_TRUE(common::session_log::validate_trigger(t)) << t;
  // No trimming and no change of letter case takes place: a leading blank or a capital makes the
  // word invalid, and so does an empty string.
  for (auto t : {"gibberish", "Boot", "", " boot"}) {
    auto r = common::session_log::validate_trigger(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error(), TrackedError::invalid_trigger(t));
  }
  EXPECT_EQ(common::session_log::validate_trigger("gibberish").error().message(),
            R"(invalid trigger: "gibberish" (must be one of boot|pulse|commune|signoff))");
}

// Reads and parses the log afresh on each call, so the tests see what is on disk.
class SessionLog : public testenv::TrackedHome {
 protected:
  fs::path log() { return common::kezery::agent_worktree_path("alpha") / "sessions.log"; }
  std::vector<SessionEntry> rows() {
    return common::session_log::parse_session_lines(testenv::read_text(log()));
  }
};

TEST_F(SessionLog, AppendsAddOrRefreshOneRowPerSessionAndTrigger) {
  ASSERT_TRUE(common::session_log::append_session_entry("alpha", "uuid1", "pulse"));
  EXPECT_TRUE(fs::exists(common::kezery::agent_worktree_path("alpha") / ".git"));
  auto first = rows();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].session_uuid, "uuid1");
  EXPECT_EQ(first[0].trigger, "pulse");
  EXPECT_TRUE(common::time::parse_rfc3339(first[0].ts)) << first[0].ts;
  // The time is written in UTC with a final Z, not with a numeric offset.
  EXPECT_EQ(first[0].ts.back(), 'Z');

  // The second pulse finds the row of the first and renews it. That is why four rows remain after
  // five appends, with pulse still in front.
  for (auto t : {"boot", "commune", "signoff", "pulse"})
    ASSERT_TRUE(common::session_log::append_session_entry("alpha", "uuid1", t));
  std::vector<std::string> triggers;
  for (const auto& r : rows()) triggers.push_back(r.trigger);
  EXPECT_EQ(triggers, (std::vector<std::string>{"pulse", "boot", "commune", "signoff"}));
  // Appends never commit.
  EXPECT_EQ(commit_count(common::kezery::agent_worktree_path("alpha")), 1);
}

TEST_F(SessionLog, ARefreshKeepsThePlaceAndTheLogIsRewrittenCanonically) {
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("alpha"));
  write(log(),
        R"({"ts":"2020-01-01T00:00:00Z","session_uuid":"s","trigger":"pulse","extra":1})"
        "\n"
        "garbage\n" +
            common::session_log::compose_session_line("2020-01-01T00:00:01Z", "other", "boot") +
            common::session_log::compose_session_line("2020-01-01T00:00:02Z", "s", "pulse"));
  // The pair s and pulse is in the log twice. The append renews the first match and leaves the
  // later duplicate alone; the garbage line and the extra key vanish because the file is written
  // anew from the parsed rows.
  ASSERT_TRUE(common::session_log::append_session_entry("alpha", "s", "pulse"));
  auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  // Only the first row of the pair gets the new time.
  EXPECT_EQ(after[0].session_uuid, "s");
  EXPECT_NE(after[0].ts, "2020-01-01T00:00:00Z");
  EXPECT_EQ(after[1], (SessionEntry{"2020-01-01T00:00:01Z", "other", "boot"}));
  EXPECT_EQ(after[2], (SessionEntry{"2020-01-01T00:00:02Z", "s", "pulse"}));
  // Composing the parsed rows again must give the same bytes as the file, which proves that
  // nothing but plain rows is left in it.
  std::string expected;
  for (const auto& r : after)
    expected += common::session_log::compose_session_line(r.ts, r.session_uuid, r.trigger);
  EXPECT_EQ(testenv::read_text(log()), expected);
}

TEST_F(SessionLog, ALogThatIsNotUtf8KeepsItsReadableRows) {
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("alpha"));
  const std::string a = common::session_log::compose_session_line("t1", "a", "boot");
  const std::string b = common::session_log::compose_session_line("t2", "b", "pulse");
  // The bytes 0xff and 0xfe never occur in UTF-8. They must cost only their own line, not the good
  // rows on either side.
  write(log(), a + "\xff\xfe broken\n" + b);
  ASSERT_TRUE(common::session_log::append_session_entry("alpha", "c", "signoff"));
  auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], (SessionEntry{"t1", "a", "boot"}));
  EXPECT_EQ(after[1], (SessionEntry{"t2", "b", "pulse"}));
  EXPECT_EQ(after[2].session_uuid, "c");

  // A log that cannot be read at all is left alone.
  fs::remove(log());
  // A folder in place of the log makes the read itself fail. The append must then report an error
  // instead of starting a new log as if the old one were empty.
  fs::create_directories(log() / "inside");
  auto r = common::session_log::append_session_entry("alpha", "c", "signoff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrackedError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(log() / "inside"));
}

TEST_F(SessionLog, RejectedCallsLeaveNoTrace) {
  auto bad_trigger = common::session_log::append_session_entry("alpha", "s", "gibberish");
  ASSERT_FALSE(bad_trigger);
  EXPECT_EQ(bad_trigger.error(), TrackedError::invalid_trigger("gibberish"));
  for (auto id : {"../etc", ""}) {
    auto append = common::session_log::append_session_entry(id, "s", "boot");
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error(), TrackedError::invalid_id(id));
    // Sealing checks the id in the same way as appending, before the seed or an agents folder
    // comes into being.
    auto seal = common::session_log::seal_and_rotate(id, 1);
    ASSERT_FALSE(seal);
    EXPECT_EQ(seal.error(), TrackedError::invalid_id(id));
  }
  EXPECT_FALSE(fs::exists(root() / "seed"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(SessionLog, WithoutGitNothingIsWritten) {
  auto path = no_git();
  // The captured text is dropped; the test checks only the returned error and the folders.
  testing::internal::CaptureStderr();
  auto r = common::session_log::append_session_entry("alpha", "s", "boot");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TrackedError::git_unavailable());
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(SessionLog, SealCommitsTheRowsAndEmptiesTheLog) {
  for (auto t : {"boot", "pulse", "commune"})
    ASSERT_TRUE(common::session_log::append_session_entry("alpha", "uuid-7", t));
  const std::string before = testenv::read_text(log());
  auto sealed = common::session_log::seal_and_rotate("alpha", 2);
  ASSERT_TRUE(sealed) << sealed.error().message();
  const fs::path wt = common::kezery::agent_worktree_path("alpha");
  // The subject names the agent and the generation passed in, and the machine follows after a
  // blank line.
  EXPECT_TRUE(git(wt, {"log", "-1", "--format=%B"}).starts_with("sessions: alpha seal gen 2\n\nMachine: "));
  // The helper's output comes without the final line feed, so it is put back before the comparison
  // with the log.
  EXPECT_EQ(git(wt, {"show", "HEAD:sessions.log"}) + "\n", before);
  EXPECT_EQ(common::session_log::parse_session_lines(before).size(), 3u);
  EXPECT_EQ(testenv::read_text(log()), "");

  // An empty, a blank and a missing log seal without a commit.
  const int commits = commit_count(wt);
  ASSERT_TRUE(common::session_log::seal_and_rotate("alpha", 3));
  // White space alone holds no rows, so there is nothing to commit, and the file is left as it is
  // rather than emptied.
  write(log(), "\n \n\t\n");
  ASSERT_TRUE(common::session_log::seal_and_rotate("alpha", 4));
  EXPECT_EQ(testenv::read_text(log()), "\n \n\t\n");
  EXPECT_EQ(commit_count(wt), commits);
  // This agent has no worktree yet. The seal creates one but adds no log file to it.
  ASSERT_TRUE(common::session_log::seal_and_rotate("beta", 1));
  EXPECT_TRUE(fs::exists(common::kezery::agent_worktree_path("beta") / ".git"));
  EXPECT_FALSE(fs::exists(common::kezery::agent_worktree_path("beta") / "sessions.log"));
}

TEST_F(SessionLog, AFailedSealCommitKeepsTheRows) {
  ASSERT_TRUE(common::session_log::append_session_entry("alpha", "u", "boot"));
  ASSERT_TRUE(common::session_log::seal_and_rotate("alpha", 1));
  // The same rows as the last seal: git has nothing to commit.
  write(log(),
        git(common::kezery::agent_worktree_path("alpha"), {"show", "HEAD:sessions.log"}) + "\n");
  // The commit fails because the file equals the one already committed. The log may be emptied
  // only after a commit has succeeded; emptying it earlier would lose the rows here.
  auto again = common::session_log::seal_and_rotate("alpha", 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_EQ(common::session_log::parse_session_lines(testenv::read_text(log())).size(), 1u);
}

// Processes that append at once (a signoff, a boot, the wrapper's pulses)
// each keep their rows.
TEST_F(SessionLog, ConcurrentAppendsLoseNoRow) {
  // Made before the processes start, so that they compete for the log and not for the creation of
  // the worktree.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("alpha"));
  constexpr int kProcesses = 8;
  constexpr int kRows = 10;
  // Each process uses its own range of ids: process 3 writes u30 to u39. No append can therefore
  // refresh another's row, and a missing row means that one process overwrote the work of another.
  auto statuses = testenv::run_forked(kProcesses, [](int p) {
    for (int i = 0; i < kRows; ++i) {
      std::string uuid = "u";
      uuid += std::to_string(p * kRows + i);
      if (!common::session_log::append_session_entry("alpha", uuid, "pulse")) return 1;
    }
    return 0;
  });
  for (std::size_t p = 0; p < statuses.size(); ++p) EXPECT_EQ(statuses[p], 0) << "process " << p;
  // 8 processes with 10 rows each must leave 80 rows.
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kProcesses * kRows));
}

}  // namespace
