#pragma once
// UTF-8 checks and lossy decoding of bytes from outside (environment, files,
// child output).

#include <string>
#include <string_view>
#include <vector>

namespace common::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s);
// The first byte at or after `i` of `buf[0, n)` that is not ASCII, or `n`;
// ASCII is skipped a word at a time.
std::size_t skip_ascii(const char* buf, std::size_t i, std::size_t n);
// Length of the well-formed UTF-8 character at the start of `s`; 0 when `s`
// is empty or does not begin with one.
std::size_t char_length(std::string_view s);

// The code point of the well-formed character at the start of `s`; U+FFFD
// when `s` is empty or does not begin with one.
char32_t decode_first(std::string_view s);

// At most the first `max_chars` characters of `s` (counted by their leading
// bytes, so a cut never splits a character).
std::string_view prefix_chars(std::string_view s, std::size_t max_chars);

// The parts of `s` between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view s);

// The lines of `s`, split at line feeds, one carriage return before each line
// feed dropped; no empty line after a final line feed, none for "".
std::vector<std::string_view> split_lines(std::string_view s);

// The text with every ill-formed part replaced by one U+FFFD.
std::string lossy(std::string_view s);

// The text without Unicode white space at its start, its end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// ASCII letters lowered, every other byte kept, so positions stay the same.
std::string ascii_lower(std::string_view s);

}  // namespace common::utf8
