#pragma once
// The names a project goes by: the name of the folder that holds the
// repository's `.git` entry, and the name of the repository its `origin`
// remote points to. Nothing here reports an error or prints: a missing answer
// is an absent value or a shorter list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::project_names {

// The last segment of a remote address: after the last "/", then after the
// last ":", without a final ".git"; "git@host:org/repo.git",
// "https://host/org/repo.git" and "https://host/org/repo" all give "repo".
// Nothing for the empty text and for a segment that is not a single folder
// name (empty, ".", "..", or holding "\" or NUL), as in ".../" or ".../..".
// The text is not trimmed.
std::optional<std::string> parse_remote_basename(std::string_view address);

// The final name of the nearest folder, from `path` itself upwards, that holds
// an entry `.git` of any kind. The path is used as given, neither made
// absolute nor canonical. Nothing when no such folder exists, or when the one
// found has no final name ("/", a name ".." or one that is not valid UTF-8).
std::optional<std::string> git_root_basename(const std::filesystem::path& path);

// The project of a folder: its git root's name; never the folder's own name
// outside a repository. A git root named "tracked" that is the tracked store's
// root, or holds the path inside it, is no project.
std::optional<std::string> project_name_from_cwd_path(const std::filesystem::path& path);

// The names of the current folder's project: its git root's name, followed by
// the `origin` remote's repository name when that differs; outside a
// repository the current folder's own name alone (git is not run); empty when
// the current folder cannot be read. Waits for git without a time limit.
std::vector<std::string> derive_current_repo_names();

// The project of a Self agent from the folder ("cwd") recorded in its flat
// perch record; nothing when the record is missing, unreadable, does not parse
// or has no folder. `agent_id` must already have passed validate_id.
std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view agent_id);

}  // namespace common::project_names
