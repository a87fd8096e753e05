#include "common/text_file.hpp"

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>

#include "common/utf8.hpp"

namespace common {

namespace {

// The reason an open or read failed: the C library's last error when it left
// one, else what the file system says about the path.
std::error_code failure_of(const std::filesystem::path& path, int saved_errno) {
  if (saved_errno != 0) return {saved_errno, std::generic_category()};
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return ec;
  if (!std::filesystem::exists(status)) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  // A folder may open as a file and then fail only while it is read.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return err(std::make_error_code(std::errc::is_a_directory));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(failure_of(path, errno));
  std::ostringstream text;
  try {
    errno = 0;
    text << in.rdbuf();
  } catch (const std::exception&) {
    return err(failure_of(path, errno));
  }
  if (in.bad()) return err(failure_of(path, errno));
  std::string content = std::move(text).str();
  if (!utf8::is_valid(content)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

}  // namespace common
