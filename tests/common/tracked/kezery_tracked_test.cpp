/*
 * Checks how a bump creates and updates the tracked info record of one agent, given a trigger,
 * project names and an optional branch. The tests work in the home set up by the fixture's base
 * class: they plant or delete the record file, bump, then read the file back and compare fields,
 * key order or raw bytes. A true result means the record was written; false covers both a record
 * that needs no change and an id or file that cannot be used. Tests that plant a record by hand
 * create the agent's worktree first.
 */
#include "common/tracked/kezery_tracked.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/records/types.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "support/tracked_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using common::json::Json;
using Names = std::vector<std::string>;

class TrackedRecordBump : public testenv::TrackedHome {
 protected:
  fs::path record() { return kz::tracked_agent_info_path("alpha"); }
  bool tr_ensure() { return static_cast<bool>(common::tracked::ensure_agent_worktree("alpha")); }
  // A parse failure is reported without stopping the test, and a null value is returned so that
  // the empty result is never dereferenced.
  Json read() {
    auto parsed = common::json::parse(testenv::read_text(record()));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Json();
  }
  // Collects the keys in iteration order, not sorted, so that a test can check the order in which
  // they stand in the file.
  std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // The default branch is an empty string, not an absent one. The two differ: without a branch, an
  // existing project entry keeps the one it has.
  bool bump(std::string_view trigger, const Names& names = {},
            const std::optional<std::string>& branch = std::string()) {
    return common::kezery_tracked::bump_tracked_agent_info("alpha", trigger, names, branch);
  }
};

TEST_F(TrackedRecordBump, FirstBootWritesANewRecord) {
  ASSERT_TRUE(bump("boot"));
  // No test step made the worktree, so the bump itself must have created it.
  EXPECT_TRUE(fs::exists(kz::agent_worktree_path("alpha") / ".git"));
  Json j = read();
  EXPECT_EQ(keys(j), (Names{"agent_id", "last_started", "last_machine_name", "machine_history",
                            "project_history", "last_project_name"}));
  // Taken from the record rather than from the clock, so a second boundary cannot break the
  // comparison below. It also proves that one time stamps the start and both ends of the machine
  // entry.
  const std::string now = j["last_started"].get<std::string>();
  EXPECT_TRUE(common::time::parse_rfc3339(now)) << now;
  EXPECT_EQ(j["agent_id"], "alpha");
  EXPECT_EQ(j["last_machine_name"], machine_);
  EXPECT_EQ(common::json::dump_compact(j["machine_history"]),
            R"([{"name":")" + machine_ + R"(","first_seen":")" + now + R"(","last_seen":")" + now +
                R"("}])");
  EXPECT_EQ(j["project_history"], Json::array());
  EXPECT_TRUE(j["last_project_name"].is_null());
  // Compact, no final line feed.
  EXPECT_EQ(testenv::read_text(record()), common::json::dump_compact(j));
}

TEST_F(TrackedRecordBump, TriggersUpdateTheirFields) {
  struct Case {
    std::string trigger;
    Names names;
    bool started;
    bool projects;
  };
  // Only boot and migrate set the start time; only migrate, commune and signoff touch the
  // projects. A signoff without names has no project to record. Pulse and the wrongly cased Boot
  // change neither, yet they still write a record with the machine name.
  for (const auto& c : std::vector<Case>{{"boot", {"foo"}, true, false},
                                         {"migrate", {"foo"}, true, true},
                                         {"commune", {"foo"}, false, true},
                                         {"signoff", {"foo", "bar"}, false, true},
                                         {"signoff", {}, false, false},
                                         {"pulse", {"foo"}, false, false},
                                         {"Boot", {"foo"}, false, false}}) {
    // Each round starts without a record, so a field left by the previous trigger cannot satisfy a
    // check.
    fs::remove(record());
    ASSERT_TRUE(bump(c.trigger, c.names, "main")) << c.trigger;
    Json j = read();
    // In a new record the start time is an empty string until a starting trigger sets it, so the
    // key is present either way.
    EXPECT_EQ(j["last_started"] != "", c.started) << c.trigger;
    EXPECT_EQ(j["last_machine_name"], machine_) << c.trigger;
    if (c.projects) {
      // The first name given becomes the last project: a signoff with foo and bar stores foo here,
      // while the history holds both in the order given.
      EXPECT_EQ(j["last_project_name"], c.names.front()) << c.trigger;
      ASSERT_EQ(j["project_history"].size(), c.names.size()) << c.trigger;
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(j["project_history"][i]["name"], c.names[i]);
        EXPECT_EQ(j["project_history"][i]["branch"], "main");
      }
    } else {
      EXPECT_TRUE(j["last_project_name"].is_null()) << c.trigger;
      EXPECT_EQ(j["project_history"], Json::array()) << c.trigger;
    }
    // The typed reader must accept the record after each trigger, including those that leave the
    // start time empty.
    EXPECT_TRUE(common::types::TrackedAgentInfo::from_json(testenv::read_text(record())))
        << c.trigger;
  }
}

TEST_F(TrackedRecordBump, NothingChangedWritesNothing) {
  // Retried when a second boundary falls between the two calls.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove(record());
    // Read before the first bump and compared after the second: if it is still the same, both
    // bumps ran within one second and had the same time to store.
    const std::string before = common::time::now_iso_utc();
    ASSERT_TRUE(bump("commune", {"foo"}, "main"));
    const std::string bytes = testenv::read_text(record());
    auto stamp = fs::last_write_time(record());
    bool second = bump("commune", {"foo"}, "main");
    // Must come before the checks, because in a new second the entry's time differs and the second
    // bump is right to write.
    if (common::time::now_iso_utc() != before) continue;
    EXPECT_FALSE(second);
    EXPECT_EQ(testenv::read_text(record()), bytes);
    EXPECT_EQ(fs::last_write_time(record()), stamp);
    return;
  }
  GTEST_SKIP() << "the clock crossed a second in every attempt";
}

TEST_F(TrackedRecordBump, LegacyProjectNamesBecomeEntries) {
  ASSERT_TRUE(tr_ensure());
  write(record(), R"({"agent_id":"alpha","project_history":["foo"]})");
  ASSERT_TRUE(bump("commune", {"foo"}, "main"));
  Json j = read();
  ASSERT_EQ(j["project_history"].size(), 1u);
  EXPECT_EQ(j["project_history"][0]["name"], "foo");
  EXPECT_EQ(j["project_history"][0]["branch"], "main");

  // The same project stands here twice, as a bare name and as a full entry. The bump folds them
  // into one entry that takes the new branch dev, keeps T0 as its first time and gets a new last
  // time.
  write(record(), R"({"agent_id":"alpha","project_history":["foo",)"
                  R"({"name":"foo","branch":"main","first_seen":"T0","last_seen":"T0"}]})");
  ASSERT_TRUE(bump("commune", {"foo"}, "dev"));
  j = read();
  ASSERT_EQ(j["project_history"].size(), 1u);
  EXPECT_EQ(j["project_history"][0]["branch"], "dev");
  EXPECT_EQ(j["project_history"][0]["first_seen"], "T0");
  EXPECT_NE(j["project_history"][0]["last_seen"], "T0");

  // A boot leaves bare names alone.
  write(record(), R"({"agent_id":"alpha","project_history":["foo"]})");
  ASSERT_TRUE(bump("boot"));
  EXPECT_EQ(read()["project_history"], Json::array({"foo"}));
}

TEST_F(TrackedRecordBump, ForeignKeysAndKeyOrderSurvive) {
  ASSERT_TRUE(tr_ensure());
  // The keys custom and tail are unknown to the record, and the known ones stand in another order
  // than in a new record. An update must change values in place rather than rebuild the object.
  write(record(), R"({"custom":1,"agent_id":"alpha","last_started":"x","last_machine_name":"m",)"
                  R"("last_project_name":"p","machine_history":[],"project_history":[)"
                  R"({"name":"p","branch":"b","first_seen":"T","last_seen":"T"}],"tail":[true]})");
  // A signoff does not count as a start, so the planted start time x must still be there
  // afterwards.
  ASSERT_TRUE(bump("signoff", {"p"}, std::nullopt));
  Json j = read();
  EXPECT_EQ(keys(j), (Names{"custom", "agent_id", "last_started", "last_machine_name",
                            "last_project_name", "machine_history", "project_history", "tail"}));
  EXPECT_EQ(j["custom"], 1);
  EXPECT_EQ(j["last_started"], "x");
  // Without a branch the entry keeps its own.
  EXPECT_EQ(j["project_history"][0]["branch"], "b");
}

TEST_F(TrackedRecordBump, UnusableRecords) {
  ASSERT_TRUE(tr_ensure());
  // Not an object: left alone.
  write(record(), "[1,2]");
  // The text is valid JSON, so it is not treated as corrupt: no copy is set aside and no new
  // record replaces it.
  EXPECT_FALSE(bump("boot"));
  EXPECT_EQ(testenv::read_text(record()), "[1,2]");

  // Not JSON, or not UTF-8: kept beside the new record.
  for (const std::string& broken : {std::string("{not json"), std::string("{\"a\":\"\xff\"}")}) {
    // Removes the copies kept in the previous round, so that the count of exactly one below speaks
    // for this round alone.
    for (const auto& e : fs::directory_iterator(kz::agent_worktree_path("alpha"))) {
      if (platform::file_name_utf8(e.path()).starts_with("info.json.corrupt."))
        fs::remove(e.path());
    }
    write(record(), broken);
    ASSERT_TRUE(bump("boot"));
    EXPECT_EQ(read()["agent_id"], "alpha");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(kz::agent_worktree_path("alpha"))) {
      if (platform::file_name_utf8(e.path()).starts_with("info.json.corrupt."))
        kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // The kept copy must hold the broken bytes unchanged, the invalid byte 0xff included.
    EXPECT_EQ(testenv::read_text(kept[0]), broken);
  }

  // Any other read error: left alone.
  fs::remove(record());
  // A folder at the record's path makes the read fail for a reason other than bad content. The
  // folder inside it shows afterwards that nothing was moved or deleted.
  fs::create_directories(record() / "inside");
  EXPECT_FALSE(bump("boot"));
  EXPECT_TRUE(fs::is_directory(record() / "inside"));
}

TEST_F(TrackedRecordBump, InvalidIdsTouchNothing) {
  // Joined to a folder path, this id would lead out of it, so the id has to be rejected before a
  // path is built from it or a folder is made.
  EXPECT_FALSE(
      common::kezery_tracked::bump_tracked_agent_info("../etc", "boot", {}, std::string()));
  EXPECT_FALSE(common::kezery_tracked::bump_tracked_agent_info("", "boot", {}, std::string()));
  EXPECT_FALSE(fs::exists(root() / "seed"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

}  // namespace
