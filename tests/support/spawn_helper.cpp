// A small program for the tests of the spawn layer: it reports what a child
// started by that layer finds (its environment, its descriptors, its session),
// floods its outputs, copies its input to both outputs, and starts a detached
// child of its own before it ends.
//
//   flood N               N bytes on standard output and N on standard error,
//                         alternating chunks, so that both pipes fill
//   copy                  standard input to both outputs as it arrives
//   env                   the environment, one entry a line
//   fds                   the open descriptors, ascending, comma-separated
//   session               "pid sid pgid"
//   stdin                 what standard input is, and how many bytes it held
//   exit N                ends with status N
//   kill                  ends by SIGTERM
//   report FILE [PID]     makes FILE.started, then, once process PID (if
//                         given) has ended, writes its own pid, sid,
//                         descriptors and standard streams to FILE (whole,
//                         through a rename)
//   detach FILE           starts "report FILE <own pid>" detached, prints its
//                         pid and waits to be killed
//   capture FILE          runs "report FILE <own pid>" captured and waits for
//                         it (so only a kill ends it first)

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w <= 0) std::exit(3);
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}

std::string open_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string stream_target(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : platform::path_utf8(target);
}

int report(const std::string& file, std::optional<platform::Pid> wait_for) {
  std::ofstream(file + ".started").close();
  while (wait_for && platform::is_process_alive(*wait_for)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = "pid=" + std::to_string(::getpid()) + "\nsid=" + std::to_string(::getsid(0)) +
                     "\nfds=" + open_fds() + "\nstdin=" + stream_target(0) +
                     "\nstdout=" + stream_target(1) + "\nstderr=" + stream_target(2) + "\n";
  std::ofstream(file + ".tmp") << text;
  std::filesystem::rename(file + ".tmp", file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood" && argc > 2) {
    std::size_t left = std::stoul(argv[2]);
    std::string chunk(65536, 'o');
    std::string err_chunk(65536, 'e');
    while (left > 0) {
      std::size_t n = std::min(left, chunk.size());
      write_all(1, chunk.data(), n);
      write_all(2, err_chunk.data(), n);
      left -= n;
    }
    return 0;
  }
  if (mode == "copy") {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) return r == 0 ? 0 : 3;
      write_all(1, buf, static_cast<std::size_t>(r));
      write_all(2, buf, static_cast<std::size_t>(r));
    }
  }
  if (mode == "env") {
    for (char** e = environ; *e; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "fds") {
    std::printf("%s\n", open_fds().c_str());
    return 0;
  }
  if (mode == "session") {
    std::printf("%d %d %d\n", static_cast<int>(::getpid()), static_cast<int>(::getsid(0)),
                static_cast<int>(::getpgrp()));
    return 0;
  }
  if (mode == "stdin") {
    std::size_t total = 0;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(0, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(r);
    std::printf("%s %zu\n", stream_target(0).c_str(), total);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "kill") {
    ::kill(::getpid(), SIGTERM);
    ::pause();
  }
  if (mode == "report" && argc > 2) {
    std::optional<platform::Pid> wait_for;
    if (argc > 3) wait_for = static_cast<platform::Pid>(std::stoul(argv[3]));
    return report(argv[2], wait_for);
  }
  if (mode == "detach" && argc > 2) {
    auto self = platform::current_executable();
    if (!self) return 4;
    auto started = platform::spawn_detached_no_inherit(
        *self, {"report", argv[2], std::to_string(::getpid())}, {});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 5;
    }
    std::printf("%u\n", *started);
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "capture" && argc > 2) {
    auto self = platform::current_executable();
    if (!self) return 4;
    auto run = platform::spawn_capture_no_inherit(
        *self, {"report", argv[2], std::to_string(::getpid())}, {});
    return run ? 0 : 5;
  }
  std::fprintf(stderr, "spawn_helper: unknown mode\n");
  return 2;
}
