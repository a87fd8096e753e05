// A program that stands in for another one (`claude`, a fake `kez`) in the
// process tests, on every platform: copied under the name it stands for, it
// does what the file `<its name>.answer` beside it says, one step a line, in
// order (see stand_in.hpp for the steps). Scripts would do on POSIX, but
// they do not run on Windows, and one program keeps both platforms' tests
// the same.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/utf16.hpp"
#else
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

void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& line : lines) out << line << '\n';
}

int run(const std::vector<std::string>& args) {
  const auto self = platform::current_executable();
  if (!self) {
    std::cerr << "stand-in: cannot find its own file\n";
    return 125;
  }
  const fs::path folder = self->parent_path();
  auto answer_path = *self;
  answer_path.replace_extension(".answer");
  std::ifstream answer(answer_path, std::ios::binary);
  if (!answer) {
    std::cerr << "stand-in: no " << platform::path_utf8(answer_path) << "\n";
    return 125;
  }
  std::string line;
  while (std::getline(answer, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string text = space == std::string::npos ? "" : unescape(line.substr(space + 1));
    const fs::path file = folder / platform::path_from_utf8(text);
    if (step == "out") {
      std::cout << text << '\n' << std::flush;
    } else if (step == "err") {
      std::cerr << text << '\n' << std::flush;
    } else if (step == "record-args") {
      write_lines(file, args);
    } else if (step == "record-stdin") {
      std::ofstream(file, std::ios::binary)
          << std::string(std::istreambuf_iterator<char>(std::cin), {});
    } else if (step == "record-env") {
      write_lines(file, environment());
    } else if (step == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
    } else if (step == "exit") {
      return std::stoi(text);
    } else {
      std::cerr << "stand-in: unknown step: " << line << "\n";
      return 125;
    }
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
