#pragma once
// Where this system keeps a user's application data, under which the tool's
// home lies when ZUT_HOME does not name one.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The user's data folder from the environment: $XDG_DATA_HOME, else
// $HOME/.local/share (an empty variable counts as unset); nothing when
// neither is set.
std::optional<std::filesystem::path> user_data_dir();

// Why user_data_dir gave nothing, for the fatal stop that follows.
std::string_view no_user_data_dir_message();

}  // namespace platform
