/*
 * Runs `live start` and `live signoff` as the built binary, with a shell script posing as claude,
 * and calls two helpers of the start directly. The long test follows one wrapper from setup and
 * start through a leftover signoff and a refused second start to the signoff that ends it. Script
 * and test share the record folder, where a run leaves its input and its number. The wrapper lives
 * on as its own process after `live start` returns, so the test polls for its later steps.
 */
#include "live/start.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/session_log.hpp"
#include "live/context.hpp"
#include "live/wrapper_pid_file.hpp"
#include "live/wrapper_state_file.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::read_text;

// Must equal the id that the script below prints, since the boot row is compared with it.
const std::string kSession = "12345678-1234-1234-1234-123456789012";

// `claude`: a fresh launch streams its session id first; a resumed run
// answers "ok". Every run's input is kept as stdin.<n>.
const char* kFakeClaude = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
n=$(($(cat "$d/runs" 2>/dev/null || echo 0) + 1))
cat > "$d/stdin.$n"
echo "$n" > "$d/runs"
case " $* " in
  *" stream-json "*)
    echo '{"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}'
    echo '{"type":"result","result":"ready"}';;
  *) echo ok;;
esac
)SH";

// Checks every 50 ms for about kHangMs, then once more, so a condition met during the last sleep
// still counts.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < testenv::kHangMs / 50; ++i) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

class LiveStart : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  testenv::RunOptions options_;
  int wrapper_pid_ = 0;

  void SetUp() override {
    LiveHome::SetUp();
    fs::create_directories(record_);
    fs::create_directories(bin_);
    testenv::write_script(bin_ / "claude", kFakeClaude);
    // bin_ comes first, so the name claude leads to the script; the system folders supply the
    // tools it calls, such as cat. KEZ_T_RECORD tells it where to write.
    options_.env = {{"PATH", bin_.string() + ":/usr/bin:/bin"}, {"KEZ_T_RECORD", record_.string()}};
    worktree("alpha");
  }
  void TearDown() override {
    // This also runs after an ASSERT has ended the test early, so the wrapper is not left running.
    // Pid 0 must be kept out: kill would take it as the test's whole process group.
    if (wrapper_pid_ > 0) ::kill(wrapper_pid_, SIGKILL);
  }
  // An ended process keeps its /proc entry until its parent collects it, so a zombie counts as
  // gone.
  bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid)) && !zombie(pid); }
  bool zombie(int pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two characters after the bracket that closes the process name. The
    // name may hold brackets itself, hence the search from the end: in \"12 (a) b) Z 1\" the last
    // one leads to Z.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }
  int runs() {
    auto text = read_text(record_ / "runs");
    // The script's redirection empties the file before the number is written, and std::stoi throws
    // on empty text, so a read in between counts as 0.
    return text.empty() ? 0 : std::stoi(text);
  }
};

TEST_F(LiveStart, StartsTheWrapperRecordsTheBootAndEndsOnSignoff) {
  ASSERT_EQ(testenv::run_kez({"setup", "alpha"}, options_).status, 0);
  // A signoff drop an earlier generation left behind.
  fs::create_directories(repo_ / ".claude");
  write(repo_ / ".claude" / "alpha-signoff.md", "left over");

  auto started = testenv::run_kez({"live", "start", "alpha"}, options_);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("LIVE:alpha (gen 1, wrapper pid "), std::string::npos) << started.err;

  // Read without waiting: the pid file has to be there by the time `live start` returns.
  const auto pid_text = read_text(live::wrapper_pid::psyche_wrapper_pid_file("alpha"));
  ASSERT_FALSE(pid_text.empty());
  wrapper_pid_ = std::stoi(pid_text);
  EXPECT_TRUE(alive(wrapper_pid_));
  EXPECT_NE(read_text("/proc/" + pid_text + "/cmdline").find("_psyche-wrapper"), std::string::npos);

  auto status = live::context::read_psyche_status("alpha");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_TRUE(status->session_name.starts_with("alpha-psyche-1-"));
  auto rows = common::session_log::parse_session_lines(
      read_text(common::kezery::agent_worktree_path("alpha") / "sessions.log"));
  // The wrapper may have taken its next turn by now, which adds a pulse row;
  // the boot row is the only boot.
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_EQ(rows[0].session_uuid, kSession);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].trigger, "pulse") << i;
  EXPECT_TRUE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  EXPECT_TRUE(fs::exists(
      common::kezery::ready_file_at(common::kezery::nested_perch_dir("alpha", "alpha-psyche"))));

  // The leftover drop went to the Psyche as a latent signoff, which does not
  // end it, and is gone from the project.
  EXPECT_FALSE(fs::exists(repo_ / ".claude" / "alpha-signoff.md"));
  // Run 1 is the launch and run 2 the latent signoff. The script saves its input before it raises
  // the number, so stdin.2 is complete once runs() gives 2.
  ASSERT_TRUE(wait_until([&] { return runs() >= 2; }));
  const auto latent = read_text(record_ / "stdin.2");
  EXPECT_NE(latent.find("Inbound latent signoff envelope"), std::string::npos) << latent;
  EXPECT_NE(latent.find("left over"), std::string::npos);
  EXPECT_TRUE(alive(wrapper_pid_));

  // One wrapper per Self.
  auto again = testenv::run_kez({"live", "start", "alpha"}, options_);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("ALREADY_LIVE:alpha (wrapper pid " + pid_text + ")"), std::string::npos)
      << again.err;

  auto signoff = testenv::run_kez({"live", "signoff", "alpha", "yes"}, options_);
  ASSERT_EQ(signoff.status, 0) << signoff.err;
  ASSERT_TRUE(wait_until([&] { return !alive(wrapper_pid_); }));
  // The process is gone, and the system may give its number to another one, which TearDown must
  // not kill.
  wrapper_pid_ = 0;
  // Launch, latent signoff and final signoff; the refused second start added no run.
  EXPECT_EQ(runs(), 3);
  EXPECT_NE(read_text(record_ / "stdin.3").find("Inbound init_signoff envelope"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  EXPECT_FALSE(fs::exists(live::wrapper_pid::psyche_wrapper_pid_file("alpha")));
}

// Quotes in the path are escaped as well, or they would end the cleared_from attribute early.
TEST(LatentSignoff, OneLineWithItsValuesEscaped) {
  EXPECT_EQ(
      live::start::latent_signoff_envelope("alpha", "2026-05-22T12:34:56-07:00",
                                           "/p/\"x\"/.claude/alpha-signoff.md", "a <b>\n&c"),
      "<EVENT type=\"latent signoff\" from=\"alpha\" written_at=\"2026-05-22T12:34:56-07:00\" "
      "cleared_from=\"/p/&quot;x&quot;/.claude/alpha-signoff.md\">a &lt;b&gt;<br>&amp;c"
      "</EVENT>");
}

TEST(RelocateLog, MovesTheContentAndKeepsTheFile) {
  testenv::TempDir tmp;
  const auto src = tmp.path() / "src" / "agent.log";
  fs::create_directories(src.parent_path());
  testenv::write_script(src, "test log content\nline two\n");
  live::start::relocate_log_file(src, tmp.path() / "dst", "agent.log");
  EXPECT_EQ(read_text(tmp.path() / "dst" / "agent.log"), "test log content\nline two\n");
  EXPECT_TRUE(fs::exists(src));
  // The source is emptied, not removed, and the next call relies on that for its empty case.
  EXPECT_EQ(fs::file_size(src), 0u);
  // Missing or empty: nothing is made.
  live::start::relocate_log_file(src, tmp.path() / "dst2", "agent.log");
  live::start::relocate_log_file(tmp.path() / "none.log", tmp.path() / "dst3", "agent.log");
  EXPECT_FALSE(fs::exists(tmp.path() / "dst2"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst3"));
}

}  // namespace
