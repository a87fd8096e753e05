/*
 * Checks which folders are derived from the environment: the user's data folder, the user's own
 * folder and the client's projects root below it. Each test first fixes the variables through
 * ScopedEnv, then asks the platform functions and compares paths. The Windows and POSIX halves are
 * compiled one at a time and differ in the variables they read and in how an empty value counts;
 * the last test is built on both.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using Env = std::optional<std::string>;

// The accented letter is spelled as its two UTF-8 bytes, so the value does not depend on the
// encoding of the source.
const std::string kCafe = "caf\xC3\xA9";

#ifdef _WIN32
// %LOCALAPPDATA%, else %USERPROFILE%\AppData\Local (an empty USERPROFILE
// gives the relative form); the variables of other systems take no part.
TEST(UserDirs, DataFolderFromLocalAppDataThenUserProfile) {
  struct Case {
    const char* what;
    Env local, profile;
    std::optional<fs::path> expected;
  };
  // Built through path_from_utf8 because on Windows a path made from a narrow string is read in
  // the active code page, which could garble the accent.
  const fs::path l = platform::path_from_utf8("C:\\Users\\" + kCafe + "\\AppData\\Local");
  const fs::path u = platform::path_from_utf8("C:\\Users\\" + kCafe);
  const std::vector<Case> cases = {
      {"local", platform::path_utf8(l), platform::path_utf8(u), l},
      {"empty local", "", platform::path_utf8(u), u / "AppData" / "Local"},
      {"no local", std::nullopt, platform::path_utf8(u), u / "AppData" / "Local"},
      {"empty profile", std::nullopt, "", fs::path("AppData") / "Local"},
      {"neither", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // XDG_DATA_HOME and HOME are decoys: a result under C:\xdg or C:\home would show that the
    // wrong variable was read.
    ScopedEnv a("LOCALAPPDATA", c.local), b("USERPROFILE", c.profile),
        x("XDG_DATA_HOME", "C:\\xdg"), h("HOME", "C:\\home");
    EXPECT_EQ(platform::user_data_dir(), c.expected);
  }
  EXPECT_EQ(platform::no_user_data_dir_message(),
            "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

// A value that is not valid Unicode counts as unset.
TEST(UserDirs, InvalidUnicodeCountsAsUnset) {
  ScopedEnv a("LOCALAPPDATA", std::nullopt), b("USERPROFILE", std::nullopt);
  // Set through the wide call because an unpaired surrogate has no well-formed UTF-8 spelling.
  // With this value refused, the folder comes from USERPROFILE; once that is ill-formed too,
  // nothing is left.
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\bad\xDC00"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\u"));
  EXPECT_EQ(platform::user_data_dir(), fs::path("C:\\Users\\u") / "AppData" / "Local");
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L"C:\\bad\xD800"));
  EXPECT_EQ(platform::user_data_dir(), std::nullopt);
  EXPECT_EQ(platform::user_profile_dir(), std::nullopt);
}

TEST(UserDirs, ClientFolderUnderUserProfile) {
  ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt), u("USERPROFILE", "C:\\Users\\" + kCafe),
      h("HOME", "C:\\home");
  EXPECT_EQ(common::kezery::claude_projects_root(),
            platform::path_from_utf8("C:\\Users\\" + kCafe) / ".claude" / "projects");
  EXPECT_EQ(platform::user_profile_variable(), "USERPROFILE");
}
#else
// $XDG_DATA_HOME, else $HOME/.local/share; the Windows variables take no part.
TEST(UserDirs, DataFolderFromXdgThenHome) {
  struct Case {
    const char* what;
    Env xdg, home;
    std::optional<fs::path> expected;
  };
  const fs::path h = platform::path_from_utf8("/home/" + kCafe);
  // An empty HOME gives no data folder here, whereas an empty USERPROFILE on Windows still gives a
  // relative one.
  const std::vector<Case> cases = {
      {"xdg", "/x/" + kCafe, "/home", platform::path_from_utf8("/x/" + kCafe)},
      {"empty xdg", "", platform::path_utf8(h), h / ".local" / "share"},
      {"empty home", std::nullopt, "", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv x("XDG_DATA_HOME", c.xdg), a("HOME", c.home), l("LOCALAPPDATA", "/local"),
        u("USERPROFILE", "/profile");
    EXPECT_EQ(platform::user_data_dir(), c.expected);
  }
}

// An empty HOME gives a present but empty path, and only an unset one gives nullopt, so callers
// must tell the two apart. The data folder is stricter and treats both as missing.
TEST(UserDirs, UserFolderIsHomeAndKeepsAnEmptyValue) {
  {
    ScopedEnv h("HOME", "/home/" + kCafe), u("USERPROFILE", "/profile");
    EXPECT_EQ(platform::user_profile_dir(), platform::path_from_utf8("/home/" + kCafe));
  }
  {
    ScopedEnv h("HOME", "");
    EXPECT_EQ(platform::user_profile_dir(), fs::path());
  }
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(platform::user_profile_dir(), std::nullopt);
  EXPECT_EQ(platform::user_profile_variable(), "HOME");
}
#endif

// Without CLAUDE_CONFIG_DIR and the user's folder, the projects root cannot
// be formed: the stop says what to set.
TEST(UserDirs, NoClientFolderStops) {
  // Both USERPROFILE and HOME are cleared so that the same test holds on either platform.
  ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt), u("USERPROFILE", std::nullopt),
      h("HOME", std::nullopt);
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program, and
  // looks for the text in the child's standard error. The first part is the same everywhere; the
  // end names the platform's own variable, HOME on POSIX.
  EXPECT_EXIT(common::kezery::claude_projects_root(), testing::ExitedWithCode(1),
              "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: " +
                  std::string(platform::user_profile_variable()) + " is not set");
}

}  // namespace
