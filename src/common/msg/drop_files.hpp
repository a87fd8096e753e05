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

// What tells one state of a drop file from another: the file itself (a
// file written in its place is another one) and its length and time of last
// change (an append, a rewrite in place).
struct DropVersion {
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const DropVersion&) const = default;
};

// The version of the regular file at `path` itself; nothing for a link, for
// anything else, or when it cannot be read.
std::optional<DropVersion> drop_version(const std::filesystem::path& path);

// A drop file as the listener announces it: its kind ("commune" or
// "signoff") and its canonical absolute path with forward slashes, such as
// /work/proj/.claude/alpha-commune.md; and the version it was found in.
struct DropEntry {
  std::string kind;
  std::string path;
  DropVersion version{};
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

// Where the wrapper puts a drop file it takes, beside it in the same folder:
// "<name>.taken". Renamed there before it is read, the words taken are out
// of Self's way at once: what Self writes afterwards makes a new drop file,
// and nothing written before the rename is left behind to be taken again.
// The file stays there until its turn has run, so a wrapper that dies
// meanwhile leaves it for the next one.
std::filesystem::path taken_drop_file(const std::filesystem::path& drop);

// The longest drop file taken: its body goes on as one message.
std::uint64_t max_drop_bytes();

// A drop file's whole body: the file itself (a link in its place gives
// too_many_symbolic_link_levels), a regular file (a pipe or device gives
// invalid_argument at once), valid UTF-8, and no longer than max_drop_bytes
// (file_too_large, the file read no further than that).
common::Result<std::string, std::error_code> read_drop_body(const std::filesystem::path& path);

// The drop files of `id` that stand under the drop folder of `dir`, commune
// first: "<id>-commune.md", then "<id>-signoff.md", each with its version.
// Only regular files count (a link, a pipe or a folder of that name is
// skipped); one that cannot be resolved to its canonical path is given as
// joined. A missing or linked .claude folder gives nothing.
std::vector<DropEntry> scan_drop_files(const std::filesystem::path& dir, std::string_view id);

}  // namespace common::drop_files
