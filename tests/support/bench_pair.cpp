// The timing driver of scripts/bench: starts each of a few commands in turn,
// directly (no shell in between), its standard input from a file, and times
// every start from the spawn to the end of the wait. The commands of one
// group are run in turn, run after run, so that a load that comes and goes on
// the machine falls on each of them alike.
//
//   kez_bench_pair RUNS WARMUP OUT SPEC...
//
// Each SPEC is a file of lines "<key> <value>" describing one command:
//   name <text>     the name the results give it (the first line)
//   in <file>       its standard input (default: the null device)
//   cwd <folder>    its working folder (default: this one)
//   env <K>=<V>     set in its environment (any number)
//   rm <file>       removed before each run, outside the timing (any number)
//   touch <file>    made, empty, before each run, outside the timing
//   arg <text>      the program, then its arguments, in order
// Output and errors of the commands go to the null device. A command that
// fails (cannot start, or ends other than with 0) ends the driver with 1.
// OUT gets {"results":[{"command":<name>,"times":[<seconds>...]},...]}.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::string input = "/dev/null";
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> remove;
  std::vector<std::string> make;
  std::vector<std::string> args;
  std::vector<double> times;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_pair: %s\n", why.c_str());
  std::exit(1);
}

Command read_command(const char* path) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot read ") + path);
  Command command;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "name")
      command.name = value;
    else if (key == "in")
      command.input = value;
    else if (key == "cwd")
      command.cwd = value;
    else if (key == "env")
      command.env.push_back(value);
    else if (key == "rm")
      command.remove.push_back(value);
    else if (key == "touch")
      command.make.push_back(value);
    else if (key == "arg")
      command.args.push_back(value);
    else if (!key.empty())
      die("unknown key in " + std::string(path) + ": " + key);
  }
  if (command.name.empty() || command.args.empty())
    die(std::string("no name or no program in ") + path);
  return command;
}

// The environment of this process with the command's settings over it.
std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& set : command.env) replaced = replaced || set.substr(0, set.find('=')) == key;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  return env;
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One run: the preparation, then the timed start and wait.
double run_once(const Command& command, const std::vector<std::string>& env) {
  for (const auto& file : command.remove) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) die("cannot remove " + file);
  }
  for (const auto& file : command.make) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot make " + file);
    ::close(fd);
  }
  std::vector<char*> argv;
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, command.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  const double start = now_seconds();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    die(command.name + ": cannot start " + command.args[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die(command.name + ": wait failed");
  }
  const double took = now_seconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(command.name + ": ended with status " + std::to_string(status));
  }
  return took;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: kez_bench_pair RUNS WARMUP OUT SPEC...");
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  const std::string out_path = argv[3];
  std::vector<Command> commands;
  for (int i = 4; i < argc; ++i) commands.push_back(read_command(argv[i]));
  std::vector<std::vector<std::string>> envs;
  for (const auto& command : commands) envs.push_back(environment_of(command));

  for (int run = 0; run < warmup + runs; ++run) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const double took = run_once(commands[c], envs[c]);
      if (run >= warmup) commands[c].times.push_back(took);
    }
  }

  std::ostringstream out;
  out << "{\"results\":[";
  for (std::size_t c = 0; c < commands.size(); ++c) {
    out << (c ? "," : "") << "{\"command\":" << json_text(commands[c].name) << ",\"times\":[";
    for (std::size_t t = 0; t < commands[c].times.size(); ++t) {
      char number[32];
      std::snprintf(number, sizeof number, "%.9f", commands[c].times[t]);
      out << (t ? "," : "") << number;
    }
    out << "]}";
  }
  out << "]}\n";
  std::ofstream file(out_path, std::ios::trunc);
  file << out.str();
  if (!file) die("cannot write " + out_path);
  return 0;
}
