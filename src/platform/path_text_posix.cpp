/*
 * A path's native form here is already a narrow string, so bytes pass through without conversion
 * or checks, and text made into a path reads back identical.
 */
#include "platform/path_text.hpp"

namespace platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_utf8(const std::filesystem::path& path) { return path.native(); }

std::string generic_path_utf8(const std::filesystem::path& path) { return path.generic_string(); }

std::string file_name_utf8(const std::filesystem::path& path) { return path.filename().native(); }

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace platform
