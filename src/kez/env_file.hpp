#pragma once
// Claude Code's environment file of a session (`CLAUDE_ENV_FILE`): the
// `export` lines through which the session's shell commands get `$KEZ`,
// `$LIVE` and `KEZ_SESSION_ID`. A shell sources the file, so every value is
// written in double quotes with the characters that stay special there (`\`,
// `"`, `$` and the backquote) escaped by a backslash: no value is ever shell
// code. A value holding a line break is never written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kez::env_file {

// The file that CLAUDE_ENV_FILE names; nothing when it is unset or empty.
std::optional<std::filesystem::path> path();

// `export <name>="<value, escaped>"` and a line feed; nothing when the value
// holds a line feed, a carriage return or a NUL.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

// Appends the text to the file in one write, creating it (owner-only) when
// missing; true when written.
bool append(const std::filesystem::path& file, std::string_view text);

// The running executable's path in its generic form (separators written
// "/", as a shell wants them; a backslash in a name here stays); nothing
// when it cannot be found or holds a line break.
std::optional<std::string> exe_path_text();

// The value of the last line that begins `export KEZ="` and has a closing
// double quote (escapes undone); lines split at line feeds, a carriage
// return before one removed.
std::optional<std::string> parse_kez_from_env_file(std::string_view contents);

// The contents with every line that begins `export KEZ=` replaced by the
// KEZ line of `exe` and every one that begins `export LIVE=` by the LIVE
// line, other lines unchanged; lines joined by line feeds, one after the
// last. Nothing when `exe` cannot be written as a value.
std::optional<std::string> rewrite_exports(std::string_view contents, std::string_view exe);

}  // namespace kez::env_file
