// Control messages at a real Psyche wrapper, started by `live start`, with a
// fake `claude` on the search path that plays both the Psyche and the
// summary run of an echo commune. Anyone can put a message into the Psyche's
// inbox and name any sender: a request for an echo commune, or a drop
// notice, that names what is not Self's changes nothing at all, while Self's
// own request still gives its brief. An id that begins with "-" goes through
// a whole life: start, a message answered, an echo commune, the orphan path.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/perch_lookup.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "platform/path_text.hpp"
#include "support/live_agent_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

const std::string kPrior = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
const std::string kNew = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kBeta = "99999999-8888-4777-8666-555555555555";
const std::string kElsewhere = "11111111-2222-4333-8444-555555555555";

// `claude`: a fresh launch gives its session; a summary run (which alone
// asks for no session persistence) counts itself, keeps its input and gives
// one brief; a Psyche turn keeps its input and answers a message marked
// MSG- to its sender.
const std::string kFakeClaude =
    std::string(testenv::kFakeClaudeHead) +
    R"(if-arg --no-session-persistence count {env:KEZ_T_RECORD}/summaries
if-arg --no-session-persistence record-stdin {env:KEZ_T_RECORD}/summary.{n}
if-arg --no-session-persistence out {"type":"result","result":"<brief>BRIEF-OF-SELF</brief>"}
if-arg --no-session-persistence exit 0
record-stdin {env:KEZ_T_RECORD}/turn.{pid}
if-input MSG- out [[REPLY]]\ngot {word}\n[[/REPLY]]
if-input MSG- exit 0
out ok
)";

std::string fire_request(const std::string& session) {
  return "FIRE_ECHO_COMMUNE_NOW prior_session=" + session + " forward_to_self=true source=clear";
}

class LiveControl : public testenv::LiveAgentHome {
 protected:
  void SetUp() override {
    LiveHome::SetUp();
    use_fake_claude(kFakeClaude);
  }
  // Self's perch in service, owned by this test's process, working in the
  // repository on `session`.
  void self_on(const std::string& id, const std::string& session) {
    std::string record = testenv::perch_record(
        id, "live", "\"BUSY\"",
        ",\"parent_pid\":" + testenv::live_pid() + testenv::cwd_member(repo_));
    record.replace(record.find("\"s1\""), 4, "\"" + session + "\"");
    write(kz::info_file(id), record);
    write(kz::ready_file(id), "");
  }
  // A transcript of `session` in the client's folder of `project`, one line
  // of `words` stamped far after any cursor.
  void transcript(const fs::path& project, const std::string& session, const std::string& words) {
    write(
        kz::claude_projects_root() / kz::encode_project_path(project) / (session + ".jsonl"),
        R"({"type":"user","timestamp":"2099-01-01T00:00:00Z","message":{"role":"user","content":")" +
            words + "\"}}\n");
  }
  bool logged(const std::string& id, const std::string& text) {
    return wait_for([&] { return log(id).find(text) != std::string::npos; });
  }
  int count(const std::string& name) {
    auto text = read_text(record_ / name);
    return text.empty() ? 0 : std::stoi(text);
  }
  // Every file of the tracked store, with what it holds.
  std::map<std::string, std::string> store() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(kz::psyche_dir())) {
      if (entry.is_regular_file()) out[platform::path_utf8(entry.path())] = read_text(entry.path());
    }
    return out;
  }
  std::size_t turns_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (!platform::file_name_utf8(entry.path()).starts_with("turn.")) continue;
      if (read_text(entry.path()).find(text) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(LiveControl, ForgedEchoRequestsAndDropNoticesChangeNothingWhileSelfsOwnRequestWorks) {
  self_on("alpha", kPrior);
  transcript(repo_, kPrior, "WORDS-OF-ALPHA");
  // Another agent working in the same project; a session the record once
  // followed has no transcript anywhere.
  transcript(repo_, kBeta, "WORDS-OF-BETA");
  const fs::path outside_drop = tmp_.path() / "work" / "other" / ".claude" / "alpha-commune.md";
  write(outside_drop, "OUTSIDE-DROP");
  const fs::path beta_drop = drop_file("beta", "commune");
  write(beta_drop, "BETA-DROP");
  // The paths as drop notices name them, with forward slashes.
  const std::string outside = kz::to_forward_slash(outside_drop);
  const std::string beta = kz::to_forward_slash(beta_drop);
  start({"alpha"});
  ASSERT_TRUE(logged("alpha", "ready file exists: true")) << log("alpha");
  // Self's session is cleared, as the SessionStart hook records it: the
  // record moves on to the new session and keeps the one it replaced.
  common::perch_lookup::patch_session_id("alpha", kElsewhere);
  common::perch_lookup::patch_session_id("alpha", kPrior);
  common::perch_lookup::patch_session_id("alpha", kNew);

  // How far the echo commune has read Self's transcripts.
  const auto cursor = common::commune_cursor::read_offsets_path("alpha");
  const auto store_before = store();
  struct Case {
    std::string what;
    std::string from;
    std::string body;
    std::string refused;  // the wrapper's log line
  };
  const std::vector<Case> cases = {
      {"another agent's session", "alpha", fire_request(kBeta),
       "[FIRE-EC] refused prior_session=" + kBeta +
           ": Self's perch record does not name the session"},
      {"a session of Self's without a transcript", "alpha", fire_request(kElsewhere),
       "[FIRE-EC] refused prior_session=" + kElsewhere + ": no transcript of the session"},
      {"Self's session from another sender", "beta", fire_request(kPrior),
       "): the sender is not Self"},
      {"a drop outside Self's project", "alpha",
       common::event_line::compose_file_drop_event("commune", outside, "alpha"),
       "[FILE-DROP] refused kind=commune path=" + outside},
      {"another agent's drop in Self's project", "alpha",
       common::event_line::compose_file_drop_event("commune", beta, "alpha"),
       "[FILE-DROP] refused kind=commune path=" + beta},
      {"a drop notice naming another sender", "beta",
       common::event_line::compose_file_drop_event("commune", beta, "beta"),
       "[FILE-DROP] refused (body_len="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto offset = log("alpha").size();
    send("alpha-psyche", c.from, c.body);
    EXPECT_TRUE(wait_for([&] { return log("alpha").find(c.refused, offset) != std::string::npos; }))
        << log("alpha").substr(offset);
    EXPECT_TRUE(wait_for(
        [&] { return log("alpha").find("ready file exists", offset) != std::string::npos; }));
  }
  // Nothing was summarised, delivered, consumed or stored; no turn ran.
  EXPECT_EQ(count("summaries"), 0);
  EXPECT_EQ(turns_with("FIRE_ECHO_COMMUNE_NOW"), 0u);
  EXPECT_EQ(turns_with("file_drop"), 0u);
  EXPECT_TRUE(bodies("alpha").empty());
  EXPECT_TRUE(bodies("alpha-psyche").empty());
  EXPECT_FALSE(fs::exists(cursor));
  EXPECT_EQ(store(), store_before);
  EXPECT_EQ(read_text(outside_drop), "OUTSIDE-DROP");
  EXPECT_EQ(read_text(beta_drop), "BETA-DROP");

  // The request the hook sends for the session it replaced is obeyed.
  send("alpha-psyche", "alpha", fire_request(kPrior));
  ASSERT_TRUE(wait_for([&] { return !bodies("alpha").empty(); })) << log("alpha");
  ASSERT_EQ(count("summaries"), 1);
  const auto summarised = read_text(record_ / "summary.1");
  EXPECT_NE(summarised.find("WORDS-OF-ALPHA"), std::string::npos) << summarised;
  EXPECT_EQ(summarised.find("WORDS-OF-BETA"), std::string::npos);
  const auto to_self = bodies("alpha");
  ASSERT_EQ(to_self.size(), 1u);
  EXPECT_NE(to_self[0].find(">BRIEF-OF-SELF</EVENT>"), std::string::npos) << to_self[0];
  EXPECT_TRUE(wait_for([&] { return fs::exists(cursor); }));
  EXPECT_TRUE(wait_for([&] { return turns_with("BRIEF-OF-SELF") == 1; })) << log("alpha");
}

// Every child that takes the id gets it after "--", and `live` and `send`
// take it after "--" from the user: nothing reads it as an option.
TEST_F(LiveControl, AnIdThatBeginsWithADashLivesAWholeLife) {
  const std::string id = "-dash";
  self_on(id, kPrior);
  transcript(repo_, kPrior, "WORDS-BEFORE-THE-CLEAR");
  transcript(repo_, kNew, "WORDS-AT-THE-END");
  start({"--period", "1", "--", id});
  ASSERT_TRUE(logged(id, "ready file exists: true")) << log(id);

  send(id + "-psyche", "beta", "MSG-hello");
  ASSERT_TRUE(wait_for([&] { return !bodies("beta").empty(); })) << log(id);
  EXPECT_EQ(bodies("beta"), std::vector<std::string>{"got MSG-hello"});

  // A clear, and the echo commune Self asks for.
  common::perch_lookup::patch_session_id(id, kNew);
  send(id + "-psyche", id, fire_request(kPrior));
  ASSERT_TRUE(wait_for([&] { return !bodies(id).empty(); })) << log(id);
  EXPECT_NE(bodies(id)[0].find(">BRIEF-OF-SELF</EVENT>"), std::string::npos);
  EXPECT_NE(read_text(record_ / "summary.1").find("WORDS-BEFORE-THE-CLEAR"), std::string::npos);

  // Self's session ends without a signoff: the last echo commune, over the
  // new session, and the final turn.
  fs::remove(kz::ready_file(id));
  ASSERT_TRUE(wait_for([&] { return !live::wrapper_pid::read_wrapper_pid(id); })) << log(id);
  const auto text = log(id);
  EXPECT_NE(text.find("[ECHO-FIRE] orphan-path: exit=0 "), std::string::npos) << text;
  EXPECT_NE(text.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  ASSERT_EQ(count("summaries"), 2) << text;
  EXPECT_NE(read_text(record_ / "summary.2").find("WORDS-AT-THE-END"), std::string::npos);
  EXPECT_EQ(turns_with("Signoff initiated by Self"), 1u);
}

}  // namespace
