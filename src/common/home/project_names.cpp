/*
 * Derives project names from folders and git remotes. The nearest folder upwards that holds a
 * `.git` entry names the project, and the current folder's list may add a second name from its
 * remote `origin`. Names under the psyche folder whose git root is called "tracked" are held back
 * when a single path is resolved, which is also how an agent's recorded folder is turned into a
 * name.
 */
#include "common/home/project_names.hpp"

#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"

namespace common::project_names {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitSuffix = ".git";
constexpr std::string_view kTrackedName = "tracked";

// A remote address is outside input: what it yields is joined onto tracked
// store folders, so it must stay one folder name.
bool is_single_folder_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the text would end before that
  // character.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The path without trailing separators and "." components, which name the
// same folder; "/repo/./" is the folder "/repo".
fs::path without_trailing_dots(fs::path path) {
  // The `has_relative_path` test stops at a bare root, whose parent is itself and would loop
  // forever. "/repo/./" becomes "/repo/." and then "/repo", while a lone "." becomes empty.
  while (!path.empty() && path.has_relative_path() &&
         (path.filename().empty() || path.filename() == ".")) {
    path = path.parent_path();
  }
  return path;
}

std::optional<std::string> folder_name(const fs::path& folder) {
  std::string name = platform::file_name_utf8(folder);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A path that cannot be resolved is compared as it was given.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// True when `path` is `root` or lies below it, component by component.
bool is_at_or_under(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a text prefix
  // test would accept.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// "git@host:team/app.git" is cut at the slash and "host:app.git" at the colon; both give "app". An
// address ending in a slash leaves an empty name and gives nothing.
std::optional<std::string> parse_remote_basename(std::string_view address) {
  if (address.empty()) return std::nullopt;
  if (auto slash = address.rfind('/'); slash != std::string_view::npos) {
    address.remove_prefix(slash + 1);
  }
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    address.remove_prefix(colon + 1);
  }
  if (address.ends_with(kGitSuffix)) address.remove_suffix(kGitSuffix.size());
  if (!is_single_folder_name(address)) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> git_root_basename(const fs::path& path) {
  for (fs::path folder = without_trailing_dots(path); !folder.empty();) {
    // A `.git` file counts as well as a folder, as linked worktrees and submodules have one. The
    // search ends at the first hit, even if that folder's name is unusable.
    if (entry_exists(folder / ".git")) return folder_name(folder);
    fs::path parent = without_trailing_dots(folder.parent_path());
    // The root is its own parent, so the climb must end here.
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return std::nullopt;
}

std::optional<std::string> project_name_from_cwd_path(const fs::path& path) {
  auto name = git_root_basename(path);
  if (!name || *name != kTrackedName) return name;
  // Both sides are resolved first, so a link leading into the psyche folder is still recognised.
  if (is_at_or_under(canonical_or_same(path), canonical_or_same(kezery::psyche_dir())))
    return std::nullopt;
  return name;
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return {};
  auto root = git_root_basename(here);
  if (!root) {
    auto own = folder_name(without_trailing_dots(here));
    if (!own) return {};
    return {*own};
  }
  std::vector<std::string> names{*root};
  auto url = git::git_in_unbounded(here, {"remote", "get-url", "origin"});
  if (!url) return names;
  // The root's name comes first and the remote's is added only when it differs: folder "app-dev"
  // with remote "team/app.git" gives "app-dev", "app". If git fails, the root's name stands alone.
  if (auto remote = parse_remote_basename(*url); remote && *remote != *root) {
    names.push_back(*remote);
  }
  return names;
}

// Uses the folder stored in the agent's flat perch record, not the one this process runs in.
std::optional<std::string> resolve_self_project_name_via_info_cwd(std::string_view agent_id) {
  const auto info = types::read_info_at(kezery::perch_dir(agent_id));
  if (!info || !info->cwd) return std::nullopt;
  return project_name_from_cwd_path(platform::path_from_utf8(*info->cwd));
}

}  // namespace common::project_names
