#pragma once
// Where this system keeps a user's application data, under which the tool's
// home lies when ZUT_HOME does not name one, and the user's own folder, under
// which Claude Code keeps its folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The user's data folder from the environment; nothing when it cannot be
// formed. Windows: %LOCALAPPDATA% (an empty value counts as unset), else
// %USERPROFILE%\AppData\Local (an empty USERPROFILE gives the relative
// AppData\Local). Elsewhere: $XDG_DATA_HOME, else $HOME/.local/share (an
// empty variable counts as unset). A value that is not valid Unicode counts
// as unset on Windows.
std::optional<std::filesystem::path> user_data_dir();

// Why user_data_dir gave nothing, for the fatal stop that follows.
std::string_view no_user_data_dir_message();

// The user's own folder: %USERPROFILE% on Windows, $HOME elsewhere; an empty
// value is given as it is (paths under it are then relative); nothing when
// the variable is unset.
std::optional<std::filesystem::path> user_profile_dir();

// The variable user_profile_dir reads, for messages.
std::string_view user_profile_variable();

}  // namespace platform
