#include "common/msg/handoff.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::handoff::extract_install_path;

common::json::Json parse(const std::string& text) { return common::json::parse(text).value(); }

TEST(ExtractInstallPath, FirstRecordOfThePluginOnly) {
  struct Case {
    const char* manifest;
    std::optional<std::string> expected;
  };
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

TEST(ExtractInstallVersion, FirstRecordOnly) {
  using common::handoff::extract_install_version;
  EXPECT_EQ(
      extract_install_version(parse(
          R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": "/p", "version": "1.8.5"}]}})")),
      "1.8.5");
  EXPECT_EQ(extract_install_version(parse(
                R"({"plugins": {"zut@dostra": [{"installPath": "/a"}, {"version": "9.0.0"}]}})")),
            std::nullopt);
  EXPECT_EQ(extract_install_version(parse(R"({"plugins": {"zut@dostra": [{"version": 3}]}})")),
            std::nullopt);
}

TEST(IsSameFile, LexicalThenCanonical) {
  using common::handoff::is_same_file;
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / "kez";
  std::ofstream(file) << "x";

  EXPECT_TRUE(is_same_file("/no/such/thing", "/no/such/thing"));
  EXPECT_TRUE(is_same_file("/no//such/./thing/", "/no/such/thing"));
  EXPECT_FALSE(is_same_file("/no/such/a", "/no/such/b"));
  EXPECT_TRUE(is_same_file(file, tmp.path() / "." / "kez"));
#ifndef _WIN32
  // A POSIX system looks "sub" up before it goes back up; Windows takes ".."
  // away from the text of the path first.
  EXPECT_FALSE(is_same_file(file, tmp.path() / "sub" / ".." / "kez"));  // no "sub" yet
#endif
  fs::create_directory(tmp.path() / "sub");
  EXPECT_TRUE(is_same_file(file, tmp.path() / "sub" / ".." / "kez"));
  EXPECT_FALSE(is_same_file(file, tmp.path() / "missing"));
  if (testenv::kSymbolicLinks) {
    fs::create_symlink(file, tmp.path() / "link");
    EXPECT_TRUE(is_same_file(file, tmp.path() / "link"));
  }
}

// Claude Code's layout: a manifest in the config folder, and the plug-in
// cache with one folder per version.
class PluginCache : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  fs::path config_ = tmp_.path() / "claude";
  fs::path manifest_ = config_ / "plugins" / "installed_plugins.json";
  fs::path versions_ = config_ / "plugins" / "cache" / "dostra" / "zut";

  fs::path version(const std::string& v, const std::string& exe = "kez") {
    fs::create_directories(versions_ / v);
    testenv::write_script(versions_ / v / exe, "#!/bin/sh\necho newer \"$@\"\n");
    return versions_ / v / exe;
  }
  // The install record of `folder`, by default of the version it is named by.
  void install(const fs::path& folder, std::string v = "") {
    if (v.empty()) v = platform::file_name_utf8(folder);
    fs::create_directories(manifest_.parent_path());
    std::ofstream(manifest_) << R"({"version": 2, "plugins": {"zut@dostra": [{"installPath": ")" +
                                    platform::path_utf8(folder) + R"(", "version": ")" + v +
                                    R"("}]}})";
  }
  std::optional<fs::path> target(const fs::path& running, std::string_view v = "1.11.6") {
    return common::handoff::handoff_target(manifest_, running, v);
  }
};

TEST_F(PluginCache, NewerInstalledVersionIsTheTarget) {
  const fs::path running = version("1.11.6");
  const fs::path newer = version("1.12.0");
  install(versions_ / "1.12.0");
  EXPECT_EQ(target(running), newer);
  // The successor itself, running from the installed folder, stays put.
  EXPECT_EQ(target(newer, "1.12.0"), std::nullopt);
  // Claude Code's install keeps the executable in the version's bin folder.
  fs::create_directories(versions_ / "1.13.0" / "bin");
  testenv::write_script(versions_ / "1.13.0" / "bin" / "kez", "#!/bin/sh\n");
  install(versions_ / "1.13.0");
  EXPECT_EQ(target(running), versions_ / "1.13.0" / "bin" / "kez");
}

// What a manifest names is run only when it is a newer version of this tool
// in the plug-in cache that nobody but its owner could have written.
TEST_F(PluginCache, OnlyANewerOwnerWrittenExecutableInTheCacheIsATarget) {
  const fs::path running = version("1.11.6");
  const fs::path newer = version("1.12.0");
  struct Case {
    std::string manifest_version;
    std::string running_version;
    bool target;
  };
  const Case cases[] = {
      {"1.12.0", "1.11.6", true},      {"1.11.6", "1.11.6", false}, {"1.11.5", "1.11.6", false},
      {"1.2.0", "1.11.6", false},      {"2.0.0", "1.11.6", true},   {"1.12", "1.11.6", false},
      {"1.12.0-rc1", "1.11.6", false}, {"", "1.11.6", false},       {"1.12.0", "x", false},
  };
  for (const auto& c : cases) {
    install(versions_ / "1.12.0", c.manifest_version.empty() ? "none" : c.manifest_version);
    EXPECT_EQ(target(running, c.running_version).has_value(), c.target)
        << c.manifest_version << " over " << c.running_version;
  }
  // A record without a version is no target either.
  std::ofstream(manifest_) << R"({"plugins": {"zut@dostra": [{"installPath": ")" +
                                  platform::path_utf8(versions_ / "1.12.0") + R"("}]}})";
  EXPECT_EQ(target(running), std::nullopt);

  install(versions_ / "1.12.0");
  for (auto writer : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(newer, writer, fs::perm_options::add);
    EXPECT_EQ(target(running), std::nullopt) << static_cast<int>(writer);
    fs::permissions(newer, writer, fs::perm_options::remove);
  }
  EXPECT_EQ(target(running), newer);

  // Outside the cache beside the manifest, also when reached through a link
  // that lies inside it.
  const fs::path outside = tmp_.path() / "elsewhere" / "1.12.0";
  fs::create_directories(outside);
  testenv::write_script(outside / "kez", "#!/bin/sh\n");
  install(outside);
  EXPECT_EQ(target(running), std::nullopt);
  fs::create_directory_symlink(outside, versions_ / "1.14.0");
  install(versions_ / "1.14.0");
  EXPECT_EQ(target(running), std::nullopt);
}

// A copy counts from the client's configuration folder down, by plain
// names: the links above that folder are the user's own business (and both
// its spellings reach the copy), the folder itself and what lies in it are
// not.
TEST_F(PluginCache, ACopyCountsOnlyInTheCacheAndByPlainNamesFromTheConfigurationFolder) {
  using common::handoff::is_trusted_cache_file;
  const fs::path exe = version("1.12.0");
  testenv::write_script(config_ / "plugins" / "kez", "#!/bin/sh\n");
  if (testenv::kPosixModes) {
    for (fs::path p = versions_ / "1.12.0"; p != tmp_.path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
  }
  EXPECT_TRUE(is_trusted_cache_file(manifest_, exe));
  EXPECT_FALSE(is_trusted_cache_file(manifest_, versions_ / ".." / "zut" / "1.12.0" / "kez"));
  EXPECT_FALSE(is_trusted_cache_file(manifest_, config_ / "plugins" / "kez"));
  EXPECT_FALSE(is_trusted_cache_file(manifest_, versions_ / "1.12.0"));
  EXPECT_FALSE(is_trusted_cache_file(manifest_, versions_ / "1.12.0" / "missing"));
  EXPECT_FALSE(is_trusted_cache_file(tmp_.path() / "other" / "plugins" / "m.json", exe));
  if (!testenv::kSymbolicLinks) return;
  fs::create_directory_symlink(tmp_.path(), tmp_.path() / "above");
  const fs::path through_above = tmp_.path() / "above" / "claude";
  const fs::path above_manifest = through_above / "plugins" / "installed_plugins.json";
  EXPECT_TRUE(is_trusted_cache_file(above_manifest, exe));
  EXPECT_TRUE(is_trusted_cache_file(
      above_manifest, through_above / "plugins" / "cache" / "dostra" / "zut" / "1.12.0" / "kez"));
  fs::create_directory_symlink(config_, tmp_.path() / "claude-link");
  const fs::path linked = tmp_.path() / "claude-link";
  for (const fs::path& spelled :
       {exe, linked / "plugins" / "cache" / "dostra" / "zut" / "1.12.0" / "kez"}) {
    EXPECT_FALSE(is_trusted_cache_file(linked / "plugins" / "installed_plugins.json", spelled))
        << spelled;
  }
}

TEST_F(PluginCache, NothingToHandOffTo) {
  const fs::path running = version("1.11.6");
  // No manifest, a malformed one, one without this plug-in.
  EXPECT_EQ(target(running), std::nullopt);
  fs::create_directories(manifest_.parent_path());
  std::ofstream(manifest_) << "{not json";
  EXPECT_EQ(target(running), std::nullopt);
  std::ofstream(manifest_) << R"({"plugins": {"other@mp": [{"installPath": "/x"}]}})";
  EXPECT_EQ(target(running), std::nullopt);
  // An installed folder without the executable, or with it only under
  // another name.
  fs::create_directories(versions_ / "1.12.0");
  install(versions_ / "1.12.0");
  EXPECT_EQ(target(running), std::nullopt);
  version("1.12.0", "kez.exe");
  EXPECT_EQ(target(running), std::nullopt);
  // An install path relative to whatever folder the process runs in.
  version("rel");
  testenv::ScopedCwd cwd(versions_);
  install("rel", "1.12.0");
  EXPECT_EQ(target(running), std::nullopt);
}

// The manifest is the client's file, read as it is and bounded: one a byte
// over the bound, or a link to a lawful one, names nothing.
TEST_F(PluginCache, AnOversizedOrLinkedManifestNamesNothing) {
  const fs::path running = version("1.11.6");
  const fs::path newer = version("1.12.0");
  install(versions_ / "1.12.0");
  ASSERT_EQ(target(running), newer);
  std::string text;
  {
    std::ifstream in(manifest_);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string padded =
      text + std::string(common::handoff::kMaxManifestBytes - text.size(), ' ');
  std::ofstream(manifest_, std::ios::binary | std::ios::trunc) << padded;
  EXPECT_EQ(target(running), newer) << "at the bound";
  std::ofstream(manifest_, std::ios::binary | std::ios::trunc) << padded << ' ';
  EXPECT_EQ(target(running), std::nullopt) << "a byte over";
  const fs::path lawful = tmp_.path() / "manifest.json";
  std::ofstream(lawful) << text;
  fs::remove(manifest_);
  fs::create_symlink(lawful, manifest_);
  EXPECT_EQ(target(running), std::nullopt) << "a link";
}

TEST_F(PluginCache, SameExecutableReachedThroughALinkIsNoHandoff) {
  const fs::path running = version("1.12.0");
  fs::create_directory_symlink(versions_ / "1.12.0", versions_ / "latest");
  install(versions_ / "latest", "1.12.0");
  EXPECT_EQ(target(running, "1.11.6"), std::nullopt);
}

TEST_F(PluginCache, AvailableReadsTheConfigFolderAndTheRunningExecutable) {
  testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", platform::path_utf8(config_));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(common::handoff::manifest_path(), manifest_);
  EXPECT_EQ(common::handoff::handoff_available(), std::nullopt);

  // The installed folder holds a file of this test program's own name.
  fs::create_directories(versions_ / "9.9.9");
  std::ofstream(versions_ / "9.9.9" / self.filename()) << "newer";
  fs::permissions(versions_ / "9.9.9" / self.filename(),
                  fs::perms::owner_read | fs::perms::owner_write);
  install(versions_ / "9.9.9");
  EXPECT_EQ(common::handoff::handoff_available(), versions_ / "9.9.9" / self.filename());

  // Installed is where this program runs from: nothing.
  install(self.parent_path(), "9.9.9");
  EXPECT_EQ(common::handoff::handoff_available(), std::nullopt);
}

TEST(ManifestPath, ConfigFolderOrHome) {
  {
    testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg");
    EXPECT_EQ(common::handoff::manifest_path(), fs::path("/cfg/plugins/installed_plugins.json"));
  }
  testenv::ScopedEnv config("CLAUDE_CONFIG_DIR", "");
  testenv::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(common::handoff::manifest_path(),
            fs::path("/home/u/.claude/plugins/installed_plugins.json"));
  testenv::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(common::handoff::manifest_path(), std::nullopt);
}

// Run by the test below in a child process of this test binary: hands off to
// a stand-in with the caller's streams and reports the status it got back.
TEST(HandoffChild, SpawnAndWait) {
  const auto dir = platform::env::get("KEZ_TEST_HANDOFF_DIR");
  if (!dir) GTEST_SKIP() << "runs only as a child";
  const auto program = platform::path_from_utf8(*dir) / testenv::program_file_name("successor");
  auto status = common::handoff::spawn_and_wait_inherit_stdio(
      program, {"--flag", "two words"},
      {{"KEZ_HANDOFF_CHILD", "1"}, {"EXTRA", "a"}, {"EXTRA", "b"}});
  ASSERT_TRUE(status.ok()) << status.error();
  std::fprintf(stderr, "child status %d;", status->value);
}

TEST(SpawnAndWaitInheritStdio, ChildSharesStreamsAndEnvironmentAndReportsItsStatus) {
  testenv::TempDir tmp;
  testenv::install_fake(tmp.path(), "successor",
                        "record-args args\nrecord-stdin stdin\nrecord-env env\n"
                        "out to-out\nerr to-err\nexit 7\n");
  testenv::RunOptions options;
  options.input = "line from the caller\n";
  options.env["KEZ_TEST_HANDOFF_DIR"] = platform::path_utf8(tmp.path());
  options.env["KEEP"] = "kept";
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  auto r = testenv::run(*self, {"--gtest_filter=HandoffChild.SpawnAndWait"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("to-out\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("to-err\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("child status 7;"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("SKIPPED ]"), std::string::npos);
  EXPECT_EQ(testenv::read_text(tmp.path() / "args"), "--flag\ntwo words\n");
  EXPECT_EQ(testenv::read_text(tmp.path() / "stdin"), "line from the caller\n");
  const auto env = "\n" + testenv::read_text(tmp.path() / "env");
  for (const char* entry : {"\nKEZ_HANDOFF_CHILD=1\n", "\nEXTRA=b\n", "\nKEEP=kept\n"}) {
    EXPECT_NE(env.find(entry), std::string::npos) << entry << env;
  }
  EXPECT_EQ(env.find("\nEXTRA=a\n"), std::string::npos) << env;
}

TEST(SpawnAndWaitInheritStdio, ProgramThatCannotStartIsAnError) {
  testenv::TempDir tmp;
  auto r = common::handoff::spawn_and_wait_inherit_stdio(tmp.path() / "missing", {}, {});
  ASSERT_FALSE(r.ok());
#ifdef _WIN32
  EXPECT_NE(r.error().find("CreateProcessW failed"), std::string::npos) << r.error();
#else
  EXPECT_NE(r.error().find("exec"), std::string::npos) << r.error();
#endif
  // A bare name is not looked up on the search path.
  testenv::install_fake(tmp.path() / "bin", "present", "exit 0\n");
  testenv::ScopedEnv path("PATH", testenv::path_with(tmp.path() / "bin"));
  testenv::ScopedCwd cwd(tmp.path());
  EXPECT_FALSE(common::handoff::spawn_and_wait_inherit_stdio(
                   platform::path_from_utf8(testenv::program_file_name("present")), {}, {})
                   .ok());
}

}  // namespace
