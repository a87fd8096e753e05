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
#include "common/base/time.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session_log.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/commands/commune.hpp"
#include "support/fault_load.hpp"
#include "support/forked.hpp"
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

// The whole file, or nothing when it is not there (yet).
std::optional<std::string> read_if_there(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return testenv::read_text(path);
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
  // Each writer leaves a mark when it is done; the reader reads until it
  // finds them all, and once more after.
  const auto done_mark = [&](int n) { return tmp_.path() / ("done-" + std::to_string(n)); };
  const auto writers_done = [&] {
    for (int n = 0; n < kWriters; ++n) {
      if (!fs::exists(done_mark(n))) return false;
    }
    return true;
  };

  auto statuses = testenv::run_forked(
      kWriters + 1,
      [&](int n) {
        if (n == kWriters) {
          int bad = 0;
          for (bool last = false; !last;) {
            last = writers_done();
            if (auto text = read_if_there(ids)) {
              auto parsed = common::json::parse(*text);
              if (!parsed || !parsed->is_object() || !parsed->contains("version")) {
                std::fprintf(stderr, "agent-id list: %s\n", text->c_str());
                ++bad;
              }
            }
            if (auto text = read_if_there(cursor); text && !all_digits(*text)) {
              std::fprintf(stderr, "cursor: %s\n", text->c_str());
              ++bad;
            }
            if (auto text = read_if_there(log); text && !session_rows_parse(*text)) {
              std::fprintf(stderr, "sessions.log: %s\n", text->c_str());
              ++bad;
            }
          }
          return bad == 0 ? 0 : 1;
        }
        int failures = 0;
        const std::string own = "agent-" + std::to_string(n);
        for (int round = 0; round < each_; ++round) {
          if (!live::commune::commune_result("alpha", body_of(n, round))) ++failures;
          live::agent_ids::bump(live::agent_ids::AGENT_IDS_PATH, own,
                                live::agent_ids::BumpEvent::Commune);
          common::commune_cursor::write_last_commune_epoch("alpha", common::time::now_unix());
          if (!common::session_log::append_session_entry("alpha", uuid_of(n, round), "pulse")) {
            ++failures;
          }
        }
        testenv::write_file(done_mark(n), "");
        return failures == 0 ? 0 : 1;
      },
      testenv::kRunHangMs * std::max(1, each_ / 25));
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kWriters + 1));
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 0) << "writer " << i;
  EXPECT_EQ(statuses.back(), 0) << "the reader found a file part-written";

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
