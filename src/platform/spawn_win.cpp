#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/path_text.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_tied.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using win32::Handle;

// After the child's job has been ended, output that a process outside the job
// (one that broke away from it) still holds open is waited for this long.
constexpr std::chrono::milliseconds kDrainAfterKill{200};
// How often a wait that passes stop requests on looks for one, and how long
// a child that took one gets to end before its job is ended.
constexpr DWORD kStopCheckMs = 1000;
constexpr std::chrono::milliseconds kStopPassGrace{3000};
// The exit code a child ended by its job's termination gets.
constexpr UINT kKilledExitCode = 0xC000013AU;  // the system's code for a closed console
constexpr DWORD kStillActive = 259;
constexpr std::size_t kChunk = 65536;

SpawnError failure(SpawnError::Kind kind, std::string step, DWORD err) {
  SetLastError(err);
  return SpawnError{kind, std::move(step), win32::last_error()};
}

SpawnError last_failure(SpawnError::Kind kind, std::string step) {
  return SpawnError{kind, std::move(step), win32::last_error()};
}

std::wstring wide(std::string_view text) {
  const std::u16string w = utf16::from_utf8(text);
  return std::wstring(w.begin(), w.end());
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Names of the environment compare without case, as the system compares them.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

using WideEnv = std::vector<std::pair<std::wstring, std::wstring>>;

// The child's environment, or nothing when it inherits the caller's as it is.
std::optional<WideEnv> child_environment(const SpawnRequest& request, DWORD& error) {
  if (!request.base_env && request.env.empty()) return std::nullopt;
  WideEnv env;
  auto bad_name = [](std::string_view name) {
    return name.empty() || name.find('=') != std::string_view::npos || holds_nul(name);
  };
  for (const auto& [name, value] : request.base_env ? *request.base_env : current_environment()) {
    if (bad_name(name) || holds_nul(value)) {
      error = ERROR_INVALID_PARAMETER;
      return std::nullopt;
    }
    env.emplace_back(wide(name), wide(value));
  }
  for (const auto& change : request.env) {
    if (bad_name(change.name) || (change.value && holds_nul(*change.value))) {
      error = ERROR_INVALID_PARAMETER;
      return std::nullopt;
    }
    const std::wstring name = wide(change.name);
    std::erase_if(env, [&](const auto& entry) { return same_name(entry.first, name); });
    if (change.value) env.emplace_back(name, wide(*change.value));
  }
  return env;
}

// The block the system takes: sorted by name without case (as it keeps its
// own), each "name=value" ended by a NUL, and one more NUL at the end.
std::wstring environment_block(WideEnv env) {
  std::stable_sort(env.begin(), env.end(),
                   [](const auto& a, const auto& b) { return name_less(a.first, b.first); });
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::optional<std::wstring> env_value(const std::optional<WideEnv>& env, std::wstring_view name) {
  if (env) {
    for (const auto& [n, v] : *env) {
      if (same_name(n, name)) return v;
    }
    return std::nullopt;
  }
  const std::wstring n(name);
  const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), size);
  value.resize(got < size ? got : 0);
  return value;
}

std::vector<std::wstring> split(std::wstring_view text, wchar_t sep) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::wstring_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(win32::long_form(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A path where the system holds paths within MAX_PATH whatever the manifest
// says: a child's current folder (`limit` MAX_PATH - 2, room for the
// trailing backslash) and the program it starts (MAX_PATH - 1); a child that
// is not long-path aware could not hold a longer folder anyway. A longer
// path is passed by its short (8.3) name where its volume keeps those and
// that is short enough, else in the long form, which the system takes where
// it can.
std::wstring within_max_path(const std::wstring& path, std::size_t limit) {
  if (path.size() <= limit) return path;
  const std::wstring extended = win32::long_form(path);
  std::wstring shorter(extended.size() + 1, L'\0');
  const DWORD n =
      GetShortPathNameW(extended.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
  if (n == 0 || n >= shorter.size()) return extended;
  shorter.resize(n);
  if (shorter.starts_with(L"\\\\?\\UNC\\")) {
    shorter.replace(0, 8, L"\\\\");
  } else if (shorter.starts_with(L"\\\\?\\")) {
    shorter.erase(0, 4);
  }
  return shorter.size() <= limit ? shorter : extended;
}

bool is_absolute_folder(std::wstring_view folder) {
  return (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
         folder.starts_with(L"\\\\") || folder.starts_with(L"//");
}

bool ends_with_ci(std::wstring_view text, std::wstring_view end) {
  return text.size() >= end.size() && same_name(text.substr(text.size() - end.size()), end);
}

// A bare name is looked for in the absolute folders of the child's search
// path, with each of the extensions that make a file runnable when the name
// has none of them. The program's own folder and the current folder, which
// the system would look in first, are never tried: a program of that name
// lying there would run instead.
std::optional<std::wstring> find_program(const std::wstring& name,
                                         const std::optional<WideEnv>& env) {
  const std::vector<std::wstring> extensions =
      split(env_value(env, L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"), L';');
  bool has_extension = false;
  for (const auto& ext : extensions) has_extension = has_extension || ends_with_ci(name, ext);
  for (auto folder : split(env_value(env, L"PATH").value_or(L""), L';')) {
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (!is_absolute_folder(folder)) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (has_extension && is_file(folder + name)) return folder + name;
    for (const auto& ext : extensions) {
      if (is_file(folder + name + ext)) return folder + name + ext;
    }
  }
  return std::nullopt;
}

// A batch file runs in the command interpreter, which reads its command line
// by rules of its own: inside quotes it still expands %NAME%, and a quote in
// an argument would end the quoted part and let & | < > through. Arguments
// that hold such characters (or a line break, which ends the command) are
// refused; every other argument is passed quoted.
bool safe_for_batch(std::wstring_view arg) {
  return arg.find_first_of(L"\"%!\r\n") == std::wstring_view::npos;
}

struct Prepared {
  std::wstring application;  // the file the system loads
  std::wstring command_line;
  std::optional<std::wstring> env_block;
  std::optional<std::wstring> cwd;
};

std::optional<SpawnError> prepare(const SpawnRequest& request, Prepared& p) {
  const std::string start_step = "CreateProcessW failed for " + request.program;
  if (request.program.empty() || holds_nul(request.program)) {
    return failure(SpawnError::Kind::SpawnFailed, start_step, ERROR_FILE_NOT_FOUND);
  }
  for (const auto& arg : request.args) {
    if (holds_nul(arg)) {
      return failure(SpawnError::Kind::SpawnFailed, "argument", ERROR_INVALID_PARAMETER);
    }
  }
  DWORD error = 0;
  const auto env = child_environment(request, error);
  if (error != 0) return failure(SpawnError::Kind::SpawnFailed, "environment", error);

  const std::wstring program = wide(request.program);
  if (program.find_first_of(L"/\\:") != std::wstring::npos) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path_from_utf8(request.program), ec);
    p.application = ec ? program : absolute.wstring();
    if (!is_file(p.application)) {
      return failure(SpawnError::Kind::SpawnFailed, start_step, ERROR_FILE_NOT_FOUND);
    }
  } else if (auto found = find_program(program, env)) {
    p.application = *found;
  } else {
    return failure(SpawnError::Kind::SpawnFailed, start_step, ERROR_FILE_NOT_FOUND);
  }

  std::vector<std::wstring> args;
  for (const auto& arg : request.args) args.push_back(wide(arg));
  if (ends_with_ci(p.application, L".bat") || ends_with_ci(p.application, L".cmd")) {
    for (const auto& arg : args) {
      if (!safe_for_batch(arg)) {
        return failure(SpawnError::Kind::SpawnFailed, "argument for a batch file",
                       ERROR_INVALID_PARAMETER);
      }
    }
    std::wstring system(MAX_PATH, L'\0');
    const UINT n = GetSystemDirectoryW(system.data(), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return last_failure(SpawnError::Kind::SpawnFailed, start_step);
    system.resize(n);
    // /d: no AutoRun commands; /v:off: no delayed expansion of !NAME!; /s:
    // the outer quotes are taken off and the rest is run as it stands.
    p.command_line = L"cmd.exe /d /v:off /s /c \"";
    win32::append_quoted(p.command_line, p.application);
    for (const auto& arg : args) {
      p.command_line += L' ';
      win32::append_quoted(p.command_line, arg);
    }
    p.command_line += L'"';
    p.application = system + L"\\cmd.exe";
  } else {
    win32::append_quoted(p.command_line, program);
    for (const auto& arg : args) {
      p.command_line += L' ';
      win32::append_quoted(p.command_line, arg);
    }
  }
  if (env) p.env_block = environment_block(*env);
  if (request.cwd) p.cwd = within_max_path(wide(path_utf8(*request.cwd)), MAX_PATH - 2);
  return std::nullopt;
}

// The attribute list that confines inheritance to the handles named in it.
class HandleList {
 public:
  bool init(std::vector<HANDLE> handles) {
    std::erase_if(handles, [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
    std::sort(handles.begin(), handles.end());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    memory_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    if (handles_.empty()) return true;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> memory_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

Handle open_null_device() {
  SECURITY_ATTRIBUTES sa = inheritable();
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of one of the caller's own standard handles; the null
// device when the caller has none.
Handle own_stream(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return open_null_device();
}

// A pipe whose end on the caller's side reads and writes overlapped (so that
// one thread can feed and drain the child at once) and is not inherited; the
// child's end is inheritable. `inbound`: the child writes, the caller reads.
bool make_pipe(bool inbound, Handle& ours, Handle& theirs) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kez-spawn-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1)) + L"-" +
                            std::to_wstring(GetTickCount64());
  const DWORD direction = inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  ours = Handle(CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunk,
      kChunk, 0, nullptr));
  if (!ours.ok()) return false;
  SECURITY_ATTRIBUTES sa = inheritable();
  theirs = Handle(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                              OPEN_EXISTING, 0, nullptr));
  return theirs.ok();
}

// One of the caller's overlapped pipe ends, with the transfer in flight.
struct Channel {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  std::unique_ptr<char[]> buf;

  bool open() const { return pipe.ok(); }
  // Ends any transfer in flight before the buffer and the handle go.
  void close() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.close();
  }
  ~Channel() { close(); }
};

bool arm(Channel& c) {
  c.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  c.buf = std::make_unique<char[]>(kChunk);
  return c.event.ok();
}

// Starts a read; false when the stream has ended (or failed).
bool start_read(Channel& c) {
  ResetEvent(c.event.get());
  c.ov = OVERLAPPED{};
  c.ov.hEvent = c.event.get();
  if (ReadFile(c.pipe.get(), c.buf.get(), kChunk, nullptr, &c.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    c.pending = true;
    return true;
  }
  return false;
}

bool start_write(Channel& c, const std::string& input, std::size_t from) {
  ResetEvent(c.event.get());
  c.ov = OVERLAPPED{};
  c.ov.hEvent = c.event.get();
  const auto n = static_cast<DWORD>(std::min(input.size() - from, kChunk));
  if (WriteFile(c.pipe.get(), input.data() + from, n, nullptr, &c.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    c.pending = true;
    return true;
  }
  return false;
}

// Why feeding the child's standard input failed, from the last error: a
// reader that has gone (a pipe broken or being closed) reads as on every
// platform.
std::error_code input_failure() {
  const DWORD code = GetLastError();
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
    return std::make_error_code(std::errc::broken_pipe);
  }
  return win32::last_error();
}

// What a finished transfer moved; nothing when the other end has gone.
std::optional<DWORD> finish_transfer(Channel& c) {
  DWORD n = 0;
  const bool ok = GetOverlappedResult(c.pipe.get(), &c.ov, &n, FALSE) != 0;
  c.pending = false;
  if (!ok && GetLastError() != ERROR_MORE_DATA) return std::nullopt;
  return n;
}

struct Started {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

// `console`: the child shares the caller's console (it reads or writes one
// of the caller's own streams, which may be that console).
DWORD creation_flags(const Prepared& p, bool console = false) {
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (!console) flags |= CREATE_NO_WINDOW;
  if (p.env_block) flags |= CREATE_UNICODE_ENVIRONMENT;
  return flags;
}

// Starts the prepared program with the three given streams (invalid: none)
// inheriting nothing else.
std::optional<SpawnError> create(const SpawnRequest& request, Prepared& p, DWORD flags, HANDLE in,
                                 HANDLE out, HANDLE err, PROCESS_INFORMATION& pi) {
  HandleList handles;
  if (!handles.init({in, out, err})) {
    return last_failure(SpawnError::Kind::SpawnFailed, "UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in == nullptr ? INVALID_HANDLE_VALUE : in;
  si.StartupInfo.hStdOutput = out == nullptr ? INVALID_HANDLE_VALUE : out;
  si.StartupInfo.hStdError = err == nullptr ? INVALID_HANDLE_VALUE : err;
  si.lpAttributeList = handles.get();
  if (!win32::create_process(within_max_path(p.application, MAX_PATH - 1).c_str(), p.command_line,
                             handles.empty() ? FALSE : TRUE, flags,
                             p.env_block ? p.env_block->data() : nullptr,
                             p.cwd ? p.cwd->c_str() : nullptr, &si.StartupInfo, &pi)) {
    return last_failure(SpawnError::Kind::SpawnFailed,
                        "CreateProcessW failed for " + request.program);
  }
  return std::nullopt;
}

// A job that ends every process in it, the child's descendants included,
// when it is terminated or (with `with_caller`) when its last handle, the
// caller's, closes. The processes in it may leave it on purpose: a detached
// start of theirs must outlive them.
Handle make_job(bool with_caller) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.ok()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (with_caller) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Handle();
  }
  return job;
}

}  // namespace

EnvList current_environment() {
  EnvList env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    e += entry.size() + 1;
    // The system's own entries for each drive's current folder ("=C:=C:\...")
    // have no name before their "=".
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    env.emplace_back(win32::utf8(entry.substr(0, eq)), win32::utf8(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

namespace {

// run_captured with a choice the portable request does not offer: no
// standard-input handle at all instead of the null device.
common::Result<ChildOutput, SpawnError> run(const SpawnRequest& request, bool no_input_handle) {
  Prepared prep;
  if (auto error = prepare(request, prep)) return common::err(std::move(*error));

  auto setup_failed = [](const char* step) {
    return common::err(last_failure(SpawnError::Kind::SpawnFailed, step));
  };
  Handle null_dev = open_null_device();
  if (!null_dev.ok()) return setup_failed("open NUL");

  Channel in, out, err;
  Handle child_in, child_out, child_err;
  const bool feed = request.input && !request.inherit_input;
  if (feed && !make_pipe(false, in.pipe, child_in)) return setup_failed("CreateNamedPipeW");
  if (request.stdout_mode == OutputMode::Capture && !make_pipe(true, out.pipe, child_out)) {
    return setup_failed("CreateNamedPipeW");
  }
  if (request.stderr_mode == OutputMode::Capture && !make_pipe(true, err.pipe, child_err)) {
    return setup_failed("CreateNamedPipeW");
  }
  if (request.inherit_input) {
    child_in = own_stream(STD_INPUT_HANDLE);
  }
  if (request.stdout_mode == OutputMode::Inherit) child_out = own_stream(STD_OUTPUT_HANDLE);
  if (request.stderr_mode == OutputMode::Inherit) child_err = own_stream(STD_ERROR_HANDLE);
  auto child_end = [&](const Handle& h) { return h.ok() ? h.get() : null_dev.get(); };
  HANDLE in_h = no_input_handle && !feed && !request.inherit_input ? nullptr : child_end(child_in);

  // A standalone child leaves the caller's job (and is not tied to the
  // caller); any other one is put in a job that ends with the caller. Either
  // is in a job of this call before it runs a single instruction, so that a
  // time limit reaches everything it starts.
  Started child;
  child.job = make_job(!request.standalone);
  if (!child.job.ok()) return setup_failed("CreateJobObjectW");
  const bool shares_stream = request.inherit_input || request.stdout_mode == OutputMode::Inherit ||
                             request.stderr_mode == OutputMode::Inherit;
  DWORD flags = creation_flags(prep, shares_stream) | CREATE_SUSPENDED;
  if (request.standalone) flags |= CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  if (auto error =
          create(request, prep, flags, in_h, child_end(child_out), child_end(child_err), pi)) {
    return common::err(std::move(*error));
  }
  child.process = Handle(pi.hProcess);
  Handle thread(pi.hThread);
  child.pid = pi.dwProcessId;
  if (!AssignProcessToJobObject(child.job.get(), child.process.get())) {
    auto error = last_failure(SpawnError::Kind::SpawnFailed, "AssignProcessToJobObject");
    TerminateProcess(child.process.get(), kKilledExitCode);
    WaitForSingleObject(child.process.get(), INFINITE);
    return common::err(std::move(error));
  }
  ResumeThread(thread.get());
  thread.close();
  child_in.close();
  child_out.close();
  child_err.close();
  null_dev.close();

  for (Channel* c : {&in, &out, &err}) {
    if (c->open() && !arm(*c)) return setup_failed("CreateEventW");
  }

  ChildOutput result;
  const std::string input = request.input.value_or(std::string());
  const std::size_t keep = request.max_output_bytes.value_or(SIZE_MAX);
  std::optional<Clock::time_point> deadline;
  if (request.time_limit) deadline = Clock::now() + *request.time_limit;
  bool ended = false, killed = false;
  bool stop_passed = !request.pass_on_stop;
  Clock::time_point give_up{};
  DWORD io_error = 0;

  auto kill = [&](UINT code) {
    TerminateJobObject(child.job.get(), code);
    killed = true;
    give_up = Clock::now() + kDrainAfterKill;
    in.close();
  };

  if (in.open() && input.empty()) in.close();
  if (in.open() && !start_write(in, input, 0)) {
    result.input_error = input_failure();
    in.close();
  }
  for (Channel* c : {&out, &err}) {
    if (c->open() && !start_read(*c)) c->close();
  }

  for (;;) {
    if (!stop_passed && signals::stop_requested()) {
      stop_passed = true;
      // A child of this tool takes the request by its stop event and ends in
      // its own time, so that a record it is replacing is renamed into place
      // rather than left behind as its temporary file; its job is ended only
      // if it has not ended kStopPassGrace later. Any other child has no such
      // event, and without a console of its own it cannot be asked: its
      // whole job is ended at once, and reported as ended by that request.
      if (!ended && signals::request_stop(child.pid)) {
        const auto grace_end = Clock::now() + kStopPassGrace;
        if (!deadline || *deadline > grace_end) deadline = grace_end;
      } else {
        kill(kKilledExitCode);
      }
    }
    const bool output_open = out.open() || err.open();
    if (!output_open && !in.open() && ended) break;
    if (!output_open && killed && !ended) {
      WaitForSingleObject(child.process.get(), INFINITE);
      break;
    }
    if (killed && output_open && Clock::now() >= give_up) break;

    HANDLE waits[4];
    Channel* owners[4] = {};
    DWORD n = 0;
    for (Channel* c : {&in, &out, &err}) {
      if (c->open() && c->pending) {
        owners[n] = c;
        waits[n++] = c->event.get();
      }
    }
    const DWORD process_index = n;
    if (!ended) waits[n++] = child.process.get();

    auto millis_until = [](Clock::time_point when) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
      return static_cast<DWORD>(std::clamp<long long>(left, 0, 1 << 30));
    };
    DWORD timeout = INFINITE;
    if (killed) {
      timeout = millis_until(give_up);
    } else if (deadline) {
      timeout = millis_until(*deadline);
    }
    if (!stop_passed) timeout = std::min(timeout, kStopCheckMs);

    const DWORD got = n == 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (got == WAIT_FAILED) {
      io_error = GetLastError();
      break;
    }
    if (got < WAIT_OBJECT_0 + n) {
      const DWORD index = got - WAIT_OBJECT_0;
      if (index == process_index && !ended) {
        ended = true;
      } else if (Channel* c = owners[index]; c == &in) {
        const auto moved = finish_transfer(in);
        if (!moved) {
          // The child stopped reading; the rest is dropped, and the caller
          // is told why.
          result.input_error = input_failure();
          in.close();
        } else {
          result.input_taken += *moved;
          if (result.input_taken >= input.size()) {
            in.close();
          } else if (!start_write(in, input, result.input_taken)) {
            result.input_error = input_failure();
            in.close();
          }
        }
      } else if (c != nullptr) {
        const auto moved = finish_transfer(*c);
        std::string& sink = c == &out ? result.out : result.err;
        std::uint64_t& dropped = c == &out ? result.out_dropped : result.err_dropped;
        if (!moved) {
          c->close();
        } else {
          const std::size_t size = *moved;
          const std::size_t kept = std::min(size, keep - std::min(keep, sink.size()));
          sink.append(c->buf.get(), kept);
          dropped += size - kept;
          if (c == &out && request.on_stdout && size > 0) {
            request.on_stdout(std::string_view(c->buf.get(), size));
          }
          if (!start_read(*c)) c->close();
        }
      }
    }
    // Past the limit with the child still running, or with something it
    // started still holding its streams open: end the whole job.
    if (deadline && !killed && Clock::now() >= *deadline &&
        (!ended || out.open() || err.open() || in.open())) {
      kill(kKilledExitCode);
      result.timed_out = true;
    }
  }
  in.close();
  out.close();
  err.close();
  // A child that ended before a write could fail has still not taken it all.
  if (feed && result.input_taken < input.size() && !result.input_error && !killed) {
    result.input_error = std::make_error_code(std::errc::broken_pipe);
  }
  if (io_error != 0) {
    TerminateJobObject(child.job.get(), kKilledExitCode);
    WaitForSingleObject(child.process.get(), INFINITE);
    return common::err(failure(SpawnError::Kind::Io, "wait", io_error));
  }
  WaitForSingleObject(child.process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process.get(), &code);
  if (killed) {
    // Ended from outside: by the caller's stop request passed on, or
    // killed outright (the number a kill has elsewhere).
    const bool by_stop = request.pass_on_stop && !result.timed_out;
    result.status = {ExitStatus::Kind::Terminated, by_stop ? signals::stop_request_kind() : 9};
  } else {
    result.status = {ExitStatus::Kind::Exited, static_cast<int>(code)};
  }
  return result;
}

}  // namespace

// The job that holds the child holds what it starts too, and goes with the
// caller's handle to it.
common::Result<ChildOutput, SpawnError> run_captured_tied(const SpawnRequest& request) {
  return run_captured(request);
}

common::Result<ChildOutput, SpawnError> run_captured(const SpawnRequest& request) {
  return run(request, false);
}

common::Result<std::uint32_t, SpawnError> start_detached(const SpawnRequest& request) {
  Prepared prep;
  if (auto error = prepare(request, prep)) return common::err(std::move(*error));
  Handle null_dev = open_null_device();
  if (!null_dev.ok()) return common::err(last_failure(SpawnError::Kind::SpawnFailed, "open NUL"));
  // Out of the caller's job, so that whatever ends the caller's process tree
  // leaves it running. A job that forbids this makes the start fail; it is
  // not tried again inside the job, where it would end with the caller.
  const DWORD flags = creation_flags(prep) | CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  if (auto error =
          create(request, prep, flags, null_dev.get(), null_dev.get(), null_dev.get(), pi)) {
    if (error->code == std::errc::permission_denied) {
      error->step += " (outside the caller's job)";
    }
    return common::err(std::move(*error));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

namespace {

SpawnRequest no_inherit_request(const std::filesystem::path& exe,
                                const std::vector<std::string>& args, const EnvList& envs) {
  SpawnRequest request;
  request.program = path_utf8(exe);
  request.args = args;
  if (!envs.empty()) request.base_env = envs;
  request.standalone = true;
  request.pass_on_stop = true;
  return request;
}

}  // namespace

common::Result<SpawnOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs) {
  auto run_result = run(no_inherit_request(exe, args, envs), true);
  if (!run_result) return common::err(run_result.error().message());
  SpawnOutput output;
  output.out = std::move(run_result->out);
  output.err = std::move(run_result->err);
  const int code = run_result->status.code();
  output.exit_code = code == static_cast<int>(kStillActive) ? -1 : code;
  return output;
}

common::Result<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvList& envs) {
  auto started = start_detached(no_inherit_request(exe, args, envs));
  if (!started) return common::err(started.error().message());
  return *started;
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
