/*
 * Checks that a window length in seconds is read from .planning/config.json under the current
 * folder, with 60 as the result when no usable value is found. The test moves into a temporary
 * folder and rewrites the file for each case, so a value kept from an earlier call would fail.
 */
#include "common/tracked/route_guard_window.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RouteGuardWindow, ReadFromThePlanningConfigOfTheCurrentFolder) {
  testenv::TempDir tmp;
  // Declared after the temporary folder and so destroyed before it: the process is back in its old
  // folder by then.
  testenv::ScopedCwd cwd(tmp.path());
  EXPECT_EQ(common::route_guard_window::read_route_guard_window_secs(), 60);  // no folder at all

  fs::create_directory(tmp.path() / ".planning");
  // Only a plain integer that fits a signed 64-bit value counts, and zero and negative numbers
  // pass unchanged. 9223372036854775808 is one too large, and 120.0 is a fraction by its spelling.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {R"({"route_guard_window_secs": 120})", 120},
      {R"({"other": true, "route_guard_window_secs": 0})", 0},
      {R"({"route_guard_window_secs": -5})", -5},
      {R"({"route_guard_window_secs": 9223372036854775807})", INT64_MAX},
      {R"({"route_guard_window_secs": 9223372036854775808})", 60},
      {R"({"route_guard_window_secs": 120.0})", 60},
      {R"({"route_guard_window_secs": 1.2e2})", 60},
      {R"({"route_guard_window_secs": "120"})", 60},
      {R"({"route_guard_window_secs": true})", 60},
      {R"({"route_guard_window_secs": null})", 60},
      {R"({"other": 120})", 60},
      {R"([120])", 60},
      {R"({"route_guard_window_secs": 120)", 60},
      {R"({"route_guard_window_secs": 1, "route_guard_window_secs": 2})", 60},
      {"{\"route_guard_window_secs\": 120, \"x\": \"\xff\"}", 60},
  };
  for (const auto& [text, expected] : cases) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(tmp.path() / ".planning" / "config.json", std::ios::binary | std::ios::trunc)
        << text;
    EXPECT_EQ(common::route_guard_window::read_route_guard_window_secs(), expected) << text;
  }
  fs::remove(tmp.path() / ".planning" / "config.json");
  EXPECT_EQ(common::route_guard_window::read_route_guard_window_secs(), 60);
}

}  // namespace
