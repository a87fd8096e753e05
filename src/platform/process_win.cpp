#include <algorithm>
#include <unordered_map>

#include "platform/process.hpp"
#include "platform/win32.hpp"

// After windows.h (through win32.hpp), which it needs.
#include <tlhelp32.h>

namespace platform {

namespace {

std::string base_name(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The full file name of a process's program; "" when it cannot be read.
std::string image_path(HANDLE process) {
  wchar_t buf[32768];
  DWORD size = static_cast<DWORD>(std::size(buf));
  if (QueryFullProcessImageNameW(process, 0, buf, &size) == 0) return {};
  return win32::utf8(std::wstring_view(buf, size));
}

// Every process of the system, with its parent and program name, from one
// snapshot.
std::unordered_map<Pid, ProcessInfo> process_table() {
  std::unordered_map<Pid, ProcessInfo> table;
  win32::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.ok()) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more != 0;
       more = Process32NextW(snap.get(), &entry)) {
    ProcessInfo info;
    info.parent = entry.th32ParentProcessID;
    info.names.push_back(win32::utf8(entry.szExeFile));
    table[entry.th32ProcessID] = std::move(info);
    // The system may shorten the size it was given; every call wants it whole.
    entry.dwSize = sizeof entry;
  }
  return table;
}

}  // namespace

Pid current_pid() { return GetCurrentProcessId(); }

std::optional<Pid> get_parent_pid() {
  const auto table = process_table();
  if (table.empty()) return std::nullopt;
  return find_owner_pid(current_pid(), [&table](Pid pid) -> std::optional<ProcessInfo> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

bool is_process_alive(Pid pid) {
  if (pid == 0) return false;
  // Refused access counts as no process: every process this tool asks about
  // is its own user's, which opens, so a refusal means the id has passed to
  // another user's process (or the system's).
  win32::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.ok()) return false;
  // A process that has ended can still be opened while others hold handles
  // to it.
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) != 0 && code == STILL_ACTIVE;
}

bool terminate_process(Pid pid) {
  if (pid == 0) return false;
  win32::Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h.ok()) return false;
  // One that has ended, while others still hold it, is not ended again.
  if (WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return false;
  return TerminateProcess(h.get(), 1) != 0;
}

bool runs_this_program(Pid pid) {
  if (pid == 0) return false;
  win32::Handle theirs_h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!theirs_h.ok()) return false;
  const std::string mine = image_path(GetCurrentProcess());
  const std::string theirs = image_path(theirs_h.get());
  if (mine.empty() || theirs.empty()) return false;
  // File names compare without regard to case on Windows.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return s;
  };
  return lower(mine) == lower(theirs) || lower(base_name(mine)) == lower(base_name(theirs));
}

// The system's TCP table names a listening socket by the process holding it
// (socket::listening_socket gives that pid as the socket's identity).
bool holds_socket(Pid pid, std::uint64_t socket_id) { return pid != 0 && socket_id == pid; }

}  // namespace platform
