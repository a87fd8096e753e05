/*
 * Derives the user's folders from XDG_DATA_HOME and HOME, read afresh on each call.
 */
#include "platform/user_dirs.hpp"

#include <string>

#include "platform/env.hpp"
#include "platform/path_text.hpp"

namespace platform {

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = env::get(name);
  // Folding empty into unset lets the next variable be tried: an empty XDG_DATA_HOME with
  // HOME=/home/a gives /home/a/.local/share.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (auto data = non_empty_env("XDG_DATA_HOME")) return path_from_utf8(*data);
  if (auto home = non_empty_env("HOME")) return path_from_utf8(*home) / ".local" / "share";
  return std::nullopt;
}

std::string_view no_user_data_dir_message() { return "XDG_DATA_HOME or HOME must be set"; }

std::optional<std::filesystem::path> user_profile_dir() {
  // Read without non_empty_env, so an empty HOME gives an empty path here, though user_data_dir
  // rejects it.
  auto home = env::get("HOME");
  if (!home) return std::nullopt;
  return path_from_utf8(*home);
}

std::string_view user_profile_variable() { return "HOME"; }

}  // namespace platform
