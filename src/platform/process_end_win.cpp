#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/process_end.hpp"
#include "platform/signals.hpp"
#include "platform/win32.hpp"

// After windows.h (through win32.hpp), which it needs.
#include <winternl.h>

namespace platform {

std::string program_base_name(const std::string& exe) {
  auto sep = exe.find_last_of("\\/");
  return sep == std::string::npos ? exe : exe.substr(sep + 1);
}

std::optional<HeldProcess> HeldProcess::hold(Pid pid) {
  if (pid <= 1 || pid > 0x7fffffffu || pid == current_pid()) return std::nullopt;
  // The handle keeps the process object, and so its id, from passing to
  // another process until it is closed.
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  HeldProcess held(pid, reinterpret_cast<Handle>(h));
  if (!held.running()) return std::nullopt;
  return held;
}

HeldProcess::~HeldProcess() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool HeldProcess::running() const {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

namespace {

using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// The system's own query of a process, found at run time so that no further
// library is linked.
Query process_query() {
  static const Query query = [] {
    Query found = nullptr;
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
    static_assert(sizeof found == sizeof proc);
    if (proc != nullptr) std::memcpy(&found, &proc, sizeof found);
    return found;
  }();
  return query;
}

// The command line as the system gives it out, where it does (Windows 8.1
// and later).
std::optional<std::wstring> asked_command_line(HANDLE process) {
  constexpr int kCommandLine = 60;
  const Query query = process_query();
  if (query == nullptr) return std::nullopt;
  ULONG size = 0;
  query(process, kCommandLine, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING)) return std::nullopt;
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (query(process, kCommandLine, buffer.data(), size, &size) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr) return std::nullopt;
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// Reads `size` bytes at `at` in the other process.
bool read_theirs(HANDLE process, const void* at, void* into, std::size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, at, into, size, &got) != 0 && got == size;
}

// The command line as the process keeps it in its own memory: its start-up
// parameters, found through its environment block.
std::optional<std::wstring> read_command_line(HANDLE process) {
  const Query query = process_query();
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (query(process, 0, &basic, sizeof basic, &size) < 0 || basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read_theirs(process, basic.PebBaseAddress, &peb, sizeof peb) ||
      peb.ProcessParameters == nullptr ||
      !read_theirs(process, peb.ProcessParameters, &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !read_theirs(process, parameters.CommandLine.Buffer, line.data(),
                                    parameters.CommandLine.Length)) {
    return std::nullopt;
  }
  return line;
}

// A command line split into arguments as the C runtime splits it: the
// program name up to its closing quote or the first blank, then arguments
// between blanks, where quotes group and backslashes count only before a
// quote.
std::vector<std::string> split_command_line(std::wstring_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::wstring arg;
  if (i < line.size() && line[i] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    arg = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  }
  while (i < line.size() && line[i] != L' ' && line[i] != L'\t') arg += line[i++];
  args.push_back(win32::utf8(arg));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    arg.clear();
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          arg += L'"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';  // a doubled quote inside quotes is one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, L'\\');
        if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
          arg += line[i++];
        }
      }
    }
    args.push_back(win32::utf8(arg));
  }
  return args;
}

}  // namespace

std::optional<ProcessImage> HeldProcess::image() const {
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  if (!running()) return std::nullopt;
  wchar_t exe[32768];
  DWORD size = static_cast<DWORD>(std::size(exe));
  if (QueryFullProcessImageNameW(process, 0, exe, &size) == 0) return std::nullopt;
  auto line = asked_command_line(process);
  if (!line) {
    // The held handle keeps the id from passing to another process, so the
    // one opened by the id here, able to read memory, is the same process.
    win32::Handle reader(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid_));
    if (reader.ok()) line = read_command_line(reader.get());
  }
  if (!line) return std::nullopt;
  ProcessImage image;
  image.exe = win32::utf8(std::wstring_view(exe, size));
  image.argv = split_command_line(*line);
  return image;
}

bool HeldProcess::wait_end(std::chrono::milliseconds limit) const {
  const auto ms = static_cast<DWORD>(std::min<long long>(limit.count(), 0x7fffffff));
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0;
}

namespace {

// Asks the process to stop by the means this tool's processes listen for (its
// stop event); false when no request reached it: a process that is not this
// tool's, or has not begun to listen, is ended at once.
bool ask_to_stop(Pid pid) { return signals::request_stop(pid); }

}  // namespace

bool HeldProcess::end(std::chrono::milliseconds grace) {
  if (!running()) return true;
  if (ask_to_stop(pid_) && wait_end(grace)) return true;
  if (TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1) == 0 && running()) return false;
  // An ended process is gone within moments; the wait only bounds a system
  // that does not say so.
  return wait_end(std::chrono::seconds(5));
}

}  // namespace platform
