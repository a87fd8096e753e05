/*
 * Checks how worker perches are made, recorded and retired under the nested folder of the perch
 * that owns them. Some tests call spawn_worker_perch in this process, and others run the kez
 * binary with hook JSON on its standard input. Both work on the same home folder, so what a child
 * process writes can be read back here. The state that matters between calls is on disk: the
 * counter file beside the nested folder, and the worker folders themselves.
 */
#include "kez/hook_subagent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/home/perches.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = kez::hook_subagent;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WorkerPerch : public testenv::PerchHome {
 protected:
  // A spawn makes nothing for a parent without a folder, so each test starts with atlas in place.
  void SetUp() override { perch_as("atlas", "live", R"("BUSY")", true); }
  fs::path nested_ = kezery_ / "atlas" / "nested";
  fs::path counter_ = kezery_ / "atlas" / ".working-counter";

  // The child finds the home through ZUT_HOME; without it, the files it writes would not be the
  // ones the tests look at.
  testenv::RunResult hook(const std::string& word, const std::string& input) {
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.input = input;
    return testenv::run_kez({word}, options);
  }
};

TEST_F(WorkerPerch, FirstWorkersAndTheirRecords) {
  const auto owner = platform::current_pid();
  EXPECT_EQ(hs::spawn_worker_perch("atlas", "sess-1", "agent-1", owner), "atlas-w1");
  EXPECT_TRUE(fs::is_directory(nested_ / "atlas-w1" / "inbox"));
  EXPECT_TRUE(fs::exists(nested_ / "atlas-w1" / "ready"));
  EXPECT_FALSE(fs::exists(kezery_ / "atlas-w1"));
  EXPECT_EQ(read_all(counter_), "1");
  auto info = common::types::read_info_at(nested_ / "atlas-w1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kez_id, "atlas-w1");
  EXPECT_EQ(info->mode, "working");
  // A worker records no process of its own. Whether it is online follows from parent_pid, as the
  // later tests show.
  EXPECT_EQ(info->pid.as_number(), 0U);
  EXPECT_EQ(info->session_id, "sess-1");
  EXPECT_EQ(info->state, common::types::PerchState::Working);
  EXPECT_EQ(info->parent_pid, owner);
  EXPECT_EQ(info->parent_id, "atlas");
  EXPECT_EQ(info->agent_id, "agent-1");
  EXPECT_EQ(info->cwd, std::nullopt);
  EXPECT_TRUE(info->project_history.empty());
  // The local time with its offset.
  EXPECT_EQ(info->started.size(), 25U) << info->started;
  // The 25 characters are ten of date, the T at index 10, eight of time and six of offset, as in
  // 2026-03-29T15:30:00+02:00.
  EXPECT_EQ(info->started[10], 'T');

  EXPECT_EQ(hs::spawn_worker_perch("atlas", std::nullopt, std::nullopt, owner), "atlas-w2");
  EXPECT_EQ(read_all(counter_), "2");
  const std::string record = read_all(nested_ / "atlas-w2" / "info.json");
  // The raw text is searched because the two absent ids are written differently: a missing session
  // id becomes an empty string, while a missing agent id leaves its key out.
  EXPECT_NE(record.find(R"("pid":0,"session_id":"","state":"working")"), std::string::npos)
      << record;
  EXPECT_EQ(record.find("agent_id"), std::string::npos);

  // No parent folder: nothing is made.
  EXPECT_EQ(hs::spawn_worker_perch("nobody", std::nullopt, std::nullopt, owner), std::nullopt);
  EXPECT_FALSE(fs::exists(kezery_ / "nobody"));
  EXPECT_EQ(hs::spawn_worker_perch("../x", std::nullopt, std::nullopt, owner), std::nullopt);
}

TEST_F(WorkerPerch, CounterTexts) {
  // The counter holds the last number given. Surrounding white space and a plus sign are accepted,
  // so " 41\n" gives 42; text that is no usable count starts again at 1, including a negative
  // number and one too large.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {" 41\n", "atlas-w42"}, {"+7", "atlas-w8"},          {"abc", "atlas-w1"}, {"", "atlas-w1"},
      {"-3", "atlas-w1"},     {"99999999999", "atlas-w1"}, {"4 2", "atlas-w1"},
  };
  for (const auto& [text, expected] : rows) {
    // Workers left from the row before would hold their numbers: with atlas-w1 still there, "abc"
    // could not give atlas-w1 again.
    fs::remove_all(nested_);
    testenv::write_file(counter_, text);
    auto id = hs::spawn_worker_perch("atlas", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(id, expected) << text;
    // The first seven characters are "atlas-w", so for atlas-w42 the counter must read "42".
    EXPECT_EQ(read_all(counter_), expected.substr(7)) << text;
  }
}

TEST_F(WorkerPerch, ATakenNumberIsNeverReused) {
  // The counter lost while workers remain: the next free number is taken,
  // never an existing worker's folder.
  ASSERT_EQ(hs::spawn_worker_perch("atlas", "s", "first", std::nullopt), "atlas-w1");
  // A bare folder without a record is enough to hold a number. With the counter gone the search
  // starts at 1, passes over 1 and 2, and takes 3, which the counter then records.
  fs::create_directories(nested_ / "atlas-w2");
  fs::remove(counter_);
  EXPECT_EQ(hs::spawn_worker_perch("atlas", "s", "second", std::nullopt), "atlas-w3");
  EXPECT_EQ(common::types::read_info_at(nested_ / "atlas-w1")->agent_id, "first");
  EXPECT_EQ(read_all(counter_), "3");
}

TEST_F(WorkerPerch, SixteenAtOnceGetSixteenWorkers) {
  // Sixteen starts at once, each from a thread of its own.
  std::vector<testenv::RunResult> results(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          hook("hook-subagent-start",
               R"({"session_id":"s1","agent_id":"agent-)" + std::to_string(i) + "\"}");
    });
  }
  // The results may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Two hooks that shared a folder would overwrite each other's record, so sixteen folders must
  // also hold sixteen different agent ids.
  std::set<std::string> agents;
  std::size_t workers = 0;
  for (const auto& entry : fs::directory_iterator(nested_)) {
    ++workers;
    auto info = common::types::read_info_at(entry.path());
    ASSERT_TRUE(info) << entry.path();
    EXPECT_EQ(info->kez_id, platform::file_name_utf8(entry.path()));
    agents.insert(info->agent_id.value_or(""));
  }
  EXPECT_EQ(workers, 16U);
  EXPECT_EQ(agents.size(), 16U);
}

TEST_F(WorkerPerch, OnlineWhileItsOwnerLivesAndRetiredAtStop) {
  // The hook's owner is this test process (or a Claude Code process above
  // it): alive for the whole test.
  auto start = hook("hook-subagent-start", R"({"session_id":"s1","agent_id":"ag-7"})");
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "");
  const fs::path worker = nested_ / "atlas-w1";
  ASSERT_TRUE(fs::exists(worker / "info.json"));
  EXPECT_TRUE(common::perches::is_perch_online_at(worker));
  // The Self's sweep leaves a running worker alone.
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("atlas"), 0U);
  EXPECT_TRUE(fs::exists(worker));
  // A worker carries its session's id and owner but is never the session's perch.
  EXPECT_EQ(common::perch_lookup::find_perch_by_session_only("s1"), "atlas");

  // Another sub-agent's stop, or one of another session, leaves it.
  EXPECT_EQ(hook("hook-subagent-stop", R"({"session_id":"s1","agent_id":"ag-8"})").status, 0);
  EXPECT_EQ(hook("hook-subagent-stop", R"({"session_id":"s2","agent_id":"ag-7"})").status, 0);
  EXPECT_TRUE(fs::exists(worker));
  auto stop = hook("hook-subagent-stop", R"({"session_id":"s1","agent_id":"ag-7"})");
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_FALSE(fs::exists(worker));
}

TEST_F(WorkerPerch, OfflineOnceItsOwnerIsGone) {
  // The largest 32-bit number serves as the pid of an owner that does not run. The second worker
  // has no owner recorded at all. Both count as offline, so the sweep removes two.
  ASSERT_EQ(hs::spawn_worker_perch("atlas", "s1", "a", 4294967295U), "atlas-w1");
  EXPECT_FALSE(common::perches::is_perch_online_at(nested_ / "atlas-w1"));
  ASSERT_EQ(hs::spawn_worker_perch("atlas", "s1", "b", std::nullopt), "atlas-w2");
  EXPECT_FALSE(common::perches::is_perch_online_at(nested_ / "atlas-w2"));
  EXPECT_EQ(common::perches::sweep_own_orphaned_workers("atlas"), 2U);
}

TEST_F(WorkerPerch, BadInputMakesNothing) {
  // The hooks stay silent and return 0 on input they cannot use. Some rows do name session s1,
  // which belongs to atlas, so there it is the wrong type of agent_id or the repeated key that has
  // the whole input refused.
  for (const std::string& input : std::vector<std::string>{
           "", "not json", "[]", R"({"session_id":5})", R"({"session_id":"s1","agent_id":[1]})",
           R"({"session_id":"s1","session_id":"s1"})", std::string(9 * 1024 * 1024, ' ')}) {
    for (const char* word : {"hook-subagent-start", "hook-subagent-stop"}) {
      auto r = hook(word, input);
      EXPECT_EQ(r.status, 0) << word;
      EXPECT_EQ(r.out, "") << word;
      EXPECT_EQ(r.err, "") << word;
    }
  }
  EXPECT_FALSE(fs::exists(nested_));
}

}  // namespace
