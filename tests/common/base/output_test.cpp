/*
 * Pins down the text that the output helpers produce: stripping of terminal sequences, coloured
 * status lines, warnings, the fatal exit and quoted strings. Colour depends on where standard
 * error leads, so one callback runs twice, first with a pseudo-terminal in place of descriptor 2
 * and then under a capture. The rest compares plain strings.
 */
#include "common/base/output.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using common::output::strip_ansi;

TEST(StripAnsi, RemovesControlSequencesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A sequence starts at ESC followed by "[", so a lone ESC stays, and of two in a row only the
  // second opens one. A sequence cut off by the end of the text is dropped, while a control
  // character inside one ends it and is kept: ESC[1, line feed, x leaves the line feed and x.
  const Case cases[] = {
      {"plain text no escapes", "plain text no escapes"},
      {"\x1b[36m\xe2\x9c\x93 READY:alpha\x1b[0m", "\xe2\x9c\x93 READY:alpha"},
      {"a\x1b[1;31;48;5;200mb", "ab"},
      {"lone \x1b", "lone \x1b"},
      {"\x1b" "Xkeep", "\x1b" "Xkeep"},
      {"\x1b\x1b[0m", "\x1b"},
      {"cut \x1b[12", "cut "},
      {"cut \x1b[", "cut "},
      {"\x1b[1\nx", "\nx"},
      {"\x1b[1\x7f" "x", "\x7f" "x"},
      {"\x1b[?25l\x1b[2Jdone", "done"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

// What standard error shows while `write` runs with a pseudo-terminal in
// its place (raw, so that line feeds stay as they are written).
std::string on_a_terminal(const std::function<void()>& write) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // Text still buffered from earlier must leave before the switch, or it would show up on the
  // pseudo-terminal.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  // Nothing reads the other end until this returns, so the callback must write no more than the
  // terminal can buffer.
  write();
  // Flushed before the old descriptor returns, so that buffered text still reaches the terminal.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  std::string shown;
  char buffer[512];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(n));
    // Reading stops at the expected last line, with or without colour, so a callback passed here
    // should end by writing "plain".
    if (shown.ends_with("plain\x1b[0m\n") || shown.ends_with("plain\n")) break;
  }
  ::close(master);
  return shown;
}

TEST(KezStatus, CyanOnATerminalPlainElsewhere) {
  const auto write = [] {
    common::output::kez_status("\xe2\x9c\x93", "READY:alpha (zut v1.11.6)");
    common::output::kez_status("plain");
  };
  EXPECT_EQ(on_a_terminal(write),
            "\x1b[36m\xe2\x9c\x93 READY:alpha (zut v1.11.6)\x1b[0m\n"
            "\x1b[36mplain\x1b[0m\n");
  // A file (or a pipe) gets the text alone.
  testing::internal::CaptureStderr();
  write();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\xe2\x9c\x93 READY:alpha (zut v1.11.6)\nplain\n");
  EXPECT_EQ(common::output::stderr_colour("31", "x"), "x");
}

TEST(Warning, WarningOncePrintsTheFirstCallPerKey) {
  testing::internal::CaptureStderr();
  common::output::warning("disk low");
  // Keys are remembered between calls, so the names must be ones that nothing else in the same
  // process uses. The key decides, not the message: "second a" is dropped although its text is
  // new.
  common::output::warning_once("output-test-a", "first a");
  common::output::warning_once("output-test-a", "second a");
  common::output::warning_once("output-test-b", "first b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: disk low\nWARNING: first a\nWARNING: first b\n");
}

TEST(FatalDeathTest, PrintsTheMessageAndExitsWithStatusOne) {
  // The call runs in a child process, so its exit does not end the test run. The anchored pattern
  // also shows that no "WARNING: " prefix is added.
  EXPECT_EXIT(common::output::fatal("Failed to create kezery directory"),
              testing::ExitedWithCode(1), "^Failed to create kezery directory\n$");
}

}  // namespace

namespace {

TEST(DebugQuote, StringLiteralEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 'single' ok", R"("plain 'single' ok")"},
      {std::string("a\"b\\c\td\r\n\0e", 11), R"("a\"b\\c\td\r\n\0e")"},
      {"bell\a", R"("bell\u{7}")"},
      {"\x7f and \xc2\x85", R"("\u{7f} and \u{85}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"e\xcc\x81", R"("e\u{301}")"},                     // a combining mark
      {"\xc2\xa0|\xc2\xad|\xe2\x80\xa8", R"("\u{a0}|\u{ad}|\u{2028}")"},  // NBSP, soft hyphen, line separator
      {"\xe2\x80\x8d\xee\x80\x80\xcd\xb8", R"("\u{200d}\u{e000}\u{378}")"},  // format, private use, unassigned
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(common::output::debug_quote(text), quoted) << text;
  }
}

}  // namespace
