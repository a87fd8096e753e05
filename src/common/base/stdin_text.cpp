/*
 * Collects standard input in blocks of 64 KiB and, after a short block, tells the end of the input
 * from a read error.
 */
#include "common/base/stdin_text.hpp"

#include <cerrno>
#include <cstdio>

namespace common::stdin_text {

Result<std::string, std::error_code> read_stdin(std::size_t limit) {
  std::string text;
  char buffer[65536];
  for (;;) {
    // Cleared before each read, so that a nonzero value below comes from the last block.
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (text.size() > limit) return err(std::make_error_code(std::errc::file_too_large));
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) {
    return err(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return text;
}

}  // namespace common::stdin_text
