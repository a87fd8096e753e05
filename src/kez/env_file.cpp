/*
 * Builds, appends, reads back and rewrites the shell `export` lines of a session's environment
 * file. The line builder refuses a value that would break its line and escapes the rest; the KEZ
 * parser undoes those escapes, and the rewriter puts fresh KEZ and LIVE lines, made by the same
 * builder, in place of old ones. Parser and rewriter work on text alone: loading the file and
 * storing the result are the caller's part.
 */
#include "kez/env_file.hpp"

#include <vector>

#include "common/base/env.hpp"
#include "common/base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace kez::env_file {

namespace {

constexpr std::string_view kKezPrefix = "export KEZ=\"";

}  // namespace

std::optional<std::filesystem::path> path() {
  auto value = common::env::non_empty("CLAUDE_ENV_FILE");
  if (!value) return std::nullopt;
  return platform::path_from_utf8(*value);
}

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
  // The length 3 is given because the set holds a NUL, at which a view of the bare literal would
  // end.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string line = "export ";
  line += name;
  line += "=\"";
  for (char c : value) {
    // For example `a$b` is written as `a\$b`.
    if (c == '\\' || c == '"' || c == '$' || c == '`') line += '\\';
    line += c;
  }
  line += "\"\n";
  return line;
}

bool append(const std::filesystem::path& file, std::string_view text) {
  return !platform::fs::append_private(file, text);
}

std::optional<std::string> exe_path_text() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  // The generic form writes "/" for the separators of a system whose
  // separator is another character (Windows' backslash); a backslash that is
  // part of a file name here stays as it is.
  std::string text = platform::generic_path_utf8(*exe);
  if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> parse_kez_from_env_file(std::string_view contents) {
  std::optional<std::string> found;
  for (std::string_view line : common::utf8::split_lines(contents)) {
    if (!line.starts_with(kKezPrefix)) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = kKezPrefix.size(); i < line.size(); ++i) {
      char c = line[i];
      // The escaped character is taken as it is, so `\"` does not close the value; a backslash
      // that ends the line stands for itself.
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // A later closed line replaces an earlier find, as the last assignment wins in a shell; an
    // unclosed one leaves it standing.
    if (closed) found = std::move(value);
  }
  return found;
}

std::optional<std::string> rewrite_exports(std::string_view contents, std::string_view exe) {
  auto kez = export_line("KEZ", exe);
  std::string live_value(exe);
  live_value += " live";
  auto live = export_line("LIVE", live_value);
  if (!kez || !live) return std::nullopt;
  std::string out;
  for (std::string_view line : common::utf8::split_lines(contents)) {
    // Shorter than kKezPrefix by the quote, so an unquoted KEZ line is replaced too.
    if (line.starts_with("export KEZ=")) {
      out += *kez;
    } else if (line.starts_with("export LIVE=")) {
      out += *live;
    } else {
      out += line;
      out += '\n';
    }
  }
  // An empty file becomes one line feed, as a file of one empty line.
  if (out.empty()) out.push_back('\n');
  return out;
}

}  // namespace kez::env_file
