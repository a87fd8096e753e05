#pragma once
// A fake program for the process tests, on every platform: the stand-in
// (stand_in.cpp) copied into a folder under the name it stands for, and
// what it does written beside it as `<name>.answer`, one step a line, run in
// order:
//
//   out TEXT              TEXT and a line feed on standard output
//   err TEXT              TEXT and a line feed on standard error
//   out-file FILE         FILE's bytes on standard output (none when missing)
//   err-file FILE         FILE's bytes on standard error
//   write FILE TEXT       TEXT and a line feed as the whole of FILE
//   append FILE TEXT      TEXT and a line feed at the end of FILE
//   touch FILE            FILE made empty when it does not exist
//   remove FILE           FILE removed when it exists
//   copy FILE TO          FILE's bytes as the whole of TO
//   wait-for FILE         waits until FILE exists
//   count FILE            the number in FILE (0 when missing) plus one,
//                         written back and kept as this run's number {n}
//   find-word PREFIX      keeps as {word} the first PREFIX in standard input
//                         with the letters and digits after it ("none")
//   record-args FILE      its arguments into FILE, one a line
//   record-stdin FILE     the whole of its standard input into FILE
//   record-env FILE       its whole environment into FILE, one entry a line
//   record-cwd FILE       its current folder and a line feed into FILE
//   record-pid FILE       its process id and a line feed into FILE
//   run PROGRAM ARG...    runs PROGRAM to its end (on Windows ".exe" may be
//                         left out), in this one's group, with its output
//                         streams and an empty input; {status} is then its
//                         exit status (-1 when ended from outside or not run);
//                         an ARG that is {args} alone hands on its own
//                         arguments as they came, each one argument
//   run-fed FILE PROGRAM ARG...   the same with FILE's bytes as its input
//   run-from FILE PROGRAM ARG...  the same with FILE itself as its input,
//                         opened for it to read as it will (a shell's <FILE:
//                         a named pipe is read only by PROGRAM)
//   sleep-ms N            waits N milliseconds
//   exit N                ends with status N (0 when no step ends it)
//   exit-file FILE        ends with the status FILE holds (0 when missing),
//                         as if killed when it holds "killed"
//   kill                  ends as if killed: by SIGKILL on POSIX; on Windows
//                         ended by the system at once, with status 1
//
// A step may be guarded by conditions, each a word before it, the step run
// only when they hold:
//
//   if-exists FILE   if-missing FILE   FILE is there, or is not
//   once FILE        FILE is not there, and is made now
//   if-arg WORD      one of its arguments is WORD
//   if-input WORD    its standard input holds WORD
//   if-run N         this run's number (see count) is N
//
// A FILE or PROGRAM is taken from the stand-in's folder unless it is
// absolute; files it writes are written aside and moved into place, so that
// a reader never sees one half written. Standard input is read only when a
// step needs it, then whole. Every TEXT, FILE and WORD reads "\n", "\t", "\e"
// (escape), "\\" and "\xHH" (a space in a word: "\x20"), then {n}, {pid},
// {word}, {status}, {args} (its arguments, a space between two) and
// {env:NAME} (a variable of its environment). A line that starts with "#"
// is a comment. A test that wants another answer for the next run writes
// the answer again.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env.hpp"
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

// `text` as one word of an answer that reads back as it stands: a Windows
// path's backslashes and a blank escaped.
inline std::string answer_word(const std::string& text) {
  std::string word;
  for (const char c : text) {
    if (c == '\\') {
      word += "\\\\";
    } else if (c == ' ') {
      word += "\\x20";
    } else {
      word += c;
    }
  }
  return word;
}

// A search path that finds the programs in `folder` first, then the
// system's own (on Windows the test's own search path, which finds git:
// under wine the harness put its bridge there).
inline std::string path_with(const std::filesystem::path& folder) {
#ifdef _WIN32
  return platform::path_utf8(folder) + ";" + platform::env::get("PATH").value_or("");
#else
  return platform::path_utf8(folder) + ":/usr/bin:/bin";
#endif
}

}  // namespace testenv
