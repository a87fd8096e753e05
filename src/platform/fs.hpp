#pragma once
// File-system calls the standard library does not offer: owner-only folders
// and files, and writes that reach the disk before they are renamed.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::fs {

// Creates the folder and every missing level above it, each readable by the
// owner only. An existing folder (also one made a moment ago by another
// process) is success.
std::error_code make_private_dirs(const std::filesystem::path& path);

// Creates `path`, which must not exist, owner-only, writes `data`, and flushes
// it to the disk before closing.
std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view data);

// Reads the whole of the regular file at `path` into `out`. Anything else (a
// folder gives is_a_directory, a pipe or device invalid_argument) is refused
// without reading, so that a reader can never be left waiting on it.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

// Moves `from` over `to` in one step.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `path` an existing file (empty when new, owner-only); true when it
// exists afterwards.
bool touch(const std::filesystem::path& path);

}  // namespace platform::fs
