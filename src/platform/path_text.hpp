#pragma once
// Paths to and from the program's own text, which is UTF-8 everywhere. On
// Windows a path is UTF-16 and the standard library's narrow conversions go
// through the ANSI code page, so every path made from text or shown as text
// goes through these instead.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A path from UTF-8 text. On Windows each ill-formed part of the text becomes
// U+FFFD; elsewhere the bytes are taken as they are.
std::filesystem::path path_from_utf8(std::string_view text);

// The path's text as UTF-8. On Windows each unpaired surrogate becomes
// U+FFFD; elsewhere these are the path's own bytes, which need not be valid
// UTF-8.
std::string path_utf8(const std::filesystem::path& path);

// As path_utf8, with the separators written as forward slashes.
std::string generic_path_utf8(const std::filesystem::path& path);

// The path's final name as path_utf8 gives it; "" when it has none.
std::string file_name_utf8(const std::filesystem::path& path);

// A C stream on the file at `path`, opened as std::fopen does with `mode`
// ("rb", "wb", ...), the path handed to the system as it is (on Windows as
// UTF-16); nullptr with errno set when it cannot be opened.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

}  // namespace platform
