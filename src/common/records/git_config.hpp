#pragma once
// Reading git configuration files the way git reads them, for the few
// settings that decide how a repository is found and what its head shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::git_config {

// One "name = value" line: the section and the name in lower case, the
// subsection as written ("" when there is none), and the value with its
// quotes and escapes undone (nothing for a bare name, which means true).
struct Entry {
  std::string section;
  std::string subsection;
  std::string name;
  std::optional<std::string> value;
};

// The entries of a configuration file, in order; nothing when git would
// refuse the text (or when this reader cannot tell that it would not).
std::optional<std::vector<Entry>> parse(std::string_view text);

// A boolean setting as git takes it: true, yes, on, a bare name or a
// non-zero number; false, no, off, empty or zero. Nothing for anything else,
// which git refuses.
std::optional<bool> parse_bool(const std::optional<std::string>& value);

}  // namespace common::git_config
