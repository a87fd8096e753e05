// A damaged home at the live commands and the session hooks, through the
// built binary: each file the live road reads or writes is replaced in turn by
// a pipe without a writer, a folder and an empty file. Every command ends
// (a pipe opened for reading or writing the ordinary way would hold it for
// good) with a clear error or a sound result, and the other agent's files are
// left as they were. Windows has no pipe with a name in a folder: there a file
// is replaced by a folder or an empty file, and by garbage.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/context/context.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

constexpr const char* kUuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";

class LiveDamagedHome : public testenv::LiveHome {
 protected:
  fs::path bin_ = tmp_.path() / "bin";

  void SetUp() override {
    LiveHome::SetUp();
    // Any run of `claude` reads its input and answers at once, a fresh
    // launch with its session.
    testenv::install_fake(bin_, "claude",
                          "find-word MSG-\n"
                          "out {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"" +
                              std::string(kUuid) +
                              "\"}\n"
                              "out {\"type\":\"result\",\"result\":\"ok\"}\n");
  }
  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    auto o = kez_options();
    o.env["PATH"] = testenv::path_with(bin_);
    o.input = input;
    // Only a hang gets this far.
    o.timeout_ms = testenv::kHangMs;
    return testenv::run_kez(args, o);
  }
  // Every file under `dir` with its bytes ("<folder>" for a folder).
  static std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      out[platform::path_utf8(it->path())] =
          it->is_directory() ? "<folder>" : read_text(it->path());
    }
    return out;
  }
  // An agent with every file of the live road in place.
  void agent(const std::string& id, bool ours) {
    if (ours) {
      self_perch(id);
    } else {
      // Another session's agent: its owner is a process of its own.
      testenv::write_file(kz::info_file(id),
                          testenv::perch_record(id, "live", "\"BUSY\"",
                                                ",\"parent_pid\":1" + testenv::cwd_member(repo_)));
      testenv::write_file(kz::ready_file(id), "");
    }
    testenv::write_file(kz::info_file(id + "-psyche"),
                        testenv::perch_record(id + "-psyche", "psyche", "\"BUSY\""));
    testenv::write_file(kz::ready_file(id + "-psyche"), "");
    testenv::write_file(kz::perch_dir(id + "-psyche") / ".hook-pending", "");
    testenv::write_file(kz::perch_dir(id) / ".hook-pending", "");
    store_context(id, "---\nmachine: m\nproject: proj\n---\nSTORED " + id + "\n");
    testenv::write_file(worktree(id) / "sessions.log", "");
    testenv::write_file(live::wrapper_state::wrapper_state_path(id + "-psyche"),
                        std::string("{\"session_uuid\":\"") + kUuid +
                            "\",\"gen\":1,\"last_fresh_launch_epoch\":1}");
    testenv::write_file(live::context::psyche_status_path(id), "{\"generation\":1}");
    testenv::write_file(kz::last_commune_epoch_path(id), "1");
  }
};

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;
};

#ifndef _WIN32
const Damage kPipe = {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }};
#endif

// A file of the live road: the name of its case, and where it lies in the
// test's home or project.
struct RoadFile {
  const char* name;
  fs::path (*path)(const fs::path& repo);
};

void PrintTo(const RoadFile& file, std::ostream* out) { *out << file.name; }

class LiveDamagedFile : public LiveDamagedHome, public testing::WithParamInterface<RoadFile> {};

// Each file of the live road against every live command and the session
// hooks.
TEST_P(LiveDamagedFile, APipeAFolderOrAnEmptyFileInItsPlaceEndsEveryCommand) {
  const fs::path file = GetParam().path(repo_);
  const fs::path drops = repo_ / ".claude";
  // Each case starts from the whole of alpha's state again: a signoff or a
  // stop in the case before takes some of it away.
  const std::string git_link = read_text(worktree("alpha") / ".git");
  auto fresh_alpha = [&] {
    const fs::path link = kz::agent_worktree_path("alpha") / ".git";
    if (!fs::is_regular_file(fs::symlink_status(link))) {
      fs::remove_all(link);
      testenv::write_file(link, git_link);
    }
    agent("alpha", true);
    testenv::write_file(repo_ / live::agent_ids::AGENT_IDS_PATH, "{\"ids\":[\"alpha\"]}");
    testenv::write_file(drops / "alpha-commune.md", "DROPPED BODY\n");
    testenv::write_file(live::context::suppression_marker_path("alpha", "proj"), "");
  };
  fresh_alpha();
  agent("beta", false);

  const std::vector<Damage> damages = {
#ifndef _WIN32
      kPipe,
#endif
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
      {"empty file", [](const fs::path& p) { testenv::write_file(p, ""); }},
  };
  const std::string hook_input = R"({"hook_event_name":"PreToolUse","session_id":")" +
                                 std::string(kUuid) + R"(","tool_name":"Bash","prompt":"hi")" +
                                 testenv::cwd_member(repo_) + "}";
  const std::string start_input = R"({"session_id":")" + std::string(kUuid) +
                                  R"(","transcript_path":"/t.jsonl")" + testenv::cwd_member(repo_) +
                                  R"(,"source":"startup"})";
  struct Command {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Command> commands = {
      {{"live", "psyche-download", "alpha"}, ""},
      {{"live", "commune", "alpha"}, "a commune body"},
      {{"live", "suppress-drift", "alpha", "proj"}, ""},
      {{"live", "amend-signoff", "alpha", "a", "note"}, ""},
      {{"live", "signoff", "alpha"}, ""},
      {{"live", "stop", "alpha"}, ""},
      {{"live", "list", "--all"}, ""},
      {{"live", "list-psyches"}, ""},
      {{"live", "pick-spec"}, ""},
      {{"send", "alpha-psyche", "beta"}, "a message"},
      {{"send", "alpha", "beta"}, "a message"},
      {{"hook-check"}, hook_input},
      {{"hook-prompt"}, hook_input},
      {{"hook-stop"}, hook_input},
      {{"hook-idle"}, hook_input},
      {{"plugin-session-start"}, start_input},
  };

  const auto beta_before = files_under(kz::perch_dir("beta"));
  const auto beta_psyche_before = files_under(kz::perch_dir("beta-psyche"));
  const auto beta_context = read_text(worktree("beta") / "live_context.md");
  int forks = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    fresh_alpha();
    // A file the agent has not made yet is damaged all the same.
    fs::remove_all(file);
    damage.make(file);
    auto each = commands;
    // A fork starts an agent of its own: one fresh id per case.
    each.push_back({{"live", "fork", "alpha", "fork" + std::to_string(++forks)}, ""});
    for (const auto& command : each) {
      auto r = kez(command.args, command.input);
      SCOPED_TRACE(command.args[0] + " " + (command.args.size() > 1 ? command.args[1] : ""));
      // 128 and up: a signal ended it, the hang limit's kill among them.
      EXPECT_LT(r.status, 128) << r.err;
      if (r.status != 0) {
        EXPECT_FALSE(r.err.empty());
      }
    }
    // The round's fork ends before the damage goes: on Windows a file that
    // its wrapper's runs hold open (the registry's database) cannot be
    // removed.
    EXPECT_LT(kez({"live", "stop", "--", "fork" + std::to_string(forks)}).status, 128);
    fs::remove_all(file);
  }
  EXPECT_EQ(files_under(kz::perch_dir("beta")), beta_before);
  EXPECT_EQ(files_under(kz::perch_dir("beta-psyche")), beta_psyche_before);
  EXPECT_EQ(read_text(worktree("beta") / "live_context.md"), beta_context);
  // Every wrapper, all at once, with the home whole again.
  EXPECT_EQ(kez({"live", "stop", "--all"}).status, 0);
}

fs::path agent_file(const char* name) { return kz::agent_worktree_path("alpha") / name; }

const RoadFile kRoadFiles[] = {
    {"SelfRecord", [](const fs::path&) { return kz::info_file("alpha"); }},
    {"PsycheRecord", [](const fs::path&) { return kz::info_file("alpha-psyche"); }},
    {"PsycheReady", [](const fs::path&) { return kz::ready_file("alpha-psyche"); }},
    {"PsycheHookPending",
     [](const fs::path&) { return kz::perch_dir("alpha-psyche") / ".hook-pending"; }},
    {"SelfHookPending", [](const fs::path&) { return kz::perch_dir("alpha") / ".hook-pending"; }},
    {"PsycheSpool", [](const fs::path&) { return kz::perch_dir("alpha-psyche") / "spool.db"; }},
    {"Registry", [](const fs::path&) { return kz::kezery_dir() / ".registry"; }},
    {"SuppressionMarker",
     [](const fs::path&) { return live::context::suppression_marker_path("alpha", "proj"); }},
    {"LiveContext", [](const fs::path&) { return agent_file("live_context.md"); }},
    {"WorktreeGitFile", [](const fs::path&) { return agent_file(".git"); }},
    {"SessionsLog", [](const fs::path&) { return agent_file("sessions.log"); }},
    {"StatusFile", [](const fs::path&) { return live::context::psyche_status_path("alpha"); }},
    {"WrapperState",
     [](const fs::path&) { return live::wrapper_state::wrapper_state_path("alpha-psyche"); }},
    {"WrapperPidFile",
     [](const fs::path&) { return live::wrapper_pid::psyche_wrapper_pid_file("alpha"); }},
    {"CommuneEpoch", [](const fs::path&) { return kz::last_commune_epoch_path("alpha"); }},
    {"AgentIdList", [](const fs::path& repo) { return repo / live::agent_ids::AGENT_IDS_PATH; }},
    {"CommuneDrop", [](const fs::path& repo) { return repo / ".claude" / "alpha-commune.md"; }},
};

INSTANTIATE_TEST_SUITE_P(EveryFile, LiveDamagedFile, testing::ValuesIn(kRoadFiles),
                         [](const testing::TestParamInfo<RoadFile>& road) {
                           return std::string(road.param.name);
                         });

}  // namespace

namespace {

// A seed whose git configuration cannot be read: git fails, and
// psyche-download says so while still showing the context it has.
TEST_F(LiveDamagedHome, ADamagedSeedConfigIsAGitFailureNotAMissingContext) {
  agent("alpha", true);
  testenv::write_file(repo_ / ".claude" / "alpha-commune.md", "DROPPED BODY\n");
  const fs::path config = kz::seed_path() / "config";
  const fs::path worktree_dir = worktree("alpha");
  const fs::path aside = tmp_.path() / "aside";
  const std::string saved = read_text(config);
  for (const auto& damage : std::vector<Damage>{
#ifndef _WIN32
           kPipe,
#endif
           {"garbage", [](const fs::path& p) { testenv::write_file(p, "[core\n\x01 = =\n"); }},
       }) {
    SCOPED_TRACE(damage.name);
    fs::remove(config);
    damage.make(config);
    auto r = kez({"live", "psyche-download", "alpha"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A pipe stops the store before any git run; garbage only fails the git
    // runs that read it, and the worktree in place needs none.
    if (std::string(damage.name) == "pipe") {
      EXPECT_NE(r.err.find("tracked store could not be read"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("NO-CONTEXT"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("STORED alpha"), std::string::npos) << r.out;

    // An agent whose worktree is not there yet: the store's failure, not a
    // missing context.
    fs::rename(worktree_dir, aside);
    auto fresh = kez({"live", "psyche-download", "alpha"});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_NE(fresh.err.find("TRACKED_STORE_FAILED:"), std::string::npos) << fresh.err;
    EXPECT_EQ(fresh.err.find("NO-CONTEXT"), std::string::npos) << fresh.err;
    fs::rename(aside, worktree_dir);
    fs::remove(config);
    testenv::write_file(config, saved);
  }
}

}  // namespace

namespace {

// A context file that cannot be read is said to be so, not taken for an
// agent without context.
TEST_F(LiveDamagedHome, AContextFileThatCannotBeReadIsAnErrorNotAMissingContext) {
  agent("alpha", true);
  const fs::path context = worktree("alpha") / "live_context.md";
  for (const auto& damage : std::vector<Damage>{
#ifndef _WIN32
           kPipe,
#endif
           {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
       }) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(context);
    damage.make(context);
    auto r = kez({"live", "psyche-download", "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CONTEXT_UNREADABLE:alpha"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("live_context.md"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("NO-CONTEXT"), std::string::npos) << r.err;
  }
  fs::remove_all(context);
  auto gone = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_NE(gone.err.find("NO-CONTEXT:alpha"), std::string::npos) << gone.err;
}

}  // namespace
