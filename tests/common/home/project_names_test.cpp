/*
 * Checks how a project name is taken from a git remote's address, from a folder path, from the
 * folder recorded for a perch, and from the current working directory. The folder tests build
 * small trees in a temporary directory and point ZUT_HOME into it before any lookup. A bare `.git`
 * entry is enough of a repository for the path lookups. The names for the current repository also
 * depend on the origin address, so the derived fixture runs the real git program to set one.
 */
#include "common/home/project_names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::ScopedEnv;

TEST(ProjectNames, RemoteBasename) {
  // The name is what follows the last slash or colon, less one `.git` ending. "x/...git" loses
  // ".git" and leaves "..", which is refused, and "org/.git" leaves nothing. Earlier ".." parts do
  // no harm, so "x/../../y" still gives "y". The explicit length 24 keeps the NUL byte and the "b"
  // after it; without it the string would end at the NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"git@github.com:org/repo.git", "repo"},
      {"git@github.com:repo.git", "repo"},
      {"https://github.com/org/repo.git", "repo"},
      {"https://github.com/org/repo", "repo"},
      {"ssh://git@host:2222/org/repo.git", "repo"},
      {"/srv/git/repo.git", "repo"},
      {"repo", "repo"},
      {"https://github.com/org/", std::nullopt},
      {"https://github.com/org/.git", std::nullopt},
      // Names that would leave the folder they are joined onto are dropped.
      {"https://evil.example/x/..", std::nullopt},
      {"https://evil.example/x/...git", std::nullopt},
      {"https://evil.example/x/.", std::nullopt},
      {"git@evil.example:..", std::nullopt},
      {"https://evil.example/a\\..\\..\\b", std::nullopt},
      {std::string("https://evil.example/a\0b", 24), std::nullopt},
      {"x/../../y", "y"},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(common::project_names::parse_remote_basename(address), expected) << address;
  }
}

// `home` is built from `tmp.path()`, so `tmp` must stay declared before it.
class ProjectFolders : public ::testing::Test {
 protected:
  testenv::TempDir tmp;
  ScopedEnv home{"ZUT_HOME", platform::path_utf8(tmp.path() / "home")};

  // Makes missing parents too, accepts a folder that is already there, and hands the path back so
  // that a call can sit inside a larger expression.
  fs::path mkdir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
};

TEST_F(ProjectFolders, GitRootIsTheNearestFolderWithAGitEntry) {
  const fs::path repo = mkdir(tmp.path() / "proj-a");
  mkdir(repo / ".git");
  const fs::path app = mkdir(repo / "src" / "app");
  EXPECT_EQ(common::project_names::git_root_basename(app), "proj-a");
  EXPECT_EQ(common::project_names::git_root_basename(repo), "proj-a");
  // Joining an empty part leaves a trailing slash. Neither that nor a final "." may change the
  // name found from the same folder.
  EXPECT_EQ(common::project_names::git_root_basename(app / ""), "proj-a");
  EXPECT_EQ(common::project_names::git_root_basename(app / "."), "proj-a");
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(app), "proj-a");
  // The nearest one wins: a worktree or submodule has a `.git` file.
  const fs::path sub = mkdir(repo / "vendor" / "lib");
  std::ofstream(sub / ".git") << "gitdir: ../../.git/modules/lib\n";
  // "deep" is never created: the climb works on the path, so the starting folder need not exist.
  EXPECT_EQ(common::project_names::git_root_basename(sub / "deep"), "lib");

  // No name for a root reached through "..", and none outside a repository.
  EXPECT_EQ(common::project_names::git_root_basename(app / ".." / ".."), std::nullopt);
  // Climbing from here passes `tmp`, not "proj-a". The result holds as long as the temporary
  // directory is not itself inside a repository.
  const fs::path plain = mkdir(tmp.path() / "plain" / "inner");
  EXPECT_EQ(common::project_names::git_root_basename(plain), std::nullopt);
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(plain), std::nullopt);
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(
                "/this/path/definitely/does/not/exist/anywhere"),
            std::nullopt);
}

TEST_F(ProjectFolders, TrackedIsNoProjectInsideTheTrackedStore) {
  // Outside the store, "tracked" is a name like any other.
  const fs::path elsewhere = mkdir(tmp.path() / "tracked");
  mkdir(elsewhere / ".git");
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(elsewhere / "x"), "tracked");

  const fs::path root = kz::psyche_dir();
  // With a `.git` entry the climb does find a root here, so the empty answer must come from the
  // store being excluded and not from a missing repository.
  mkdir(root / ".git");
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(root), std::nullopt);
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(mkdir(root / "agents" / "alpha")),
            std::nullopt);
  // A link named "tracked" that leads into the store is the store.
  if (!testenv::kSymbolicLinks) return;
  // The path as written lies outside the store and ends its climb at a folder called "tracked".
  // Only following the link shows where it leads.
  fs::create_directory_symlink(root, mkdir(tmp.path() / "links") / "tracked");
  EXPECT_EQ(common::project_names::project_name_from_cwd_path(tmp.path() / "links" / "tracked" /
                                                              "agents"),
            std::nullopt);
}

TEST_F(ProjectFolders, SelfProjectFromTheRecordedFolder) {
  const fs::path repo = mkdir(tmp.path() / "proj-a");
  mkdir(repo / ".git");
  const fs::path inner = mkdir(repo / "src");
  auto write_info = [&](const std::string& id, std::optional<std::string> cwd,
                        const std::string& extra = "") {
    auto info = common::types::InfoJson::create(
        id, "listen", 1, "", common::types::PerchState::Live, std::nullopt, std::move(cwd), "s");
    std::string text = info.to_json();
    // Splices extra fields in before the closing brace: `{"a":1}` becomes
    // `{"a":1,"project_history":["old-proj"]}`. This needs the record text to end in exactly that
    // brace.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    fs::create_directories(kz::perch_dir(id));
    std::ofstream(kz::info_file(id)) << text;
  };
  write_info("alpha", platform::generic_path_utf8(inner));
  write_info("nocwd", std::nullopt);
  // The history names "old-proj", yet the recorded folder decides the answer.
  write_info("legacy", platform::generic_path_utf8(inner), R"("project_history":["old-proj"])");
  write_info("outside", platform::path_utf8(mkdir(tmp.path() / "plain")));
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("alpha"), "proj-a");
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("legacy"), "proj-a");
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("nocwd"), std::nullopt);
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("outside"), std::nullopt);
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("ghost"), std::nullopt);
  fs::create_directories(kz::perch_dir("broken"));
  // A record cut short gives no name, just like the missing record of "ghost".
  std::ofstream(kz::info_file("broken")) << "{";
  EXPECT_EQ(common::project_names::resolve_self_project_name_via_info_cwd("broken"), std::nullopt);
}

// Real repositories made with git, with the user's own git settings kept out.
class CurrentRepoNames : public ProjectFolders {
 protected:
  ScopedEnv user_home{"HOME", platform::path_utf8(tmp.path() / "user")};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", platform::path_utf8(tmp.path() / "gitconfig")};
  ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};

  // Puts `-C <dir>` in front, so {"init", "-q"} runs as `git -C <dir> init -q`. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    auto r = testenv::run(testenv::program_on_path("git"), args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  fs::path repo(const std::string& name, std::optional<std::string> origin) {
    const fs::path dir = mkdir(tmp.path() / "repos" / name);
    git(dir, {"init", "-q"});
    if (origin) git(dir, {"remote", "add", "origin", *origin});
    return dir;
  }
  // The function under test takes no path, so the folder reaches it as the working directory of
  // the whole process. `cwd` lives until the result has been made.
  std::vector<std::string> names_in(const fs::path& dir) {
    testenv::ScopedCwd cwd(dir);
    return common::project_names::derive_current_repo_names();
  }
};

TEST_F(CurrentRepoNames, OutsideARepositoryTheFolderNameAlone) {
  EXPECT_EQ(names_in(mkdir(tmp.path() / "proj-b")), std::vector<std::string>{"proj-b"});
}

TEST_F(CurrentRepoNames, GitRootFirstThenTheOriginName) {
  const fs::path none = repo("no-remote", std::nullopt);
  EXPECT_EQ(names_in(mkdir(none / "src")), std::vector<std::string>{"no-remote"});

  // Folder and origin agree here, and the shared name is listed once.
  const fs::path same = repo("proj-c", "git@github.com:org/proj-c.git");
  EXPECT_EQ(names_in(same), std::vector<std::string>{"proj-c"});

  const fs::path other = repo("checkout", "https://github.com/org/upstream-name.git");
  EXPECT_EQ(names_in(mkdir(other / "a" / "b")),
            (std::vector<std::string>{"checkout", "upstream-name"}));

  const fs::path dir = repo("hostile", std::nullopt);
  for (const std::string hostile : {"https://evil.example/x/..", "https://evil.example/...git",
                                    "git@evil.example:.", "https://evil.example/x/"}) {
    // Setting the value replaces the one from the round before. Each address yields no usable
    // name, so the root's folder name is left alone in the list.
    git(dir, {"config", "remote.origin.url", hostile});
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"hostile"}) << hostile;
  }
}

}  // namespace
