// Live agents' small state files under load: 8 processes at once, each doing
// communes, agent-id list bumps, commune-cursor writes and session-log rows,
// while another process reads every one of those files as fast as it can.
// Every read finds a whole file, and no commune, list entry or log row is
// lost.
//
// Each writer does 25 rounds by default; KEZ_FAULT_LIVE_EACH raises it (100
// makes the full load).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session_log.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/commands/commune.hpp"
#include "platform/path_text.hpp"
#include "support/child_runs.hpp"
#include "support/fault_load.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

constexpr int kWriters = 8;

std::string body_of(int writer, int round) {
  std::string out = "c-";
  out += std::to_string(writer);
  out += '-';
  out += std::to_string(round);
  return out;
}

std::string uuid_of(int writer, int round) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", writer * 100000 + round);
  return text;
}

// The whole file as this tool reads it, or nothing when it is not there
// (yet). (On Windows the C runtime's own open shares no deletion, and a file
// being replaced refuses it for a moment.)
std::optional<std::string> read_if_there(const fs::path& path) {
  auto text = common::text_file::read_text_file(path, common::text_file::FileKind::StoredFile);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  EXPECT_TRUE(text) << platform::path_utf8(path) << ": " << text.error().message();
  return text ? std::move(text).value() : std::string();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every line one object with the three keys of a row.
bool session_rows_parse(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) return false;  // a row always ends with a line feed
    auto row = common::json::parse(std::string_view(text).substr(start, end - start));
    if (!row || !row->is_object()) return false;
    for (const char* key : {"ts", "session_uuid", "trigger"}) {
      auto it = row->find(key);
      if (it == row->end() || !it->is_string()) return false;
    }
    start = end + 1;
  }
  return true;
}

// Each writer leaves a mark in `marks` when it is done; the reader reads
// until it finds them all, and once more after.
fs::path done_mark(const fs::path& marks, int n) { return marks / ("done-" + std::to_string(n)); }

// One of the processes of the case below, in the parent's home and
// repository: writer n (below kWriters) does its rounds, the last one reads.
TEST(LiveLoadChild, WritesOrReads) {
  const auto n = testenv::child_number();
  const auto marks = platform::env::get("KEZ_T_MARKS");
  if (!n || !marks) GTEST_SKIP() << "runs only as a child";
  const testenv::SharedWithParent shared;
  const int each = testenv::count_from_env("KEZ_FAULT_LIVE_EACH", 25);
  const fs::path marks_dir = platform::path_from_utf8(*marks);
  if (*n == kWriters) {
    const fs::path log = kz::agent_worktree_path("alpha") / "sessions.log";
    const fs::path ids = live::agent_ids::AGENT_IDS_PATH;
    const fs::path cursor = kz::last_commune_epoch_path("alpha");
    const auto writers_done = [&] {
      for (int w = 0; w < kWriters; ++w) {
        if (!fs::exists(done_mark(marks_dir, w))) return false;
      }
      return true;
    };
    for (bool last = false; !last;) {
      last = writers_done();
      if (auto text = read_if_there(ids)) {
        auto parsed = common::json::parse(*text);
        EXPECT_TRUE(parsed && parsed->is_object() && parsed->contains("version"))
            << "agent-id list: " << *text;
      }
      if (auto text = read_if_there(cursor)) {
        EXPECT_TRUE(all_digits(*text)) << "cursor: " << *text;
      }
      if (auto text = read_if_there(log)) {
        EXPECT_TRUE(session_rows_parse(*text)) << "sessions.log: " << *text;
      }
    }
    return;
  }
  const std::string own = "agent-" + std::to_string(*n);
  for (int round = 0; round < each; ++round) {
    EXPECT_TRUE(live::commune::commune_result("alpha", body_of(*n, round))) << round;
    live::agent_ids::bump(live::agent_ids::AGENT_IDS_PATH, own,
                          live::agent_ids::BumpEvent::Commune);
    common::commune_cursor::write_last_commune_epoch("alpha", common::time::now_unix());
    EXPECT_TRUE(common::session_log::append_session_entry("alpha", uuid_of(*n, round), "pulse"))
        << round;
  }
  testenv::write_file(done_mark(marks_dir, *n), "");
}

class LiveLoad : public testenv::LiveHome {
 protected:
  const int each_ = testenv::count_from_env("KEZ_FAULT_LIVE_EACH", 25);
};

TEST_F(LiveLoad, EightWritersLoseNothingAndEveryReadFindsAWholeFile) {
  testenv::write_file(kz::info_file("alpha"), testenv::perch_record("alpha", "live", "\"BUSY\""));
  // The Psyche has a perch but is not in service: every commune is spooled.
  testenv::write_file(kz::info_file("alpha-psyche"),
                      testenv::perch_record("alpha-psyche", "psyche", "\"BUSY\""));
  const fs::path log = worktree("alpha") / "sessions.log";
  const fs::path ids = repo_ / live::agent_ids::AGENT_IDS_PATH;
  const fs::path cursor = kz::last_commune_epoch_path("alpha");

  testenv::RunOptions options;
  options.env["KEZ_T_MARKS"] = platform::path_utf8(tmp_.path());
  options.timeout_ms = testenv::kRunHangMs * std::max(1, each_ / 25);
  const auto runs = testenv::run_children(
      kWriters + 1, "LiveLoadChild.WritesOrReads",
      {"ZUT_HOME", "HOME", "CLAUDE_CONFIG_DIR", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
       "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"},
      options);
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kWriters + 1));
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, 0) << "writer " << i << ":\n" << runs[i].out << runs[i].err;
  }
  EXPECT_EQ(runs.back().status, 0) << "the reader found a file part-written:\n"
                                   << runs.back().out << runs.back().err;

  std::set<std::string> want;
  for (int n = 0; n < kWriters; ++n) {
    for (int round = 0; round < each_; ++round) want.insert(body_of(n, round));
  }
  auto rows = common::spool::peek_all("alpha-psyche", kz::kezery_dir());
  ASSERT_TRUE(rows);
  std::multiset<std::string> spooled;
  for (const auto& row : *rows) {
    const auto open = row.body.rfind('>', row.body.size() - std::string("</EVENT>").size() - 1);
    spooled.insert(row.body.substr(open + 1, row.body.size() - open - 1 - 8));
  }
  EXPECT_EQ(spooled, std::multiset<std::string>(want.begin(), want.end()));

  auto list = live::agent_ids::read_from(ids);
  std::set<std::string> listed;
  for (const auto& entry : list.ids) listed.insert(entry.id);
  std::set<std::string> agents = {"alpha"};
  for (int n = 0; n < kWriters; ++n) agents.insert("agent-" + std::to_string(n));
  EXPECT_EQ(listed, agents);

  std::set<std::string> logged;
  for (const auto& row : common::session_log::parse_session_lines(testenv::read_text(log))) {
    EXPECT_EQ(row.trigger, "pulse");
    logged.insert(row.session_uuid);
  }
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(kWriters * each_));
  EXPECT_TRUE(all_digits(testenv::read_text(cursor)));
}

}  // namespace
