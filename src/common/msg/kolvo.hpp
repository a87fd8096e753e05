#pragma once
// The pane channel of the terminal multiplexer kolvo: where its executable
// lies, the error when it is missing, and how a message for a pane is framed.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace common::kolvo {

// The executable's file name in the home's bin folder.
inline constexpr std::string_view kExecutableName = "kolvo";

struct Driver {
  std::filesystem::path exe;
};

struct DriverError {
  std::error_code code;  // no_such_file_or_directory when the executable is missing
  std::string message;   // "kolvo.exe not found at " + the full path
};

// <home>/bin/kolvo (the bin folder is made when missing).
std::filesystem::path driver_path();

// The driver, when the executable's metadata can be read; otherwise the
// not-found error.
Result<Driver, DriverError> open_driver();

// "--- [INCOMING] message from <from> ---", one line feed, then the body with
// nothing after it.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace common::kolvo
