// The Windows twin of spawn_helper.cpp: what a child started by the spawn
// layer finds, in the system's own terms.
//
//   args ...              each argument on a line of its own, between [ ]
//   flood N               N bytes on standard output and N on standard error
//   copy                  standard input to both outputs as it arrives
//   env                   the environment, one entry a line
//   stdin                 "none" when there is no standard-input handle,
//                         else "handle" and how many bytes it held
//   inherited H           "open" when the handle number H (decimal) names a
//                         semaphore here (it is then raised by one, for the
//                         caller to see), else "closed"
//   cwd                   its current folder
//   exit N                ends with status N
//   hold                  starts "sleep" with its own standard streams,
//                         prints "held <its pid>" and ends at once, leaving
//                         the outputs held open
//   sleep                 waits ten minutes
//   report FILE           writes its pid to FILE (whole, through a rename)
//   jailed                runs itself captured and detached from inside a
//                         job that forbids breaking away, and prints what
//                         each start returned

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace {

void write_all(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) std::exit(3);
    data += n;
    size -= n;
  }
}

void print(const std::string& text) {
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
}

std::string utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) print("[" + utf8(argv[i]) + "]\n");
    return 0;
  }
  if (mode == L"flood" && argc > 2) {
    std::size_t left = std::wcstoul(argv[2], nullptr, 10);
    const std::string chunk(65536, 'o'), err_chunk(65536, 'e');
    while (left > 0) {
      const std::size_t n = left < chunk.size() ? left : chunk.size();
      write_all(out, chunk.data(), n);
      write_all(err, err_chunk.data(), n);
      left -= n;
    }
    return 0;
  }
  if (mode == L"copy") {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      write_all(out, buf, n);
      write_all(err, buf, n);
    }
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      if (*e != L'=') print(utf8(e) + "\n");
    }
    FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == L"stdin") {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
      print("none\n");
      return 0;
    }
    std::size_t total = 0;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) total += n;
    print("handle " + std::to_string(total) + "\n");
    return 0;
  }
  if (mode == L"inherited" && argc > 2) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    print(ReleaseSemaphore(reinterpret_cast<HANDLE>(value), 1, nullptr) ? "open\n" : "closed\n");
    return 0;
  }
  if (mode == L"cwd") {
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    print(utf8(folder.c_str()) + "\n");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return std::wcstol(argv[2], nullptr, 10);
  if (mode == L"sleep") {
    Sleep(600000);
    return 0;
  }
  if (mode == L"hold") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return 4;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    print("held " + std::to_string(pi.dwProcessId) + "\n");
    return 0;
  }
  if (mode == L"report" && argc > 2) {
    const auto file = platform::path_from_utf8(utf8(argv[2]));
    const auto tmp = platform::path_from_utf8(utf8(argv[2]) + ".tmp");
    std::ofstream(tmp, std::ios::binary) << "pid=" << GetCurrentProcessId() << "\n";
    std::filesystem::rename(tmp, file);
    return 0;
  }
  if (mode == L"jailed") {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr || !AssignProcessToJobObject(job, GetCurrentProcess())) return 4;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto captured = platform::spawn_capture_no_inherit(self, {"exit", "0"}, {});
    print("capture: " + (captured ? std::string("started") : captured.error()) + "\n");
    auto detached = platform::spawn_detached_no_inherit(self, {"exit", "0"}, {});
    print("detached: " + (detached ? std::string("started") : detached.error()) + "\n");
    return 0;
  }
  write_all(err, "spawn_helper: unknown mode\n", 27);
  return 2;
}
