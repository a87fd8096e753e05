/*
 * Runs `stop` against four prepared perches and checks its exit status, its stderr lines and what
 * it leaves on disk. SetUp builds the same perches for each test. A soft stop shows as a missing
 * `ready` file beside an info.json that stays, and the perches that were not named must keep their
 * `ready`.
 */
#include "kez/stop.hpp"

#include <gtest/gtest.h>

#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::kDeadPid;

// The newline at the end keeps a search for alpha's line from matching the longer line of
// alpha-psyche.
std::string stopped_line(const std::string& id) { return "\u2716 STOPPED:" + id + "\n"; }

class StopCommand : public testenv::PerchHome {
 protected:
  fs::path alpha_, psyche_, beta_, idle_;
  void SetUp() override {
    alpha_ = perch_as("alpha", "live", R"("BUSY")", true);
    testenv::write_file(alpha_ / "inbox" / "m.msg", "queued");
    psyche_ = perch_as("alpha/nested/alpha-psyche", "psyche", R"("BUSY")", true);
    beta_ = perch_as("beta", "listener", kDeadPid, true);
    // Made with false where the others have true: `--all` must pass over it without a STOPPED
    // line.
    idle_ = perch_as("idle", "listener", kDeadPid, false);
  }
};

TEST_F(StopCommand, OnePerchIsSoftStopped) {
  auto r = kez({"stop", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, stopped_line("alpha"));
  EXPECT_FALSE(fs::exists(alpha_ / "ready"));
  EXPECT_FALSE(fs::exists(alpha_ / "inbox" / "m.msg"));
  EXPECT_TRUE(fs::exists(alpha_ / "info.json"));
  EXPECT_TRUE(fs::exists(psyche_ / "ready"));
  EXPECT_TRUE(fs::exists(beta_ / "ready"));
}

TEST_F(StopCommand, ANestedPerchIsFoundByItsName) {
  auto r = kez({"stop", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, stopped_line("alpha-psyche"));
  EXPECT_FALSE(fs::exists(psyche_ / "ready"));
  EXPECT_TRUE(fs::exists(alpha_ / "ready"));
}

TEST_F(StopCommand, AllStopsEveryPerchStillInService) {
  auto r = kez({"stop", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& id : {"alpha", "alpha-psyche", "beta"}) {
    EXPECT_NE(r.err.find(stopped_line(id)), std::string::npos) << id;
  }
  EXPECT_EQ(r.err.find("STOPPED:idle"), std::string::npos);
  for (const auto& dir : {alpha_, psyche_, beta_}) {
    EXPECT_FALSE(fs::exists(dir / "ready")) << dir;
    EXPECT_TRUE(fs::exists(dir / "info.json")) << dir;
  }
}

TEST_F(StopCommand, Refusals) {
  // A folder the id "../x" would name if it reached a path.
  fs::path outside = perch_as("../x", "listener", R"("BUSY")", true);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 refuses an id, 2 a wrong call. An empty id counts as given, so it is invalid rather
  // than absent.
  for (const auto& c : std::vector<Case>{
           {{"stop", "nope"}, 1, "NO_PERCH:nope has no perch\n"},
           {{"stop", "../x"}, 1, "INVALID_ID:../x\n"},
           {{"stop", ""}, 1, "INVALID_ID:\n"},
           {{"stop"}, 2, "error: stop takes either an id or --all\n"},
           {{"stop", "alpha", "--all"}, 2, "error: stop takes either an id or --all\n"},
       }) {
    auto r = kez(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // The texts alone would not show that a refused call had no effect, so the folder outside and
  // the three perches are checked too.
  EXPECT_TRUE(fs::exists(outside / "ready"));
  for (const auto& dir : {alpha_, psyche_, beta_}) EXPECT_TRUE(fs::exists(dir / "ready")) << dir;
}

}  // namespace
