#include "kez/setup.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;

class Setup : public testenv::PerchHome {
 protected:
  // `kez setup ID` run in the session that KEZ_SESSION_ID names (none when
  // unset).
  testenv::RunResult setup(const std::string& id, const std::optional<std::string>& session) {
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.env["KEZ_SESSION_ID"] = session;
    return testenv::run_kez({"setup", id}, options);
  }
};

TEST_F(Setup, RegistersAPerchReadyForService) {
  auto r = setup("alpha", std::nullopt);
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

// Inside a Claude Code session the perch records the session that
// KEZ_SESSION_ID names, as a session's own listener does: the lookups by
// session find it, and the session's end (its SessionEnd hook) takes it out
// of service. Without the variable, or with a value that is no session id,
// the perch has a session id of its own and no session's end touches it.
TEST_F(Setup, InsideASessionThePerchRecordsThatSession) {
  const std::string session = "0b5c7d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
  struct Case {
    const char* id;
    std::optional<std::string> env;
    bool recorded;
  };
  const Case cases[] = {{"alpha", session, true},
                        {"beta", std::nullopt, false},
                        {"gamma", "not a session; rm -rf /", false},
                        {"delta", "", false}};
  for (const auto& c : cases) {
    auto r = setup(c.id, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto info = common::types::read_info_at(kezery_ / c.id);
    ASSERT_TRUE(info) << c.id;
    EXPECT_EQ(info->session_id == session, c.recorded) << c.id << ": " << info->session_id;
    EXPECT_TRUE(std::regex_match(info->session_id, std::regex("[0-9a-f-]{36}"))) << c.id;
  }
  auto end = kez({"cleanup-session", session});
  EXPECT_EQ(end.status, 0) << end.err;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(kezery_ / c.id / "ready"), !c.recorded) << c.id;
  }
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
