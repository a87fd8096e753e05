// What a misbehaving Psyche can make of the tracked store, and what a signoff
// or a start must not pass off as done, through the built binary in a home of
// its own: a link in place of a stored file that points at a file of the
// user's outside the store, stored files and records of any size (sparse, so
// that they cost the test nothing), final words that the store cannot take,
// a Psyche that cannot launch, and a signoff of an id that never was.
//
// The huge files are 1 GiB by default; KEZ_FAULT_HUGE_MB sets their size.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "live/context/signoff_routing.hpp"
#include "platform/path_text.hpp"
#include "support/fault_load.hpp"
#include "support/live_agent_home.hpp"
#include "support/perch_home.hpp"
#include "support/process_wait.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

constexpr const char* kSecret = "SECRET-4711";
constexpr const char* kSessionStart =
    R"({"session_id":"0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b","source":"startup"})";

// `claude` for the Psyche: a fresh launch gives its session; a turn records
// its input, plants what its message asks for in Self's stored context (a
// link to the secret, or a sparse file of the huge size) and answers the
// sender.
const std::string kFakeClaude = std::string(testenv::kFakeClaudeHead) +
                                R"(record-stdin {env:KEZ_T_RECORD}/turn.{pid}
if-input PLANT-LINK run /bin/ln -sfn {env:KEZ_T_SECRET} {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md
if-input GROW run /usr/bin/truncate -s {env:KEZ_T_HUGE} {env:ZUT_HOME}/psyches/tracked/agents/alpha/live_context.md
out [[REPLY]]\ngot {word}\n[[/REPLY]]
)";

class LiveStore : public testenv::LiveAgentHome {
 protected:
  const std::uint64_t huge_ =
      static_cast<std::uint64_t>(testenv::count_from_env("KEZ_FAULT_HUGE_MB", 1024)) << 20;
  // A file of the user's outside the store, which only its owner may read,
  // written as a Psyche would want its bytes taken for a context of its own.
  const fs::path secret_ = tmp_.path() / "private" / "notes.md";

  void SetUp() override {
    LiveHome::SetUp();
    use_fake_claude(kFakeClaude);
    testenv::write_file(secret_, std::string("<live-context>") + kSecret +
                                     "</live-context>\n<project-context>" + kSecret +
                                     "</project-context>\n");
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
  }
  testenv::RunOptions opts(const std::string& input = "") {
    auto o = options(input);
    o.env["KEZ_T_SECRET"] = platform::path_utf8(secret_);
    o.env["KEZ_T_HUGE"] = std::to_string(huge_);
    return o;
  }
  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    return testenv::run_kez(args, opts(input));
  }
  void start(const std::string& id) {
    auto r = kez({"live", "start", id});
    ASSERT_EQ(r.status, 0) << r.err;
    started_.push_back(id);
  }
  fs::path context_file() { return worktree("alpha") / "live_context.md"; }
  fs::path slice_file() { return kz::project_worktree_path(project_) / "alpha.md"; }
  // Everything the store's history holds, every branch's every change.
  std::string history() { return git(seed(), {"log", "--all", "-p", "--format=%s%n%b"}); }
  // The inputs of every run of `claude` so far.
  std::string turn_inputs() {
    std::string all;
    for (const auto& entry : fs::directory_iterator(record_)) {
      if (platform::file_name_utf8(entry.path()).starts_with("turn.")) {
        all += read_text(entry.path());
      }
    }
    return all;
  }
  // Waits for the Psyche's answer that names `marker`.
  void wait_for_reply(const std::string& marker) {
    EXPECT_TRUE(wait_for([&] {
      for (const auto& body : bodies("beta")) {
        if (body.find(marker) != std::string::npos) return true;
      }
      return false;
    })) << log("alpha");
  }
};

#ifndef _WIN32

// A link in place of Self's live context and its project slice, made by the
// Psyche: no command shows, routes or commits the secret's bytes, and each
// tells that the file is a link.
TEST_F(LiveStore, ALinkInPlaceOfAStoredFileIsNeverFollowed) {
  self_perch("alpha");
  worktree("alpha");
  fs::create_symlink(secret_, context_file());
  ASSERT_TRUE(git_ok(seed(), {"worktree", "add", "-q", "-b", "p-" + project_, "--",
                              "../projects/" + project_, "main"}));
  fs::create_symlink(secret_, slice_file());

  auto download = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(download.out.find(kSecret), std::string::npos);
  EXPECT_EQ(download.status, 1);
  EXPECT_NE(download.err.find("a link, not followed"), std::string::npos) << download.err;

  auto hook = kez({"plugin-session-start"}, kSessionStart);
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out.find(kSecret), std::string::npos) << hook.out;

  // Words the link stands in the way of are kept, not written through it or
  // with its target's bytes.
  auto signoff = kez({"live", "signoff", "alpha", "no", "-m", "FINAL WORDS"});
  EXPECT_NE(signoff.status, 0);
  EXPECT_NE(signoff.err.find("a link, not followed"), std::string::npos) << signoff.err;
  auto amend = kez({"live", "amend-signoff", "alpha", "a", "note"});
  EXPECT_NE(amend.status, 0);
  EXPECT_NE(amend.err.find("a link, not followed"), std::string::npos) << amend.err;

  // Nor is it copied into a new agent's store.
  auto fork = kez({"live", "fork", "alpha", "gamma"});
  started_.push_back("gamma");
  EXPECT_NE(fork.status, 0);
  EXPECT_NE(fork.err.find("a link, not followed"), std::string::npos) << fork.err;

  EXPECT_EQ(history().find(kSecret), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(context_file()));
  EXPECT_EQ(read_text(secret_).find("FINAL WORDS"), std::string::npos);
}

// The Psyche's turn plants the link; the wrapper's routing after the turn,
// the signoff's event (the Psyche's next prompt) and the store's commits
// never carry the secret.
TEST_F(LiveStore, ALinkAPsychePlantsIsNotRoutedShownToItOrCommitted) {
  self_perch("alpha");
  store_context("alpha", "<live-context>OWN</live-context>\n");
  start("alpha");
  kez({"send", "alpha-psyche", "beta"}, "PLANT-LINK MSG-1");
  wait_for_reply("MSG-1");
  // Routed, it would have been replaced by the secret's bytes.
  EXPECT_TRUE(fs::is_symlink(context_file())) << log("alpha");

  auto signoff = kez({"live", "signoff", "alpha"});
  EXPECT_EQ(signoff.status, 0) << signoff.err;
  EXPECT_TRUE(wait_for([&] { return turn_inputs().find("init_signoff") != std::string::npos; }))
      << log("alpha");
  EXPECT_TRUE(wait_for([&] {
    return live::wrapper_pid::probe_wrapper("alpha").status !=
           live::wrapper_pid::WrapperStatus::Running;
  })) << log("alpha");

  EXPECT_EQ(turn_inputs().find(kSecret), std::string::npos);
  EXPECT_EQ(history().find(kSecret), std::string::npos);
}

// A stored context far past the longest message, and an in-flight record far
// past the longest it can hold: every reader refuses them at once, saying
// why, and the words of a signoff are kept instead of being lost.
TEST_F(LiveStore, StoredFilesPastTheirBoundAreRefusedBeforeTheyAreRead) {
  self_perch("alpha");
  worktree("alpha");
  testenv::write_file(context_file(), "x");
  fs::resize_file(context_file(), huge_);

  auto download = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(download.status, 1);
  EXPECT_LT(download.out.size(), 4096u);
  EXPECT_NE(download.err.find("longer than 16777215 bytes"), std::string::npos) << download.err;

  auto hook = kez({"plugin-session-start"}, kSessionStart);
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_LT(hook.out.size(), 1u << 20);

  auto signoff = kez({"live", "signoff", "alpha", "no", "-m", "FINAL WORDS"});
  EXPECT_NE(signoff.status, 0);
  EXPECT_NE(signoff.err.find("longer than 16777215 bytes"), std::string::npos) << signoff.err;
  EXPECT_EQ(fs::file_size(context_file()), huge_);

  // A record the size of a message many times over holds a new wrapper up
  // no longer than any other unreadable one.
  const fs::path in_flight = kz::perch_dir("alpha-psyche") / "in-flight.json";
  testenv::write_file(in_flight, "{");
  fs::resize_file(in_flight, 200u << 20);
  fs::remove(context_file());
  self_perch("alpha");  // the signoff took it out of service
  start("alpha");
  EXPECT_TRUE(wait_for([&] {
    return log("alpha").find("[IN-FLIGHT] an unreadable in-flight record was removed") !=
           std::string::npos;
  })) << log("alpha");
  EXPECT_NE(log("alpha").find("longer than"), std::string::npos) << log("alpha");
  EXPECT_FALSE(fs::exists(in_flight));

  // The Psyche grows its context in a turn: the wrapper's routing refuses it
  // and the message is answered all the same.
  kez({"send", "alpha-psyche", "beta"}, "GROW MSG-2");
  wait_for_reply("MSG-2");
  EXPECT_TRUE(wait_for([&] {
    return log("alpha").find("read live_context.md: File too large") != std::string::npos;
  })) << log("alpha");
}

// A link at `kept-signoff/` to a folder of the user's: a start, a revive and
// an amendment read nothing there, store nothing of it, remove nothing.
TEST_F(LiveStore, ALinkInPlaceOfTheKeptWordsFolderIsNeitherReadNorEmptied) {
  const fs::path outside = tmp_.path() / "outside";
  testenv::write_file(outside / "one.md",
                      std::string("<live-context>") + kSecret + "</live-context>\n");
  testenv::write_file(outside / "two.md", kSecret);
  self_perch("alpha");
  store_context("alpha", "OWN\n");
  const fs::path kept =
      live::signoff::kept_signoff_dir(*common::id_validate::AgentId::check("alpha"));
  fs::create_symlink(outside, kept);

  auto r = kez({"live", "start", "alpha"});
  started_.push_back("alpha");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("a link, not followed"), std::string::npos) << r.err;
  kez({"live", "stop", "alpha"});
  auto amend = kez({"live", "amend-signoff", "alpha", "a", "note"});
  EXPECT_NE(amend.err.find("a link, not followed"), std::string::npos) << amend.err;

  auto download = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(download.out.find(kSecret), std::string::npos) << download.out;
  EXPECT_EQ(history().find(kSecret), std::string::npos);
  EXPECT_EQ(read_text(outside / "two.md"), kSecret);
  EXPECT_TRUE(fs::exists(outside / "one.md"));
  EXPECT_TRUE(fs::is_symlink(kept));
}

// Each command that launches a Psyche, and the agent it starts one for: a
// fork starts `fork_id`'s.
struct LaunchingCommand {
  std::vector<std::string> args;
  std::string id;
};
std::vector<LaunchingCommand> launching_commands(const std::string& fork_id) {
  return {{{"live", "start", "alpha"}, "alpha"},
          {{"live", "revive", "alpha"}, "alpha"},
          {{"live", "fork", "alpha", fork_id}, fork_id}};
}

// `live start` with a `claude` that cannot be run, as a start, a revive and
// a fork: each fails naming the cause, and leaves no wrapper running and no
// Psyche in service.
TEST_F(LiveStore, AStartWhosePsycheCannotLaunchFailsNamingTheCause) {
  // A program whose interpreter is not there: its start fails as a missing
  // `claude` does.
  testenv::write_file(bin_ / "claude", "#!/nonexistent/interpreter\n");
  fs::permissions(bin_ / "claude", fs::perms::owner_all);
  self_perch("alpha");
  store_context("alpha", "STORED\n");

  for (const auto& c : launching_commands("gamma")) {
    SCOPED_TRACE(c.args[1]);
    auto r = kez(c.args);
    started_.push_back(c.id);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\u2713 LIVE"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("PSYCHE_NOT_LAUNCHED:" + c.id), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(live::wrapper_pid::probe_wrapper(c.id).status,
              live::wrapper_pid::WrapperStatus::Running);
    EXPECT_FALSE(fs::exists(kz::ready_file(c.id + "-psyche")));
    EXPECT_EQ(kez({"live", "list-psyches"}).out.find("PSYCHE:" + c.id + "-psyche"),
              std::string::npos);
  }
}

// A file of /proc, empty when its process has gone meanwhile.
std::string proc_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  char piece[4096];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The processes of this home's wrappers of `id` that still run.
std::vector<std::string> running_wrappers(const std::string& id, const fs::path& home) {
  std::vector<std::string> found;
  const std::string own_home = "ZUT_HOME=" + platform::path_utf8(home);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = platform::file_name_utf8(entry.path());
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = proc_text(entry.path() / "cmdline");
    std::string env_text = proc_text(entry.path() / "environ");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::replace(env_text.begin(), env_text.end(), '\0', '\n');
    if (cmdline.find("_psyche-wrapper -- " + id + " ") == std::string::npos) continue;
    if (("\n" + env_text).find("\n" + own_home + "\n") == std::string::npos) continue;
    // A zombie's state is Z: it has ended.
    if (proc_text(entry.path() / "stat").find(") Z ") != std::string::npos) continue;
    found.push_back(pid + ": " + cmdline);
  }
  return found;
}

// A `claude` that starts but cannot work, as a start, a revive and a fork:
// each fails with the cause the wrapper logged, status 1 and no "✓"; its
// wrapper and its client end, and no Psyche perch is left behind for the
// listing to show. The client that is not logged in gives its session
// before it fails, as the real one does, and the one that never answers
// is ended by the launch's limit.
TEST_F(LiveStore, AStartWhosePsycheRunsButCannotWorkFails) {
  self_perch("alpha");
  store_context("alpha", "STORED\n");
  env_["KEZ_PSYCHE_TURN_LIMIT_SECS"] = "2";
  const std::string session =
      R"(out {"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"})";
  struct Client {
    const char* name;
    std::string launch;
    std::string cause;
  };
  const std::vector<Client> clients = {
      {"not logged in",
       session + "\n" +
           R"(out {"type":"result","is_error":true,"result":"Not logged in \xc2\xb7 Please run /login"})"
           "\nexit 1\n",
       "the client ended with status 1: Not logged in \xc2\xb7 Please run /login"},
      {"no session id", "out {\"type\":\"result\",\"result\":\"ready\"}\nexit 0\n",
       "the client gave no session id"},
      {"never answers", session + "\nsleep-ms 600000\n", "no answer within 2 s"},
  };
  int n = 0;
  for (const auto& client : clients) {
    SCOPED_TRACE(client.name);
    use_fake_claude("record-pid {env:KEZ_T_RECORD}/claude.pid\n" + client.launch);
    const std::string fork_id = "gamma" + std::to_string(++n);
    for (const auto& c : launching_commands(fork_id)) {
      SCOPED_TRACE(c.args[1]);
      fs::remove(record_ / "claude.pid");
      auto r = kez(c.args);
      started_.push_back(c.id);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("\u2713"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("PSYCHE_NOT_LAUNCHED:" + c.id + " (" + client.cause + "; see "),
                std::string::npos)
          << r.err;
      EXPECT_EQ(running_wrappers(c.id, home_path_), std::vector<std::string>{});
      EXPECT_NE(live::wrapper_pid::probe_wrapper(c.id).status,
                live::wrapper_pid::WrapperStatus::Running);
      if (const auto pid = read_text(record_ / "claude.pid"); !pid.empty()) {
        EXPECT_TRUE(testenv::ends_soon(static_cast<platform::Pid>(std::stoul(pid))));
      }
      EXPECT_EQ(kez({"live", "list-psyches"}).out.find("PSYCHE:" + c.id + "-psyche"),
                std::string::npos)
          << kez({"live", "list-psyches"}).out;
      EXPECT_FALSE(fs::exists(kz::perch_dir(c.id + "-psyche")));
      EXPECT_FALSE(fs::exists(kz::nested_perch_dir(c.id, c.id + "-psyche")));
    }
  }
}

#endif

// A folder in place of Self's live context: the signoff says that the words
// were not stored and where they wait, with a status that is not 0; the next
// amend-signoff, or the next start, stores them.
TEST_F(LiveStore, FinalWordsTheStoreCannotTakeWaitForTheNextStartOrAmendment) {
  for (const std::string next : {"amend-signoff", "start"}) {
    SCOPED_TRACE(next);
    self_perch("alpha");
    fs::remove_all(context_file());
    fs::create_directories(context_file() / "inner");

    auto r = kez({"live", "signoff", "alpha", "no", "-m", "FINAL WORDS " + next});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\u2713"), std::string::npos) << r.out;
    const fs::path kept =
        live::signoff::kept_signoff_dir(*common::id_validate::AgentId::check("alpha"));
    EXPECT_NE(r.err.find(platform::path_utf8(kept)), std::string::npos) << r.err;
    std::string waiting;
    for (const auto& entry : fs::directory_iterator(kept)) waiting += read_text(entry.path());
    EXPECT_EQ(waiting, "FINAL WORDS " + next);

    fs::remove_all(context_file());
    if (next == "start") {
      self_perch("alpha");
      start("alpha");
    } else {
      store_context("alpha", "BEFORE\n");
      auto amended = kez({"live", "amend-signoff", "alpha", "a", "note"});
      EXPECT_EQ(amended.status, 0) << amended.err;
    }
    EXPECT_NE(read_text(context_file()).find("FINAL WORDS " + next), std::string::npos);
    EXPECT_FALSE(fs::exists(kept));
    kez({"live", "stop", "alpha"});
  }
}

// Kept words that the store still cannot take stay where they wait, with
// the warning that says so and without a line that says they were stored;
// the next start or amendment after that, with the store mended, stores them.
TEST_F(LiveStore, KeptWordsTheStoreStillCannotTakeStayKept) {
  const fs::path kept =
      live::signoff::kept_signoff_dir(*common::id_validate::AgentId::check("alpha"));
  for (const std::string next : {"amend-signoff", "start"}) {
    SCOPED_TRACE(next);
    self_perch("alpha");
    fs::remove_all(context_file());
    fs::create_directories(context_file() / "inner");
    auto r = kez({"live", "signoff", "alpha", "no", "-m", "FINAL WORDS " + next});
    EXPECT_NE(r.status, 0) << r.err;

    // The store is as it was: a folder in place of the live context.
    self_perch("alpha");
    auto again = next == "start" ? kez({"live", "start", "alpha"})
                                 : kez({"live", "amend-signoff", "alpha", "a", "note"});
    started_.push_back("alpha");
    EXPECT_NE(again.err.find("could not be stored yet"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("KEPT_SIGNOFF_STORED"), std::string::npos) << again.err;
    std::string waiting;
    for (const auto& entry : fs::directory_iterator(kept)) waiting += read_text(entry.path());
    EXPECT_EQ(waiting, "FINAL WORDS " + next);
    kez({"live", "stop", "alpha"});
    fs::remove_all(kept);
  }
}

// Final words that can be neither stored nor kept (a file, a folder that
// cannot be written, or a link in place of `kept-signoff/`): the signoff
// fails saying so, with no line of success, and nothing is written through
// the link.
TEST_F(LiveStore, WordsThatCanNeitherBeStoredNorKeptAreNoSignoff) {
  const fs::path kept =
      live::signoff::kept_signoff_dir(*common::id_validate::AgentId::check("alpha"));
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: the case cannot be made here
  };
  const std::vector<Case> cases = {
      {"a file",
       [&] {
         testenv::write_file(kept, "in the way");
         return true;
       }},
#ifndef _WIN32
      {"a folder that cannot be written",
       [&] {
         fs::create_directories(kept);
         fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_exec);
         // The administrator writes wherever it likes.
         const bool writable = std::ofstream(kept / "probe").good();
         std::error_code ec;
         fs::remove(kept / "probe", ec);
         return !writable;
       }},
      {"a link",
       [&] {
         fs::create_symlink(elsewhere, kept);
         return true;
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    self_perch("alpha");
    fs::remove_all(context_file());
    fs::create_directories(context_file() / "inner");
    const bool made = c.make();
    if (made) {
      auto r = kez({"live", "signoff", "alpha", "no", "-m", "FINAL WORDS"});
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("\u2713"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("\u2713"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("WORDS_NOT_KEPT:alpha"), std::string::npos) << r.err;
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    std::error_code ec;
    fs::permissions(kept, fs::perms::owner_all, ec);
    fs::remove_all(kept);
  }
}

// A signoff of an id that no perch and no stored context knows is refused
// and leaves nothing of that id behind: no perch, no worktree, no branch.
TEST_F(LiveStore, ASignoffOfAnIdThatNeverWasIsRefused) {
  auto r = kez({"live", "signoff", "nobody-here", "yes", "-m", "words"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("\u2713"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("NO_PERCH:nobody-here"), std::string::npos) << r.err;
  for (const auto& entry : fs::recursive_directory_iterator(home_path_)) {
    EXPECT_EQ(platform::path_utf8(entry.path()).find("nobody-here"), std::string::npos)
        << platform::path_utf8(entry.path());
  }
  if (fs::exists(seed())) {
    EXPECT_EQ(git(seed(), {"branch", "--list", "a-nobody-here"}), "");
  }
}

}  // namespace
