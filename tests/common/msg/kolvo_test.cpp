/*
 * Checks the header put before a message for a pane, and how open_driver resolves the executable
 * under the folder named by ZUT_HOME.
 */
#include "common/msg/kolvo.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

TEST(Kolvo, FramesAPaneMessage) {
  // The body follows the header unchanged: a missing final newline is not added, and an existing
  // one is kept.
  EXPECT_EQ(common::kolvo::frame_message("a", "b"), "--- [INCOMING] message from a ---\nb");
  EXPECT_EQ(common::kolvo::frame_message("alice", "line1\nline2\n"),
            "--- [INCOMING] message from alice ---\nline1\nline2\n");
  EXPECT_EQ(common::kolvo::frame_message("", ""), "--- [INCOMING] message from  ---\n");
}

TEST(Kolvo, TheDriverNeedsTheExecutableInTheHomesBinFolder) {
  testenv::TempDir home;
  testenv::ScopedEnv env("ZUT_HOME", platform::path_utf8(home.path()));
  const auto exe = home.path() / "bin" / "kolvo";

  auto missing = common::kolvo::open_driver();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message, "kolvo.exe not found at " + platform::path_utf8(exe));
  // The failed call has already created `bin`; the stream below relies on that, since it creates
  // no folders.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "bin"));

  std::ofstream(exe) << "";
  auto found = common::kolvo::open_driver();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->exe, exe);
}

}  // namespace
