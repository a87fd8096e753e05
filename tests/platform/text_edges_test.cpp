// Paths and environment values as UTF-8 text: what goes in comes back out,
// through the file system and the environment, for names that are not ASCII.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

// Names a user's folders and a project's files may carry: accents, a script
// without Latin letters, a character beyond U+FFFF, a space.
const std::vector<std::string> kNames = {
    "caf\xC3\xA9",
    "\xE2\x82\xAC-euro",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "clef \xF0\x9D\x84\x9E",
};

// A name made into a path, written as a file, listed back and read back
// gives the same UTF-8 text at every step.
TEST(PathText, NonAsciiNamesRoundTripThroughTheFileSystem) {
  testenv::TempDir tmp;
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    const fs::path folder = tmp.path() / platform::path_from_utf8(name);
    fs::create_directories(folder);
    const fs::path file = folder / platform::path_from_utf8(name + ".txt");
    std::ofstream(file, std::ios::binary) << name;

    EXPECT_EQ(platform::file_name_utf8(folder), name);
    EXPECT_EQ(platform::file_name_utf8(file), name + ".txt");
    const std::string shown = platform::path_utf8(file);
    EXPECT_NE(shown.find(name + ".txt"), std::string::npos) << shown;
    EXPECT_EQ(platform::path_from_utf8(shown), file);

    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder)) {
      listed.push_back(platform::file_name_utf8(entry.path()));
    }
    EXPECT_EQ(listed, std::vector<std::string>{name + ".txt"});
    EXPECT_EQ(testenv::read_text(platform::path_from_utf8(shown)), name);
  }
}

TEST(PathText, GenericFormAndEmptyNames) {
  const fs::path p = platform::path_from_utf8("a") / platform::path_from_utf8("caf\xC3\xA9") / "f";
  EXPECT_EQ(platform::generic_path_utf8(p), "a/caf\xC3\xA9/f");
  EXPECT_EQ(platform::file_name_utf8(p), "f");
  EXPECT_EQ(platform::file_name_utf8(platform::path_from_utf8("dir/")), "");
  EXPECT_EQ(platform::path_utf8(fs::path()), "");
  EXPECT_TRUE(platform::path_from_utf8("").empty());
}

// Bytes that are not UTF-8 in a name: the file system here takes them as
// they are, and they come back unchanged; on Windows they become U+FFFD.
TEST(PathText, IllFormedNameBytes) {
  testenv::TempDir tmp;
  const fs::path file = tmp.path() / platform::path_from_utf8("odd\xFF");
  std::ofstream(file) << "x";
  ASSERT_TRUE(fs::exists(file));
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    listed.push_back(platform::file_name_utf8(entry.path()));
  }
#ifdef _WIN32
  EXPECT_EQ(listed, std::vector<std::string>{"odd\xEF\xBF\xBD"});
#else
  EXPECT_EQ(listed, std::vector<std::string>{"odd\xFF"});
#endif
}

// Set, read back, emptied and unset: an empty value is a value, distinct
// from unset, and non-ASCII values come back as they went in.
TEST(Env, ValuesRoundTripAndEmptyIsNotUnset) {
  const std::string name = "KEZ_TEXT_EDGES_PROBE";
  testenv::ScopedEnv clean(name, std::nullopt);
  EXPECT_EQ(platform::env::get(name), std::nullopt);
  for (const auto& value : kNames) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(platform::env::set(name, value));
    EXPECT_EQ(platform::env::get(name), value);
    EXPECT_EQ(common::env::text(name.c_str()), value);
  }
  ASSERT_TRUE(platform::env::set(name, ""));
  EXPECT_EQ(platform::env::get(name), "");
  EXPECT_EQ(common::env::text(name.c_str()), "");
  EXPECT_EQ(common::env::non_empty(name.c_str()), std::nullopt);
  const std::string long_value(5000, 'v');
  ASSERT_TRUE(platform::env::set(name, long_value));
  EXPECT_EQ(platform::env::get(name), long_value);
  ASSERT_TRUE(platform::env::unset(name));
  EXPECT_EQ(platform::env::get(name), std::nullopt);
  EXPECT_TRUE(platform::env::unset(name)) << "unsetting what is unset is no failure";
  EXPECT_FALSE(platform::env::set("KEZ_BAD=NAME", "x"));
}

// A value that is not valid Unicode counts as unset for the program's text.
// Here that is bytes that are not UTF-8 (the platform call still gives them,
// for a path); on Windows an unpaired surrogate, which the platform call
// already refuses.
TEST(Env, ValueThatIsNotValidUnicodeCountsAsUnset) {
  const std::string name = "KEZ_TEXT_EDGES_PROBE";
  testenv::ScopedEnv clean(name, std::nullopt);
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"KEZ_TEXT_EDGES_PROBE", L"caf\xD800"));
  EXPECT_EQ(platform::env::get(name), std::nullopt);
#else
  ASSERT_TRUE(platform::env::set(name, "caf\xFF"));
  EXPECT_EQ(platform::env::get(name), "caf\xFF");
#endif
  EXPECT_EQ(common::env::text(name.c_str()), std::nullopt);
  EXPECT_EQ(common::env::non_empty(name.c_str()), std::nullopt);
}

}  // namespace
