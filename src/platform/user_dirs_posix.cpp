#include "platform/user_dirs.hpp"

#include <cstdlib>

namespace platform {

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* data = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(data);
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::string_view no_user_data_dir_message() { return "XDG_DATA_HOME or HOME must be set"; }

}  // namespace platform
