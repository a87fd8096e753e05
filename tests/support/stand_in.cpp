// A program that stands in for another one (`claude`, a fake `kez`) in the
// process tests, on every platform: copied under the name it stands for, it
// does what the file `<its name>.answer` beside it says, one step a line, in
// order (see stand_in.hpp for the steps). Scripts would do on POSIX, but
// they do not run on Windows, and one program keeps both platforms' tests
// the same.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/utf16.hpp"
#else
#include <fcntl.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

// "\n", "\t", "\e" (escape), "\\" and "\xHH" in a step's text.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'e') {
      out += '\x1b';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    const std::u16string_view wide(reinterpret_cast<const char16_t*>(p), wcslen(p));
    entries.push_back(platform::utf16::to_utf8(wide));
  }
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
#endif
  return entries;
}

// Written aside and moved into place: a test that finds the file reads it
// whole.
void write_file(const fs::path& file, const std::string& bytes, bool append = false) {
  if (append) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
    return;
  }
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }
  // Its name begins with a dot: a test that looks for names that begin
  // like the file's does not find it.
  const auto aside = file.parent_path() /
                     platform::path_from_utf8("." + platform::file_name_utf8(file) + ".part-" +
                                              std::to_string(platform::current_pid()));
  std::ofstream(aside, std::ios::binary) << bytes;
  std::error_code ec;
  fs::rename(aside, file, ec);
  if (ec) {
    // A system that renames over no file.
    fs::remove(file, ec);
    fs::rename(aside, file, ec);
  }
}

std::string lines_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  return text;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first word of a line and the rest after one space.
std::pair<std::string, std::string> split_word(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  return {line.substr(0, space), line.substr(space + 1)};
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One run: its arguments, what earlier steps kept, and where it stands.
class Run {
 public:
  Run(std::vector<std::string> args, fs::path folder)
      : args_(std::move(args)), folder_(std::move(folder)) {}

  // Runs one line; an exit status when the line ends the run.
  std::optional<int> step(const std::string& line) {
    const auto [step, rest] = split_word(line);
    // Conditions: a word, then the step they guard.
    if (step == "if-exists" || step == "if-missing" || step == "once" || step == "if-arg" ||
        step == "if-input" || step == "if-run") {
      const auto [word, guarded] = split_word(rest);
      const std::string what = text(word);
      bool holds = false;
      if (step == "if-exists") holds = fs::exists(file(what));
      if (step == "if-missing") holds = !fs::exists(file(what));
      if (step == "once" && !fs::exists(file(what))) {
        write_file(file(what), "");
        holds = true;
      }
      if (step == "if-arg") holds = std::find(args_.begin(), args_.end(), what) != args_.end();
      if (step == "if-input") holds = input().find(what) != std::string::npos;
      if (step == "if-run") holds = what == std::to_string(run_);
      return holds ? this->step(guarded) : std::nullopt;
    }
    if (step == "out" || step == "err") {
      (step == "out" ? std::cout : std::cerr) << text(rest) << '\n' << std::flush;
    } else if (step == "out-file" || step == "err-file") {
      (step == "out-file" ? std::cout : std::cerr) << read_file(file(text(rest))) << std::flush;
    } else if (step == "write" || step == "append") {
      const auto [name, words] = split_word(rest);
      write_file(file(text(name)), text(words) + '\n', step == "append");
    } else if (step == "touch") {
      if (!fs::exists(file(text(rest)))) write_file(file(text(rest)), "");
    } else if (step == "remove") {
      std::error_code ec;
      fs::remove(file(text(rest)), ec);
    } else if (step == "copy") {
      const auto [from, to] = split_word(rest);
      write_file(file(text(to)), read_file(file(text(from))));
    } else if (step == "wait-for") {
      while (!fs::exists(file(text(rest)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (step == "count") {
      const auto counter = file(text(rest));
      const auto kept = read_file(counter);
      run_ = (kept.empty() ? 0 : std::stoi(kept)) + 1;
      write_file(counter, std::to_string(run_) + '\n');
    } else if (step == "find-word") {
      const std::string prefix = text(rest);
      const auto& in = input();
      const auto at = in.find(prefix);
      word_ = "none";
      if (at != std::string::npos) {
        auto end = at + prefix.size();
        while (end < in.size() && std::isalnum(static_cast<unsigned char>(in[end]))) ++end;
        word_ = in.substr(at, end - at);
      }
    } else if (step == "record-args") {
      write_file(file(text(rest)), lines_of(args_));
    } else if (step == "record-stdin") {
      write_file(file(text(rest)), input());
    } else if (step == "record-env") {
      write_file(file(text(rest)), lines_of(environment()));
    } else if (step == "record-cwd") {
      write_file(file(text(rest)), platform::path_utf8(fs::current_path()) + '\n');
    } else if (step == "record-pid") {
      write_file(file(text(rest)), std::to_string(platform::current_pid()) + '\n');
    } else if (step == "run" || step == "run-fed" || step == "run-from") {
      auto words = words_of(rest);
      std::optional<std::string> fed;
      bool from_file = false;
      if (step == "run-fed" && !words.empty()) {
        fed = read_file(file(text(words.front())));
        words.erase(words.begin());
      }
      if (step == "run-from" && !words.empty()) {
        if (!take_input_from(file(text(words.front())))) {
          std::cerr << "stand-in: cannot open " << text(words.front()) << "\n";
          return 125;
        }
        from_file = true;
        words.erase(words.begin());
      }
      if (words.empty()) return fail(line);
      platform::SpawnRequest request;
      request.program = platform::path_utf8(program(text(words.front())));
      for (std::size_t i = 1; i < words.size(); ++i) {
        // Its own arguments handed on as they came, each one argument.
        if (words[i] == "{args}") {
          request.args.insert(request.args.end(), args_.begin(), args_.end());
        } else {
          request.args.push_back(text(words[i]));
        }
      }
      request.input = fed;
      request.inherit_input = from_file;
      // The caller's streams, and so the caller's group: what ends this run
      // ends the program it waits for.
      request.stdout_mode = platform::OutputMode::Inherit;
      request.stderr_mode = platform::OutputMode::Inherit;
      std::cout << std::flush;
      const auto ran = platform::run_captured(request);
      if (!ran) {
        std::cerr << "stand-in: cannot run " << request.program << "\n";
        status_ = -1;
      } else {
        status_ = ran->status.code();
      }
    } else if (step == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text(rest))));
    } else if (step == "exit") {
      return std::stoi(text(rest));
    } else if (step == "exit-file") {
      const auto kept = words_of(read_file(file(text(rest))));
      if (kept.empty()) return 0;
      if (kept.front() == "killed") end_as_killed();
      return std::stoi(kept.front());
    } else if (step == "kill") {
      end_as_killed();
    } else {
      return fail(line);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> args_;
  fs::path folder_;
  std::optional<std::string> input_;
  int run_ = 0;
  std::string word_ = "none";
  int status_ = 0;  // of the last program run

  static int fail(const std::string& line) {
    std::cerr << "stand-in: unknown step: " << line << "\n";
    return 125;
  }
  // Standard input, read whole the first time a step needs it.
  const std::string& input() {
    if (!input_) input_ = std::string(std::istreambuf_iterator<char>(std::cin), {});
    return *input_;
  }
  fs::path file(const std::string& name) const {
    const auto path = platform::path_from_utf8(name);
    return path.is_absolute() ? path : folder_ / path;
  }
  // A program by its file, or on Windows by its name without ".exe".
  fs::path program(const std::string& name) const {
#ifdef _WIN32
    if (!fs::exists(file(name))) return file(name + ".exe");
#endif
    return file(name);
  }
  // The escapes, then {n}, {pid}, {word}, {status}, {args} and {env:NAME}.
  std::string text(const std::string& raw) const {
    const std::string plain = unescape(raw);
    std::string out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const auto close = plain[i] == '{' ? plain.find('}', i) : std::string::npos;
      if (close == std::string::npos) {
        out += plain[i];
        continue;
      }
      const std::string name = plain.substr(i + 1, close - i - 1);
      if (name == "n") {
        out += std::to_string(run_);
      } else if (name == "pid") {
        out += std::to_string(platform::current_pid());
      } else if (name == "status") {
        out += std::to_string(status_);
      } else if (name == "word") {
        out += word_;
      } else if (name == "args") {
        for (std::size_t a = 0; a < args_.size(); ++a) out += (a ? " " : "") + args_[a];
      } else if (name.starts_with("env:")) {
        out += platform::env::get(name.substr(4)).value_or("");
      } else {
        out += plain[i];
        continue;
      }
      i = close;
    }
    return out;
  }
  // FILE, opened, as this run's standard input from now on (for a program
  // run after it to read as it will).
  static bool take_input_from(const fs::path& input) {
#ifdef _WIN32
    HANDLE h = CreateFileW(input.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE && SetStdHandle(STD_INPUT_HANDLE, h);
#else
    const int fd = ::open(input.c_str(), O_RDONLY);
    if (fd < 0) return false;
    if (fd == STDIN_FILENO) return true;  // its input was closed
    const bool moved = ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    ::close(fd);
    return moved;
#endif
  }
  [[noreturn]] static void end_as_killed() {
    std::cout << std::flush;
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 1);
#else
    raise(SIGKILL);
#endif
    std::_Exit(1);
  }
};

int run(const std::vector<std::string>& args) {
  const auto self = platform::current_executable();
  if (!self) {
    std::cerr << "stand-in: cannot find its own file\n";
    return 125;
  }
  auto answer_path = *self;
  answer_path.replace_extension(".answer");
  std::ifstream answer(answer_path, std::ios::binary);
  if (!answer) {
    std::cerr << "stand-in: no " << platform::path_utf8(answer_path) << "\n";
    return 125;
  }
  Run one(args, self->parent_path());
  std::string line;
  while (std::getline(answer, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (const auto status = one.step(line)) return *status;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(platform::utf16::to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
