#pragma once
// The drop files a Self leaves for its Psyche in the `.claude` folder of its
// project (`<id>-commune.md`, `<id>-signoff.md`): where they may lie, and how
// their body is read. The listener announces them, the wrapper consumes them,
// and the stored context and `live start` read the ones still there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/result.hpp"

namespace common::drop_files {

// A drop file as the listener announces it: its kind ("commune" or
// "signoff") and its canonical absolute path with forward slashes, such as
// /work/proj/.claude/alpha-commune.md.
struct DropEntry {
  std::string kind;
  std::string path;
  bool operator==(const DropEntry&) const = default;
};

// The folder of `project` that drop files are taken from: its `.claude` when
// that is a real folder of the project itself; nothing when it is missing, not
// a folder, or a link (which could bring in files from anywhere the user can
// read).
std::optional<std::filesystem::path> project_drop_dir(const std::filesystem::path& project);

// The drop file of `id` of `kind` ("commune" or "signoff") in the drop folder
// of `project`; nothing when the project has no drop folder.
std::optional<std::filesystem::path> project_drop_file(const std::filesystem::path& project,
                                                       std::string_view id, std::string_view kind);

// The longest drop file taken: its body goes on as one message.
std::uint64_t max_drop_bytes();

// A drop file's whole body: the file itself (a link in its place gives
// too_many_symbolic_link_levels), a regular file (a pipe or device gives
// invalid_argument at once), valid UTF-8, and no longer than max_drop_bytes
// (file_too_large, the file read no further than that).
common::Result<std::string, std::error_code> read_drop_body(const std::filesystem::path& path);

// The drop files of `id` that stand under the drop folder of `dir`, commune
// first: "<id>-commune.md", then "<id>-signoff.md". Only regular files count
// (a link, a pipe or a folder of that name is skipped); one that cannot be
// resolved to its canonical path is given as joined. A missing or linked
// .claude folder gives nothing.
std::vector<DropEntry> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

}  // namespace common::drop_files
