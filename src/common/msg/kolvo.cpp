/*
 * Finds the multiplexer's executable with a fresh look at the disk on each open, and separately
 * builds pane text, without starting or sending anything.
 */
#include "common/msg/kolvo.hpp"

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"

namespace common::kolvo {

std::filesystem::path driver_path() { return kezery::bin_dir() / kExecutableName; }

Result<Driver, DriverError> open_driver() {
  auto exe = driver_path();
  std::error_code ec;
  const auto st = std::filesystem::status(exe, ec);
  // Any failed status, denied access included, gives the same not-found error; the cause in `ec`
  // is dropped.
  if (ec || !std::filesystem::exists(st)) {
    return err(DriverError{std::make_error_code(std::errc::no_such_file_or_directory),
                           "kolvo.exe not found at " + utf8::lossy(platform::path_utf8(exe))});
  }
  return Driver{std::move(exe)};
}

std::string frame_message(std::string_view from, std::string_view body) {
  std::string text = "--- [INCOMING]";
  text += " message from ";
  text += from;
  text += " ---\n";
  // With an empty body the text ends at the header's line feed.
  text += body;
  return text;
}

}  // namespace common::kolvo
