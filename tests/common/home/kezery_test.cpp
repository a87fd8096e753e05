/*
 * Checks how the home folder is chosen from the environment, which folders the lookups create, and
 * how perch names and paths are built and recognised. Tests that need a home point ZUT_HOME or its
 * fallbacks at a temporary folder through ScopedEnv, then call the lookups, which follow the
 * environment as it stands at the call. Some lookups create their folder as a side effect and
 * others only compose a path, so existence checks come after the calls they judge. Failures that
 * end the process are tested as exits, and the last tests work on plain text and paths without a
 * home.
 */
#include "common/home/kezery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::ScopedEnv;

// The mask leaves just the permission bits, so the result compares directly with an octal literal
// such as 0700. An error gives -1, which no real mode equals, so a missing folder fails the
// comparison.
int mode_of(const fs::path& p) {
  std::error_code ec;
  const auto perms = fs::status(p, ec).permissions();
  if (ec) return -1;
  return static_cast<int>(perms & fs::perms::mask);
}

TEST(KezeryHome, ZutHomeIsTakenVerbatimAndMadeOwnerOnly) {
  testenv::TempDir tmp;
  // None of these three levels exists yet, so the lookup has to create the whole chain and not
  // just the last folder.
  fs::path home = tmp.path() / "a" / "b" / "home";
  ScopedEnv zut("ZUT_HOME", platform::path_utf8(home));
  EXPECT_EQ(kz::zut_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
  if (testenv::kPosixModes) {
    EXPECT_EQ(mode_of(home), 0700);
    // A parent made on the way gets the same owner-only mode as the home itself.
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700);
  }

  EXPECT_EQ(kz::kezery_dir(), home / "kezery");
  if (testenv::kPosixModes) {
    EXPECT_EQ(mode_of(home / "kezery"), 0700);
  }
  EXPECT_EQ(kz::psyche_dir(), home / "psyches" / "tracked");
  EXPECT_TRUE(fs::is_directory(home / "psyches" / "tracked"));
  EXPECT_EQ(kz::tracked_root(), kz::psyche_dir());
  EXPECT_EQ(kz::bin_dir(), home / "bin");
  EXPECT_EQ(kz::status_dir(), home / "status");
  EXPECT_EQ(kz::pulse_dir(), home / "pulses");
  // The three folders exist because the lookups just above made them; with the loop placed before
  // those calls it would fail.
  for (const char* d : {"bin", "status", "pulses"}) EXPECT_TRUE(fs::is_directory(home / d));
}

// Inside a scope a folder is looked at once; the scope's end (the outermost,
// when they nest) forgets it, so a folder removed afterwards is made again.
TEST(KezeryHome, AFolderCheckScopeChecksOnceAndForgetsAtItsEnd) {
  testenv::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  ScopedEnv zut("ZUT_HOME", platform::path_utf8(home));
  {
    kz::FolderCheckScope outer;
    {
      kz::FolderCheckScope inner;
      // This first lookup makes the folder and records it as checked. The end of the inner scope
      // must not drop that record while the outer one is still open.
      EXPECT_EQ(kz::kezery_dir(), home / "kezery");
    }
    // Removing the folder behind the cache shows whether the next lookup touches the disk: it
    // still returns the path, but the folder stays gone.
    fs::remove(home / "kezery");
    EXPECT_EQ(kz::kezery_dir(), home / "kezery");
    EXPECT_FALSE(fs::exists(home / "kezery")) << "checked again inside the outer scope";
  }
  // Both scopes have ended, so this lookup checks the disk again and puts the folder back.
  EXPECT_EQ(kz::kezery_dir(), home / "kezery");
  EXPECT_TRUE(fs::is_directory(home / "kezery"));
  // Another home is its own path: checked, and made, even inside a scope.
  kz::FolderCheckScope scope;
  EXPECT_EQ(kz::kezery_dir(), home / "kezery");
  const fs::path other = tmp.path() / "other";
  // Replaces ZUT_HOME while the scope is open. The remembered check belongs to the first home's
  // path, so it must not answer for this one.
  ScopedEnv zut_other("ZUT_HOME", platform::path_utf8(other));
  EXPECT_EQ(kz::kezery_dir(), other / "kezery");
  EXPECT_TRUE(fs::is_directory(other / "kezery"));
}

// Threads that looked folders up inside a scope end as they started; a
// thread's cache that outlived its storage crashed the process as threads
// ended, now and then, on a busy machine.
TEST(KezeryHome, ThreadsThatCheckedFoldersEndCleanly) {
  testenv::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  ScopedEnv zut("ZUT_HOME", platform::path_utf8(home));
  // Atomic because the 16 threads of a round may add to it at the same moment.
  std::atomic<int> right{0};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        // Each thread opens its own scope, so each fills a cache and drops it again before the
        // thread ends.
        kz::FolderCheckScope scope;
        // A thread counts once, and only when both paths are right, so one wrong answer leaves the
        // total short of 128.
        if (kz::kezery_dir() == home / "kezery" && kz::status_dir() == home / "status") ++right;
      });
    }
    // Joining inside the round ends the threads while everything they captured by reference is
    // still alive, and makes threads end in eight separate batches.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(right.load(), 8 * 16);
}

// Windows places (LOCALAPPDATA, USERPROFILE) mean nothing here: a stray one
// must not move the home.
TEST(KezeryHome, FallbacksInOrder) {
  testenv::TempDir tmp;
  struct Case {
    std::optional<std::string> zut, xdg, home;
    fs::path expected;
  };
  const fs::path t = tmp.path();
  // An empty variable counts the same as an unset one. In the first row the empty ZUT_HOME is
  // passed over and XDG_DATA_HOME wins over HOME, giving X/zut; in the third the empty
  // XDG_DATA_HOME is passed over too, giving H/.local/share/zut.
  const std::vector<Case> cases = {
      {"", platform::path_utf8(t / "X"), platform::path_utf8(t / "H"), t / "X" / "zut"},
      {std::nullopt, platform::path_utf8(t / "X"), std::nullopt, t / "X" / "zut"},
      {std::nullopt, "", platform::path_utf8(t / "H"), t / "H" / ".local" / "share" / "zut"},
      {std::nullopt, std::nullopt, platform::path_utf8(t / "H"),
       t / "H" / ".local" / "share" / "zut"},
  };
  for (const auto& c : cases) {
    // All five variables are set anew for each case and put back at the end of the loop body, so
    // neither the machine's own values nor the case before can decide the result.
    ScopedEnv a("ZUT_HOME", c.zut), b("LOCALAPPDATA", platform::path_utf8(t / "L")),
        d("USERPROFILE", platform::path_utf8(t / "U")), e("XDG_DATA_HOME", c.xdg),
        f("HOME", c.home);
    EXPECT_EQ(kz::zut_home(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
}

TEST(KezeryHome, FatalStops) {
  testenv::TempDir tmp;
  fs::path file = tmp.path() / "file";
  // The unnamed stream closes at the end of the statement, so the file is on disk before a path
  // below it is used.
  std::ofstream(file) << "x";
  {
    // The parent of this home is a regular file, so creating the directory has to fail.
    ScopedEnv zut("ZUT_HOME", platform::path_utf8(file / "home"));
    // EXPECT_EXIT runs the call in a child process, so the exit ends only the child. The text is
    // matched against what the child wrote to standard error.
    EXPECT_EXIT(kz::zut_home(), testing::ExitedWithCode(1), "Failed to create ZUT_HOME directory");
  }
  {
    // All three variables must go: either of the last two would still give a home once ZUT_HOME is
    // unset.
    ScopedEnv zut("ZUT_HOME", std::nullopt), e("XDG_DATA_HOME", std::nullopt),
        f("HOME", std::nullopt);
    EXPECT_EXIT(kz::zut_home(), testing::ExitedWithCode(1), "XDG_DATA_HOME or HOME must be set");
  }
  {
    ScopedEnv zut("ZUT_HOME", platform::path_utf8(tmp.path()));
    // A file where the kezery folder belongs is returned as it is...
    std::ofstream(tmp.path() / "kezery") << "x";
    // Called in the test process itself, so an exit here would end the whole test run instead of
    // failing one check.
    EXPECT_EQ(kz::kezery_dir(), tmp.path() / "kezery");
    // ...but a perch path under it cannot make its folders.
    std::ofstream(tmp.path() / "psyches") << "x";
    EXPECT_EXIT(kz::psyche_dir(), testing::ExitedWithCode(1), "Failed to create psyche directory");
  }
}

// Pins the on-disk layout that other parts rely on by name. Apart from the base folders, these
// functions compose paths without making them, which the existence checks in between confirm.
TEST(KezeryPaths, PerchAndTrackedLayout) {
  testenv::TempDir tmp;
  ScopedEnv zut("ZUT_HOME", platform::path_utf8(tmp.path()));
  const fs::path k = tmp.path() / "kezery";
  const fs::path t = tmp.path() / "psyches" / "tracked";
  EXPECT_EQ(kz::perch_dir("alpha"), k / "alpha");
  EXPECT_EQ(kz::nested_perch_dir("alpha", "alpha-psyche"), k / "alpha" / "nested" / "alpha-psyche");
  // One psyche has two folders: the inbox side lies flat beside its parent, the wrapper side under
  // the parent's nested folder.
  EXPECT_EQ(kz::psyche_perch("alpha", "alpha-psyche").inbox_side, k / "alpha-psyche");
  EXPECT_EQ(kz::psyche_perch("alpha", "alpha-psyche").wrapper_side,
            kz::nested_perch_dir("alpha", "alpha-psyche"));
  // Comes after the nested and psyche lookups, so it shows that asking for a perch path does not
  // create the perch.
  EXPECT_FALSE(fs::exists(k / "alpha"));
  EXPECT_EQ(kz::info_file("alpha"), kz::info_file_at(kz::perch_dir("alpha")));
  EXPECT_EQ(kz::ready_file("alpha"), k / "alpha" / "ready");
  EXPECT_EQ(kz::inbox_dir("alpha"), k / "alpha" / "inbox");
  auto worker = kz::nested_perch_dir("alpha", "alpha-w3");
  EXPECT_EQ(kz::info_file_at(worker), worker / "info.json");
  EXPECT_EQ(kz::last_commune_epoch_path("alpha"), k / "alpha" / ".last-commune-epoch");
  EXPECT_EQ(kz::seed_path(), t / "seed");
  EXPECT_EQ(kz::agent_worktree_path("alpha"), t / "agents" / "alpha");
  EXPECT_EQ(kz::tracked_agent_info_path("never"), t / "agents" / "never" / "info.json");
  EXPECT_FALSE(fs::exists(t / "agents"));
  EXPECT_FALSE(fs::exists(t / "seed"));
  EXPECT_EQ(kz::project_worktree_path("demo_app"), t / "projects" / "demo_app");
  EXPECT_EQ(kz::echo_input_path(1713600000), t / "echo-input-1713600000.jsonl");
  // A negative number keeps its sign after the separating dash, hence the two dashes in the name.
  EXPECT_EQ(kz::echo_input_path(-5), t / "echo-input--5.jsonl");
  // Branch names are the given name behind a short prefix, with case and underscores kept, so
  // agents and projects of one name get different branches.
  EXPECT_EQ(kz::agent_branch("alpha"), "a-alpha");
  EXPECT_EQ(kz::project_branch("my_Proj"), "p-my_Proj");
}

TEST(KezeryPaths, ClaudeProjectsRoot) {
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", "/cfg"), h("HOME", "/home/u");
    EXPECT_EQ(kz::claude_projects_root(), fs::path("/cfg/projects"));
  }
  {
    // An empty CLAUDE_CONFIG_DIR counts as unset, and the fallback adds .claude under HOME, while
    // a set one gets projects directly below it.
    ScopedEnv c("CLAUDE_CONFIG_DIR", ""), h("HOME", "/home/u");
    EXPECT_EQ(kz::claude_projects_root(), fs::path("/home/u/.claude/projects"));
    EXPECT_FALSE(fs::exists("/home/u/.claude/projects"));
  }
}

TEST(KezeryNames, WorkerAndPsycheRecognition) {
  // What counts is the last "-w" followed by digits to the end: "alpha-w1-w2" passes with
  // "alpha-w1" before it and "2" after it.
  for (const char* yes : {"alpha-w1", "beta-w42", "agent-w0", "alpha-w1-w2"}) {
    EXPECT_TRUE(kz::is_worker_perch(yes)) << yes;
  }
  // Each name breaks one part of the rule: no "-w" at all, nothing before it, no digits after it,
  // an upper-case W, a trailing letter, or bytes that are not ASCII digits.
  for (const char* no : {"alpha", "my-widget", "alpha-psyche", "w1", "-w1", "alpha-w", "alpha-W1",
                         "alpha-w1x", "alpha-w\xd9\xa3"}) {
    EXPECT_FALSE(kz::is_worker_perch(no)) << no;
  }
  // Nothing is created under this path, so the answers rest on the path's text: the last name must
  // have the right form and its parent must be called "nested".
  const fs::path k = "/h/kezery";
  EXPECT_TRUE(kz::is_psyche_perch_path(k / "alpha" / "nested" / "alpha-psyche"));
  EXPECT_FALSE(kz::is_psyche_perch_path(k / "alpha-psyche"));
  EXPECT_FALSE(kz::is_psyche_perch_path(k / "alpha" / "nested" / "alpha-w42"));
  EXPECT_FALSE(kz::is_psyche_perch_path(k / "alpha" / "psyches" / "alpha-psyche"));
  EXPECT_TRUE(kz::is_worker_perch_path(k / "alpha" / "nested" / "alpha-w275"));
  EXPECT_FALSE(kz::is_worker_perch_path(k / "alpha-w275"));
  EXPECT_FALSE(kz::is_worker_perch_path(k / "alpha" / "nested" / "alpha-psyche"));
  EXPECT_FALSE(kz::is_worker_perch_path(k / "alpha" / "workers" / "alpha-w275"));
  EXPECT_FALSE(kz::is_worker_perch_path(k / "alpha" / "nested" / "alpha-w2\xff"));
}

TEST(KezeryText, ForwardSlashAndProjectEncoding) {
  EXPECT_EQ(kz::to_forward_slash("\\\\?\\C:\\Users\\user\\work\\alpha-commune.md"),
            "C:/Users/user/work/alpha-commune.md");
  EXPECT_EQ(kz::to_forward_slash("C:\\Users\\user\\work\\alpha.md"), "C:/Users/user/work/alpha.md");
  EXPECT_EQ(kz::to_forward_slash("/home/user/.claude/alpha.md"), "/home/user/.claude/alpha.md");
  EXPECT_EQ(kz::to_forward_slash("\\\\server\\share\\f"), "//server/share/f");

  // The colon, backslash and underscore each become one dash, so "C:\" turns into "C--". Different
  // paths can therefore share one encoding.
  EXPECT_EQ(kz::encode_project_path("C:\\Users\\user\\Documents\\projects\\demo_app"),
            "C--Users-user-Documents-projects-demo-app");
  EXPECT_EQ(kz::encode_project_path("C:\\Users\\user\\.claude\\work"), "C--Users-user--claude-work");
  // A character of several bytes becomes one dash, not one per byte: the two-byte character and
  // the dash after it give "--".
  EXPECT_EQ(kz::encode_project_path("/home/u/caf\xc3\xa9-x"), "-home-u-caf--x");
  // After "-a-" come a three-byte character, a four-byte one and a stray byte, each worth one
  // dash, which makes four dashes after the "a".
  EXPECT_EQ(kz::encode_project_path("/a/\xe2\x82\xac\xf0\x9f\x98\x80\xff"), "-a----");
}

}  // namespace
