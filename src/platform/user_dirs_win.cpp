#include <cstdlib>

#include "platform/user_dirs.hpp"

// A stand-in until the home on Windows lands with the text helpers.
namespace platform {

std::optional<std::filesystem::path> user_data_dir() {
  const wchar_t* data = _wgetenv(L"LOCALAPPDATA");
  if (data == nullptr || *data == L'\0') return std::nullopt;
  return std::filesystem::path(data);
}

std::string_view no_user_data_dir_message() { return "LOCALAPPDATA must be set"; }

}  // namespace platform
