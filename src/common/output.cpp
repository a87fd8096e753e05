/*
 * Writes text to the standard streams and prepares text for display. Status lines, warnings and
 * the fatal message share one helper that adds the line feed and flushes stderr, while
 * write_stdout adds nothing and reports failure to its caller. Stripping and quoting touch no
 * stream.
 */
#include "common/output.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/utf8.hpp"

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
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      // Parameter bytes run up to one final byte, so "\x1b[36mhi" gives "hi". A sequence broken by
      // another byte loses only what was read so far: "\x1b[3\n" keeps the line feed.
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) <= 0x3F) {
        ++i;
      }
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
  // The flush comes first so that it runs even after a short write. The error flag is sticky, so
  // an earlier failure on stdout also gives false.
  return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
}

void kez_status(std::string_view text) {
  std::string line = "\x1b[36m";
  line.append(text);
  line.append("\x1b[0m");
  write_stderr_line(std::move(line));
}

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
    std::lock_guard lock(mutex);
    // The key alone decides: a second call with the same key prints nothing, even if its text
    // differs.
    if (!printed.emplace(key).second) return;
  }
  warning(text);
}

void fatal(std::string_view message) {
  write_stderr_line(std::string(message));
  std::exit(1);
}

std::string debug_quote(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the second range of control characters.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(valid[i + 1]));
      out += buf;
      // Steps over the second byte, which the escape already covers.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace common::output
