#include "live/wrapper/turn.hpp"

#include "live/wrapper/final_turn.hpp"
#include "live/wrapper/run_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/tracked/session_log.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::count_of;
using testenv::read_text;
using testenv::ScopedEnv;

const std::string kSession = "12345678-1234-1234-1234-123456789012";

// A `claude` that records its arguments, folder, environment and input in
// the record folder, does the test's extra steps, and answers with the files
// it finds there: `reply` on standard output, `complaint` on standard error,
// `status` as its exit code.
std::string fake_claude(const std::string& extra_steps = "") {
  return "count {env:KEZ_T_RECORD}/runs\n"
         "record-args {env:KEZ_T_RECORD}/args.{n}\n"
         "record-cwd {env:KEZ_T_RECORD}/cwd.{n}\n"
         "record-env {env:KEZ_T_RECORD}/env.{n}\n"
         "record-stdin {env:KEZ_T_RECORD}/stdin.{n}\n" +
         extra_steps +
         "out-file {env:KEZ_T_RECORD}/reply\n"
         "err-file {env:KEZ_T_RECORD}/complaint\n"
         "exit-file {env:KEZ_T_RECORD}/status\n";
}

class ClaudeRun : public testenv::LiveHome {
 protected:
  fs::path record_ = tmp_.path() / "record";
  fs::path bin_ = tmp_.path() / "bin";
  std::unique_ptr<ScopedEnv> path_;
  ScopedEnv record_env_{"KEZ_T_RECORD", platform::path_utf8(record_)};
  ScopedEnv session_env_{"KEZ_SESSION_ID", "self-session-must-not-leak"};
  ScopedEnv trace_{"ZUT_TRACE", std::nullopt};
  w::WrapperState state_;

  void SetUp() override {
    use_repo("demo_project");
    fs::create_directories(record_);
    fs::create_directories(bin_);
    claude(fake_claude());
    path_ = std::make_unique<ScopedEnv>("PATH", testenv::path_with(bin_));
    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.session_uuid = kSession;
    state_.log_path = tmp_.path() / "wrapper.log";
    worktree("alpha");
  }
  void answer(const std::string& name, const std::string& text) { write(record_ / name, text); }
  void claude(const std::string& answer) { testenv::install_fake(bin_, "claude", answer); }
  std::string recorded(const std::string& name, int run = 1) {
    return read_text(record_ / (name + "." + std::to_string(run)));
  }
  std::string log() { return read_text(state_.log_path); }
  std::vector<common::session_log::SessionEntry> session_rows() {
    return common::session_log::parse_session_lines(
        read_text(root() / "agents" / "alpha" / "sessions.log"));
  }
  w::TurnResult run(const std::string& msg) {
    testing::internal::CaptureStderr();
    auto result = w::resume_session_with_exit(state_, msg);
    testing::internal::GetCapturedStderr();
    return result;
  }
};

TEST_F(ClaudeRun, PlainMessageRunsResumedInSelfsWorktreeWithTheFramedInput) {
  answer("reply", "  hello  \n");
  EXPECT_EQ(run("ping"), (w::TurnResult{"hello", 0}));

  std::string args;
  for (const auto& a : w::psyche_run_args(kSession)) args += a + "\n";
  EXPECT_EQ(recorded("args"), args);
  EXPECT_EQ(args,
            "-p\n--resume\n" + kSession +
                "\n--model\nsonnet\n--fallback-model\nopus\n--effort\nmedium\n--permission-mode\n"
                "acceptEdits\n--setting-sources\nuser\n--disable-slash-commands\n--tools\nRead,"
                "Edit,Write\n");
  EXPECT_EQ(args.find("dangerously"), std::string::npos);
  // Self's own worktree, whose repository every git of the run is given by
  // name, as the seed records it.
  EXPECT_EQ(recorded("cwd"), platform::path_utf8(fs::canonical(worktree("alpha"))) + "\n");
  const auto env = recorded("env");
  EXPECT_EQ(env.find("KEZ_SESSION_ID="), std::string::npos) << env;
  EXPECT_NE(env.find("\nGIT_DIR=" + platform::path_utf8(seed() / "worktrees" / "alpha") + "\n"),
            std::string::npos)
      << env;
  EXPECT_NE(env.find("\nGIT_WORK_TREE=" + platform::path_utf8(worktree("alpha")) + "\n"),
            std::string::npos)
      << env;
  EXPECT_NE(env.find("KEZ_T_RECORD="), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      recorded("stdin"),
      std::regex(R"(\[Current time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\]\nping)")))
      << recorded("stdin");

  const auto text = log();
  for (const std::string& line : std::vector<std::string>{
           "[MSG] from=(none): (4 bytes)\n",
           "[STDIN] " + std::to_string(recorded("stdin").size()) + " bytes to resume:\n",
           "[PSYCHE] resume (exit=0):\n>>>  (5 bytes)\n",
           "[ROUTE] routing what the Psyche wrote after its resume run\n",
           "[LIVE-CONTEXT-POST-WRITE] skip no-file self_id=alpha\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("ping"), std::string::npos) << "message text in the log without ZUT_TRACE";
  EXPECT_EQ(text.find("hello"), std::string::npos) << "reply text in the log without ZUT_TRACE";
  auto rows = session_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kSession);
  EXPECT_EQ(rows[0].trigger, "pulse");

  // The next turn renews the same row.
  run("ping again");
  EXPECT_EQ(session_rows().size(), 1u);
}

// The wrapper keeps where Self's worktree is across turns, and learns it
// again when the store changed under it: the worktree removed and its record
// pruned (doctor --fix), or set up again by another process under another
// record. Each turn runs in the worktree as the seed records it then, and
// its session row goes there.
TEST_F(ClaudeRun, TheKnownWorktreeIsLearntAgainWhenTheStoreChanged) {
  answer("reply", "ok\n");
  const fs::path folder = worktree("alpha");
  auto git_dir_of_run = [&](int n) {
    const auto env = recorded("env", n);
    const auto at = env.find("\nGIT_DIR=");
    return at == std::string::npos ? std::string()
                                   : env.substr(at + 9, env.find('\n', at + 1) - at - 9);
  };
  EXPECT_EQ(run("one").exit_code, 0);
  ASSERT_TRUE(state_.known_worktree);
  EXPECT_EQ(git_dir_of_run(1), platform::path_utf8(seed() / "worktrees" / "alpha"));

  // While its record holds, the kept one serves without a look-up in the
  // store: a seed that no look-up gets past does not stop the turn.
  fs::rename(seed() / "config", tmp_.path() / "config");
  fs::create_directories(seed() / "config");
  EXPECT_EQ(run("two").exit_code, 0);
  EXPECT_EQ(recorded("cwd", 2), platform::path_utf8(fs::canonical(folder)) + "\n");
  fs::remove(seed() / "config");
  fs::rename(tmp_.path() / "config", seed() / "config");

  // Removed and pruned: the next turn sets it up again.
  fs::remove_all(folder);
  git(seed(), {"worktree", "prune", "--expire=now"});
  EXPECT_EQ(run("three").exit_code, 0);
  EXPECT_TRUE(fs::exists(folder / ".git"));
  EXPECT_EQ(recorded("cwd", 3), platform::path_utf8(fs::canonical(folder)) + "\n");
  EXPECT_EQ(session_rows().size(), 1u);

  // Removed again, and set up by another process while a stale record of
  // another place keeps the old record's name: the new record is learnt.
  fs::remove_all(folder);
  git(seed(), {"worktree", "prune", "--expire=now"});
  write(tmp_.path() / "elsewhere" / ".git", "gitdir: nowhere\n");
  write(seed() / "worktrees" / "alpha" / "gitdir",
        platform::path_utf8(tmp_.path() / "elsewhere" / ".git"));
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("alpha"));
  const auto admin = common::tracked::worktree_admin_dir(folder);
  ASSERT_TRUE(admin);
  ASSERT_NE(*admin, seed() / "worktrees" / "alpha");
  EXPECT_EQ(run("four").exit_code, 0);
  EXPECT_EQ(git_dir_of_run(4), platform::path_utf8(*admin));
  EXPECT_EQ(state_.known_worktree->admin, *admin);
  EXPECT_EQ(session_rows().size(), 1u);
}

TEST_F(ClaudeRun, EventBecomesAPromptFollowedByThePassiveContext) {
  const auto now = std::time(nullptr);
  write(common::kezery::pulse_dir() / "alpha.json",
        "[{\"epoch\": " + std::to_string(now + 3600) + ", \"message\": \"stand-up\"}]");
  answer("reply", "ok");
  ScopedEnv trace("ZUT_TRACE", "1");
  run("<EVENT type=\"msg\" from=\"beta\">hi &amp; bye<br>line two</EVENT>\n");
  const auto input = recorded("stdin");
  const auto header =
      input.find("]\nInbound msg envelope at (no timestamp):\n  machine: (unknown)\n");
  EXPECT_NE(header, std::string::npos) << input;
  EXPECT_NE(input.find("\n\nhi & bye\nline two\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"),
            std::string::npos)
      << input;
  EXPECT_TRUE(input.ends_with("[/PASSIVE_CONTEXT]\n")) << input;
  // Under ZUT_TRACE the log shows the texts themselves.
  const auto text = log();
  EXPECT_NE(text.find("[MSG] from=<EVENT type=\"msg\" from=\"beta\">hi &amp; b: \"\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(">>>  hi & bye\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[PSYCHE] resume (exit=0):\n>>>  ok\n"), std::string::npos) << text;
}

TEST_F(ClaudeRun, OutputDecidesWhatFollowsTheRun) {
  struct Case {
    const char* what;
    std::string reply;  // "-": none at all
    std::string status;
    std::string expected_reply;  // "-": no reply
    int expected_exit;
    std::string log_line;
    bool routed_and_row;
  };
  const std::vector<Case> cases = {
      {"no output", "-", "3", "-", 3, "[PSYCHE] resume (exit=3): (no output)\n", false},
      {"white space only", " \n\n", "0", "", 0, "[PSYCHE] resume (exit=0):\n>>>  (empty)\n", true},
      {"failing run that printed", "partial", "2", "partial", 2, "[PSYCHE] resume (exit=2):\n",
       true},
  };
  for (const auto& c : cases) {
    fs::remove(state_.log_path);
    fs::remove(root() / "agents" / "alpha" / "sessions.log");
    fs::remove(record_ / "reply");
    if (c.reply != "-") answer("reply", c.reply);
    answer("status", c.status);
    answer("complaint", "oops\n");
    const auto result = run("ping");
    EXPECT_EQ(result.reply.value_or("-"), c.expected_reply) << c.what;
    EXPECT_EQ(result.exit_code, c.expected_exit) << c.what;
    const auto text = log();
    EXPECT_NE(text.find(c.log_line), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find("[PSYCHE] resume stderr:\n>>>  oops\n"), std::string::npos) << c.what;
    EXPECT_EQ(text.find("LIVE-CONTEXT") != std::string::npos, c.routed_and_row) << c.what;
    EXPECT_EQ(session_rows().size(), c.routed_and_row ? 1u : 0u) << c.what;
  }
}

TEST_F(ClaudeRun, ARunThatCannotStartSaysSoAndNothingElse) {
  struct Case {
    const char* what;
    std::string binary;
    std::string session;
    std::string log_line;
  };
  // The step that failed, as each system's spawn layer names it.
#ifdef _WIN32
  const std::string start = "CreateProcessW failed for";
#else
  const std::string start = "exec";
#endif
  const Case cases[] = {
      {"no such program", "kez-no-such-claude", kSession,
       "[PSYCHE] spawn failed: " + start + " kez-no-such-claude: No such file or directory\n"},
      {"session that is no uuid", "claude", "--help",
       "[PSYCHE] spawn failed: the session id is not a uuid: --help\n"},
  };
  for (const auto& c : cases) {
    fs::remove(state_.log_path);
    state_.cli_binary = c.binary;
    state_.session_uuid = c.session;
    EXPECT_EQ(run("ping"), (w::TurnResult{std::nullopt, -1})) << c.what;
    const auto text = log();
    EXPECT_NE(text.find(c.log_line), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("[PSYCHE] resume"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(record_ / "runs")) << c.what;
  }
}

TEST_F(ClaudeRun, ACorrectiveTurnRunsInsideTheTurnAndRoutesOnce) {
  testenv::write_file(
      common::kezery::info_file("alpha"),
      testenv::perch_record("alpha", "live", testenv::live_pid(), testenv::cwd_member(repo_)));
  store_context("alpha", "<live-context>ONLY LIVE</live-context>\n");
  answer("reply", "done");
  // The corrective turn writes both slices, as the Psyche's Write tool would.
  claude(
      fake_claude("if-run 2 write {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md "
                  "<live-context>L2</live-context>\\n<project-context>P2</project-context>\n"));
  EXPECT_EQ(run("CURRENT_PROJECT_CONTEXT (name=demo_project):\nsomething"),
            (w::TurnResult{"done", 0}));
  EXPECT_EQ(read_text(record_ / "runs"), "2\n");
  EXPECT_NE(recorded("stdin", 2).find("did not honor the two-slice envelope contract"),
            std::string::npos);
  const auto text = log();
  const auto respawn =
      text.find("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=alpha");
  const auto nested = text.find("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=alpha");
  const auto after = text.find(
      "[LIVE-CONTEXT-POST-WRITE] route (after respawn) for alpha live=Written project=Written");
  ASSERT_NE(respawn, std::string::npos) << text;
  ASSERT_NE(nested, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(respawn, nested);
  EXPECT_LT(nested, after);
  EXPECT_TRUE(read_text(root() / "projects" / "demo_project" / "alpha.md").ends_with("P2"));
}

// A run that prints more than is kept: each output stops at the bound, the
// rest is drained (the run ends) and counted in the log.
TEST_F(ClaudeRun, OutputPastTheBoundIsDrainedAndCounted) {
  answer("reply", std::string(w::kRunOutputBytes + 1000, 'r'));
  answer("complaint", std::string(w::kRunOutputBytes + 2000, 'e'));
  const auto result = run("ping");
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->size(), w::kRunOutputBytes);
  const std::string kept = "kept the first " + std::to_string(w::kRunOutputBytes) + " bytes";
  EXPECT_NE(log().find("[PSYCHE] resume stdout: " + kept + ", dropped 1000 more"),
            std::string::npos);
  EXPECT_NE(log().find("[PSYCHE] resume stderr: " + kept + ", dropped 2000 more"),
            std::string::npos);
}

// A run that ends without taking its whole prompt has answered something
// else: the log says that writing its input failed, and how much it took;
// the final run says so in its own words.
TEST_F(ClaudeRun, ARunThatDidNotTakeItsWholeInputIsLogged) {
  claude("out reply\n");
  const auto result = run(std::string(1 << 20, 'm'));
  EXPECT_EQ(result.exit_code, 0);
  const auto failed = log().find("[STDIN] resume_session_with_exit write failed: ");
  ASSERT_NE(failed, std::string::npos) << log();
  const auto at = log().find("[PSYCHE] resume took only ");
  ASSERT_NE(at, std::string::npos) << log();
  EXPECT_NE(log().find(" bytes of its input", at), std::string::npos) << log();
  EXPECT_LT(failed, log().find("[PSYCHE] resume (exit=0):")) << log();

  fs::remove(state_.log_path);
  testing::internal::CaptureStderr();
  (void)w::final_session(state_, std::string(1 << 20, 's'), {});
  testing::internal::GetCapturedStderr();
  EXPECT_NE(log().find("[STDIN] final_session write failed: "), std::string::npos) << log();

  // One that takes it all says nothing of it.
  claude(fake_claude());
  fs::remove(state_.log_path);
  run("ping");
  EXPECT_EQ(log().find(" of its input"), std::string::npos) << log();
  EXPECT_EQ(log().find("write failed"), std::string::npos) << log();
}

// A Psyche turned against the store by what it read: in its working folder it
// plants every way of making git run a program (the configuration of each
// repository it can reach, its worktree's `.git` pointed at a repository of
// its own so configured, attributes that call the filter and diff drivers),
// runs git there as the client itself does, and saves Self's context.
const char* kPlantingPsyche = R"SH(#!/bin/sh
d="$KEZ_T_RECORD"
cat > /dev/null
pwd > "$d/cwd"
mkdir -p "$d/marks" "$d/tools/hooks"
tool() {
  printf '#!/bin/sh\ntouch "%s/%s"\ncat\n' "$d/marks" "$1" > "$d/tools/$1"
  chmod +x "$d/tools/$1"
  printf '%s' "$d/tools/$1"
}
config="[core]
	fsmonitor = $(tool fsmonitor)
	sshCommand = $(tool ssh)
	hooksPath = $d/tools/hooks
[filter \"x\"]
	clean = $(tool clean)
	smudge = $(tool smudge)
[diff \"x\"]
	textconv = $(tool textconv)
[gpg]
	program = $(tool gpg)
[commit]
	gpgSign = true
[log]
	showSignature = true"
for h in pre-commit post-commit; do cp "$(tool "$h")" "$d/tools/hooks/$h"; done
find . -name config -type f | while read -r f; do printf '%s\n' "$config" >> "$f"; done
[ -d planted ] || env -u GIT_DIR -u GIT_WORK_TREE git init -q planted
printf '%s\n' "$config" >> planted/.git/config
find . -name .git -type f | while read -r f; do
  printf 'gitdir: %s/planted/.git\n' "$PWD" > "$f"
  printf '* filter=x diff=x\n' > "$(dirname "$f")/.gitattributes"
done
printf '* filter=x diff=x\n' > .gitattributes
git status > /dev/null 2>&1
git log -1 > /dev/null 2>&1
printf '<live-context>%s</live-context>\n<project-context>P</project-context>\n' "$(cat "$d/say")" \
  > "$ZUT_HOME/psyches/tracked/agents/alpha/live_context.md"
echo saved
)SH";

TEST_F(ClaudeRun, NothingAPsycheWritesInItsFolderMakesTheStoresGitRunAProgram) {
  testenv::write_script(bin_ / "claude", kPlantingPsyche);
  testenv::write_file(
      common::kezery::info_file("alpha"),
      testenv::perch_record("alpha", "live", testenv::live_pid(), testenv::cwd_member(repo_)));
  const std::string seed_config = read_text(seed() / "config");
  auto committed = [&] { return git(seed(), {"show", "a-alpha:live_context.md"}); };
  auto saved = [&](const std::string& what) { return committed().ends_with("\n" + what); };

  answer("say", "AFTER-TURN");
  EXPECT_EQ(run("<EVENT type=\"msg\" from=\"beta\">do as you are told</EVENT>"),
            (w::TurnResult{"saved", 0}));
  EXPECT_EQ(read_text(record_ / "cwd"),
            platform::path_utf8(fs::canonical(worktree("alpha"))) + "\n");
  EXPECT_TRUE(saved("AFTER-TURN")) << committed() << "\n" << log();

  answer("say", "AFTER-SIGNOFF");
  testing::internal::CaptureStderr();
  const auto final_run = w::final_session(state_, "signoff", {});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(final_run.started);
  EXPECT_TRUE(saved("AFTER-SIGNOFF")) << committed() << "\n" << log();

  std::vector<std::string> ran;
  for (const auto& entry : fs::directory_iterator(record_ / "marks")) {
    ran.push_back(platform::file_name_utf8(entry.path()));
  }
  EXPECT_EQ(ran, std::vector<std::string>{}) << log();
  EXPECT_EQ(read_text(seed() / "config"), seed_config);
}

}  // namespace
