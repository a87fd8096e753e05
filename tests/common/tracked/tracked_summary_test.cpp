/*
 * Checks the short summary of an agent (last start, machine, project) and which record it is read
 * from. The tests write a tracked record and a perch record into a temporary home and compare the
 * result: a readable tracked record wins, otherwise the perch record serves, and with neither
 * there is no summary.
 */
#include "common/tracked/tracked_summary.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using common::tracked_summary::TrackedAgentSummary;

class TrackedSummary : public ::testing::Test {
 protected:
  testenv::TempDir tmp;
  // Must be declared after tmp, whose path it takes; members are destroyed in reverse, so the
  // folder outlives this one.
  testenv::ScopedEnv home{"ZUT_HOME", platform::path_utf8(tmp.path())};
  // Expected wherever the perch record is used, since those records hold no machine name.
  const std::string machine = common::git::hostname();

  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(TrackedSummary, TrackedRecordFirst) {
  write(kz::tracked_agent_info_path("alpha"),
        R"({"agent_id":"alpha","last_started":"2026-05-20T08:00:00Z",)"
        R"("last_machine_name":"machine-x","last_project_name":"proj-a",)"
        R"("machine_history":[],"project_history":[]})");
  // Differs in start and project, so a field taken from here would show.
  write(kz::info_file("alpha"), R"({"started":"perch-start","project_history":["other"]})");
  EXPECT_EQ(common::tracked_summary::read_tracked_agent_info_or_fallback("alpha"),
            (TrackedAgentSummary{"2026-05-20T08:00:00Z", "machine-x", "proj-a"}));
}

TEST_F(TrackedSummary, PerchRecordWhenTheTrackedOneIsUnusable) {
  // The first history entry alone decides: [3,"x"] gives no project rather than x. JSON of the
  // wrong shape still gives a summary with this machine, but text that does not parse gives none.
  const std::vector<std::tuple<std::string, std::string, std::optional<TrackedAgentSummary>>>
      cases = {
          {"legacy first entry",
           R"({"started":"2026-05-20 01:00:00 PDT","project_history":["legacy-proj","later"]})",
           TrackedAgentSummary{"2026-05-20 01:00:00 PDT", machine, "legacy-proj"}},
          {"record first entry",
           R"({"started":"s","project_history":[{"name":"modern-proj","branch":"main"},"x"]})",
           TrackedAgentSummary{"s", machine, "modern-proj"}},
          {"empty name", R"({"started":"s","project_history":[""]})",
           TrackedAgentSummary{"s", machine, std::nullopt}},
          {"odd first entry", R"({"started":7,"project_history":[3,"x"]})",
           TrackedAgentSummary{"", machine, std::nullopt}},
          {"not an object", "[1,2]", TrackedAgentSummary{"", machine, std::nullopt}},
          {"not JSON", "{", std::nullopt},
      };
  // A tracked record that does not read as one is passed over.
  write(kz::tracked_agent_info_path("alpha"), R"({"agent_id":"alpha"})");
  for (const auto& [label, perch, expected] : cases) {
    write(kz::info_file("alpha"), perch);
    EXPECT_EQ(common::tracked_summary::read_tracked_agent_info_or_fallback("alpha"), expected)
        << label;
  }
  // A lookup that finds no record must not create the agent's folders either.
  EXPECT_EQ(common::tracked_summary::read_tracked_agent_info_or_fallback("ghost"), std::nullopt);
  EXPECT_FALSE(fs::exists(kz::agent_worktree_path("ghost")));
  EXPECT_FALSE(fs::exists(kz::perch_dir("ghost")));
}

}  // namespace
