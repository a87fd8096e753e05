#pragma once
// Reading a whole file of UTF-8 text, with the file-system error kept as it is
// so that callers can tell a missing file from other failures.

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.hpp"

namespace common {

// The file's whole content. A file that cannot be opened or read gives the
// system's error (no_such_file_or_directory for a missing one); content that
// is not valid UTF-8 gives std::errc::illegal_byte_sequence.
Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace common
