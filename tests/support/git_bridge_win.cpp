// A `git.exe` for the Windows tests under wine, where no Windows git is
// installed: it runs the build machine's own git, giving it Unix paths for
// the Windows paths in its arguments, current folder and the environment
// variables git reads, and giving back the Unix paths git prints as the
// forward-slash drive paths a Windows git prints. Standard input is passed
// through; the exit code is git's.
//
// The files that link a repository and its linked worktrees (a worktree's
// `.git`, `gitdir: <admin folder>`, and the admin folder's `gitdir`, the path
// of that `.git`) are kept as a Windows git writes them, forward-slash drive
// paths, so that the program under test reads what it would read on Windows.
// The Unix git cannot read those (it takes `C:/...` for a relative path, and
// a prune would drop every record), so around a run that may read or write
// them the bridge turns the repository's link files into Unix paths, and
// back once git has ended, holding a lock named after the repository so that
// no other bridge turns them back under a running git.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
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

// --- The link files of worktrees ---

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'\\' || dir.back() == L'/') return dir + name;
  return dir + L'\\' + name;
}

std::wstring full_path(const std::wstring& path) {
  wchar_t buffer[32768];
  const DWORD n = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
  if (n == 0 || n >= 32768) return path;
  return buffer;
}

// A path relative to `base` unless it is a drive path already.
std::wstring resolve(const std::wstring& base, const std::wstring& path) {
  if (is_drive_path(path)) return full_path(path);
  return full_path(join(base, path));
}

bool is_dir(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_file(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The path a link file holds, after its `prefix`, and what follows it.
struct LinkText {
  std::string path;
  std::string tail;
};

std::optional<LinkText> parse_link(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  size_t end = text.size();
  while (end > prefix.size() && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  if (end == prefix.size()) return std::nullopt;
  return LinkText{text.substr(prefix.size(), end - prefix.size()), text.substr(end)};
}

// The file or folder a link names, as a path of this side, whichever form it
// is written in; empty when it is relative.
std::wstring local_of(const std::string& path) {
  const std::wstring w = wide(path);
  if (is_drive_path(w)) return w;
  if (!path.empty() && path[0] == '/') return wide(to_dos(path));
  return {};
}

enum class Form { Unix, Windows };

// Rewrites the link file `file` into `form`, through a file beside it that
// then takes its place, so that no reader meets half a file.
void convert_link(const std::wstring& file, const std::string& prefix, Form form) {
  const std::string text = read_file(file);
  const auto link = parse_link(text, prefix);
  if (!link) return;
  const std::wstring w = wide(link->path);
  std::string path;
  if (form == Form::Unix && is_drive_path(w)) {
    path = utf8(to_unix(w));
  } else if (form == Form::Windows && link->path[0] == '/') {
    path = to_dos(link->path);
  } else {
    return;
  }
  if (path.empty() || path == link->path) return;
  const std::wstring temp = file + L".bridge";
  HANDLE out = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  write_all(out, prefix + path + link->tail);
  CloseHandle(out);
  if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
  }
}

// Whether `path` lies in this user's temporary folder, where the tests make
// their repositories: the bridge never rewrites a file of any other
// repository of the machine.
bool in_temp(const std::wstring& path) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0) return false;
  const std::wstring base = full_path(temp);
  const std::wstring full = full_path(path);
  return full.size() > base.size() && _wcsnicmp(full.c_str(), base.c_str(), base.size()) == 0;
}

// A repository as a run finds it: its git folder, its common folder, and the
// `.git` file it was found through, if any.
struct Repo {
  std::wstring gitdir;
  std::wstring common;
  std::wstring gitfile;
};

bool looks_like_git_dir(const std::wstring& dir) {
  return is_file(join(dir, L"HEAD")) && is_dir(join(dir, L"objects"));
}

std::wstring common_of(const std::wstring& gitdir) {
  const auto link = parse_link(read_file(join(gitdir, L"commondir")), "");
  if (!link) return gitdir;
  const std::wstring local = local_of(link->path);
  return local.empty() ? resolve(gitdir, wide(link->path)) : full_path(local);
}

// The folder a `.git` file links to, relative paths taken from its folder.
std::wstring linked_dir(const std::wstring& gitfile, const std::wstring& folder) {
  const auto link = parse_link(read_file(gitfile), "gitdir: ");
  if (!link) return {};
  const std::wstring local = local_of(link->path);
  return local.empty() ? resolve(folder, wide(link->path)) : full_path(local);
}

std::wstring trimmed(std::wstring dir) {
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return dir;
}

// The folder above `dir`, or nothing at a drive's root.
std::wstring parent_of(const std::wstring& dir) {
  if (dir.size() <= 3) return {};
  const auto cut = dir.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut < 2) return {};
  return dir.substr(0, cut == 2 ? 3 : cut);
}

// How git finds its repository from `cwd`: upwards, the first `.git` folder
// or file, or a folder that is a git folder itself; never going up into a
// ceiling folder.
std::optional<Repo> discover(const std::wstring& cwd, const std::vector<std::wstring>& ceilings) {
  std::wstring dir = trimmed(full_path(cwd));
  for (;;) {
    const std::wstring dotgit = join(dir, L".git");
    if (is_dir(dotgit)) return Repo{dotgit, common_of(dotgit), {}};
    if (is_file(dotgit)) {
      const std::wstring linked = linked_dir(dotgit, dir);
      if (linked.empty()) return std::nullopt;
      return Repo{linked, common_of(linked), dotgit};
    }
    if (looks_like_git_dir(dir)) return Repo{dir, common_of(dir), {}};
    dir = parent_of(dir);
    if (dir.empty()) return std::nullopt;
    for (const auto& ceiling : ceilings) {
      if (_wcsicmp(dir.c_str(), ceiling.c_str()) == 0) return std::nullopt;
    }
  }
}

// What a run is given: where it starts, the repository it is told of, if
// any, its subcommand and the paths it names.
struct Run {
  std::wstring cwd;
  std::wstring git_dir;
  std::wstring command;
  std::vector<std::wstring> operands;
  std::vector<std::wstring> ceilings;
};

Run read_run(int argc, wchar_t** argv) {
  Run run;
  wchar_t buffer[32768];
  const DWORD n = GetCurrentDirectoryW(32768, buffer);
  if (n > 0 && n < 32768) run.cwd = buffer;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if ((arg == L"-C" || arg == L"-c" || arg == L"--git-dir" || arg == L"--work-tree" ||
         arg == L"--namespace") &&
        i + 1 < argc) {
      const std::wstring value = argv[++i];
      if (arg == L"-C" && !value.empty()) run.cwd = resolve(run.cwd, value);
      if (arg == L"--git-dir") run.git_dir = resolve(run.cwd, value);
      continue;
    }
    if (arg.rfind(L"--git-dir=", 0) == 0) {
      run.git_dir = resolve(run.cwd, arg.substr(10));
      continue;
    }
    if (!arg.empty() && arg[0] == L'-') continue;
    run.command = arg;
    break;
  }
  for (++i; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (!arg.empty() && arg[0] != L'-') run.operands.push_back(resolve(run.cwd, arg));
  }
  if (run.git_dir.empty()) {
    const DWORD got = GetEnvironmentVariableW(L"GIT_DIR", buffer, 32768);
    if (got > 0 && got < 32768) run.git_dir = resolve(run.cwd, buffer);
  }
  const DWORD listed = GetEnvironmentVariableW(L"GIT_CEILING_DIRECTORIES", buffer, 32768);
  if (listed > 0 && listed < 32768) {
    const std::wstring list = buffer;
    size_t start = 0;
    while (start <= list.size()) {
      const auto end = list.find(L';', start);
      const std::wstring item =
          list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (!item.empty()) run.ceilings.push_back(trimmed(full_path(item)));
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  return run;
}

std::optional<Repo> repo_of(const Run& run) {
  if (!run.git_dir.empty()) {
    if (!is_dir(run.git_dir)) return std::nullopt;
    return Repo{run.git_dir, common_of(run.git_dir), {}};
  }
  return discover(run.cwd, run.ceilings);
}

// The link files of `repo`: each worktree record's `gitdir` and the `.git`
// file it names, and the `.git` file the run found the repository through.
struct Link {
  std::wstring file;
  std::string prefix;
};

std::vector<Link> links_of(const Repo& repo) {
  std::vector<Link> links;
  if (!repo.gitfile.empty()) links.push_back({repo.gitfile, "gitdir: "});
  const std::wstring records = join(repo.common, L"worktrees");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(join(records, L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return links;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      continue;
    }
    const std::wstring record = join(join(records, name), L"gitdir");
    if (!is_file(record)) continue;
    links.push_back({record, ""});
    const auto link = parse_link(read_file(record), "");
    if (!link) continue;
    const std::wstring dotgit = local_of(link->path);
    if (!dotgit.empty() && is_file(dotgit) && dotgit != repo.gitfile) {
      links.push_back({dotgit, "gitdir: "});
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return links;
}

void convert_all(const std::vector<Link>& links, Form form) {
  for (const auto& link : links) {
    if (in_temp(link.file)) convert_link(link.file, link.prefix, form);
  }
}

// A lock of all bridges that rewrite the links of the repository whose
// common folder is `common`, held until it is released or this process ends.
HANDLE lock_links(const std::wstring& common) {
  std::wstring key = full_path(common);
  for (auto& c : key) c = towlower(c == L'/' ? L'\\' : c);
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  unsigned long long hash = 1469598103934665603ULL;
  for (const wchar_t c : key) {
    hash ^= static_cast<unsigned long long>(c);
    hash *= 1099511628211ULL;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\kez-git-bridge-%016llx", hash);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return nullptr;
  // An abandoned lock, its holder ended by a time limit, is taken all the
  // same: the conversion is done again from whatever form it left.
  WaitForSingleObject(mutex, INFINITE);
  return mutex;
}

void unlock_links(HANDLE mutex) {
  if (mutex == nullptr) return;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// The commands that may read or write link files: the worktree commands,
// and any run that finds its repository itself, through a `.git` file maybe.
// A run told its git folder reads no `.git` file, and only the worktree
// commands read the records.
bool touches_links(const Run& run) { return run.command == L"worktree" || run.git_dir.empty(); }

// After the run: the links of the repository as the run left it, a new
// worktree's among them, and the `.git` file a new repository of a path
// operand has (as `init --separate-git-dir` makes).
std::vector<Link> links_after(const Run& run) {
  std::vector<Link> links;
  if (const auto repo = repo_of(run)) links = links_of(*repo);
  if (run.command == L"init" || run.command == L"clone") {
    for (const auto& operand : run.operands) {
      const std::wstring dotgit = join(operand, L".git");
      if (is_file(dotgit)) links.push_back({dotgit, "gitdir: "});
    }
  }
  return links;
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
  // Read before the environment is given Unix paths.
  const Run run = read_run(argc, argv);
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

  const bool converting = touches_links(run);
  HANDLE lock = nullptr;
  if (converting) {
    const auto repo = repo_of(run);
    lock = lock_links(repo ? repo->common : run.cwd);
    if (repo) convert_all(links_of(*repo), Form::Unix);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(kUnixShell, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    if (converting) {
      convert_all(links_after(run), Form::Windows);
      unlock_links(lock);
    }
    std::fputs("git bridge: cannot start the machine's git\n", stderr);
    return 127;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  while (GetFileAttributesW((base + L".rc").c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(5);
  if (converting) {
    convert_all(links_after(run), Form::Windows);
    unlock_links(lock);
  }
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
