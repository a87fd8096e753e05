#include "kez/whoami.hpp"

#include <gtest/gtest.h>

#include "support/perch_home.hpp"

namespace {

using WhoamiCommand = testenv::PerchHome;

TEST_F(WhoamiCommand, NoPerchOfThisSession) {
  perch_as("other", "listener", R"("BUSY")", true, R"(,"parent_pid":4242)");
  auto r = kez({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO_PERCH: no active perch belongs to this session\n");
}

TEST_F(WhoamiCommand, NamesThePerchOfTheOwningProcess) {
  // The child's owner is this test process, or the Claude Code process above
  // both when there is one; a perch is made for each.
  const std::string self = testenv::live_pid();
  perch_as("by-test", "listener", R"("BUSY")", true, ",\"parent_pid\":" + self);
  std::string expected_other = "by-test\n";
  if (auto owner = platform::get_parent_pid(); owner && std::to_string(*owner) != self) {
    perch_as("by-owner", "live", R"("BUSY")", true,
             ",\"parent_pid\":" + std::to_string(*owner));
    expected_other = "by-owner\n";
  }
  // A psyche perch of the same process is never the answer.
  perch_as("a-psyche", "psyche", R"("BUSY")", true, ",\"parent_pid\":" + self);

  auto r = kez({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == "by-test\n" || r.out == expected_other) << r.out;
}

}  // namespace
