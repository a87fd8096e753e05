// `_echo-commune` run as the built binary, with a fake `claude` on the search
// path that records what it was given and prints a canned result.

#include "live/echo/echo_commune.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "common/records/git.hpp"
#include "live/context/context_blocks.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ec = live::echo_commune;
namespace kz = common::kezery;
using testenv::read_text;

constexpr const char* kUuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";

// The transcript of kUuid and the commune cursor of an agent, looked up with
// the ids checked as the command checks them where they come in.
auto find_transcript(std::string_view self_id) {
  return ec::find_transcript(common::id_validate::SessionUuid::check(kUuid).value(),
                             common::id_validate::AgentId::check(self_id).value());
}
std::int64_t read_last_commune_epoch(std::string_view self_id) {
  return ec::read_last_commune_epoch(common::id_validate::AgentId::check(self_id).value());
}
const std::string kCursor = "1713600000";  // 2024-04-20T08:00:00Z

std::string user_line(const std::string& text, const std::string& hms) {
  return R"({"type":"user","timestamp":"2024-04-20T)" + hms +
         R"(Z","message":{"role":"user","content":")" + text + "\"}}";
}

std::string result_json(const std::string& result) {
  return R"({"type":"result","subtype":"success","is_error":false,"result":)" + result + "}";
}

class EchoCommune : public testenv::LiveHome {
 protected:
  fs::path fake_dir_ = tmp_.path() / "fakebin";
  fs::path transcript_;

  void SetUp() override {
    LiveHome::SetUp();
    record_cwd(repo_);
    testenv::write_file(cursor_file(), kCursor);
    transcript_ = tmp_.path() / "claude" / "projects" / kz::encode_project_path(repo_) /
                  (std::string(kUuid) + ".jsonl");
    write(
        transcript_,
        user_line("old words", "07:59:00") + "\n" + user_line("please fix the parser", "08:00:10") +
            "\n" +
            R"({"type":"assistant","timestamp":"2024-04-20T08:00:11Z","message":{"content":[{"type":"tool_use","name":"Bash"}]}})"
            "\n");
    fs::create_directories(fake_dir_);
    // Records its arguments, environment, folder and input; then does what
    // the files beside it say.
    testenv::install_fake(fake_dir_, "claude",
                          "record-args args\nrecord-cwd cwd\nrecord-env env\nrecord-stdin stdin\n"
                          "if-exists hang record-pid pid\nif-exists hang sleep-ms 600000\n"
                          "out-file result\nerr-file stderr\nexit-file status\n");
    answer(result_json(R"("<brief>one</brief>\n<brief>two & <more></brief>")"));
  }

  // Self's perch record: its working folder, and the session summarised
  // among those it followed.
  void record_cwd(const fs::path& cwd, const std::string& extra = "") {
    testenv::write_file(kz::info_file("alpha"),
                        testenv::perch_record("alpha", "live", testenv::live_pid(),
                                              testenv::cwd_member(cwd) +
                                                  testenv::prior_session_member(kUuid) + extra));
  }
  void answer(const std::string& stdout_text) { write(fake_dir_ / "result", stdout_text); }
  // The two variables of the summary run's environment that matter, as
  // "KEZ_ECHO_COMMUNE=<value or unset> KEZ_SESSION_ID=<value or unset>".
  std::string run_env() {
    const std::string env = "\n" + read_text(fake_dir_ / "env");
    const auto value = [&](const std::string& name) {
      const auto at = env.find("\n" + name + "=");
      if (at == std::string::npos) return std::string("unset");
      const auto begin = at + name.size() + 2;
      return env.substr(begin, env.find('\n', begin) - begin);
    };
    return "KEZ_ECHO_COMMUNE=" + value("KEZ_ECHO_COMMUNE") +
           " KEZ_SESSION_ID=" + value("KEZ_SESSION_ID") + "\n";
  }
  fs::path cursor_file() { return kz::last_commune_epoch_path("alpha"); }

  testenv::RunOptions options() {
    auto o = kez_options();
    o.env["PATH"] = testenv::path_with(fake_dir_);
    o.env["KEZ_SESSION_ID"] = "a-session-that-must-not-leak";
    return o;
  }
  testenv::RunResult kez(std::vector<std::string> args) {
    args.insert(args.begin(), "_echo-commune");
    return testenv::run_kez(args, options());
  }
  std::vector<common::spool::SpoolRow> spooled(const std::string& perch) {
    if (!fs::exists(kz::kezery_dir() / perch / "spool.db")) return {};
    auto rows = common::spool::peek_all(perch, kz::kezery_dir());
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<common::spool::SpoolRow>{};
  }
  std::vector<fs::path> excerpt_files() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root())) {
      if (platform::file_name_utf8(entry.path()).starts_with("echo-input-"))
        found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(EchoCommune, BriefsReachThePsycheAndSelfAndTheCursorMoves) {
  store_context("alpha", "STORED LIVE BODY");
  auto r = kez({"--forward-to-self", kUuid, "alpha", "alpha-psyche"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  auto psyche = spooled("alpha-psyche");
  ASSERT_EQ(psyche.size(), 2u);
  EXPECT_EQ(psyche[0].from_id, "");
  EXPECT_TRUE(
      psyche[0].body.starts_with("<EVENT type=\"echo_commune\" from=\"alpha-psyche\" timestamp=\""))
      << psyche[0].body;
  EXPECT_NE(psyche[0].body.find(" machine=\"" + common::git::hostname() +
                                "\" project=\"proj\" branch=\"main\" head_sha=\"" + head()),
            std::string::npos)
      << psyche[0].body;
  EXPECT_TRUE(psyche[0].body.ends_with("\">one</EVENT>"));
  EXPECT_TRUE(psyche[1].body.ends_with("\">two &amp; &lt;more&gt;</EVENT>")) << psyche[1].body;
  auto self = spooled("alpha");
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(self[0].from_id, "alpha-psyche");
  EXPECT_EQ(self[0].body, psyche[0].body);
  EXPECT_EQ(self[1].body, psyche[1].body);

  // The run read the whole transcript: the next one begins at its end. The
  // time cursor is the communes' and signoffs' own, and stays.
  EXPECT_EQ(common::commune_cursor::read_transcript_offset("alpha", kUuid),
            fs::file_size(transcript_));
  EXPECT_EQ(read_text(cursor_file()), kCursor);
  EXPECT_TRUE(excerpt_files().empty());

  // What the summary run was given.
  const std::string tracked_root = platform::path_utf8(fs::canonical(root()));
  EXPECT_EQ(read_text(fake_dir_ / "args"),
            "-p\n--model\nhaiku\n--effort\nlow\n--output-format\njson\n--no-session-persistence\n"
            "--disable-slash-commands\n--tools\nRead,Grep,Glob\n--allowed-tools\nRead Grep "
            "Glob\n--add-dir\n" +
                platform::path_utf8(root()) + "\n--add-dir\n" +
                platform::path_utf8(transcript_.parent_path()) + "\n");
  EXPECT_EQ(read_text(fake_dir_ / "cwd"), tracked_root + "\n");
  EXPECT_EQ(run_env(), "KEZ_ECHO_COMMUNE=1 KEZ_SESSION_ID=unset\n");
  const std::string prompt = read_text(fake_dir_ / "stdin");
  EXPECT_NE(prompt.find(user_line("please fix the parser", "08:00:10") + "\n"), std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("old words"), std::string::npos);
  EXPECT_EQ(prompt.find("tool_use"), std::string::npos);
  EXPECT_NE(prompt.find(
                "CURRENT_LIVE_CONTEXT:\nSTORED LIVE BODY\n\nCURRENT_PROJECT_CONTEXT (name=proj):"),
            std::string::npos);
}

TEST_F(EchoCommune, WithoutForwardingSelfGetsNothing) {
  auto r = kez({kUuid, "alpha", "alpha-psyche"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
  EXPECT_TRUE(spooled("alpha").empty());
}

TEST_F(EchoCommune, FailuresLeaveTheCursorAndDeliverNothing) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing transcript", [&] { fs::remove(transcript_); },
       "transcript " + std::string(kUuid) + ".jsonl not found under "},
      {"a session Self's record does not name",
       [&] {
         testenv::write_file(kz::info_file("alpha"),
                             testenv::perch_record("alpha", "live", testenv::live_pid(),
                                                   testenv::cwd_member(repo_)));
       },
       "the perch record of alpha does not name the session " + std::string(kUuid)},
      {"failing run",
       [&] {
         write(fake_dir_ / "status", "1");
         write(fake_dir_ / "stderr", "Invalid API key\n");
       },
       "summary run failed with status 1: Invalid API key"},
      {"no JSON", [&] { answer("oops"); }, "summary run printed no JSON result: oops"},
      {"error result", [&] { answer(R"({"subtype":"error_during_execution","is_error":true})"); },
       "summary run ended with error_during_execution"},
      {"empty result", [&] { answer(result_json(R"("  ")")); }, "summary run gave no brief"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fake_dir_ / "status");
    fs::remove(fake_dir_ / "stderr");
    record_cwd(repo_);
    answer(result_json(R"("<brief>one</brief>")"));
    write(transcript_, user_line("new words", "08:00:10") + "\n");
    c.arrange();
    auto r = kez({"--forward-to-self", kUuid, "alpha", "alpha-psyche"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("echo-commune: " + c.error)) << r.err;
    EXPECT_EQ(testenv::count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(read_text(cursor_file()), kCursor);
    EXPECT_TRUE(spooled("alpha-psyche").empty());
    EXPECT_TRUE(spooled("alpha").empty());
    EXPECT_TRUE(excerpt_files().empty());
  }
}

TEST_F(EchoCommune, AHangingRunEndedFromOutsideLeavesTheCursor) {
  write(fake_dir_ / "hang", "");
  auto run =
      testenv::start_kez({"_echo-commune", "--force", kUuid, "alpha", "alpha-psyche"}, options());
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
  while (!fs::exists(fake_dir_ / "pid") || read_text(fake_dir_ / "pid").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the fake never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(platform::terminate_process(
      static_cast<platform::Pid>(std::stoul(read_text(fake_dir_ / "pid")))));
  auto r = run->finish();
  EXPECT_EQ(r.status, 1);
#ifdef _WIN32
  // A process ended from outside on Windows ends with the code it was given,
  // which its parent cannot tell from an exit of its own.
  EXPECT_EQ(r.err, "echo-commune: summary run failed with status 1\n");
#else
  EXPECT_EQ(r.err, "echo-commune: summary run ended by signal 9\n");
#endif
  EXPECT_EQ(read_text(cursor_file()), kCursor);
  EXPECT_TRUE(spooled("alpha-psyche").empty());
  EXPECT_TRUE(excerpt_files().empty());
}

TEST_F(EchoCommune, NothingNewSkipsTheRunUnlessForced) {
  write(transcript_, user_line("old words", "07:59:00") + "\n");
  auto r = kez({kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "echo-commune: nothing new since the last commune; no summary run\n");
  EXPECT_FALSE(fs::exists(fake_dir_ / "args"));
  EXPECT_EQ(read_text(cursor_file()), kCursor);

  r = kez({"--force", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_env(), "KEZ_ECHO_COMMUNE=1 KEZ_SESSION_ID=unset\n");
  EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
  EXPECT_EQ(common::commune_cursor::read_transcript_offset("alpha", kUuid),
            fs::file_size(transcript_));
}

// Runs at once, while Self's session writes on within one second: each run
// begins where the last ended, one at a time, so every line is summarised
// exactly once and none is left out.
TEST_F(EchoCommune, EveryLineIsSummarisedOnceHoweverRunsAndWritesMeet) {
  // Every run's input is kept, each in a file of its own.
  testenv::install_fake(fake_dir_, "claude", "record-stdin input.{pid}\nout-file result\n");
  write(transcript_, "");
  const int lines = 40;
  std::thread writer([&] {
    for (int i = 0; i < lines; ++i) {
      std::ofstream(transcript_, std::ios::app)
          << user_line("WORD-" + std::to_string(i) + "-END", "08:00:30") << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] { (void)kez({"--force", kUuid, "alpha", "alpha-psyche"}); });
  }
  writer.join();
  for (auto& run : runs) run.join();
  // One more, after the writer, takes what is left.
  auto last = kez({kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(last.status, 0) << last.err;
  std::string inputs;
  for (const auto& entry : fs::directory_iterator(fake_dir_)) {
    if (platform::file_name_utf8(entry.path()).starts_with("input.")) {
      inputs += read_text(entry.path()) + "----\n";
    }
  }
  for (int i = 0; i < lines; ++i) {
    const std::string word = "WORD-" + std::to_string(i) + "-END";
    std::size_t seen = 0;
    for (auto at = inputs.find(word); at != std::string::npos; at = inputs.find(word, at + 1))
      ++seen;
    EXPECT_EQ(seen, 1u) << word;
  }
}

// A cadence run settles the claim on the idle sentinel that its wrapper made:
// a run that did its work takes it up; one that failed gives the idle period
// back as a new sentinel. A sentinel the idle hook made meanwhile stays.
TEST_F(EchoCommune, ACadenceRunSettlesItsClaimOnTheIdleSentinel) {
  const auto claim = ec::cadence_claim_path("alpha-psyche");
  const auto sentinel = ec::cadence_sentinel_path("alpha-psyche");
  write(claim, "");
  write(fake_dir_ / "status", "1");  // the summary run fails
  auto r = kez({kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_TRUE(fs::exists(sentinel));

  fs::remove(fake_dir_ / "status");
  fs::rename(sentinel, claim);
  write(sentinel, "NEWER");
  r = kez({kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_EQ(read_text(sentinel), "NEWER");
  // A forced run leaves the cadence's claim alone.
  write(claim, "");
  r = kez({"--force", kUuid, "alpha", "alpha-psyche"});
  EXPECT_TRUE(fs::exists(claim));

  // A run refused for its session id gives the idle period back too.
  fs::remove(sentinel);
  r = kez({"not-a-session", "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_TRUE(fs::exists(sentinel));
}

// A brief that could not be delivered is held and delivered by the next run,
// and the ones that were delivered are not sent again.
TEST_F(EchoCommune, ABriefThatCouldNotBeDeliveredIsHeldForTheNextRun) {
  // Self's inbox cannot take anything: a folder where its spool belongs.
  fs::create_directories(kz::kezery_dir() / "alpha" / "spool.db");
  auto r = kez({"--forward-to-self", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("2 brief copies could not be delivered to alpha; they are held for the next run"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
  fs::remove(kz::kezery_dir() / "alpha" / "spool.db");
  r = kez({kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(spooled("alpha").size(), 2u);
  EXPECT_EQ(spooled("alpha-psyche").size(), 2u);
  EXPECT_FALSE(fs::exists(kz::perch_dir("alpha") / ".echo-commune-undelivered.json"));
}

TEST_F(EchoCommune, RefusedArgumentsRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{kUuid, "../alpha", "../alpha-psyche"}, "INVALID_ID:../alpha\n"},
      {{kUuid, "alpha", "beta-psyche"},
       "echo-commune: INVALID_ID:beta-psyche (the Psyche of alpha is alpha-psyche)\n"},
      {{"../../../../etc/passwd", "alpha", "alpha-psyche"},
       "echo-commune: INVALID_SESSION_ID:../../../../etc/passwd\n"},
      {{"0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1", "alpha", "alpha-psyche"},
       "echo-commune: INVALID_SESSION_ID:0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1\n"},
  };
  for (const auto& c : cases) {
    auto r = kez(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(fake_dir_ / "args"));
  EXPECT_EQ(read_text(cursor_file()), kCursor);
}

// ---- pieces of the command ----

// A session of Self's own is found wherever the client keeps it: in the
// folders of the working folder on record and above it up to the
// repository's root, and in any other project folder (a sub-folder, another
// checkout). A session the record does not name is never looked for.
TEST_F(EchoCommune, TranscriptOfSelfsOwnSessionIsFoundWhereverTheClientKeepsIt) {
  const fs::path projects = tmp_.path() / "claude" / "projects";
  const std::string name = std::string(kUuid) + ".jsonl";
  const fs::path plain = tmp_.path() / "plain" / "sub";
  fs::create_directories(repo_ / "sub");
  fs::create_directories(plain);
  struct Case {
    std::string what;
    fs::path cwd;
    fs::path holder;  // the folder that holds the transcript
  };
  const std::vector<Case> cases = {
      {"the working folder's own", repo_, repo_},
      {"the client started at the repository's root", repo_ / "sub", repo_},
      {"outside a repository, the working folder's own", plain, plain},
      {"the client started in a sub-folder", repo_, repo_ / "sub"},
      {"another checkout", repo_, tmp_.path() / "other"},
      {"a folder above the repository", repo_, repo_.parent_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(projects);
    record_cwd(c.cwd);
    write(projects / "-unrelated" / "other.jsonl", "");
    const fs::path file = projects / kz::encode_project_path(c.holder) / name;
    write(file, "");
    auto found = find_transcript("alpha");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, file);
  }
  // Held by two project folders: the one of Self's folders comes first,
  // else the one written last.
  fs::remove_all(projects);
  record_cwd(repo_);
  const fs::path own = projects / kz::encode_project_path(repo_) / name;
  const fs::path other = projects / "-elsewhere" / name;
  write(other, "");
  write(own, "");
  fs::last_write_time(own, fs::last_write_time(other) - std::chrono::hours(1));
  EXPECT_EQ(find_transcript("alpha").value_or(fs::path()), own);
  fs::remove(own);
  const fs::path later = projects / "-later" / name;
  write(later, "");
  fs::last_write_time(later, fs::last_write_time(other) + std::chrono::hours(1));
  EXPECT_EQ(find_transcript("alpha").value_or(fs::path()), later);
  // Nowhere: not found.
  fs::remove_all(projects);
  EXPECT_NE(find_transcript("alpha").error().find("not found"), std::string::npos);

  // A session the record does not name, with its transcript in Self's own
  // project folder, and an agent without a record: refused alike.
  write(own, "");
  testenv::write_file(
      kz::info_file("alpha"),
      testenv::perch_record("alpha", "live", testenv::live_pid(), testenv::cwd_member(repo_)));
  EXPECT_NE(find_transcript("alpha").error().find("does not name the session"), std::string::npos);
  EXPECT_NE(find_transcript("nobody").error().find("does not name the session"), std::string::npos);
#ifndef _WIN32
  // A project folder that leads out of the projects root does not count (a
  // symbolic link, which Windows makes only with a privilege).
  fs::remove_all(projects);
  record_cwd(repo_);
  const fs::path outside = tmp_.path() / "outside";
  write(outside / name, "");
  fs::create_directories(projects);
  fs::create_directory_symlink(outside, projects / kz::encode_project_path(repo_));
  fs::create_directory_symlink(outside, projects / "-linked");
  EXPECT_FALSE(find_transcript("alpha"));
#endif
}

// A working folder and a client folder whose names are not ASCII: the
// transcript is found under the client's folder by the encoded name.
TEST_F(EchoCommune, TranscriptUnderFoldersWithNonAsciiNames) {
  for (const std::string name :
       {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "clef \xF0\x9D\x84\x9E"}) {
    SCOPED_TRACE(name);
    const fs::path cwd = tmp_.path() / platform::path_from_utf8("work " + name);
    const fs::path config = tmp_.path() / platform::path_from_utf8("client " + name);
    fs::create_directories(cwd);
    testenv::ScopedEnv client("CLAUDE_CONFIG_DIR", platform::path_utf8(config));
    record_cwd(cwd);
    const fs::path file =
        config / "projects" / kz::encode_project_path(cwd) / (std::string(kUuid) + ".jsonl");
    write(file, "");
    auto found = find_transcript("alpha");
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, file);
  }
}

class EchoCommuneCursor : public testenv::PerchHome {};

TEST_F(EchoCommuneCursor, MissingOrMalformedReadsAsZero) {
  perch("alpha", "", false);
  const fs::path file = kz::last_commune_epoch_path("alpha");
  EXPECT_EQ(read_last_commune_epoch("alpha"), 0);
  for (auto [text, value] :
       std::vector<std::pair<std::string, std::int64_t>>{{"1713600000", 1713600000},
                                                         {"-5", -5},
                                                         {"12\n", 0},
                                                         {"", 0},
                                                         {"x", 0},
                                                         {"99999999999999999999", 0},
                                                         {"+3", 0}}) {
    testenv::write_file(file, text);
    EXPECT_EQ(read_last_commune_epoch("alpha"), value) << text;
  }
}

}  // namespace
