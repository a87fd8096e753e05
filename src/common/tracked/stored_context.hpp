#pragma once
// Reading a stored context file of the tracked store (an agent's live slice, a
// project slice) without the precedence marker line that the context router
// writes into it, so that the marker never reaches a reader of the context.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace common::stored_context {

// The length of the front matter at the start of `text`, both fences
// included: "---" and a line feed at the first byte, closed by the first
// "\n---\n" after it, with at most 10 lines between the fences. Nothing when
// the text does not begin with one.
std::optional<std::size_t> front_matter_length(std::string_view text);

// The file's whole UTF-8 text with at most one marker line removed: a line
// beginning "<!-- zut:source=" that stands right after a front matter ("---"
// and a line feed, closed by the first "\n---\n" after it, at most 10 lines
// between the fences), or, without such a front matter, on line 1. The line
// goes with its line feed; everything else comes back byte for byte. A read
// error is returned unchanged, so a missing file stays told apart
// (no_such_file_or_directory); text that is not UTF-8 is an error too.
Result<std::string, std::error_code> read_context_body_stripped(const std::filesystem::path& path);
// The same stripping of a text already read.
std::string strip_marker_line(const std::string& text);

}  // namespace common::stored_context
