/*
 * Checks the steps by which a running executable finds the installed version of its plug-in and
 * brings files and settings into line with it. The executable's path is split into plug-in folder,
 * version and the rest; from that place and the manifest a version folder is chosen, or none.
 * Separate tests cover the update of the two environment settings and the copying of one
 * executable over another. The Siblings fixture builds the folders on disk, with modes set
 * explicitly so that the result does not hang on the umask.
 */
#include "kez/version_trampoline.hpp"

#include <gtest/gtest.h>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = kez::version_trampoline;
using common::json::Json;

TEST(VersionTrampoline, ParseVersionTakesPlainXYZOnly) {
  EXPECT_EQ(vt::parse_version("1.11.6"), (vt::Version{1, 11, 6}));
  EXPECT_EQ(vt::parse_version("0.0.0"), (vt::Version{0, 0, 0}));
  EXPECT_EQ(vt::parse_version("4294967295.0.1"), (vt::Version{4294967295u, 0, 1}));
  // Folder names are parsed with this, so names such as "bin" or a beta must give nullopt, as must
  // a component of 2^32.
  for (const char* bad :
       {"1.11", "1.11.6.1", "release-1.12.0", "1.12.0-beta", "1.x.0", "", "..", "1..2", "+1.2.3",
        "-1.2.3", " 1.2.3", "1.2.3 ", "4294967296.0.0", "bin"}) {
    EXPECT_EQ(vt::parse_version(bad), std::nullopt) << bad;
  }
}

TEST(VersionTrampoline, InstalledPlaceOfTheExecutable) {
  struct Case {
    const char* exe;
    std::optional<std::tuple<std::string, std::string, std::string>> place;
  };
  // The version folder must be the executable's parent, or its grandparent when the parent is
  // "bin"; "lib" in that place is refused. The file name itself is free. A plug-in folder must
  // stand above the version, so /1.11.6/bin/kez has no place, and a path ending in a slash names
  // no file.
  const std::vector<Case> cases = {
      {"/c/plugins/cache/m/zut/1.11.6/bin/kez",
       std::tuple{"/c/plugins/cache/m/zut", "1.11.6", "bin/kez"}},
      {"/c/zut/1.11.6/kez", std::tuple{"/c/zut", "1.11.6", "kez"}},
      {"/c/zut/1.11.6/bin/other-name", std::tuple{"/c/zut", "1.11.6", "bin/other-name"}},
      // A build folder, or a bin folder that is no version's.
      {"/work/build/kez", std::nullopt},
      {"/usr/local/bin/kez", std::nullopt},
      {"/c/zut/1.11/bin/kez", std::nullopt},
      {"/c/zut/1.11.6/lib/kez", std::nullopt},
      {"/1.11.6/bin/kez", std::nullopt},
      {"/bin/kez", std::nullopt},
      {"kez", std::nullopt},
      {"/c/zut/1.11.6/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vt::installed_place(c.exe);
    ASSERT_EQ(got.has_value(), c.place.has_value()) << c.exe;
    if (!got) continue;
    EXPECT_EQ(std::tie(got->plugin_dir, got->version_name, got->exe_in_version), *c.place) << c.exe;
    EXPECT_EQ(got->version, vt::parse_version(got->version_name)) << c.exe;
  }
}

TEST(VersionTrampoline, ComputeSettingsUpdate) {
  const std::string k = "/p/1.12.0/kez";
  const std::string l = "/p/1.12.0/kez live";
  struct Case {
    const char* what;
    Json current;
    std::optional<Json> expected;
  };
  // nullopt means that there is nothing to write, either because both values are right or because
  // the document is no object. In an object, wrong or missing values are set and the rest is kept;
  // an `env` that is no object is replaced where it stands.
  const std::vector<Case> cases = {
      {"in sync", Json::parse(R"({"env":{"KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"}})"),
       std::nullopt},
      {"in sync among other variables",
       Json::parse(R"({"env":{"A":"1","LIVE":"/p/1.12.0/kez live","KEZ":"/p/1.12.0/kez"}})"),
       std::nullopt},
      {"old values keep their place and the other keys",
       Json::parse(
           R"({"permissions":{"allow":["Bash"]},"env":{"A":"1","KEZ":"/old","LIVE":"/old live"},"z":2})"),
       Json::parse(
           R"({"permissions":{"allow":["Bash"]},"env":{"A":"1","KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"},"z":2})")},
      {"no env: added after the others", Json::parse(R"({"permissions":{}})"),
       Json::parse(
           R"({"permissions":{},"env":{"KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"}})")},
      {"env not an object", Json::parse(R"({"env":"oops","b":1})"),
       Json::parse(R"({"env":{"KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"},"b":1})")},
      {"only KEZ right", Json::parse(R"({"env":{"KEZ":"/p/1.12.0/kez"}})"),
       Json::parse(R"({"env":{"KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"}})")},
      {"a value that is no string", Json::parse(R"({"env":{"KEZ":1,"LIVE":"/p/1.12.0/kez live"}})"),
       Json::parse(R"({"env":{"KEZ":"/p/1.12.0/kez","LIVE":"/p/1.12.0/kez live"}})")},
      {"an array", Json::parse("[1,2,3]"), std::nullopt},
      {"a string", Json::parse(R"("string")"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vt::compute_settings_update(c.current, k, l);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      // The dumped texts are compared, so the place of a key counts as well as its value.
      EXPECT_EQ(got->dump(), c.expected->dump()) << c.what;
    }
  }
}

// Claude Code's layout: its configuration folder holds the manifest and the
// plug-in cache, with one folder per version.
class Siblings : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, so tmp_ must stay first and config_
  // before the two paths built from it.
  testenv::TempDir tmp_;
  fs::path config_ = tmp_.path() / "claude";
  fs::path manifest_ = config_ / "plugins" / "installed_plugins.json";
  fs::path plugin_ = config_ / "plugins" / "cache" / "dostra" / "zut";
  void version(const std::string& name, bool exe, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(plugin_ / name);
    // Takes away write access that the umask may have left to others, so that a folder is refused
    // for the reason its case sets up and no other.
    if (testenv::kPosixModes) {
      fs::permissions(plugin_ / name, fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    if (exe) {
      testenv::write_file(plugin_ / name / "kez", "#!/bin/sh\n");
      // `perms` goes to the executable, not to its folder: 1.14.0 and 1.15.0 differ from a usable
      // version in the mode of this file alone.
      fs::permissions(plugin_ / name / "kez", perms);
    }
  }
  // The manifest naming the folder `name` of the plug-in folder, of version
  // `v` (the folder's name unless given).
  void install(const std::string& name, std::string v = "") {
    if (v.empty()) v = name;
    testenv::write_file(manifest_, R"({"plugins": {"zut@dostra": [{"installPath": ")" +
                                       common::kezery::to_forward_slash(plugin_ / name) +
                                       R"(", "version": ")" + v + R"("}]}})");
  }
  // The folder chosen from 1.11.6, with the folders above the versions
  // writable by their owner only, whatever this process's umask.
  std::optional<std::string> chosen(const std::string& exe = "kez") {
    if (testenv::kPosixModes) {
      // Walks up from zut through dostra, cache and plugins to claude, and stops before the
      // temporary folder that holds it. It ends because config_ is above plugin_.
      for (fs::path p = plugin_; p != config_.parent_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      }
    }
    auto place = vt::installed_place(common::kezery::to_forward_slash(plugin_ / "1.11.6" / exe));
    if (!place) return std::nullopt;
    return vt::choose_installed(*place, manifest_);
  }
};

TEST_F(Siblings, OnlyTheInstalledVersionIsChosenAndOnlyWhenUsable) {
  version("1.11.6", true);
  version("1.11.5", true);
  version("1.12", true);
  version("1.13.0-beta", true);
  version("1.12.1", false);  // no executable
  version("1.14.0", true, fs::perms::owner_all | fs::perms::group_write);
  version("1.15.0", true, fs::perms::owner_all | fs::perms::others_write);
  fs::create_directories(plugin_ / "1.16.0" / "kez");  // a folder, not a file
  version("1.17.0", true);
  testenv::write_file(plugin_ / "1.17.0" / ".orphaned_at", "1");
  version("1.12.0", true);
  version("1.18.0", true);
  // Several usable newer folders exist by now, yet none is taken: being on disk is not enough
  // without a manifest that names it.
  EXPECT_EQ(chosen(), std::nullopt) << "no manifest";
  struct Case {
    const char* folder;
    const char* version;  // the record's, when it is not the folder's name
    bool taken;
  };
  // 1.12.0 and 1.18.0 are both usable, but a record whose folder and version disagree is refused
  // either way round. The last case takes 1.12.0 although 1.18.0 is newer, so the manifest decides
  // and not the highest number. It must stay last, because the check after the loop uses the
  // manifest it leaves.
  const Case cases[] = {
      {"1.11.6", "", false},       {"1.11.5", "", false},       {"1.12", "", false},
      {"1.13.0-beta", "", false},  {"1.12.1", "", false},       {"1.14.0", "", false},
      {"1.15.0", "", false},       {"1.16.0", "", false},       {"1.17.0", "", false},
      {"1.12.0", "1.18.0", false}, {"1.18.0", "1.12.0", false}, {"1.12.0", "", true},
  };
  for (const auto& c : cases) {
    install(c.folder, c.version);
    EXPECT_EQ(chosen(), c.taken ? std::optional<std::string>(c.folder) : std::nullopt)
        << c.folder << " as " << c.version;
  }
  // The installed folder holds no executable of the running one's name.
  EXPECT_EQ(chosen("other-name"), std::nullopt);
}

TEST_F(Siblings, CopyOverReplacesWholeOrNotAtAll) {
  version("1.12.0", true, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  testenv::write_file(plugin_ / "old", "old");
  // nullopt is success here; a failure returns a value, as the missing source below shows.
  EXPECT_EQ(vt::copy_over(plugin_ / "1.12.0" / "kez", plugin_ / "old"), std::nullopt);
  EXPECT_EQ(testenv::read_text(plugin_ / "old"), "#!/bin/sh\n");
  if (testenv::kPosixModes) {
    // The copy takes the mode of its source, 0750, and does not keep the mode that the replaced
    // file had.
    EXPECT_EQ(fs::status(plugin_ / "old").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  testenv::write_file(plugin_ / "keep", "keep");
  EXPECT_NE(vt::copy_over(plugin_ / "missing", plugin_ / "keep"), std::nullopt);
  // The target keeps its content when the source cannot be read, so it must not be emptied or
  // removed before the new content is at hand.
  EXPECT_EQ(testenv::read_text(plugin_ / "keep"), "keep");
  // Looks after both the copy that worked and the one that failed, so neither may leave a
  // temporary file.
  for (const auto& entry : fs::directory_iterator(plugin_)) {
    EXPECT_EQ(platform::file_name_utf8(entry.path()).find(".tmp"), std::string::npos)
        << entry.path();
  }
}

}  // namespace
