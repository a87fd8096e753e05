#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::string text;
  if (fs::read_whole_file(path, text)) return std::nullopt;
  return text;
}

std::string proc_path(Pid pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Id 0 never names one process, and past INT_MAX an id would turn negative
// in kill() and address a process group instead. Ids at or above the
// kernel's pid_max need no look of their own: no process has one, so
// kill() and /proc find none.
bool pid_in_range(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

struct StatLine {
  std::string comm;
  char state = '?';
  Pid parent = 0;
};

// /proc/<pid>/stat reads "pid (comm) state ppid ..."; the name may itself hold
// spaces and parentheses, so the fields after it are found from the last ")".
std::optional<StatLine> read_stat(Pid pid) {
  auto text = read_whole_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  // ") S 1234 ...": one space, the state letter, one space, the parent.
  std::string_view rest = std::string_view(*text).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  line.state = rest[1];
  rest.remove_prefix(3);
  long long parent = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ') return std::nullopt;
  if (parent < 0 || parent > INT_MAX) return std::nullopt;
  line.parent = static_cast<Pid>(parent);
  return line;
}

std::optional<std::string> read_exe_link(Pid pid) {
  std::string path = proc_path(pid, "exe");
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// A program started through an interpreter (a script run by node or a shell)
// shows the interpreter as its executable; its own name is then the first or
// second word of its command line.
// The walk only asks whether some name passes is_claude_name, so the names
// are read one source at a time, and the rest are not read once one passes.
std::optional<ProcessInfo> read_process(Pid pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.parent = stat->parent;
  info.names.push_back(stat->comm);
  if (is_claude_name(info.names.back())) return info;
  if (auto exe = read_exe_link(pid)) {
    info.names.push_back(base_name(*exe));
    if (is_claude_name(info.names.back())) return info;
  }
  if (auto cmdline = read_whole_file(proc_path(pid, "cmdline"))) {
    std::string_view words(*cmdline);
    for (int i = 0; i < 2 && !words.empty(); ++i) {
      auto end = words.find('\0');
      std::string_view word = words.substr(0, end);
      if (!word.empty()) info.names.push_back(base_name(word));
      if (end == std::string_view::npos) break;
      words.remove_prefix(end + 1);
    }
  }
  return info;
}

}  // namespace

Pid current_pid() { return static_cast<Pid>(::getpid()); }

std::optional<Pid> get_parent_pid() {
  const Pid self = current_pid();
  // Only the ancestors' names are looked at, so this process's own entry
  // needs no file: the kernel tells its parent directly.
  return find_owner_pid(self, [self](Pid pid) -> std::optional<ProcessInfo> {
    if (pid == self) return ProcessInfo{static_cast<Pid>(::getppid()), {}};
    return read_process(pid);
  });
}

bool is_process_alive(Pid pid) {
  if (!pid_in_range(pid)) return false;
  // EPERM: the process exists but belongs to someone else.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto stat = read_stat(pid);
  return !stat || (stat->state != 'Z' && stat->state != 'X');
}

bool terminate_process(Pid pid) {
  if (!pid_in_range(pid)) return false;
  // SIGKILL ends it at once, like the other platform's hard terminate.
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool runs_this_program(Pid pid) {
  if (!pid_in_range(pid)) return false;
  const std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
  struct stat mine_st, theirs_st;
  if (::stat("/proc/self/exe", &mine_st) != 0 || ::stat(theirs.c_str(), &theirs_st) != 0) {
    return false;
  }
  if (mine_st.st_dev == theirs_st.st_dev && mine_st.st_ino == theirs_st.st_ino) return true;
  auto name_of = [](const std::string& link) -> std::string {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string_view path(buf, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    return std::string(path.substr(path.rfind('/') + 1));
  };
  const std::string mine = name_of("/proc/self/exe");
  return !mine.empty() && mine == name_of(theirs);
}

bool holds_socket(Pid pid, std::uint64_t socket_id) {
  if (!pid_in_range(pid)) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(socket_id) + "]";
  // A listener opens its socket after its standard streams and its files,
  // so the search goes from the newest descriptor down and mostly reads one
  // link, not all of them.
  std::vector<long> fds;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd >= 0) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end(), std::greater<>());
  for (long fd : fds) {
    char buf[64];
    const std::string link = folder + "/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == wanted) return true;
  }
  return false;
}

}  // namespace platform
