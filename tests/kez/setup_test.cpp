#include "kez/setup.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;

class Setup : public testenv::PerchHome {};

TEST_F(Setup, RegistersAPerchReadyForService) {
  auto r = kez({"setup", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("REGISTERED:alpha"), std::string::npos);
  const fs::path perch = kezery_ / "alpha";
  EXPECT_TRUE(fs::is_regular_file(perch / "ready"));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  auto info = common::types::InfoJson::from_json(testenv::read_text(perch / "info.json"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kez_id, "alpha");
  EXPECT_EQ(info->mode, "listen");
  EXPECT_EQ(info->state, common::types::PerchState::Listener);
  // Run by this test, the owning process is the test itself.
  EXPECT_EQ(info->parent_pid, platform::current_pid());
  EXPECT_TRUE(std::regex_match(info->session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << info->session_id;
  EXPECT_EQ(fs::status(perch).permissions(), fs::perms::owner_all);
}

// `setup` ends at once: its perch is in service without a listener, online
// and listed, with no process id that could later name another process. A
// poll then takes it over and, when it ends, leaves it so again.
TEST_F(Setup, ThePerchIsOnlineWithoutAListenerUntilAPollTakesItOver) {
  ASSERT_EQ(kez({"setup", "alpha"}).status, 0);
  auto record = [&] {
    return common::types::InfoJson::from_json(testenv::read_text(kezery_ / "alpha" / "info.json"));
  };
  auto info = record();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
  auto listed = kez({"list"});
  EXPECT_EQ(listed.out, "LISTENER:alpha\n") << listed.err;

  testenv::RunOptions o;
  o.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  o.env["CLAUDE_CONFIG_DIR"] = platform::path_utf8(tmp_.path() / "claude");
  o.env["KEZ_UNDER_WRAPPER"] = std::nullopt;
  auto poll = testenv::run_kez({"poll", "alpha", "--pulse-interval", "0"}, o);
  EXPECT_EQ(poll.status, 0) << poll.err;
  EXPECT_EQ(poll.out, "PULSE_TRIGGER alpha\n");
  info = record();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
  EXPECT_EQ(kez({"list"}).out, "LISTENER:alpha\n");
}

TEST_F(Setup, RefusesOtherModesAndBadIds) {
  auto mode = kez({"setup", "alpha", "capsule"});
  EXPECT_EQ(mode.status, 1);
  EXPECT_NE(mode.err.find("unsupported mode 'capsule'"), std::string::npos);
  for (const char* id : {"..", "a/b", "", "x y"}) {
    auto r = kez({"setup", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_NE(r.err.find("INVALID_ID:"), std::string::npos) << id;
  }
  EXPECT_TRUE(fs::is_empty(kezery_));
}

}  // namespace
