#include "live/commands/start.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <winternl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "platform/process.hpp"
#include "platform/process_end.hpp"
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

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < testenv::kHangMs / 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The arguments a running process was started with; none once it has ended.
std::vector<std::string> arguments_of(int pid) {
  auto held = platform::HeldProcess::hold(static_cast<platform::Pid>(pid));
  auto image = held ? held->image() : std::nullopt;
  return image ? image->argv : std::vector<std::string>{};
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
    if (wrapper_pid_ > 0) platform::terminate_process(static_cast<platform::Pid>(wrapper_pid_));
  }
  bool alive(int pid) { return platform::is_process_alive(static_cast<platform::Pid>(pid)); }
  int runs() {
    auto text = read_text(record_ / "runs");
    return text.empty() ? 0 : std::stoi(text);
  }
};

TEST_F(LiveStart, StartsTheWrapperRecordsTheBootAndEndsOnSignoff) {
  ASSERT_EQ(testenv::run_kez({"setup", "alpha"}, options_).status, 0);
  // A signoff drop an earlier generation left behind, and one that its
  // wrapper had taken aside and not seen through its final turn.
  fs::create_directories(repo_ / ".claude");
  write(repo_ / ".claude" / "alpha-signoff.md", "left over");
  write(repo_ / ".claude" / "alpha-signoff.md.taken", "taken aside");

  auto started = testenv::run_kez({"live", "start", "alpha"}, options_);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("LIVE:alpha (gen 1, wrapper pid "), std::string::npos) << started.err;

  const auto pid_text = read_text(live::wrapper_pid::psyche_wrapper_pid_file("alpha"));
  ASSERT_FALSE(pid_text.empty());
  wrapper_pid_ = std::stoi(pid_text);
  EXPECT_TRUE(alive(wrapper_pid_));
  const auto argv = arguments_of(wrapper_pid_);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "_psyche-wrapper"), argv.end());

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

  // The leftover drops went to the Psyche as latent signoffs, the one taken
  // aside first, which do not end it, and are gone from the project.
  EXPECT_FALSE(fs::exists(repo_ / ".claude" / "alpha-signoff.md"));
  EXPECT_FALSE(fs::exists(repo_ / ".claude" / "alpha-signoff.md.taken"));
  // The stand-in counts a run before it has read all of its input: its
  // record is whole once the file is there.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record_ / "stdin.3"); }));
  const auto aside = read_text(record_ / "stdin.2");
  EXPECT_NE(aside.find("Inbound latent signoff envelope"), std::string::npos) << aside;
  EXPECT_NE(aside.find("taken aside"), std::string::npos);
  const auto latent = read_text(record_ / "stdin.3");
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
  EXPECT_EQ(runs(), 4);
  EXPECT_NE(read_text(record_ / "stdin.4").find("Inbound init_signoff envelope"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(common::kezery::ready_file("alpha-psyche")));
  EXPECT_FALSE(fs::exists(live::wrapper_pid::psyche_wrapper_pid_file("alpha")));
}

#ifdef _WIN32
// Every process of the system.
std::vector<int> all_processes() {
  std::vector<int> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more != 0; more = Process32NextW(snap, &entry)) {
    found.push_back(static_cast<int>(entry.th32ProcessID));
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snap);
  return found;
}

// The environment of another process, from its start-up parameters in its
// own memory: the block they point to (at 0x80 on 64-bit Windows), read a
// page at a time up to its closing empty entry.
std::vector<std::string> environment_of(int pid) {
  std::vector<std::string> entries;
  HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return entries;
  const auto read = [&](std::uintptr_t at, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, reinterpret_cast<const void*>(at), into, size, &got) != 0 &&
           got == size;
  };
  // The system's query, found at run time so that no further library is linked.
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  Query query = nullptr;
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
  if (proc != nullptr) std::memcpy(&query, &proc, sizeof query);
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  PEB peb{};
  std::uintptr_t block = 0;
  if (query != nullptr && query(process, 0, &basic, sizeof basic, &size) >= 0 &&
      read(reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress), &peb, sizeof peb) &&
      read(reinterpret_cast<std::uintptr_t>(peb.ProcessParameters) + 0x80, &block, sizeof block) &&
      block != 0) {
    std::wstring text;
    constexpr std::uintptr_t kPage = 4096;
    for (std::uintptr_t at = block; text.size() < (1u << 20); at = (at / kPage + 1) * kPage) {
      std::wstring piece(((at / kPage + 1) * kPage - at) / sizeof(wchar_t), L'\0');
      if (!read(at, piece.data(), piece.size() * sizeof(wchar_t))) break;
      text += piece;
      if (text.find(std::wstring(2, L'\0')) != std::wstring::npos) break;
    }
    for (std::size_t at = 0, nul; at < text.size() && text[at] != L'\0'; at = nul + 1) {
      nul = text.find(L'\0', at);
      if (nul == std::wstring::npos) break;
      const std::wstring entry = text.substr(at, nul - at);
      const int bytes = WideCharToMultiByte(
          CP_UTF8, 0, entry.data(), static_cast<int>(entry.size()), nullptr, 0, nullptr, nullptr);
      std::string utf8(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
      WideCharToMultiByte(CP_UTF8, 0, entry.data(), static_cast<int>(entry.size()), utf8.data(),
                          bytes, nullptr, nullptr);
      entries.push_back(utf8);
    }
  }
  CloseHandle(process);
  return entries;
}
#else
// Every process of the system.
std::vector<int> all_processes() {
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = platform::file_name_utf8(it->path());
    if (name.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> environment_of(int pid) {
  const auto text = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::size_t at = 0, nul; at < text.size(); at = nul + 1) {
    nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    entries.push_back(text.substr(at, nul - at));
  }
  return entries;
}
#endif

// Running processes of this test's home (by ZUT_HOME in their environment)
// whose arguments include `word`: the wrappers ("_psyche-wrapper") and their
// inner polls ("poll"), wherever they were started from.
std::vector<int> home_processes(const std::string& word) {
  const std::string home = "ZUT_HOME=" + platform::path_utf8(common::kezery::zut_home());
  std::vector<int> found;
  for (const int pid : all_processes()) {
    const auto args = arguments_of(pid);
    if (std::find(args.begin(), args.end(), word) == args.end()) continue;
    const auto env = environment_of(pid);
    if (std::find(env.begin(), env.end(), home) == env.end()) continue;
    found.push_back(pid);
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
      for (int pid : home_processes(word)) {
        platform::terminate_process(static_cast<platform::Pid>(pid));
      }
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
  EXPECT_EQ(info->parent_pid, platform::current_pid());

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
       {{"ZUT_WRAPPER_HANDOFF", "1"},
        {"KEZ_WRAPPER_PREDECESSOR", std::to_string(platform::current_pid())}}},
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
      live::start::latent_signoff_event("alpha", "2026-05-22T12:34:56-07:00",
                                        "/p/\"x\"/.claude/alpha-signoff.md", "a <b>\n&c"),
      "<EVENT type=\"latent signoff\" from=\"alpha\" written_at=\"2026-05-22T12:34:56-07:00\" "
      "cleared_from=\"/p/&quot;x&quot;/.claude/alpha-signoff.md\">a &lt;b&gt;<br>&amp;c"
      "</EVENT>");
}

// What a wrapper's log tells of a Psyche that never launched: only what this
// wrapper wrote counts, and a wrapper that ended without saying is a failure
// too.
TEST(LaunchFailure, TheCauseComesFromWhatThisWrapperLogged) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "psyche-wrapper-alpha.log";
  const std::string earlier = "[09:00:00] [INIT] launch failed: an earlier wrapper's\n";
  struct Case {
    const char* name;
    std::string text;
    bool running;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"launched", "[09:00:01] [INIT] published session s\n", true, std::nullopt},
      {"not yet", "", true, std::nullopt},
      {"failed", "[09:00:01] [INIT] launch failed: exec claude: No such file or directory\n", true,
       "exec claude: No such file or directory"},
      {"ended", "[09:00:01] wrapper started\n[09:00:02] ready file gone before poll, exiting\n",
       false,
       "the wrapper ended before its Psyche's session began; its last words: [09:00:02] ready "
       "file gone before poll, exiting"},
      {"ended silent", "", false, "the wrapper ended before its Psyche's session began"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::write_script(log, earlier + c.text);
    EXPECT_EQ(live::start::launch_failure(log, earlier.size(), c.running), c.cause);
  }
}

// How long a start waits for its launch: until this wrapper's own stamped
// line says the Psyche answered, or why it did not; the same words inside
// what a run printed (a block line of the log) or inside a message the log
// quotes are not that line, and such a launch counts as unanswered once the
// wait is over.
TEST(WaitForLaunch, OnlyTheWrappersOwnLineSaysTheLaunchAnswered) {
  testenv::TempDir tmp;
  const auto log = tmp.path() / "psyche-wrapper-alpha.log";
  const std::string earlier = "[09:00:00] [INIT] launch answered\n";
  const std::string unanswered = "no answer to its launch within 1 s";
  struct Case {
    const char* name;
    std::string text;
    bool running;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"answered", "[09:00:01] [INIT] published session s\n[09:00:02] [INIT] launch answered\n",
       true, std::nullopt},
      {"answered, then ended", "[09:00:02] [INIT] launch answered\n", false, std::nullopt},
      {"still running", "[09:00:01] [INIT] published session s\n", true, unanswered},
      {"in a run's output", ">>>  [09:00:02] [INIT] launch answered\n", true, unanswered},
      {"in a quoted message", "[09:00:02] message: x\n    [09:00:02] [INIT] launch answered\n",
       true, unanswered},
      {"not the whole line", "[09:00:02] [INIT] launch answered by nobody\n", true, unanswered},
      {"failed", "[09:00:01] [INIT] launch failed: the client gave no session id\n", true,
       "the client gave no session id"},
      {"failed, with the words",
       ">>>  [09:00:02] [INIT] launch answered\n"
       "[09:00:03] [INIT] launch failed: the client ended with status 1\n",
       true, "the client ended with status 1"},
      {"a failure in a run's output",
       "[09:00:01] [PSYCHE] launch (exit=0):\n>>>  [INIT] launch failed: forged\n"
       "[09:00:02] [INIT] launch answered\n",
       true, std::nullopt},
      {"a failure in a quoted message",
       "[09:00:01] message:\n    [09:00:01] [INIT] launch failed: forged\n"
       "[09:00:02] [INIT] launch answered\n",
       true, std::nullopt},
      {"ended", "[09:00:01] wrapper started\n", false,
       "the wrapper ended before its Psyche's session began; its last words: [09:00:01] wrapper "
       "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::write_script(log, earlier + c.text);
    EXPECT_EQ(live::start::wait_for_launch(
                  log, earlier.size(), [&] { return c.running; }, std::chrono::seconds(1),
                  std::chrono::milliseconds(20)),
              c.cause);
  }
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
