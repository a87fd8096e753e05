// A `git.exe` for the Windows tests under wine, where no Windows git is
// installed: it runs the build machine's own git, giving it Unix paths for
// the Windows paths in its arguments, current folder and the environment
// variables git reads, and giving back the Unix paths git prints as the
// forward-slash drive paths a Windows git prints. Standard input is passed
// through; the exit code is git's.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using UnixName = char*(__cdecl*)(const wchar_t*);
using DosName = wchar_t*(__cdecl*)(const char*);

UnixName to_unix_fn = nullptr;
DosName to_dos_fn = nullptr;

// Wine starts a Unix program without a handle that tells its end or its
// exit code, and hands it no pipe of ours that lasts, so git runs under a
// shell with its input, outputs and exit code in files beside each other;
// the exit code's file appears, whole, when git has ended.
constexpr const wchar_t* kUnixShell = L"Z:\\bin\\sh";
// The ceiling folders come one per line in GIT_BRIDGE_CEILING and are joined
// with colons only once each is resolved: wine's Unix name of a drive path
// runs through `dosdevices/c:`, whose colon would split the entry in two.
constexpr const wchar_t* kScript =
    L"b=$1; shift; "
    L"if [ -n \"${GIT_BRIDGE_CEILING+x}\" ]; then "
    L"GIT_CEILING_DIRECTORIES=$(printf '%s\\n' \"$GIT_BRIDGE_CEILING\" | "
    L"while IFS= read -r d; do realpath -m -- \"$d\"; done | paste -sd: -); "
    L"export GIT_CEILING_DIRECTORIES; unset GIT_BRIDGE_CEILING; fi; "
    L"/usr/bin/git \"$@\" <\"$b.in\" >\"$b.out\" 2>\"$b.err\"; "
    L"echo $? >\"$b.tmp\"; mv \"$b.tmp\" \"$b.rc\"";

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

bool is_drive_path(const std::wstring& text) {
  return text.size() >= 3 && iswalpha(text[0]) && text[1] == L':' &&
         (text[2] == L'\\' || text[2] == L'/');
}

// The Unix name of a Windows path, or the text unchanged where it names none.
std::wstring to_unix(const std::wstring& text) {
  if (!is_drive_path(text)) return text;
  char* name = to_unix_fn(text.c_str());
  if (name == nullptr) return text;
  std::wstring out = wide(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// A Unix path as a Windows git prints it: drive, colon, forward slashes.
std::string to_dos(const std::string& text) {
  wchar_t* name = to_dos_fn(text.c_str());
  if (name == nullptr) return text;
  std::wstring dos = name;
  HeapFree(GetProcessHeap(), 0, name);
  if (dos.rfind(L"\\\\?\\", 0) == 0) dos.erase(0, 4);
  for (auto& c : dos) {
    if (c == L'\\') c = L'/';
  }
  return utf8(dos);
}

// An argument with its Windows path translated: the whole of it, or what
// follows the `=` of a long option.
std::wstring translate_arg(const std::wstring& arg) {
  if (is_drive_path(arg)) return to_unix(arg);
  if (arg.rfind(L"--", 0) == 0) {
    const auto eq = arg.find(L'=');
    if (eq != std::wstring::npos && is_drive_path(arg.substr(eq + 1))) {
      return arg.substr(0, eq + 1) + to_unix(arg.substr(eq + 1));
    }
  }
  return arg;
}

// A list of paths, as in GIT_CEILING_DIRECTORIES: `;`-separated here, one
// per line for the script, which resolves each and joins them for git.
std::wstring translate_list(const std::wstring& value) {
  std::wstring out;
  size_t start = 0;
  while (start <= value.size()) {
    const auto end = value.find(L';', start);
    const std::wstring item =
        value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!out.empty()) out += L'\n';
    out += to_unix(item);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

void translate_environment() {
  static const wchar_t* const kPaths[] = {
      L"GIT_DIR",           L"GIT_WORK_TREE",        L"GIT_INDEX_FILE",
      L"GIT_COMMON_DIR",    L"GIT_OBJECT_DIRECTORY", L"GIT_CONFIG_GLOBAL",
      L"GIT_CONFIG_SYSTEM", L"GIT_TEMPLATE_DIR",     L"HOME",
      L"XDG_CONFIG_HOME"};
  wchar_t buffer[32768];
  for (const wchar_t* name : kPaths) {
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n == 0 || n >= 32768) continue;
    SetEnvironmentVariableW(name, to_unix(buffer).c_str());
  }
  // The null device by its Windows name, as a configuration file or a
  // configured hooks folder.
  for (int i = 0; i < 2; ++i) {
    const wchar_t* name = i == 0 ? L"GIT_CONFIG_GLOBAL" : L"GIT_CONFIG_SYSTEM";
    const DWORD got = GetEnvironmentVariableW(name, buffer, 32768);
    if (got > 0 && got < 32768 && _wcsicmp(buffer, L"NUL") == 0) {
      SetEnvironmentVariableW(name, L"/dev/null");
    }
  }
  const DWORD count = GetEnvironmentVariableW(L"GIT_CONFIG_COUNT", buffer, 32768);
  const int values = count > 0 && count < 32768 ? _wtoi(buffer) : 0;
  for (int i = 0; i < values; ++i) {
    const std::wstring name = L"GIT_CONFIG_VALUE_" + std::to_wstring(i);
    const DWORD got = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    if (got == 0 || got >= 32768) continue;
    if (_wcsicmp(buffer, L"NUL") == 0) {
      SetEnvironmentVariableW(name.c_str(), L"/dev/null");
    } else {
      SetEnvironmentVariableW(name.c_str(), to_unix(buffer).c_str());
    }
  }
  const DWORD n = GetEnvironmentVariableW(L"GIT_CEILING_DIRECTORIES", buffer, 32768);
  if (n > 0 && n < 32768) {
    SetEnvironmentVariableW(L"GIT_BRIDGE_CEILING", translate_list(buffer).c_str());
    SetEnvironmentVariableW(L"GIT_CEILING_DIRECTORIES", nullptr);
  }
}

// A line of git's output with its path translated: the whole line when it
// is an absolute Unix path that names a file or folder (a commit subject
// may start with a slash too), or the value of a `worktree` line of a
// porcelain listing.
std::string translate_line(const std::string& line) {
  if (!line.empty() && line[0] == '/') {
    const std::string dos = to_dos(line);
    if (GetFileAttributesW(wide(dos).c_str()) != INVALID_FILE_ATTRIBUTES) return dos;
    return line;
  }
  const std::string key = "worktree /";
  if (line.rfind(key, 0) == 0) return "worktree " + to_dos(line.substr(key.size() - 1));
  return line;
}

std::string read_file(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

void write_all(HANDLE to, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(to, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                   nullptr)) {
      return;
    }
    done += written;
  }
}

// Gives `text` to `to` line by line, each line translated.
void give_back(const std::string& text, HANDLE to) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out += translate_line(text.substr(start));
      break;
    }
    out += translate_line(text.substr(start, nl - start)) + "\n";
    start = nl + 1;
  }
  write_all(to, out);
}

// This process's standard input, whole, into `path`.
bool save_input(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[65536];
  DWORD got = 0;
  while (in != nullptr && in != INVALID_HANDLE_VALUE &&
         ReadFile(in, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    write_all(file, std::string(chunk, got));
  }
  CloseHandle(file);
  return true;
}

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  to_unix_fn = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  to_dos_fn = reinterpret_cast<DosName>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (to_unix_fn == nullptr || to_dos_fn == nullptr) {
    std::fputs("git bridge: runs only under wine\n", stderr);
    return 127;
  }
  translate_environment();

  wchar_t temp_dir[MAX_PATH + 1];
  wchar_t base_file[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, temp_dir) == 0 ||
      GetTempFileNameW(temp_dir, L"gbr", 0, base_file) == 0) {
    std::fputs("git bridge: no temporary file\n", stderr);
    return 127;
  }
  const std::wstring base = base_file;
  if (!save_input(base + L".in")) {
    std::fputs("git bridge: cannot keep the standard input\n", stderr);
    return 127;
  }

  std::wstring line;
  append_quoted(line, kUnixShell);
  line += L" -c ";
  append_quoted(line, kScript);
  line += L" git-bridge ";
  append_quoted(line, to_unix(base));
  for (int i = 1; i < argc; ++i) {
    line += L' ';
    append_quoted(line, translate_arg(argv[i]));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(kUnixShell, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fputs("git bridge: cannot start the machine's git\n", stderr);
    return 127;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  while (GetFileAttributesW((base + L".rc").c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(5);
  int code = 127;
  const std::string rc = read_file(base + L".rc");
  if (!rc.empty()) code = std::atoi(rc.c_str());
  give_back(read_file(base + L".out"), GetStdHandle(STD_OUTPUT_HANDLE));
  give_back(read_file(base + L".err"), GetStdHandle(STD_ERROR_HANDLE));
  for (const wchar_t* ext : {L"", L".in", L".out", L".err", L".rc"}) {
    DeleteFileW((base + ext).c_str());
  }
  return code;
}
