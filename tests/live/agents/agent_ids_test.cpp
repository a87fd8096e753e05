#include "live/agents/agent_ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "platform/path_text.hpp"
#include "support/child_runs.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ai = live::agent_ids;
using ai::AgentEntry;
using ai::AgentIdsState;
using ai::BumpEvent;
using testenv::read_text;

// 2021-03-04T05:06:07Z, the modification time the fixture gives its files.
constexpr std::int64_t kMtime = 1614834367;
const std::string kMtimeText = "2021-03-04T05:06:07Z";
// How many ids each process bumps in the concurrent case.
constexpr int kConcurrentBumps = 25;

class AgentIds : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  fs::path file_ = tmp_.path() / "proj" / ".claude" / "LIVE_AGENT_IDS.json";

  void put(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    const auto at =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kMtime)));
    fs::last_write_time(file_, at);
  }
  std::vector<fs::path> kept_aside() {
    std::vector<fs::path> out;
    if (!fs::exists(file_.parent_path())) return out;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) {
      if (platform::file_name_utf8(e.path()).starts_with("LIVE_AGENT_IDS.json.corrupt.")) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(AgentIds, ReaderTakesEachFormAndFallsBackQuietly) {
  struct Case {
    std::string text;
    AgentIdsState expected;
  };
  const std::vector<Case> cases = {
      {R"({"version":2,"ids":[{"id":"a","last_active":"2020-01-01T00:00:00Z"}],"last_used":"a"})",
       {2, {{"a", "2020-01-01T00:00:00Z"}}, "a"}},
      // Entries without a usable time take the file's modification time.
      {R"({"version":2,"ids":[{"id":"a"},{"id":"b","last_active":7},{"id":"c","last_active":""}],"last_used":""})",
       {2, {{"a", kMtimeText}, {"b", kMtimeText}, {"c", kMtimeText}}, ""}},
      // Version 1: bare ids, no version.
      {R"({"ids":["a","b"],"last_used":"a"})", {1, {{"a", kMtimeText}, {"b", kMtimeText}}, "a"}},
      {R"({"ids":[],"last_used":""})", {1, {}, ""}},
      {R"({"ids":[""]})", {1, {{"", kMtimeText}}, ""}},
      // Wrong types fall back element by element or key by key.
      {R"({"version":"2","ids":[1,null,true,["a"],{"id":""},{"id":5},{"last_active":"x"},{"id":"ok"}],"last_used":3})",
       {1, {{"ok", kMtimeText}}, ""}},
      {R"({"version":-1,"ids":{"id":"a"},"last_used":"z"})", {1, {}, "z"}},
      {R"({"version":7,"other":1})", {7, {}, ""}},
      {R"(["a","b"])", {1, {}, ""}},
      {R"("text")", {1, {}, ""}},
  };
  for (const auto& c : cases) {
    put(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ai::read_from(file_), c.expected) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
  }
}

TEST_F(AgentIds, ReaderGivesTheEmptyRecordForWhatIsNoList) {
  const AgentIdsState empty{2, {}, ""};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ai::read_from(file_), empty);  // missing
  put("\xff\xfe not utf-8");
  EXPECT_EQ(ai::read_from(file_), empty);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  for (const std::string text : {"not json", "", R"({"ids":[],"ids":[]})"}) {
    put(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ai::read_from(file_), empty) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        err.starts_with("[agent_ids] malformed JSON at " + platform::path_utf8(file_) + ": "))
        << err;
    EXPECT_TRUE(err.ends_with(" \u2014 treating as empty\n")) << err;
  }

  fs::remove(file_);
  fs::create_directories(file_);  // a folder where the file should be
  EXPECT_EQ(ai::read_from(file_), empty);
}

TEST_F(AgentIds, WriterWritesTheExactText) {
  ASSERT_TRUE(ai::write_to(file_, {1, {{"a", "2020-01-01T00:00:00Z"}, {"b\"\xc3\xa9", "t"}}, "a"}));
  EXPECT_EQ(read_text(file_),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"last_active\": \"2020-01-01T00:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\\\"\xc3\xa9\",\n"
            "      \"last_active\": \"t\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"a\"\n"
            "}");
  ASSERT_TRUE(ai::write_to(file_, {}));
  EXPECT_EQ(read_text(file_), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
  EXPECT_EQ(ai::read_from(file_), (AgentIdsState{2, {}, ""}));
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);

  // Missing parents are made; a file in the way of one is the error.
  const fs::path deep = tmp_.path() / "x" / "y" / "LIVE_AGENT_IDS.json";
  ASSERT_TRUE(ai::write_to(deep, {}));
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_FALSE(ai::write_to(deep / "z" / "LIVE_AGENT_IDS.json", {}));
}

TEST_F(AgentIds, BumpsRefreshAddAndMoveLastUsedByEvent) {
  ai::bump(file_, "a", BumpEvent::Start);
  auto s = ai::read_from(file_);
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.last_used, "a");
  EXPECT_LE(std::abs(ai::iso_to_epoch(s.ids[0].last_active) - common::time::now_unix()), 5);

  ai::bump(file_, "b", BumpEvent::Revive);
  EXPECT_EQ(ai::read_from(file_).last_used, "b");
  for (auto event : {BumpEvent::Commune, BumpEvent::Reattach, BumpEvent::EchoCommune}) {
    ai::bump(file_, "c", event);
    EXPECT_EQ(ai::read_from(file_).last_used, "b");
  }
  s = ai::read_from(file_);
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_EQ(s.ids[2].id, "c");

  // Only the first entry of an id is refreshed; order and other times stay.
  put(R"({"version":2,"ids":[{"id":"A","last_active":"2020-01-01T00:00:00Z"},)"
      R"({"id":"B","last_active":"2020-02-02T00:00:00Z"},{"id":"A","last_active":"2020-03-03T00:00:00Z"}],"last_used":"B"})");
  ai::bump(file_, "A", BumpEvent::Commune);
  s = ai::read_from(file_);
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_NE(s.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(s.ids[1], (AgentEntry{"B", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(s.ids[2], (AgentEntry{"A", "2020-03-03T00:00:00Z"}));
  EXPECT_EQ(s.last_used, "B");

  // A version-1 file comes back in version 2 with every id.
  put(R"({"ids":["x","y"],"last_used":"x"})");
  ai::bump(file_, "y", BumpEvent::Reattach);
  s = ai::read_from(file_);
  EXPECT_EQ(s.version, 2u);
  ASSERT_EQ(s.ids.size(), 2u);
  EXPECT_EQ(s.ids[0], (AgentEntry{"x", kMtimeText}));
  EXPECT_EQ(s.ids[1].id, "y");
  EXPECT_EQ(s.last_used, "x");
  EXPECT_TRUE(kept_aside().empty());

  // Many ids in one write, as so many bumps in order would leave the list;
  // none leaves it as it was.
  put(R"({"version":2,"ids":[{"id":"B","last_active":"2020-02-02T00:00:00Z"}],"last_used":"B"})");
  ai::bump_all(file_, {"C", "B", "D"}, BumpEvent::Reattach);
  s = ai::read_from(file_);
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_EQ(s.ids[0].id, "B");
  EXPECT_NE(s.ids[0].last_active, "2020-02-02T00:00:00Z");
  EXPECT_EQ(s.ids[1].id, "C");
  EXPECT_EQ(s.ids[2].id, "D");
  EXPECT_EQ(s.last_used, "B");
  const auto before = testenv::read_text(file_);
  ai::bump_all(file_, {}, BumpEvent::Start);
  EXPECT_EQ(testenv::read_text(file_), before);
}

TEST_F(AgentIds, BumpKeepsWhatItCannotReadBesideTheNewList) {
  for (const std::string text : {"not json {", "\xff\xfe", R"(["a"])"}) {
    for (const auto& p : kept_aside()) fs::remove(p);
    put(text);
    testing::internal::CaptureStderr();
    ai::bump(file_, "fresh", BumpEvent::Start);
    (void)testing::internal::GetCapturedStderr();
    auto s = ai::read_from(file_);
    ASSERT_EQ(s.ids.size(), 1u) << text;
    EXPECT_EQ(s.ids[0].id, "fresh");
    EXPECT_EQ(s.last_used, "fresh");
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_text(aside[0]), text);
  }
}

TEST(AgentIdsTime, IsoToEpoch) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0},
      {"not-a-timestamp", 0},
      {"2021-03-04T05:06:07Z", kMtime},
      {"2021-03-04t05:06:07.999z", kMtime},
      {"2021-03-04 07:06:07+02:00", kMtime},
      {"2021-03-04T05:06:07", 0},
  };
  for (const auto& [text, epoch] : cases) EXPECT_EQ(ai::iso_to_epoch(text), epoch) << text;
  EXPECT_LE(std::abs(ai::iso_to_epoch(ai::current_iso_utc()) - common::time::now_unix()), 1);
}

// One of the processes of the case below: 25 bumps of ids of its own into
// the list KEZ_T_AGENT_IDS names, each bump followed by a read that must find
// a whole list holding the id it bumped.
TEST(AgentIdsChild, BumpsAndReadsItsOwnIds) {
  const auto p = testenv::child_number();
  const auto file = platform::env::get("KEZ_T_AGENT_IDS");
  if (!p || !file) GTEST_SKIP() << "runs only as a child";
  for (int i = 0; i < kConcurrentBumps; ++i) {
    // Appended piece by piece: g++ 12 warns wrongly on "p" + std::to_string(p).
    std::string id = "p";
    id += std::to_string(*p);
    id += '-';
    id += std::to_string(i);
    ai::bump(platform::path_from_utf8(*file), id, BumpEvent::Commune);
    // Read as the tool reads it: on Windows the C runtime's own open shares
    // no deletion, and a file being replaced refuses it for a moment.
    auto read = common::text_file::read_text_file(platform::path_from_utf8(*file),
                                                  common::text_file::FileKind::AgentIds);
    ASSERT_TRUE(read) << read.error().message();
    const std::string text = std::move(read).value();
    auto parsed = common::json::parse(text);
    ASSERT_TRUE(parsed && parsed->is_object()) << text;
    bool mine = false;
    for (const auto& e : (*parsed)["ids"]) mine = mine || e["id"] == id;
    ASSERT_TRUE(mine) << id << " missing from " << text;
  }
}

// Eight processes bump 25 ids each into one list at once: every bump of every
// process finds a whole list, and no bump is lost. (Each bump rewrites the
// whole list and syncs it: a hundred each outran the hang limit on a loaded
// machine; the live-road load test raises such counts by a variable.)
TEST_F(AgentIds, ConcurrentBumpsLoseNothing) {
  ASSERT_TRUE(ai::write_to(file_, {}));
  constexpr int kProcesses = 8;
  testenv::RunOptions options;
  options.env["KEZ_T_AGENT_IDS"] = platform::path_utf8(file_);
  const auto runs =
      testenv::run_children(kProcesses, "AgentIdsChild.BumpsAndReadsItsOwnIds", {}, options);
  for (std::size_t p = 0; p < runs.size(); ++p) {
    EXPECT_EQ(runs[p].status, 0) << "process " << p << ":\n" << runs[p].out << runs[p].err;
  }
  auto s = ai::read_from(file_);
  EXPECT_EQ(s.ids.size(), static_cast<std::size_t>(kProcesses * kConcurrentBumps));
  EXPECT_TRUE(kept_aside().empty());
}

}  // namespace
