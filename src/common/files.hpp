#pragma once
// Whole-file reads of state files. Readers treat a missing or unreadable file
// as absent, so these give nothing instead of an error.

#include <filesystem>
#include <optional>
#include <string>

namespace common::files {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// The file's text, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path);

}  // namespace common::files
