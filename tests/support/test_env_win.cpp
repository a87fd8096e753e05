// Runs of programs for the tests on Windows: `run` through the platform's
// spawn layer, `Background` directly through the system, with a thread per
// output stream so that lines can be waited for while the child runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"
#include "support/test_env.hpp"

namespace testenv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `wchar_t` has 16 bits on Windows, so each UTF-16 unit is copied as it is, surrogate pairs
// included.
std::wstring wide(std::string_view text) {
  const std::u16string w = platform::utf16::from_utf8(text);
  return std::wstring(w.begin(), w.end());
}

std::vector<platform::EnvChange> env_changes(const RunOptions& options) {
  std::vector<platform::EnvChange> changes;
  for (const auto& [name, value] : options.env) changes.push_back({name, value});
  return changes;
}

// A status as the POSIX harness reports it: 128 + 9 for a child that was
// killed.
int reported_status(const platform::ExitStatus& status) {
  // Only a terminated child gets the 128 added: the value 9 becomes 137, while an exit with 3
  // stays 3.
  return status.kind == platform::ExitStatus::Kind::Terminated ? 128 + status.value : status.value;
}

// Under wine no Windows git is installed: the bridge that runs the build
// machine's git goes first on the search path, for this program and the
// children it starts. On Windows itself the installed git serves.
[[maybe_unused]] const bool kGitBridgeOnPath = [] {
  // Wine's `ntdll.dll` exports `wine_get_version` and that of Windows does not. This runs while
  // the program's globals are set up, so the search path is ready before a test starts.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  std::string path = KEZ_TEST_GIT_BRIDGE_DIR;
  std::replace(path.begin(), path.end(), '/', '\\');
  const auto current = platform::env::get("PATH");
  // The bridge's folder goes in front so that it wins over later entries. Without a current path
  // it becomes the whole path, with no stray semicolon.
  platform::env::set("PATH", current ? path + ";" + *current : path);
  return true;
}();

}  // namespace

// Each folder is tried with the plain name and then with every extension before the next folder
// gets its turn, so the order of folders outweighs that of extensions. For `git` with `.COM;.EXE`,
// `C:\a\git`, `C:\a\git.COM` and `C:\a\git.EXE` all come before anything in `C:\b`.
fs::path program_on_path(const std::string& name) {
  const std::string path = platform::env::get("PATH").value_or("");
  const std::string exts = platform::env::get("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const auto semi = dirs.find(';');
    const fs::path dir = platform::path_from_utf8(dirs.substr(0, semi));
    if (!dir.empty()) {
      std::error_code ec;
      // With an error code a folder that is missing or cannot be read counts as not holding the
      // program, where the other overload could throw.
      if (fs::is_regular_file(dir / platform::path_from_utf8(name), ec)) {
        return dir / platform::path_from_utf8(name);
      }
      std::string_view rest = exts;
      while (!rest.empty()) {
        const auto end = rest.find(';');
        const auto candidate =
            dir / platform::path_from_utf8(name + std::string(rest.substr(0, end)));
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    if (semi == std::string_view::npos) break;
    dirs.remove_prefix(semi + 1);
  }
  // When nothing is found the bare name goes back, without a folder.
  return platform::path_from_utf8(name);
}

RunResult run(const fs::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  // The failure is recorded but does not end the run: the child still starts, with its output
  // captured.
  if (options.stdout_to != RunOptions::Stdout::Captured) {
    ADD_FAILURE() << "an output that fails is only offered on POSIX";
  }
  platform::SpawnRequest request;
  request.program = platform::path_utf8(program);
  request.args = args;
  request.cwd = options.cwd;
  request.env = env_changes(options);
  request.input = options.input;
  request.time_limit = std::chrono::milliseconds(options.timeout_ms);
  auto ran = platform::run_captured(request);
  // A run that gives no result is reported as 127, the status of a POSIX child whose exec failed.
  // The error's message stands in for standard error, so that a test which prints it shows the
  // cause.
  if (!ran) return RunResult{127, "", ran.error().message()};
  return RunResult{reported_status(ran->status), std::move(ran->out), std::move(ran->err)};
}

// The child, the job that holds it and what it started, and what its two
// readers have read so far.
struct Background::State {
  platform::win32::Handle process;
  platform::win32::Handle job;
  // The mutex guards the two texts and the two open flags, which the readers change and the
  // methods of `Background` read. `changed` is notified after each of those changes.
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool out_open = true, err_open = true;
  // Both threads have to be joined or detached before this object goes, since destroying a
  // joinable `std::thread` ends the program. `finish` does that.
  std::thread out_reader, err_reader;
  // The child's stop event, made for it before it ran when stop requests
  // are held: one sent before it listens waits in the event for it.
  platform::win32::Handle held_stop;
};

// The child is created suspended, put into its job, given its stop event if it needs one, and only
// then resumed. Each step relies on the child not having run yet. The readers start last and own
// the reading ends from then on.
Background::Background(const fs::path& program, const std::vector<std::string>& args,
                       const RunOptions& options)
    : state_(std::make_shared<State>()) {
  using platform::win32::Handle;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &sa, 0) || !CreatePipe(&err_read, &err_write, &sa, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  Handle out_child(out_write), err_child(err_write);
  // The pipes were made inheritable for the sake of the child's ends. The ends read here are taken
  // out again, so that no child gets a copy.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));

  // Windows passes one command line instead of a list, so each part is quoted on its own and an
  // argument with spaces arrives whole. The program comes first, as `argv[0]`.
  std::wstring line;
  platform::win32::append_quoted(line, wide(platform::path_utf8(program)));
  for (const auto& arg : args) {
    line += L' ';
    platform::win32::append_quoted(line, wide(arg));
  }
  // The child's environment: this process's, with the options' changes.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : options.env) {
    saved.emplace_back(name, platform::env::get(name));
  }
  std::wstring block;
  {
    auto env = platform::current_environment();
    for (const auto& [name, value] : options.env) {
      // Names are compared without regard to case, as Windows treats them: an option `Path`
      // replaces an inherited `PATH` instead of standing beside it.
      std::erase_if(env, [&](const auto& entry) {
        return CompareStringOrdinal(wide(entry.first).c_str(), -1, wide(name).c_str(), -1, TRUE) ==
               CSTR_EQUAL;
      });
      if (value) env.emplace_back(name, *value);
    }
    // Windows expects the block sorted by name, ignoring case.
    std::sort(env.begin(), env.end(), [](const auto& a, const auto& b) {
      return CompareStringOrdinal(wide(a.first).c_str(), -1, wide(b.first).c_str(), -1, TRUE) ==
             CSTR_LESS_THAN;
    });
    // Each entry ends with a NUL and one more ends the block: A=1 and B=2 become `A=1`, NUL,
    // `B=2`, NUL, NUL.
    for (const auto& [name, value] : env) block += wide(name + "=" + value) + L'\0';
    block += L'\0';
  }

  state_->job = Handle(CreateJobObjectW(nullptr, nullptr));
  // Closing the last handle to the job ends every process still in it. The breakaway flag lets a
  // process that asks for it be started outside the job, where neither this nor
  // `TerminateJobObject` reaches it.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!state_->job.ok() ||
      !SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    throw std::runtime_error("CreateJobObjectW failed");
  }

  // Only these three handles pass to the child, although inheritance is switched on. Otherwise it
  // could also take the pipe ends of another child being started at the same time and keep that
  // one's output open. The list refers to this array, so the array must last until the process is
  // created.
  HANDLE inherited[] = {null_in.get(), out_child.get(), err_child.get()};
  SIZE_T size = 0;
  // This first call is expected to fail; it only tells how much memory the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw std::runtime_error("thread attribute list failed");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_child.get();
  si.StartupInfo.hStdError = err_child.get();
  si.lpAttributeList = list;
  const std::wstring application = wide(platform::path_utf8(program));
  const std::wstring cwd = options.cwd ? wide(platform::path_utf8(*options.cwd)) : std::wstring();
  PROCESS_INFORMATION pi{};
  const BOOL created = platform::win32::create_process(
      application.c_str(), line, TRUE,
      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
      block.data(), options.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
  // The error is read before the list is deleted, as a later call may overwrite it.
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!created) {
    // No reader has taken over these ends yet, so they are closed by hand.
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("CreateProcessW failed for " + platform::path_utf8(program) + ": " +
                             std::to_string(create_error));
  }
  state_->process = Handle(pi.hProcess);
  Handle thread(pi.hThread);
  // The child has not run yet, so it cannot have started a process that the job misses.
  AssignProcessToJobObject(state_->job.get(), pi.hProcess);
  if (options.hold_stop_signals) {
    // The name needs the child's process id, which is known only now: the id 4120 gives
    // `Local\kez-stop-4120`. The event is a manual-reset one and starts unset, so a stop sent
    // early stays set until the child looks.
    const std::wstring name = L"Local\\kez-stop-" + std::to_wstring(pi.dwProcessId);
    state_->held_stop = Handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    if (!state_->held_stop.ok()) {
      TerminateProcess(pi.hProcess, 1);
      throw std::runtime_error("CreateEventW failed for the child's stop event");
    }
  }
  ResumeThread(pi.hThread);
  pid_ = static_cast<int>(pi.dwProcessId);
  // While this process held the writing ends, the readers would never see the end of the output.
  out_child.close();
  err_child.close();
  // Each reader takes its own share of the state, so the buffers and the mutex outlive the
  // `Background` object when a reader is detached.
  auto read_to_end = [](std::shared_ptr<State> state, HANDLE pipe, bool is_out) {
    char buf[65536];
    DWORD n = 0;
    // The read happens outside the lock, so a quiet child does not keep the waiting methods from
    // the buffers. It fails once the last writing end is closed, which ends the loop.
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard lock(state->mutex);
      (is_out ? state->out : state->err).append(buf, n);
      state->changed.notify_all();
    }
    CloseHandle(pipe);
    // The flag falls only after the last text was appended, so whoever sees it down under the lock
    // has the whole output.
    std::lock_guard lock(state->mutex);
    (is_out ? state->out_open : state->err_open) = false;
    state->changed.notify_all();
  };
  state_->out_reader = std::thread(read_to_end, state_, out_read, true);
  state_->err_reader = std::thread(read_to_end, state_, err_read, false);
}

Background::~Background() {
  if (!finished_) {
    // The exit code 137 is what a child killed by signal 9 reports on POSIX. `finish` then deals
    // with the reader threads.
    TerminateJobObject(state_->job.get(), 128 + 9);
    finish(kHangMs);
  }
}

// Nothing to do here: the reader threads fill the buffers without being asked.
void Background::pump(int) {}

std::optional<std::string> Background::next_line(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(state_->mutex);
  for (;;) {
    const auto nl = state_->out.find('\n');
    if (nl != std::string::npos) {
      std::string line = state_->out.substr(0, nl);
      state_->out.erase(0, nl + 1);
      // A line end of `\r\n` is cut whole, so `ok\r\n` gives `ok` as on POSIX.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Text without a line feed at the end of the output is no line; it stays in the buffer for
    // `finish`.
    if (!state_->out_open) return std::nullopt;
    // A line may arrive just as the time runs out. The second search catches it, and the next pass
    // returns it.
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        state_->out.find('\n') == std::string::npos) {
      return std::nullopt;
    }
  }
}

bool Background::wait_for_err(const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(state_->mutex);
  // The wait also ends when standard error closes, since no more text can come. The search after
  // it, still under the lock, tells whether the text was found or the stream just ended.
  return state_->changed.wait_until(lock, deadline, [&] {
    return state_->err.find(text) != std::string::npos || !state_->err_open;
  }) && state_->err.find(text) != std::string::npos;
}

// A request to terminate or an interrupt goes the way this tool takes a stop
// request on Windows, through the process's stop event (for a child that
// holds stops, the one made for it before it ran). A process that takes none
// is ended, as the signal would end it elsewhere.
void Background::signal(int signo) {
  if (signo == SIGTERM || signo == SIGINT) {
    // If the event cannot be set, or the request is not taken, control falls through to the kill
    // below. A SIGTERM, 15, then shows as status 143.
    if (state_->held_stop.ok()) {
      if (SetEvent(state_->held_stop.get())) return;
    } else if (platform::signals::request_stop(GetProcessId(state_->process.get()))) {
      return;
    }
  }
  TerminateProcess(state_->process.get(), static_cast<UINT>(128 + signo));
}

RunResult Background::finish(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock lock(state_->mutex);
    auto closed = [&] { return !state_->out_open && !state_->err_open; };
    // The wait is for both outputs to end. Past the limit the whole job is ended with 137, and the
    // readers get up to ten seconds to see their pipes close.
    if (!state_->changed.wait_until(lock, deadline, closed)) {
      TerminateJobObject(state_->job.get(), 128 + 9);
      state_->changed.wait_for(lock, std::chrono::seconds(10), closed);
    }
  }
  // A child can close its outputs before it ends, and its exit code is final only once it has
  // ended.
  WaitForSingleObject(state_->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(state_->process.get(), &code);
  // A reader that a process outside the job still holds open is left to
  // end on its own; it keeps the state it writes to alive.
  for (std::thread* reader : {&state_->out_reader, &state_->err_reader}) {
    std::unique_lock lock(state_->mutex);
    const bool done = reader == &state_->out_reader ? !state_->out_open : !state_->err_open;
    lock.unlock();
    // A reader whose flag is down has only to return, so the join is short. Joining one that is
    // still open could block for as long as the outside process lives.
    if (done) {
      reader->join();
    } else {
      reader->detach();
    }
  }
  finished_ = true;
  // The lock is still needed, because a detached reader may append while the texts are moved out.
  std::lock_guard lock(state_->mutex);
  RunResult result;
  result.status = static_cast<int>(code);
  result.out = std::move(state_->out);
  result.err = std::move(state_->err);
  return result;
}

}  // namespace testenv
