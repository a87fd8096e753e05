/*
 * Checks the move from an older flat layout, with files named after agents in the root folder,
 * into one git worktree per agent, and the building of a tracked record from an older one. Most
 * tests plant old files, call ensure_seed, which runs the migration as part of its work, and then
 * compare the worktree, the last commit and the text on standard error. Running it again must be
 * silent and add no commit. The last tests call the record builder directly, which needs an
 * existing worktree folder and never overwrites a record.
 */
#include "common/tracked/tracked_migrate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/tracked_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = common::tracked;
namespace kz = common::kezery;
using namespace std::chrono_literals;

// Stands between the agent or project name and the description in the commit subjects compared
// below.
const std::string kDash = " \u2014 ";

class LegacyMigration : public testenv::TrackedHome {
 protected:
  fs::path agent(const std::string& id) { return kz::agent_worktree_path(id); }
  // With an empty format, git prints just the names of the files touched by the last commit, so
  // the migration commit must still be the newest one when this is called.
  std::string changed_files(const std::string& id) {
    return git(agent(id), {"show", "--name-only", "--format=", "HEAD"});
  }
  // ensure_seed with standard error captured.
  std::string ensure_seed_quietly() {
    // The check below does not stop the function when it fails. The capture is therefore always
    // ended, and the next one can start.
    testing::internal::CaptureStderr();
    auto r = tr::ensure_seed();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return testing::internal::GetCapturedStderr();
  }
  // Sets the file's time back by the given span, so that older and newer do not depend on how fast
  // the test writes its files.
  static void set_age(const fs::path& p, std::chrono::seconds ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
  }
};

TEST_F(LegacyMigration, FlatFilesMoveIntoTheirWorktreesWhenTheSeedIsCreated) {
  write(root() / "alpha.log", "alpha log\n");
  write(root() / "alpha.md", "alpha context\n");
  write(root() / "beta.log", "beta log\n");
  write(root() / "beta-memformat.xml", "<beta/>\n");
  const std::string err = ensure_seed_quietly();
  // The message counts agents, not files: four files belong to two agents.
  EXPECT_EQ(err, "migrated 2 agents to forked layout\n");

  // The ending decides the new name: .log becomes daemon.log, .md becomes live_context.md, and
  // -memformat.xml becomes memformat.xml. A kind that the agent did not have is not created.
  EXPECT_EQ(testenv::read_text(agent("alpha") / "daemon.log"), "alpha log\n");
  EXPECT_EQ(testenv::read_text(agent("alpha") / "live_context.md"), "alpha context\n");
  EXPECT_FALSE(fs::exists(agent("alpha") / "memformat.xml"));
  EXPECT_EQ(testenv::read_text(agent("beta") / "daemon.log"), "beta log\n");
  EXPECT_EQ(testenv::read_text(agent("beta") / "memformat.xml"), "<beta/>\n");
  EXPECT_FALSE(fs::exists(agent("beta") / "live_context.md"));
  for (auto name : {"alpha.log", "alpha.md", "beta.log", "beta-memformat.xml"}) {
    EXPECT_FALSE(fs::exists(root() / name)) << name;
  }
  EXPECT_EQ(last_subject(agent("alpha")), "migrate: alpha" + kDash + "import legacy flat layout");
  EXPECT_EQ(last_subject(agent("beta")), "migrate: beta" + kDash + "import legacy flat layout");
  // The commit also holds info.json, for which there was no flat file: the migration adds that
  // record itself.
  EXPECT_EQ(changed_files("alpha"), "daemon.log\ninfo.json\nlive_context.md");
  EXPECT_TRUE(git(agent("alpha"), {"log", "-1", "--format=%B"}).find("\n\nMachine: " + machine_) !=
              std::string::npos);
  // An empty status shows that the migration left nothing uncommitted behind.
  EXPECT_EQ(git(agent("alpha"), {"status", "--porcelain"}), "");

  // Nothing left: later calls are silent and commit nothing.
  EXPECT_EQ(ensure_seed_quietly(), "");
  auto again = common::tracked_migrate::migrate_legacy(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  // One commit comes from the creation of the worktree and one from the migration; the later calls
  // add none.
  EXPECT_EQ(commit_count(agent("alpha")), 2);
}

TEST_F(LegacyMigration, FilesThatAppearLaterAreMigratedAsOrphanRecovery) {
  ASSERT_TRUE(tr::ensure_seed());
  // Creating the seed with nothing to migrate makes no agents folder.
  EXPECT_FALSE(fs::exists(root() / "agents"));
  write(root() / "gamma.log", "late\n");
  // The seed exists by now, and the flat files are still looked for. The late file gets the longer
  // commit subject that marks a recovery.
  EXPECT_EQ(ensure_seed_quietly(), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(testenv::read_text(agent("gamma") / "daemon.log"), "late\n");
  EXPECT_FALSE(fs::exists(root() / "gamma.log"));
  EXPECT_EQ(last_subject(agent("gamma")),
            "migrate: gamma" + kDash + "import legacy flat layout (orphan recovery)");
}

TEST_F(LegacyMigration, NamesThatAreNoAgentStayWhereTheyAre) {
  // The first name has a blank in it; seed, agents and projects are folders of the store itself;
  // the next two leave an empty name once the ending is cut off; the last has no known ending.
  const std::vector<std::string> names = {"foo bar.log", "seed.log", "agents.md", "projects.log",
                                          ".md", "-memformat.xml", "notes.txt"};
  for (const auto& n : names) write(root() / n, "x");
  // The name would suit an agent, but it is a folder and not a file, so it must stay.
  fs::create_directories(root() / "delta.md");
  ASSERT_TRUE(tr::ensure_seed());
  auto r = common::tracked_migrate::migrate_legacy(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(root() / n)) << n;
  EXPECT_TRUE(fs::is_directory(root() / "delta.md"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(LegacyMigration, LinksAreSkippedWithAWarning) {
  write(tmp_.path() / "elsewhere.md", "not mine");
  // Following the link would bring a file from outside the root into the worktree. It is skipped
  // with a warning, while the regular log of the same agent is still migrated.
  fs::create_symlink(tmp_.path() / "elsewhere.md", root() / "eps.md");
  write(root() / "eps.log", "eps log\n");
  const std::string err = ensure_seed_quietly();
  EXPECT_NE(err.find("WARNING: skipping symlinked legacy file " +
                     platform::path_utf8(root() / "eps.md") + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_symlink(root() / "eps.md"));
  EXPECT_FALSE(fs::exists(agent("eps") / "live_context.md"));
  EXPECT_EQ(testenv::read_text(agent("eps") / "daemon.log"), "eps log\n");
}

TEST_F(LegacyMigration, AStrayRootRepositoryIsRemoved) {
  write(root() / ".git" / "config", "[core]\n");
  write(root() / "alpha.md", "ctx\n");
  const std::string err = ensure_seed_quietly();
  // The order of the two messages shows that the stray repository goes before the files are moved,
  // and that both happen in one call.
  EXPECT_EQ(err, "tracked: removed Phase 23-era ghost .git/ at " + kz::to_forward_slash(root() / ".git") +
                     "\nmigrated 1 agents to forked layout\n");
  EXPECT_FALSE(fs::exists(root() / ".git"));
  EXPECT_EQ(testenv::read_text(agent("alpha") / "live_context.md"), "ctx\n");
  EXPECT_EQ(ensure_seed_quietly(), "");
}

// A flat file that an earlier run copied but could not remove must not
// replace what has been written into the worktree since.
TEST_F(LegacyMigration, ALeftoverFlatFileNeverReplacesNewerContent) {
  write(root() / "alpha.md", "v1\n");
  ensure_seed_quietly();
  const fs::path current = agent("alpha") / "live_context.md";
  // Taken after the first migration, as the mark against which the next step must show no new
  // commit.
  const int commits = commit_count(agent("alpha"));

  // The same bytes as the worktree file: only the flat file goes.
  write(root() / "alpha.md", "v1\n");
  EXPECT_EQ(ensure_seed_quietly(), "");
  EXPECT_FALSE(fs::exists(root() / "alpha.md"));
  EXPECT_EQ(commit_count(agent("alpha")), commits);

  // Older than the worktree file, which has moved on: kept apart.
  write(current, "v2\n");
  write(root() / "alpha.md", "v1\n");
  // Puts the flat file an hour behind the worktree file that was just written, so the file times
  // show clearly which content is older.
  set_age(root() / "alpha.md", 3600s);
  const std::string err = ensure_seed_quietly();
  // The warning names both paths, and neither file is changed: the content that differs is left
  // for a person to sort out.
  EXPECT_EQ(err, "WARNING: keeping legacy file " + platform::path_utf8(root() / "alpha.md") + ": " +
                     platform::path_utf8(current) + " holds newer content\n");
  EXPECT_EQ(testenv::read_text(current), "v2\n");
  EXPECT_TRUE(fs::exists(root() / "alpha.md"));

  // Newer than the worktree file: it is the latest content and is migrated.
  set_age(current, 7200s);
  write(root() / "alpha.md", "v3\n");
  EXPECT_EQ(ensure_seed_quietly(), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(testenv::read_text(current), "v3\n");
  EXPECT_EQ(last_subject(agent("alpha")),
            "migrate: alpha" + kDash + "import legacy flat layout (orphan recovery)");
}

TEST_F(LegacyMigration, WithoutGitTheFilesStayUnlessTheWorktreeExists) {
  // Has to run before git is taken away, because making a worktree needs it.
  ASSERT_TRUE(tr::ensure_agent_worktree("alpha"));
  write(root() / "alpha.md", "ctx\n");
  write(root() / "beta.md", "ctx\n");
  auto path = no_git();
  testing::internal::CaptureStderr();
  auto r = common::tracked_migrate::migrate_legacy(true);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // An agent counts as migrated only once its commit succeeds. The content of alpha is copied but
  // not committed, so the result is zero, and the call as a whole still succeeds.
  EXPECT_EQ(*r, 0u);
  EXPECT_NE(err.find("WARNING: migration commit failed for alpha: git unavailable"), std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: cannot create worktree for beta: git unavailable \u2014 tracked-dir not "
                     "versioned (skipping migration for this agent)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(testenv::read_text(agent("alpha") / "live_context.md"), "ctx\n");
  // There is no worktree to receive this file, so the flat one must stay: it is the only copy.
  EXPECT_TRUE(fs::exists(root() / "beta.md"));
}

class SynthesisedRecord : public testenv::TrackedHome {
 protected:
  fs::path record() { return kz::tracked_agent_info_path("alpha"); }
};

// An older version kept the slices of a project whose name breaks the
// store's rule in a plain folder of that name: they move into the worktree of
// the project's store name, in one commit, and the folder goes once empty.
// What is no slice stays where it is.
TEST_F(LegacyMigration, SlicesInAPlainProjectFolderMoveIntoItsWorktree) {
  ASSERT_TRUE(tr::ensure_seed());
  // The projects' worktrees made with a patient git, as the store would.
  for (const char* project : {"site.io", "my project"}) {
    const std::string store = kz::store_project_name(project);
    // Git runs in the seed folder, so the relative path leads to the projects folder beside it.
    // Each worktree gets its own branch off main.
    ASSERT_TRUE(git_ok(kz::seed_path(), {"worktree", "add", "-q", "-b", "p-" + store, "--",
                                         "../projects/" + store, "main"}));
  }
  // The plain folders carry the raw project names and stand next to the worktrees, which carry the
  // store names.
  const fs::path site = root() / "projects" / "site.io";
  const fs::path mine = root() / "projects" / "my project";
  write(site / "alpha.md", "ALPHA SITE SLICE\n");
  write(site / "beta.md", "BETA SITE SLICE\n");
  write(mine / "alpha.md", "ALPHA MINE\n");
  write(mine / "notes.txt", "not a slice\n");
  // A dot is not allowed in an agent's name, so this is no slice in spite of its ending, and it
  // must stay behind.
  write(mine / "a.b.md", "no agent's\n");
  (void)ensure_seed_quietly();

  const fs::path site_tree = kz::project_worktree_path("site.io");
  EXPECT_EQ(testenv::read_text(site_tree / "alpha.md"), "ALPHA SITE SLICE\n");
  EXPECT_EQ(testenv::read_text(site_tree / "beta.md"), "BETA SITE SLICE\n");
  // Both files in this folder were slices, so it ends up empty and is removed. The other folder
  // keeps two files and therefore remains.
  EXPECT_FALSE(fs::exists(site));
  EXPECT_EQ(last_subject(site_tree), "migrate: " + kz::store_project_name("site.io") + kDash +
                                         "import plain project folder");
  // Both slices appear in the last commit, so they were committed together and not one by one.
  EXPECT_EQ(git(site_tree, {"show", "--name-only", "--format=", "HEAD"}), "alpha.md\nbeta.md");
  EXPECT_EQ(git(site_tree, {"status", "--porcelain"}), "");

  const fs::path mine_tree = kz::project_worktree_path("my project");
  EXPECT_EQ(testenv::read_text(mine_tree / "alpha.md"), "ALPHA MINE\n");
  EXPECT_FALSE(fs::exists(mine / "alpha.md"));
  EXPECT_EQ(testenv::read_text(mine / "notes.txt"), "not a slice\n");
  EXPECT_TRUE(fs::exists(mine / "a.b.md"));

  // Done once: later calls are silent and commit nothing more.
  const int commits = commit_count(site_tree);
  EXPECT_EQ(ensure_seed_quietly(), "");
  EXPECT_EQ(commit_count(site_tree), commits);
}

TEST_F(SynthesisedRecord, ComesFromThePerchRecord) {
  fs::create_directories(kz::agent_worktree_path("alpha"));
  // The history mixes the forms to be handled: bare names, a full entry, one without a branch, a
  // number, and an entry whose name is not text. The last two are dropped from the result.
  write(kz::info_file("alpha"),
        R"({"kez_id":"alpha","project_history":["foo","bar",)"
        R"({"name":"baz","branch":"dev","first_seen":"A","last_seen":"B"},)"
        R"({"name":"nobranch","first_seen":"A","last_seen":"B"},3,{"name":1}]})");
  const std::int64_t when = 1779264000;  // 2026-05-20T08:00:00Z
  // The perch record holds no start time, so the file's own modification time is used. Setting it
  // to a known moment makes the expected text exact.
  fs::last_write_time(kz::info_file("alpha"),
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_seconds(std::chrono::seconds(when))));
  ASSERT_TRUE(common::tracked_migrate::synth_tracked_info("alpha"));
  const std::string t = "2026-05-20T08:00:00Z";
  // Bare names become entries with an empty branch and the file's time at both ends, while full
  // entries keep their own A and B. The first name, foo, becomes the last project.
  EXPECT_EQ(testenv::read_text(record()),
            R"({"agent_id":"alpha","last_started":")" + t + R"(","last_machine_name":")" +
                machine_ +
                R"(","last_project_name":"foo",)"
                R"("machine_history":[{"name":")" +
                machine_ + R"(","first_seen":")" + t + R"(","last_seen":")" + t +
                R"("}],"project_history":[{"name":"foo","branch":"",)"
                R"("first_seen":")" +
                t + R"(","last_seen":")" + t + R"("},{"name":"bar","branch":"","first_seen":")" +
                t + R"(","last_seen":")" + t +
                R"("},{"name":"baz","branch":"dev","first_seen":"A","last_seen":"B"},)"
                R"({"name":"nobranch","branch":"","first_seen":"A","last_seen":"B"}]})");
  EXPECT_TRUE(common::types::TrackedAgentInfo::from_json(testenv::read_text(record())));

  // Never written twice.
  const std::string bytes = testenv::read_text(record());
  auto stamp = fs::last_write_time(record());
  // The existing record alone stops the second call; its bytes and its file time must both stay
  // the same.
  EXPECT_FALSE(common::tracked_migrate::synth_tracked_info("alpha"));
  EXPECT_EQ(testenv::read_text(record()), bytes);
  EXPECT_EQ(fs::last_write_time(record()), stamp);
}

TEST_F(SynthesisedRecord, WithoutAPerchRecord) {
  // The folder has to be there first, because the builder does not create it: the call for ghost
  // at the end fails for want of one.
  fs::create_directories(kz::agent_worktree_path("alpha"));
  ASSERT_TRUE(common::tracked_migrate::synth_tracked_info("alpha"));
  auto json = common::json::parse(testenv::read_text(record()));
  ASSERT_TRUE(json);
  // With no known project the key is left out altogether, not written as null.
  EXPECT_FALSE(json->contains("last_project_name"));
  EXPECT_EQ((*json)["project_history"], common::json::Json::array());
  auto started = common::time::parse_rfc3339((*json)["last_started"].get<std::string>());
  ASSERT_TRUE(started);
  // Without a perch record there is no file time to use, so the start is the current time. The
  // margin of 60 seconds allows for a slow run.
  EXPECT_LE(std::abs(*started - common::time::now_unix()), 60);
  EXPECT_EQ((*json)["machine_history"].size(), 1u);

  // No worktree folder: nothing can be written.
  EXPECT_FALSE(common::tracked_migrate::synth_tracked_info("ghost"));
}

}  // namespace
