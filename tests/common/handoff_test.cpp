/*
 * Checks how a running program finds the installed copy of its plug-in and passes its work on to
 * it. The path comes from the manifest in the config folder; joined with the running file's name
 * it is the target, unless nothing is there or it is the same file. The last tests start a real
 * child with shared streams and read back its exit status. They run this test binary again with
 * one test selected, and an environment variable tells that test to act.
 */
#include "common/handoff.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::handoff::extract_install_path;

// For valid JSON only: the value is taken without a look at whether parsing succeeded.
common::json::Json parse(const std::string& text) { return common::json::parse(text).value(); }

TEST(ExtractInstallPath, FirstRecordOfThePluginOnly) {
  struct Case {
    const char* manifest;
    std::optional<std::string> expected;
  };
  // The first record alone decides. In the third row it has no installPath, so the result is empty
  // although the second record has one. A value of the wrong type at any level also gives no path.
  const Case cases[] = {
      {R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": "/path/to/zut", "version": "1.8.5"}]}})",
       "/path/to/zut"},
      {R"({"plugins": {"zut@dostra": [{"installPath": "/a"}, {"installPath": "/b"}]}})", "/a"},
      {R"({"plugins": {"zut@dostra": [{"version": "1.8.5"}, {"installPath": "/b"}]}})",
       std::nullopt},
      {R"({"plugins": {"zut@dostra": []}})", std::nullopt},
      {R"({"plugins": "not an object"})", std::nullopt},
      {R"({"plugins": {"other@mp": [{"installPath": "/x"}]}})", std::nullopt},
      {R"({"plugins": {"zut@dostra": [{"version": "1.8.5"}]}})", std::nullopt},
      {R"({"plugins": {"zut@dostra": [{"installPath": 7}]}})", std::nullopt},
      {R"({"plugins": {"zut@dostra": ["/x"]}})", std::nullopt},
      {R"({"plugins": {"zut@dostra": {"installPath": "/x"}}})", std::nullopt},
      {R"({"version": 2})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_install_path(parse(c.manifest)), c.expected) << c.manifest;
  }
}

TEST(IsSameFile, LexicalThenCanonical) {
  using common::handoff::is_same_file;
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "kez";
  std::ofstream(file) << "x";
  fs::create_symlink(file, tmp.path() / "link");

  // Neither path exists, so this can only be settled by comparing the paths themselves.
  EXPECT_TRUE(is_same_file("/no/such/thing", "/no/such/thing"));
  EXPECT_TRUE(is_same_file("/no//such/./thing/", "/no/such/thing"));
  EXPECT_FALSE(is_same_file("/no/such/a", "/no/such/b"));
  EXPECT_TRUE(is_same_file(file, tmp.path() / "." / "kez"));
  // The ".." is not folded away as text, because "sub" could be a link to another place. The file
  // system has to resolve it, which fails while "sub" is missing.
  EXPECT_FALSE(is_same_file(file, tmp.path() / "sub" / ".." / "kez"));  // no "sub" yet
  fs::create_directory(tmp.path() / "sub");
  EXPECT_TRUE(is_same_file(file, tmp.path() / "sub" / ".." / "kez"));
  EXPECT_TRUE(is_same_file(file, tmp.path() / "link"));
  EXPECT_FALSE(is_same_file(file, tmp.path() / "missing"));
}

// Claude Code's layout: a manifest in the config folder, and the plug-in
// cache with one folder per version.
class PluginCache : public testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order of their declaration.
  testenv::TempDir tmp_;
  fs::path config_ = tmp_.path() / "claude";
  fs::path manifest_ = config_ / "plugins" / "installed_plugins.json";
  fs::path versions_ = config_ / "plugins" / "cache" / "dostra" / "zut";

  // Puts a small script named exe into the folder of version v and returns its path. The folder is
  // made if needed, so a second call with another name adds a file beside the first.
  fs::path version(const std::string& v, const std::string& exe = "kez") {
    fs::create_directories(versions_ / v);
    testenv::write_script(versions_ / v / exe, "#!/bin/sh\necho newer \"$@\"\n");
    return versions_ / v / exe;
  }
  // Writes a manifest whose one record points at folder, replacing the manifest of an earlier
  // call. The folder itself is neither made nor checked, which lets a test name one that lacks the
  // executable. Its path goes into the JSON unescaped, so it must hold no quote or backslash.
  void install(const fs::path& folder) {
    fs::create_directories(manifest_.parent_path());
    std::ofstream(manifest_) << R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": ")" +
                                    folder.string() + R"(", "version": "x"}]}})";
  }
};

TEST_F(PluginCache, NewerInstalledVersionIsTheTarget) {
  const fs::path running = version("1.11.6");
  const fs::path newer = version("1.12.0");
  install(versions_ / "1.12.0");
  // The target is the install path joined with the file name of the running program, here "1.12.0"
  // and "kez".
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), newer);
  // The successor itself, running from the installed folder, stays put.
  EXPECT_EQ(common::handoff::handoff_target(manifest_, newer), std::nullopt);
}

TEST_F(PluginCache, NothingToHandOffTo) {
  const fs::path running = version("1.11.6");
  // No manifest, a malformed one, one without this plug-in.
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
  fs::create_directories(manifest_.parent_path());
  std::ofstream(manifest_) << "{not json";
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
  std::ofstream(manifest_) << R"({"plugins": {"other@mp": [{"installPath": "/x"}]}})";
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
  // An installed folder without the executable, or with it only under
  // another name.
  fs::create_directories(versions_ / "1.12.0");
  install(versions_ / "1.12.0");
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
  // The folder now holds "kez.exe", but the running file is "kez", and it is that name which is
  // looked for.
  version("1.12.0", "kez.exe");
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
  // An install path relative to whatever folder the process runs in.
  version("rel");
  // From this folder "rel/kez" does exist, so the empty result below comes from the path being
  // relative and not from a missing file.
  testenv::ScopedCwd cwd(versions_);
  install("rel");
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
}

TEST_F(PluginCache, SameExecutableReachedThroughALinkIsNoHandoff) {
  const fs::path running = version("1.12.0");
  // The paths through "latest" and "1.12.0" differ as text but lead to one file. Without resolving
  // the link the program would hand off to itself.
  fs::create_directory_symlink(versions_ / "1.12.0", versions_ / "latest");
  install(versions_ / "latest");
  EXPECT_EQ(common::handoff::handoff_target(manifest_, running), std::nullopt);
}

TEST_F(PluginCache, AvailableReadsTheConfigFolderAndTheRunningExecutable) {
  testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", config_.string());
  // Linux gives the path of the running executable through this link.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(common::handoff::manifest_path(), manifest_);
  // The config folder has no manifest yet.
  EXPECT_EQ(common::handoff::handoff_available(), std::nullopt);

  // The installed folder holds a file of this test program's own name.
  fs::create_directories(versions_ / "9.9.9");
  // A plain text file without execute permission; that it exists is enough for it to be reported
  // as the target.
  std::ofstream(versions_ / "9.9.9" / self.filename()) << "newer";
  install(versions_ / "9.9.9");
  EXPECT_EQ(common::handoff::handoff_available(), versions_ / "9.9.9" / self.filename());

  // Installed is where this program runs from: nothing.
  install(self.parent_path());
  EXPECT_EQ(common::handoff::handoff_available(), std::nullopt);
}

TEST(ManifestPath, ConfigFolderOrHome) {
  {
    testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg");
    EXPECT_EQ(common::handoff::manifest_path(), fs::path("/cfg/plugins/installed_plugins.json"));
  }
  // An empty value counts as unset, so the path falls back to .claude in the home folder. With
  // HOME unset too, there is no path.
  testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", "");
  testenv::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(common::handoff::manifest_path(),
            fs::path("/home/u/.claude/plugins/installed_plugins.json"));
  testenv::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(common::handoff::manifest_path(), std::nullopt);
}

// Run by the test below in a child process of this test binary: hands off to
// a shell with the caller's streams and reports the status it got back.
TEST(HandoffChild, SpawnAndWait) {
  // Without the variable this is an ordinary run of the whole suite, where the test must not act.
  const char* script = std::getenv("KEZ_TEST_HANDOFF_SCRIPT");
  if (script == nullptr) GTEST_SKIP() << "runs only as a child";
  // EXTRA is given twice on purpose: the later value has to win, which the parent sees as "b" in
  // the script's output.
  auto status = common::handoff::spawn_and_wait_inherit_stdio(
      "/bin/sh", {"-c", script}, {{"KEZ_HANDOFF_CHILD", "1"}, {"EXTRA", "a"}, {"EXTRA", "b"}});
  ASSERT_TRUE(status.ok()) << status.error();
  // Goes to stderr so that the parent can tell the status handed back by the shell from this
  // process's own exit status.
  std::fprintf(stderr, "child status %d\n", status->value);
}

TEST(SpawnAndWaitInheritStdio, ChildSharesStreamsAndEnvironmentAndReportsItsStatus) {
  testenv::RunOptions options;
  options.input = "line from the caller\n";
  // The script uses each thing that has to reach it: a line of stdin, the added and inherited
  // variables, both output streams and an exit status other than zero.
  options.env["KEZ_TEST_HANDOFF_SCRIPT"] =
      "read line; echo \"got: $line\"; echo \"env: $KEZ_HANDOFF_CHILD $EXTRA $KEEP\"; "
      "echo to-err >&2; exit 7";
  options.env["KEEP"] = "kept";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto r = testenv::run(self, {"--gtest_filter=HandoffChild.SpawnAndWait"}, options);
  // This is the status of the test binary in the middle, which ends with 0 when its test passes.
  // The shell's 7 shows up in the stderr text below.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("got: line from the caller\n"), std::string::npos) << r.out;
  // The 1 and the b come from the variables passed to the call, and "kept" from the environment
  // the middle process already had.
  EXPECT_NE(r.out.find("env: 1 b kept\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("to-err\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("child status 7\n"), std::string::npos) << r.err;
  // A skipped test also exits with 0, so the status alone does not prove that the child did its
  // work.
  EXPECT_EQ(r.out.find("SKIPPED ]"), std::string::npos);
}

TEST(SpawnAndWaitInheritStdio, ProgramThatCannotStartIsAnError) {
  testenv::TempDir tmp;
  // A failed start is reported as an error, apart from the exit status of a program that did run.
  auto r = common::handoff::spawn_and_wait_inherit_stdio(tmp.path() / "missing", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("exec"), std::string::npos) << r.error();
  // A bare name is not looked up on the search path.
  EXPECT_FALSE(common::handoff::spawn_and_wait_inherit_stdio("sh", {"-c", "exit 0"}, {}).ok());
}

}  // namespace
