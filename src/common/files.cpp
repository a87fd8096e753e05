/*
 * Reads a whole file in binary mode, so no line-end translation changes its bytes, and checks
 * UTF-8 on top for text; for an empty file read_bytes gives an empty string, not nothing.
 */
#include "common/files.hpp"

#include <fstream>
#include <iterator>

#include "common/utf8.hpp"

namespace common::files {

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto data = read_bytes(path);
  if (!data || !utf8::is_valid(*data)) return std::nullopt;
  return data;
}

}  // namespace common::files
