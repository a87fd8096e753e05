// Stopping live agents and looking at their wrappers: the wrapper pid file,
// which process counts as an agent's wrapper, and `live stop`, `live
// list-psyches` and `live revive` run as the built binary against stand-ins
// for a wrapper, a Psyche's listener and a stranger named by a stale file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kezery.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/commands/revive.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace wp = live::wrapper_pid;
using testenv::read_text;

// The check runs inside this test, so the program it takes for the tool is the test's own
// executable, whatever argv[0] says. A process must pass on both counts: the sleep case has a
// perfect argument list and fails on its program, the poll case has the right program and fails on
// its arguments.
TEST(WrapperPidFile, WhichProcessIsTheWrapper) {
  const std::string own = platform::path_utf8(*platform::current_executable());
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool wrapper;
  };
  // The id counts only in its own place: beta's wrapper is refused for alpha although its last
  // argument is "alpha". Three arguments are too few even with the right id, and an empty argv has
  // to be refused without being indexed.
  const std::vector<Case> cases = {
      {own, {"kez", "_psyche-wrapper", "alpha", "60", "1", "alpha-psyche-1-10-00"}, true},
#ifndef _WIN32
      // How Linux names the program of a process whose file was replaced.
      {own + " (deleted)", {"/x/kez", "_psyche-wrapper", "alpha", "0", "7", "n"}, true},
#endif
      {own, {"kez", "_psyche-wrapper", "beta", "60", "1", "alpha"}, false},
      {own, {"kez", "poll", "alpha-psyche", "listen", "--psyche"}, false},
      {own, {"kez", "_psyche-wrapper", "alpha"}, false},
      {own, {}, false},
      {"/usr/bin/sleep", {"kez", "_psyche-wrapper", "alpha", "60", "1", "n"}, false},
  };
  for (const auto& c : cases) {
    // One case has an empty argv, so the message looks at the size before it reads argv[1].
    EXPECT_EQ(wp::is_psyche_wrapper({c.exe, c.argv}, "alpha"), c.wrapper)
        << c.exe << " " << (c.argv.size() > 1 ? c.argv[1] : "");
  }
}

class WrapperPid : public testenv::PerchHome {};

// A pid file is read as one unsigned decimal number with optional white space around it. Signs,
// trailing letters, a second number and zero all give nullopt, the same answer as a missing file,
// so a damaged file never yields a pid to act on.
TEST_F(WrapperPid, ReadsOnlyAPlainPid) {
  EXPECT_EQ(wp::read_wrapper_pid("alpha"), std::nullopt);  // no file
  struct Case {
    std::string text;
    std::optional<platform::Pid> pid;
  };
  // 4294967295 is the largest 32-bit value and is accepted; 4294967296 is one more and must be
  // refused, since cut to 32 bits it would become 0.
  const std::vector<Case> cases = {
      {"1234", 1234u},       {" 1234\n", 1234u},    {"4294967295", 4294967295u},
      {"", std::nullopt},    {"0", std::nullopt},   {"-5", std::nullopt},
      {"+12", std::nullopt}, {"12x", std::nullopt}, {"4294967296", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    testenv::write_file(wp::psyche_wrapper_pid_file("alpha"), c.text);
    EXPECT_EQ(wp::read_wrapper_pid("alpha"), c.pid) << c.text;
  }
  // Pins the place and name of the file, which other tests here reach only through the same
  // function and so would not notice changing.
  EXPECT_EQ(wp::psyche_wrapper_pid_file("alpha"), kz::status_dir() / ".psyche-wrapper-alpha.pid");
}

// A home with a tracked store, where stand-ins for this tool's processes run:
// the waiting helper copied under the tool's own program name.
class LiveStop : public testenv::LiveHome {
 protected:
  // Initialised by a member function that uses tmp_. That works because tmp_ belongs to the base
  // class, which is fully constructed before this member.
  fs::path fake_kez_ = copy_sleeper();
  fs::path kezery_ = kz::kezery_dir();
  // Keeps each started child's object until the fixture is destroyed, so a pid handed to a test
  // stays backed by its owner. These go before the base class's members do, tmp_ with the copied
  // program among them.
  std::vector<std::unique_ptr<testenv::Background>> children_;

  fs::path copy_sleeper() {
    const fs::path dir = tmp_.path() / "fakebin";
    fs::create_directories(dir);
    const fs::path to = dir / testenv::kez_binary().filename();
    fs::copy_file(KEZ_TEST_SLEEPER, to, fs::copy_options::overwrite_existing);
    return to;
  }
  // Starts `program` with `args`, and gives its pid once it runs that
  // program (until then the child is a copy of this test).
  platform::Pid started(const fs::path& program, const std::vector<std::string>& args) {
    // The child is stored before the wait below, so it is still owned when the wait runs out.
    children_.push_back(std::make_unique<testenv::Background>(program, args));
    const auto pid = static_cast<platform::Pid>(children_.back()->pid());
    // A steady clock keeps the limit right when the system time is changed during a run.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
    while (std::chrono::steady_clock::now() < give_up) {
      // The process is looked up afresh each round: holding it or reading its image can fail early
      // on, and both simply lead to another try 5 ms later.
      auto held = platform::HeldProcess::hold(pid);
      auto image = held ? held->image() : std::nullopt;
      if (image && platform::program_base_name(image->exe) == platform::file_name_utf8(program))
        return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A non-fatal failure, because gtest's fatal ones return without a value and do not compile in
    // a function that returns a pid. The caller goes on with the pid and the test is already
    // marked as failed.
    ADD_FAILURE() << program << " did not start";
    return pid;
  }
  // A process started as `kez <args>` that waits to be ended; its pid.
  platform::Pid stand_in(const std::vector<std::string>& args) { return started(fake_kez_, args); }
  // A process of another program.
  platform::Pid stranger() { return started(KEZ_TEST_SLEEPER, {}); }
  platform::Pid wrapper(const std::string& self) {
    const auto pid = stand_in({"_psyche-wrapper", self, "60", "1", self + "-psyche-1-10-00"});
    testenv::write_file(wp::psyche_wrapper_pid_file(self), std::to_string(pid));
    return pid;
  }
  // Lays out a perch in service: a record plus a "ready" file. The id in the record is the last
  // part of rel, so alpha/nested/alpha-psyche is recorded as alpha-psyche.
  fs::path perch_of(const fs::path& rel, const std::string& state, platform::Pid pid) {
    const fs::path dir = kezery_ / rel;
    testenv::write_file(dir / "info.json", testenv::perch_record(platform::file_name_utf8(rel),
                                                                 state, std::to_string(pid)));
    testenv::write_file(dir / "ready", "");
    return dir;
  }
  testenv::RunResult kez(const std::vector<std::string>& args) {
    return testenv::run_kez(args, kez_options());
  }
};

// One stop has to reach three processes in different ways: the wrapper and the Psyche's listener
// are ended, while Self's listener is left running and only its perch goes out of service.
TEST_F(LiveStop, EndsTheCheckedWrapperAndPsycheListener) {
  const auto wrapper_pid = wrapper("alpha");
  const auto self_listener = stranger();
  const auto psyche_listener = stand_in({"poll", "alpha-psyche", "listen", "--psyche", "--once"});
  const fs::path self = perch_of("alpha", "live", self_listener);
  const fs::path psyche =
      perch_of(fs::path("alpha") / "nested" / "alpha-psyche", "psyche", psyche_listener);

  auto r = kez({"live", "stop", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The line end matters: "STOPPED:alpha" alone would also match "STOPPED:alpha-psyche" and pass
  // when only the Psyche was stopped.
  EXPECT_NE(r.err.find("STOPPED:alpha\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("STOPPED:alpha-psyche"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WRAPPER_ENDED:alpha (pid " + std::to_string(wrapper_pid) + ")"),
            std::string::npos);
  EXPECT_TRUE(testenv::ends_soon(wrapper_pid));
  EXPECT_TRUE(testenv::ends_soon(psyche_listener));
  EXPECT_TRUE(platform::is_process_alive(self_listener));  // Self's session keeps its listener
  // A perch leaves service by losing its "ready" file. The record stays, which lets a later stop
  // of the same agent still find a perch.
  EXPECT_FALSE(fs::exists(self / "ready"));
  EXPECT_FALSE(fs::exists(psyche / "ready"));
  EXPECT_TRUE(fs::exists(self / "info.json"));
  EXPECT_FALSE(fs::exists(wp::psyche_wrapper_pid_file("alpha")));
}

TEST_F(LiveStop, StalePidFileEndsNothing) {
  // The file names a process that is not alpha's wrapper: another program,
  // another agent's wrapper, this tool's listener of the same name.
  const std::vector<platform::Pid> named = {
      stranger(), stand_in({"_psyche-wrapper", "beta", "60", "1", "beta-psyche-1-10-00"}),
      stand_in({"poll", "alpha", "listen"})};
  // Without a perch the command would answer NO_PERCH with status 1. It is made once, so the later
  // rounds run against an agent that is already stopped and must still return 0.
  perch_of("alpha", "live", named[0]);
  for (const auto pid : named) {
    // Written anew each round, because the stop before it removed the file.
    testenv::write_file(wp::psyche_wrapper_pid_file("alpha"), std::to_string(pid));
    auto r = kez({"live", "stop", "alpha"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: the wrapper pid file of alpha named pid " + std::to_string(pid) +
                         ", which is not its wrapper"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("WRAPPER_ENDED"), std::string::npos);
    EXPECT_TRUE(platform::is_process_alive(pid));
    EXPECT_FALSE(fs::exists(wp::psyche_wrapper_pid_file("alpha")));
  }
  // A pid file of a process that is gone.
  testenv::write_file(wp::psyche_wrapper_pid_file("alpha"), testenv::kDeadPid);
  EXPECT_EQ(kez({"live", "stop", "alpha"}).status, 0);
}

// Status 1 is for an id that is refused or has no perch, status 2 for a wrong command line; giving
// neither an id nor --all and giving both are the same error. The whole of stderr is compared, so
// extra output fails too.
TEST_F(LiveStop, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"live", "stop", "ghost"}, 1, "NO_PERCH:ghost has no perch\n"},
      {{"live", "stop", "../x"}, 1, "INVALID_ID:../x\n"},
      {{"live", "stop"}, 2, "error: live stop takes either an id or --all\n"},
      {{"live", "stop", "alpha", "--all"}, 2, "error: live stop takes either an id or --all\n"},
  };
  for (const auto& c : cases) {
    auto r = kez(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// With --all, agents are found by a live perch or by a running wrapper, so beta is ended although
// it has no perch. A perch in state "listener" and a pid file that names a stranger do not make a
// live agent.
TEST_F(LiveStop, AllStopsWhatIsInService) {
  perch_of("alpha", "live", stranger());
  const auto beta_wrapper = wrapper("beta");  // a wrapper whose perches are gone
  const auto stale = stranger();
  testenv::write_file(wp::psyche_wrapper_pid_file("gamma"), std::to_string(stale));
  const fs::path listener = perch_of("delta", "listener", stranger());

  auto r = kez({"live", "stop", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("STOPPED:alpha"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WRAPPER_ENDED:beta"), std::string::npos) << r.err;
  EXPECT_TRUE(testenv::ends_soon(beta_wrapper));
  // Unlike a stop of gamma by name, --all neither warns about the stale pid file nor removes it.
  EXPECT_EQ(r.err.find("gamma"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(wp::psyche_wrapper_pid_file("gamma")));
  EXPECT_TRUE(platform::is_process_alive(stale));
  EXPECT_TRUE(fs::exists(listener / "ready"));  // not a live agent
}

// Psyches come from two sources, perches and wrapper pid files, and each combination has its own
// line: both for alpha, only a perch for beta, only a stale pid file for gamma.
TEST_F(LiveStop, ListPsyches) {
  EXPECT_EQ(kez({"live", "list-psyches"}).out, "");
  const auto alpha_wrapper = wrapper("alpha");
  // This test's own pid serves as the listener, a process sure to be alive while the command runs.
  perch_of(fs::path("alpha") / "nested" / "alpha-psyche", "psyche", platform::current_pid());
  // Written directly because perch_of would add a "ready" file; with neither that nor a living
  // process the Psyche is offline.
  testenv::write_file(kezery_ / "beta-psyche" / "info.json",
                      testenv::perch_record("beta-psyche", "psyche", testenv::kDeadPid));
  const auto stale = stranger();
  testenv::write_file(wp::psyche_wrapper_pid_file("gamma"), std::to_string(stale));

  auto r = kez({"live", "list-psyches"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the whole output also fixes the order of the lines.
  EXPECT_EQ(r.out, "PSYCHE:alpha-psyche online wrapper:" + std::to_string(alpha_wrapper) +
                       "\nPSYCHE:beta-psyche offline wrapper:none\nPSYCHE:gamma-psyche no-perch "
                       "wrapper:stale:" +
                       std::to_string(stale) + "\n");
}

// Calls run_revive in this process with a fake start that notes its arguments and returns
// start_status. The variable is captured by reference, so changing it between calls decides how
// the next start ends.
TEST_F(LiveStop, ReviveNeedsAStoredContext) {
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> starts;
  int start_status = 0;
  auto fake_start = [&](std::string_view id, std::optional<std::uint64_t> period) {
    starts.emplace_back(std::string(id), period);
    return start_status;
  };
  const fs::path list = repo_ / live::agent_ids::AGENT_IDS_PATH;
  // Capturing has to begin before the first refusal and covers all the calls up to
  // GetCapturedStderr, so the messages are checked together further down.
  testing::internal::CaptureStderr();
  EXPECT_EQ(live::revive::run_revive({{"ghost", 30}}, fake_start), 1);
  EXPECT_EQ(live::revive::run_revive({{"-ghost", 30}}, fake_start), 1);
  EXPECT_EQ(live::revive::run_revive({{"../x", 30}}, fake_start), 1);
  // None of the three refusals may get as far as a start or create the list of agents.
  EXPECT_TRUE(starts.empty());
  EXPECT_FALSE(fs::exists(list));

  store_context("alpha", "ctx\n");
  start_status = 3;  // a start that fails records no revival
  EXPECT_EQ(live::revive::run_revive({{"alpha", 30}}, fake_start), 3);
  EXPECT_FALSE(fs::exists(list));
  start_status = 0;
  EXPECT_EQ(live::revive::run_revive({{"alpha", std::nullopt}}, fake_start), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The refusal names what to run instead; an id that begins with "-" comes
  // after "--" there.
  EXPECT_NE(err.find("NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to "
                     "revive); to start it afresh: kez live start ghost\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("NO_CONTEXT:-ghost (no agents/-ghost/live_context.md \u2014 nothing to "
                     "revive); to start it afresh: kez live start -- -ghost\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INVALID_ID:../x\n"), std::string::npos);
  // Fatal, because the lines below index into the vector. Both alpha calls reached the start, the
  // failed one included, and a missing period is passed on as missing.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::make_pair(std::string("alpha"), std::optional<std::uint64_t>(30)));
  EXPECT_EQ(starts[1], std::make_pair(std::string("alpha"), std::optional<std::uint64_t>()));
  const auto state = live::agent_ids::read_from(list);
  EXPECT_EQ(state.last_used, "alpha");
  ASSERT_EQ(state.ids.size(), 1u);
  EXPECT_EQ(state.ids[0].id, "alpha");

  // The built binary hands a stored agent to `live start`, which refuses an
  // id whose Psyche id would be too long before it starts anything.
  const std::string long_id(60, 'r');
  // The id's 60 characters are within the 64 an agent id may have, so a context can be stored for
  // it, but "-psyche" adds 7 and makes 67. Only the check for starting, at most 57, refuses it.
  store_context(long_id, "ctx\n");
  auto r = kez({"live", "revive", long_id});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("INVALID_ID:" + long_id + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("REVIVED:"), std::string::npos) << r.err;
}

}  // namespace
