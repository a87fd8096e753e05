/*
 * Writes the program's text to standard output and standard error, and prepares text for display.
 * Status lines, warnings and fatal messages all end in write_stderr_line, which adds the line feed
 * and flushes; status text passes through stderr_colour first. The only state kept between calls
 * is the set of warning keys already printed.
 */
#include "common/base/output.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/base/unicode_class.hpp"
#include "common/base/utf8.hpp"
#include "platform/terminal.hpp"

namespace common::output {

namespace {

constexpr char kEsc = '\x1b';

// Each line goes out in one write so that lines of processes sharing the
// stream do not interleave mid-line.
void write_stderr_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Only ESC followed by "[" starts a sequence; any other ESC is copied. ESC "[36mhi" gives
    // "hi": "3" and "6" are skipped as parameters, "m" as the final byte.
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) <= 0x3F) {
        ++i;
      }
      // A byte outside the final range stays in the text, and a sequence cut off by the end of
      // input is dropped.
      if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
          static_cast<unsigned char>(s[i]) <= 0x7E) {
        ++i;
      }
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool write_stdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The flush comes first so that it runs even after a short write, and it brings out errors that
  // buffering had hidden.
  return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
}

std::string stderr_colour(std::string_view code, std::string_view text) {
  // A file or a pipe keeps the text as it is: whatever reads it is no
  // terminal that would show the colour.
  if (!platform::stderr_is_terminal()) return std::string(text);
  std::string out = "\x1b[";
  out.append(code);
  out.push_back('m');
  out.append(text);
  out.append("\x1b[0m");
  return out;
}

void kez_status(std::string_view text) { write_stderr_line(stderr_colour("36", text)); }

void kez_status(std::string_view symbol, std::string_view text) {
  std::string content(symbol);
  content.push_back(' ');
  content.append(text);
  kez_status(content);
}

void warning(std::string_view text) {
  std::string line = "WARNING: ";
  line.append(text);
  write_stderr_line(std::move(line));
}

void warning_once(std::string_view key, std::string_view text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> printed;
  {
    // The lock covers only the set, so no thread waits on another's output. The key alone decides:
    // a second text under the same key is not printed.
    std::lock_guard lock(mutex);
    if (!printed.emplace(key).second) return;
  }
  warning(text);
}

void fatal(std::string_view message) {
  write_stderr_line(std::string(message));
  // Exit runs static destructors but does not unwind the callers' locals.
  std::exit(1);
}

std::string debug_quote(std::string_view text) {
  // The loop advances by char_length, which is 0 for an ill-formed sequence and would never end,
  // so it walks the repaired copy.
  const std::string valid = utf8::lossy(text);
  std::string_view rest = valid;
  std::string out = "\"";
  while (!rest.empty()) {
    const std::size_t n = utf8::char_length(rest);
    const char32_t c = utf8::decode_first(rest);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (unicode_class::is_grapheme_extend(c) || !unicode_class::is_printable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(rest.substr(0, n));
        }
    }
    rest.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace common::output
