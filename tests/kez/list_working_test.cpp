/*
 * Runs the list-working command on a home with workers of two owners and checks which ones it
 * prints. It covers the full listing, the listing for one owner, and the refusal of an invalid id.
 */
#include "kez/list_working.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/perch_home.hpp"

namespace {

// Workers come in the order the file system gives, so the lines are sorted before they are
// compared.
std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}
using Lines = std::vector<std::string>;

class ListWorkingCommand : public testenv::PerchHome {
 protected:
  void SetUp() override {
    perch_as("alpha", "live", R"("BUSY")", true);
    // A worker with pid 0 is still expected in the output: being in service depends on the ready
    // flag, which is all that sets alpha-w2 apart.
    perch_as("alpha/nested/alpha-w1", "working", "0", true);
    perch_as("alpha/nested/alpha-w2", "working", "0", false);  // stopped
    perch_as("alpha-w7", "working", "0", true, R"(,"parent_id":"alpha")");  // older flat layout
    perch_as("beta/nested/beta-w1", "working", "0", true);
    perch_as("beta/nested/beta-psyche", "psyche", R"("BUSY")", true);
  }
};

TEST_F(ListWorkingCommand, WorkersInService) {
  auto r = kez({"list-working"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_lines(r.out), (Lines{"WORKING:alpha-w1", "WORKING:alpha-w7", "WORKING:beta-w1"}));
}

TEST_F(ListWorkingCommand, WorkersOfOneSelf) {
  struct Case {
    std::string self;
    Lines lines;
  };
  // The id "alph" must match nothing, which rules out a comparison by prefix.
  for (const auto& c : std::vector<Case>{{"alpha", {"WORKING:alpha-w1", "WORKING:alpha-w7"}},
                                         {"beta", {"WORKING:beta-w1"}},
                                         {"alph", {}}}) {
    auto r = kez({"list-working", c.self});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(r.out), c.lines) << c.self;
  }
}

TEST_F(ListWorkingCommand, RefusesAnIdThatIsNoAgentId) {
  auto r = kez({"list-working", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "INVALID_ID:a/b\n");
}

}  // namespace
