/*
 * Converts between UTF-8 text and the wide native path by way of std::u16string, which the utf16
 * helpers work on. Copying unit by unit to and from std::wstring loses nothing, because wchar_t is
 * 16 bits on Windows.
 */
#include "platform/path_text.hpp"

#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace platform {

namespace {

std::string wide_to_utf8(const std::wstring& wide) {
  return utf16::to_utf8(std::u16string(wide.begin(), wide.end()));
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  std::u16string wide = utf16::from_utf8(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.native()); }

std::string generic_path_utf8(const std::filesystem::path& path) {
  return wide_to_utf8(path.generic_wstring());
}

std::string file_name_utf8(const std::filesystem::path& path) {
  return wide_to_utf8(path.filename().native());
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
  // Widening char by char holds only for ASCII, which fopen modes are.
  const std::string narrow(mode);
  return _wfopen(win32::long_form(path).c_str(),
                 std::wstring(narrow.begin(), narrow.end()).c_str());
}

}  // namespace platform
