#pragma once
// A fake program for the process tests, on every platform: the stand-in
// (stand_in.cpp) copied into a folder under the name it stands for, and
// what it does written beside it as `<name>.answer`, one step a line, run in
// order:
//
//   out TEXT            TEXT and a line feed on standard output
//   err TEXT            TEXT and a line feed on standard error
//   record-args FILE    its arguments into FILE, one a line
//   record-stdin FILE   the whole of its standard input into FILE
//   record-env FILE     its whole environment into FILE, one entry a line
//   sleep-ms N          waits N milliseconds
//   exit N              ends with status N (0 when no step ends it)
//
// A FILE is taken from the stand-in's folder unless it is absolute. TEXT
// and FILE read "\n", "\t", "\e" (escape), "\\" and "\xHH". A line that
// starts with "#" is a comment. A test that wants another answer for the
// next run writes the answer again.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.hpp"

namespace testenv {

// The name a program has on disk: `claude.exe` on Windows.
inline std::string program_file_name(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}

// Writes `answer` as what the stand-in `name` in `folder` does, installing
// it there first; gives the program's path.
inline std::filesystem::path install_fake(const std::filesystem::path& folder,
                                          const std::string& name, const std::string& answer) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path exe = folder / platform::path_from_utf8(program_file_name(name));
  if (!fs::exists(exe)) {
    fs::copy_file(platform::path_from_utf8(KEZ_TEST_STAND_IN), exe);
  }
  std::ofstream(folder / platform::path_from_utf8(name + ".answer"), std::ios::binary) << answer;
  return exe;
}

// A search path that finds the programs in `folder` first, then the
// system's own.
inline std::string path_with(const std::filesystem::path& folder) {
#ifdef _WIN32
  return platform::path_utf8(folder) + ";C:\\windows\\system32;C:\\windows";
#else
  return platform::path_utf8(folder) + ":/usr/bin:/bin";
#endif
}

}  // namespace testenv
