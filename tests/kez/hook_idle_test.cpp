/*
 * Checks the empty marker file that the idle hook leaves in a Psyche's folder when its Self goes
 * idle. The write needs several conditions at once: a live Self with a session, a Psyche in
 * service, no echo guard and an id that stays inside the perch folder. The first test calls the
 * function directly and breaks one condition at a time; the others run the hook as a child process
 * with JSON on its input. A marker that exists must keep its identity and times.
 */
#include "kez/hook_idle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;

class IdleSentinel : public testenv::PerchHome {
 protected:
  fs::path sentinel_ = kezery_ / "ridge-psyche" / ".more-done";

  // The defaults satisfy the gates on the Self, so a test names only the value it wants to break.
  void live_self(const std::string& state = "live", const std::string& session = "s1") {
    perch("ridge",
          R"({"kez_id":"ridge","started":"x","mode":"listen","pid":"BUSY","session_id":")" +
              session + R"(","state":")" + state + R"("})",
          true);
  }
  void psyche_ready() { perch("ridge-psyche", "", true); }

  // The hook is pointed at the test's home through ZUT_HOME, which is set last and so wins over a
  // value passed in `env`.
  testenv::RunResult hook(const std::string& input,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    testenv::RunOptions options;
    options.env = std::move(env);
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.input = input;
    return testenv::run_kez({"hook-idle"}, options);
  }
};

TEST_F(IdleSentinel, EachGateStopsTheWrite) {
  struct Case {
    const char* what;
    std::string state;
    std::string session;
    bool self = true;
    bool ready = true;
    std::optional<std::string> guard;
  };
  const std::vector<Case> cases = {
      {"no Self record", "live", "s1", false, true, {}},
      {"a listener", "listener", "s1", true, true, {}},
      {"no session", "live", "", true, true, {}},
      {"Psyche not in service", "live", "s1", true, false, {}},
      {"inside the echo commune", "live", "s1", true, true, "1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(kezery_ / "ridge");
    fs::remove_all(kezery_ / "ridge-psyche");
    // The folder is made even when the Psyche is not in service, so that a missing marker is due
    // to the gate and not to a missing folder.
    fs::create_directories(kezery_ / "ridge-psyche");
    if (c.self) live_self(c.state, c.session);
    if (c.ready) psyche_ready();
    testenv::ScopedEnv guard("KEZ_ECHO_COMMUNE", c.guard);
    kez::hook_idle::write_more_done_sentinel("ridge");
    EXPECT_FALSE(fs::exists(sentinel_)) << c.what;
  }
  // An empty guard does not count; the folder is never made by the hook.
  testenv::ScopedEnv empty("KEZ_ECHO_COMMUNE", "");
  // Self and Psyche are still as the last case left them, both in order; only the guard has
  // changed from "1" to empty.
  kez::hook_idle::write_more_done_sentinel("ridge");
  ASSERT_TRUE(fs::exists(sentinel_));
  EXPECT_EQ(fs::file_size(sentinel_), 0U);
  // An id that leads out of the perch folder: a live Self and a Psyche in
  // service stand where it leads, and still nothing is written there.
  perch("../ridge",
        R"({"kez_id":"ridge","started":"x","mode":"listen","pid":"BUSY","session_id":"s1",)"
        R"("state":"live"})",
        true);
  perch("../ridge-psyche", "", true);
  kez::hook_idle::write_more_done_sentinel("../ridge");
  EXPECT_FALSE(fs::exists(kezery_ / ".." / "ridge-psyche" / ".more-done"));
  // With the folder gone but the Self still live, the hook must not bring the folder back.
  fs::remove_all(kezery_ / "ridge-psyche");
  kez::hook_idle::write_more_done_sentinel("ridge");
  EXPECT_FALSE(fs::exists(kezery_ / "ridge-psyche"));
}

TEST_F(IdleSentinel, TheHookKeepsTheFirstCreation) {
  live_self();
  psyche_ready();
  auto first = hook(R"({"session_id":"s1","notification_type":"idle_prompt"})");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  ASSERT_TRUE(fs::exists(sentinel_));
  const auto origin = platform::fs::file_origin(sentinel_);
  const auto modified = fs::last_write_time(sentinel_);
  ASSERT_TRUE(origin);
  // A later notice, past the file system's time resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = hook(R"({"session_id":"s1","notification_type":"idle_prompt"})");
  EXPECT_EQ(second.status, 0);
  const auto again = platform::fs::file_origin(sentinel_);
  ASSERT_TRUE(again);
  // The same file id and birth time show that the file was not deleted and made again, and the
  // unchanged write time that it was not touched.
  EXPECT_EQ(again->file_id, origin->file_id);
  EXPECT_EQ(again->birth, origin->birth);
  EXPECT_EQ(fs::last_write_time(sentinel_), modified);
}

TEST_F(IdleSentinel, OnlyTheIdleNoticeOfAKnownSession) {
  live_self();
  psyche_ready();
  // Everything else is ready for a write, so only the input can stop it: empty, not JSON, another
  // kind of notice, an unknown session, and a session id that is a number. The hook stays silent
  // and returns 0 for each.
  for (const std::string& input : std::vector<std::string>{
           "", "not json", R"({"session_id":"s1","notification_type":"permission_prompt"})",
           R"({"session_id":"other","notification_type":"idle_prompt"})", R"({"session_id":7})"}) {
    auto r = hook(input);
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_EQ(r.err, "") << input;
    EXPECT_FALSE(fs::exists(sentinel_)) << input;
  }
}

}  // namespace
