#pragma once
// Two steps of the SessionStart hook for sessions that outlive a plug-in
// update. The version trampoline points the session's `$KEZ` and `$LIVE` at
// the newest installed version folder and copies that version's executable
// and hooks file back into the running (older) one, since Claude Code may go
// on loading this session's hooks from there. The settings sync mirrors the
// final `KEZ` and `LIVE` into the `env` object of the user's Claude Code
// settings.
//
// Installed layout: <plug-in folder>/<X.Y.Z>/bin/<exe name> as the plug-in
// is shipped (<config>/plugins/cache/<marketplace>/zut/<X.Y.Z>/bin/kez), or
// <plug-in folder>/<X.Y.Z>/<exe name>; the hooks file is
// <plug-in folder>/<X.Y.Z>/hooks/hooks.json; a version folder Claude Code
// marked for removal holds `.orphaned_at`. Both steps write only lines that
// begin "[kez] " on standard error, and files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/base/json.hpp"
#include "common/base/version.hpp"

namespace kez::version_trampoline {

using common::version::parse_version;
using common::version::Version;

// Where an executable (its path with forward slashes) lies in an installed
// version folder: the folder holding the version folders, the version
// folder's name and its version, and the executable's path inside it
// ("kez" or "bin/kez").
struct InstalledPlace {
  std::string plugin_dir;
  std::string version_name;
  Version version;
  std::string exe_in_version;
};
// Nothing when the executable lies in no version folder (a build folder).
std::optional<InstalledPlace> installed_place(std::string_view exe);

// The name of the version folder to move to from the running one at
// `place`: the folder that Claude Code's manifest at `manifest` names as the
// plug-in's install (common::handoff::install_record), when it is a sibling
// of the running version folder, named by the record's version, newer than
// the running version and not marked orphaned, and its `exe_in_version` is a
// copy of the plug-in this user installed
// (common::handoff::is_trusted_cache_file). Nothing otherwise: a folder that
// merely lies beside the running one, however new, is not taken.
std::optional<std::string> choose_installed(const InstalledPlace& place,
                                            const std::filesystem::path& manifest);

// Copies `from` over `to` through a temporary sibling and a rename (a
// running executable cannot be written in place; on Windows, where it cannot
// be renamed over either, it is moved aside first), keeping the source's
// permission bits less any group or other write bit. The error text on
// failure; the target is then as it was.
std::optional<std::string> copy_over(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Claude Code serves the plug-in of a marketplace added from a local folder
// in place, from that folder (a build tree, which the next build replaces),
// while it installs a copy into its cache and names that copy in its
// manifest of installed plug-ins. A session whose hooks run `exe` (forward
// slashes, version `running_version`) from outside any version folder has
// its commands (a listener, a live agent's wrapper) run the installed copy:
// the path text of its executable, when the manifest at `manifest` names one
// (common::handoff::installed_copy) of this version or newer that is not
// `exe` itself; nothing otherwise.
std::optional<std::string> installed_instead(std::string_view exe, std::string_view running_version,
                                             const std::filesystem::path& manifest);

// The trampoline for the executable at `exe` (forward slashes), the
// environment file `env_file` and Claude Code's manifest `manifest`, if any:
// from a version folder, to the installed sibling (choose_installed) with
// the backfill, whose hooks file is taken only under the same rule as the
// executable; from anywhere else, to the installed copy (installed_instead),
// silently. Without a manifest nothing moves.
void version_trampoline_for(std::string_view exe,
                            const std::optional<std::filesystem::path>& env_file,
                            const std::optional<std::filesystem::path>& manifest);
// The same for the running executable, CLAUDE_ENV_FILE and the manifest of
// the client's configuration folder.
void version_trampoline();

// The settings with `env.KEZ` and `env.LIVE` set to the expected values, every
// other key (and every other variable of `env`) kept in its place; nothing
// when they already hold them or `current` is not an object.
std::optional<common::json::Json> compute_settings_update(const common::json::Json& current,
                                                          std::string_view expected_kez,
                                                          std::string_view expected_live);

// Mirrors the environment file's last KEZ value into
// <USERPROFILE or HOME>/.claude/settings.json.
void sync_settings_json();

}  // namespace kez::version_trampoline
