#pragma once
// Which drop file the wrapper acts on.
//
// A notice names a path, and anyone can put a notice into the Psyche's
// inbox, so the wrapper acts only on the one file a drop of that kind can
// be: the regular file `<kind>` names in the `.claude` folder of Self's
// project (the folder Self's perch record names), links and ".." in the
// notice's path resolved. Any other path is refused without being read.

#include <filesystem>
#include <optional>
#include <string_view>

namespace live::wrapper {

// The drop file a notice may name for Self and kind: the `.claude` folder of
// the project that Self's perch record names, links resolved, joined with
// "<self id>-<kind>.md"; nothing when the record names no folder or the
// folder cannot be resolved.
std::optional<std::filesystem::path> expected_drop_path(std::string_view self_id,
                                                        std::string_view kind);

// Whether `path` is that file: its folder, resolved, is the expected folder,
// its name the expected name, and it is not itself a link.
bool is_self_drop_path(std::string_view self_id, std::string_view kind,
                       const std::filesystem::path& path);

}  // namespace live::wrapper
