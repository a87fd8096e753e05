#pragma once
// Reading a stored context file of the tracked store (an agent's live slice, a
// project slice) without the precedence marker line that the context router
// writes into it, so that the marker never reaches a reader of the context.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace common::stored_context {

// The longest file of the store that is read (a live context, a project
// slice, a memory format, a sessions log): what one message carries, the
// most that a Psyche's save, a slice or Self's words lawfully hold. A file
// past it is refused before it is read, so a Psyche that grows one (a sparse
// gigabyte costs it nothing) cannot hold every reader for seconds and
// gigabytes.
inline constexpr std::uint64_t kMaxStoredFileBytes = 16'777'215;

// A file of the store as its bytes: the file itself, never what a link in
// its place points to (too_many_symbolic_link_levels: a Psyche could point
// one at any file the user can read, whose bytes would then be shown and
// committed); a regular file (invalid_argument otherwise, at once); at most
// kMaxStoredFileBytes (file_too_large, read no further than that).
Result<std::string, std::error_code> read_store_bytes(const std::filesystem::path& path);
// The same as UTF-8 text (illegal_byte_sequence otherwise).
Result<std::string, std::error_code> read_store_text(const std::filesystem::path& path);
// Why a file of the store was not read, for a report: "a link, not
// followed", "longer than N bytes", "a folder", "not a regular file", or the system's
// own text.
std::string unreadable_reason(std::error_code error);

// The length of the front matter at the start of `text`, both fences
// included: "---" and a line feed at the first byte, closed by the first
// "\n---\n" after it, with at most 10 lines between the fences. Nothing when
// the text does not begin with one.
std::optional<std::size_t> front_matter_length(std::string_view text);

// The file's whole UTF-8 text with at most one marker line removed: a line
// beginning "<!-- zut:source=" that stands right after a front matter ("---"
// and a line feed, closed by the first "\n---\n" after it, at most 10 lines
// between the fences), or, without such a front matter, on line 1. The line
// goes with its line feed; everything else comes back byte for byte. Read as
// read_store_text reads; its error is returned unchanged, so a missing file
// stays told apart (no_such_file_or_directory).
Result<std::string, std::error_code> read_context_body_stripped(const std::filesystem::path& path);
// The same stripping of a text already read.
std::string strip_marker_line(const std::string& text);

}  // namespace common::stored_context
