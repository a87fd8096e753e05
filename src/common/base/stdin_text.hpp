#pragma once
// Reading the whole of standard input.

#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "common/base/result.hpp"

namespace common::stdin_text {

// Standard input to its end, as bytes. A read error gives the system's error;
// more than `limit` bytes give std::errc::file_too_large (reading stops there).
Result<std::string, std::error_code> read_stdin(
    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace common::stdin_text
