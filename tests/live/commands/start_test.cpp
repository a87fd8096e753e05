#include "live/commands/start.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "common/tracked/session_log.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/context/context.hpp"
#include "live/wrapper/log.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::read_text;

const std::string kSession = "12345678-1234-1234-1234-123456789012";

// `claude`: a fresh launch streams its session id first; a resumed run
// answers "ok". Every run's input is kept as stdin.<n>.
const char* kFakeClaude = R"(count {env:KEZ_T_RECORD}/runs
record-stdin {env:KEZ_T_RECORD}/stdin.{n}
if-arg stream-json out {"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}
if-arg stream-json out {"type":"result","result":"ready"}
if-arg stream-json exit 0
out ok
)";

bool is_zombie(int pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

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
    testenv::install_fake(bin_, "claude", kFakeClaude);
    options_.env = {{"PATH", testenv::path_with(bin_)},
                    {"KEZ_T_RECORD", platform::path_utf8(record_)}};
    worktree("alpha");
  }
  void TearDown() override {
    if (wrapper_pid_ > 0) ::kill(wrapper_pid_, SIGKILL);
  }
  bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid)) && !zombie(pid); }
  bool zombie(int pid) { return is_zombie(pid); }
  int runs() {
    auto text = read_text(record_ / "runs");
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
  wrapper_pid_ = 0;
  EXPECT_EQ(runs(), 3);
  EXPECT_NE(read_text(record_ / "stdin.3").find("Inbound init_signoff envelope"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  EXPECT_FALSE(fs::exists(live::wrapper_pid::psyche_wrapper_pid_file("alpha")));
}

// Processes of this test's home (by ZUT_HOME in their environment) whose
// arguments include `word`: the wrappers ("_psyche-wrapper") and their inner
// polls ("poll"), wherever they were started from.
std::vector<int> home_processes(const std::string& word) {
  const std::string home = "ZUT_HOME=" + platform::path_utf8(common::kezery::zut_home());
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = platform::file_name_utf8(it->path());
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto split = [](std::string text) {
      std::vector<std::string> parts;
      for (std::size_t at = 0, nul; at < text.size(); at = nul + 1) {
        nul = text.find('\0', at);
        if (nul == std::string::npos) nul = text.size();
        parts.push_back(text.substr(at, nul - at));
      }
      return parts;
    };
    const auto env = split(read_text(it->path() / "environ"));
    const auto args = split(read_text(it->path() / "cmdline"));
    if (std::find(env.begin(), env.end(), home) == env.end()) continue;
    if (std::find(args.begin(), args.end(), word) == args.end()) continue;
    if (!is_zombie(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

// An id is started only when its Psyche's id ("<id>-psyche") is an agent id
// too: up to 57 characters. A longer one is refused before anything is put in
// service or started.
TEST_F(LiveStart, StartsOnlyIdsWhosePsycheIdIsAnAgentId) {
  for (const std::size_t size : {58u, 64u, 65u}) {
    const std::string id(size, 'x');
    auto refused = testenv::run_kez({"live", "start", id}, options_);
    EXPECT_EQ(refused.status, 1) << size;
    EXPECT_EQ(refused.err, "INVALID_ID:" + id + "\n") << size;
    EXPECT_FALSE(fs::exists(live::wrapper_pid::psyche_wrapper_pid_file(id))) << size;
    EXPECT_FALSE(fs::exists(common::kezery::perch_dir(id + "-psyche"))) << size;
  }
  const std::string id(57, 'x');
  ASSERT_EQ(testenv::run_kez({"setup", id}, options_).status, 0);
  auto started = testenv::run_kez({"live", "start", id}, options_);
  const auto pid_text = read_text(live::wrapper_pid::psyche_wrapper_pid_file(id));
  if (!pid_text.empty()) wrapper_pid_ = std::stoi(pid_text);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("LIVE:" + id + " (gen 1, wrapper pid "), std::string::npos)
      << started.err;
  EXPECT_EQ(testenv::run_kez({"live", "stop", id}, options_).status, 0);
}

class LiveStartRace : public LiveStart {
 protected:
  void TearDown() override {
    // Whatever a failed run left behind in this home.
    for (const auto* word : {"_psyche-wrapper", "poll"}) {
      for (int pid : home_processes(word)) ::kill(pid, SIGKILL);
    }
    LiveStart::TearDown();
  }
};

TEST_F(LiveStartRace, EightStartsAtOnceRunOneWrapperThatStopEnds) {
  ASSERT_EQ(testenv::run_kez({"setup", "alpha"}, options_).status, 0);
  constexpr std::size_t kStarts = 8;
  std::vector<testenv::RunResult> results(kStarts);
  {
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        results[i] = testenv::run_kez({"live", "start", "alpha"}, options_);
      });
    }
    for (auto& t : starts) t.join();
  }
  const auto pid_text = read_text(live::wrapper_pid::psyche_wrapper_pid_file("alpha"));
  ASSERT_FALSE(pid_text.empty());
  wrapper_pid_ = std::stoi(pid_text);
  // One start won; every other one was told the agent is live, and by whom.
  int live = 0;
  for (const auto& r : results) {
    if (r.status == 0) {
      ++live;
      EXPECT_NE(r.err.find("LIVE:alpha (gen 1, wrapper pid " + pid_text + ")"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("ALREADY_LIVE:alpha (wrapper pid " + pid_text + ")"), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(live, 1);
  EXPECT_EQ(home_processes("_psyche-wrapper"), std::vector<int>{wrapper_pid_});
  auto status = live::context::read_psyche_status("alpha");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(runs(), 1);  // one fresh launch of the Psyche

  auto stop = testenv::run_kez({"live", "stop", "alpha"}, options_);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(wait_until(
      [] { return home_processes("_psyche-wrapper").empty() && home_processes("poll").empty(); }));
  EXPECT_FALSE(fs::exists(live::wrapper_pid::psyche_wrapper_pid_file("alpha")));
}

// The README's steps outside Claude Code: the perch `kez setup` registers is
// a listener's; once its agent is started it is listed as the live Self it
// now is, its Psyche beside it, and a Psyche whose Self is out of service
// is still an orphan.
TEST_F(LiveStartRace, AnAgentSetUpOutsideClaudeCodeIsListedAsLive) {
  ASSERT_EQ(testenv::run_kez({"setup", "alpha"}, options_).status, 0);
  auto started = testenv::run_kez({"live", "start", "alpha"}, options_);
  ASSERT_EQ(started.status, 0) << started.err;
  wrapper_pid_ = std::stoi(read_text(live::wrapper_pid::psyche_wrapper_pid_file("alpha")));

  const auto listed = testenv::run_kez({"live", "list"}, options_);
  EXPECT_EQ(listed.out, "LIVE:alpha\n  PSYCHE:alpha-psyche\n") << listed.err;
  // Only the role changed: the record still names this test as Self's process.
  auto info = common::types::read_info_at(common::kezery::perch_dir("alpha"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->parent_pid, static_cast<std::uint32_t>(::getpid()));

  ASSERT_EQ(testenv::run_kez({"stop", "alpha"}, options_).status, 0);
  EXPECT_EQ(testenv::run_kez({"live", "list"}, options_).out, "PSYCHE:alpha-psyche (orphan)\n");

  EXPECT_EQ(testenv::run_kez({"live", "stop", "alpha"}, options_).status, 0);
  EXPECT_TRUE(wait_until(
      [] { return home_processes("_psyche-wrapper").empty() && home_processes("poll").empty(); }));
}

// A wrapper started by hand while the agent's wrapper runs: plainly, or
// posing as a hand-off's successor of a wrapper that is not the running one.
TEST_F(LiveStartRace, ASecondWrapperEndsAndLeavesEverythingAsItWas) {
  ASSERT_EQ(testenv::run_kez({"setup", "alpha"}, options_).status, 0);
  auto started = testenv::run_kez({"live", "start", "alpha"}, options_);
  ASSERT_EQ(started.status, 0) << started.err;
  const auto pid_file = live::wrapper_pid::psyche_wrapper_pid_file("alpha");
  const auto pid_text = read_text(pid_file);
  wrapper_pid_ = std::stoi(pid_text);
  const auto state_file = live::wrapper_state::wrapper_state_path("alpha-psyche");
  ASSERT_TRUE(wait_until([&] { return !read_text(state_file).empty(); }));
  const auto status_file = common::kezery::status_dir() / "alpha.json";
  const auto spooled = [] {
    std::string rows;
    auto all = common::spool::peek_all("alpha-psyche", common::kezery::kezery_dir());
    for (const auto& row : all ? *all : std::vector<common::spool::SpoolRow>{}) {
      rows += std::to_string(row.id) + ":" + row.body + "\n";
    }
    return rows;
  };
  const auto before = std::vector<std::string>{read_text(pid_file), read_text(status_file),
                                               read_text(state_file), spooled()};
  const int runs_before = runs();

  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
  };
  const std::vector<Case> cases = {
      {"by hand", {}},
      {"posing as a successor",
       {{"ZUT_WRAPPER_HANDOFF", "1"}, {"KEZ_WRAPPER_PREDECESSOR", std::to_string(::getpid())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_;
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto second = testenv::run_kez(
        {"_psyche-wrapper", "--", "alpha", "0", "1", "alpha-psyche-1-0-0"}, options);
    EXPECT_EQ(second.status, 1) << second.err;
    const auto log = read_text(live::wrapper::wrapper_log_path("alpha"));
    EXPECT_NE(log.find("another wrapper of alpha runs (pid " + pid_text + ")"), std::string::npos)
        << log;
    EXPECT_EQ((std::vector<std::string>{read_text(pid_file), read_text(status_file),
                                        read_text(state_file), spooled()}),
              before);
    EXPECT_EQ(runs(), runs_before);
    EXPECT_TRUE(alive(wrapper_pid_));
    EXPECT_TRUE(fs::exists(common::kezery::ready_file("alpha-psyche")));
    EXPECT_TRUE(fs::exists(
        common::kezery::ready_file_at(common::kezery::nested_perch_dir("alpha", "alpha-psyche"))));
  }
}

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
  EXPECT_EQ(fs::file_size(src), 0u);
  // Missing or empty: nothing is made.
  live::start::relocate_log_file(src, tmp.path() / "dst2", "agent.log");
  live::start::relocate_log_file(tmp.path() / "none.log", tmp.path() / "dst3", "agent.log");
  EXPECT_FALSE(fs::exists(tmp.path() / "dst2"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst3"));
}

}  // namespace
