/*
 * Derives the user's folders from LOCALAPPDATA and USERPROFILE, with the profile folder as the
 * fallback base for application data.
 */
#include "platform/user_dirs.hpp"

#include <string>

#include "platform/env.hpp"
#include "platform/path_text.hpp"

namespace platform {

std::optional<std::filesystem::path> user_data_dir() {
  if (auto local = env::get("LOCALAPPDATA"); local && !local->empty()) {
    return path_from_utf8(*local);
  }
  // A profile of C:\Users\a gives C:\Users\a\AppData\Local; an empty one still counts as found,
  // unlike an empty LOCALAPPDATA above.
  if (auto profile = user_profile_dir()) return *profile / "AppData" / "Local";
  return std::nullopt;
}

std::string_view no_user_data_dir_message() {
  return "LOCALAPPDATA or USERPROFILE must be set on Windows";
}

std::optional<std::filesystem::path> user_profile_dir() {
  auto profile = env::get("USERPROFILE");
  if (!profile) return std::nullopt;
  return path_from_utf8(*profile);
}

std::string_view user_profile_variable() { return "USERPROFILE"; }

}  // namespace platform
