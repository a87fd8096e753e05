#pragma once
// Handing a running process over to a newer installed executable of the tool.
//
// Claude Code installs the plug-in into a cache folder of its own, one folder
// per version, and records the folder of the current install in its manifest
// of installed plug-ins. A long-running process that started from another
// executable (an older version folder) finds the current one here and hands
// off to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/result.hpp"
#include "common/base/version.hpp"
#include "platform/spawn.hpp"

namespace common::handoff {

namespace fs = std::filesystem;

// Set to "1" by the Psyche wrapper for its inner poll, which then leaves a
// pending hand-off to the wrapper.
inline constexpr const char* UNDER_WRAPPER_ENV = "KEZ_UNDER_WRAPPER";
// Present in the environment of a process started by a hand-off.
inline constexpr const char* HANDOFF_CHILD_ENV = "KEZ_HANDOFF_CHILD";
// Set to "1" for a wrapper started by its predecessor's hand-off.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "ZUT_WRAPPER_HANDOFF";
// The exit status of a poll that leaves a pending hand-off to its wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;
// The plug-in's id in Claude Code's manifest.
inline constexpr std::string_view PLUGIN_ID = "zut@dostra";

// The "installPath" of the first install record of the plug-in:
// manifest.plugins["zut@dostra"][0].installPath, each step of the right kind
// (an object, a non-empty array, an object, a text); nothing otherwise.
// Later records are never consulted.
std::optional<std::string> extract_install_path(const json::Json& manifest);

// The "version" text of that same first install record; nothing when the
// record is missing, of another shape, or has no text there.
std::optional<std::string> extract_install_version(const json::Json& manifest);

// Claude Code's manifest of installed plug-ins:
// <CLAUDE_CONFIG_DIR or $HOME/.claude>/plugins/installed_plugins.json;
// nothing when neither variable gives a folder.
std::optional<fs::path> manifest_path();

// True when the two paths are equal component by component (separators and
// "." components aside), whether or not anything exists there; otherwise
// true only when both resolve to the same canonical path.
bool is_same_file(const fs::path& a, const fs::path& b);

// The longest manifest that is read: hundreds of times what the records of
// a user's plug-ins take, and little enough that a file of any size costs
// its reader nothing.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// The plug-in's install record in the manifest at `manifest` (the file
// itself, not a link, of at most kMaxManifestBytes): its install folder,
// absolute, without a trailing separator, and its version, a plain X.Y.Z.
// A missing, oversized or malformed manifest, a record of another shape, a
// relative folder or another version text give nothing.
struct InstallRecord {
  fs::path folder;
  version::Version version;
};
std::optional<InstallRecord> install_record(const fs::path& manifest);

// Whether `file` may be run, or its text used, as a copy of the plug-in that
// this user installed: it lies in the plug-in cache beside the manifest
// (`<manifest folder>/cache`), its path reaching it from the client's
// configuration folder (the manifest folder's parent, or that folder with
// the links above it resolved) by plain names (no ".."), and from that
// configuration folder down to the file nothing is a link and everything is
// the user's own and no one else's to change
// (platform::fs::is_private_file_below). A copy that another user could
// have written or replaced would run that user's program as this one.
bool is_trusted_cache_file(const fs::path& manifest, const fs::path& file);

// The installed copy of the plug-in that the manifest at `manifest` names
// (install_record): its version and its executable of the name `exe_name`,
// the file of that name in the install folder's `bin` folder (where Claude
// Code's install of the plug-in keeps it), else directly in the install
// folder. Whatever path a manifest names is not run on trust: there is a
// copy only when that file is_trusted_cache_file.
struct InstalledCopy {
  fs::path executable;
  version::Version version;
};
std::optional<InstalledCopy> installed_copy(const fs::path& manifest, const fs::path& exe_name);

// The executable to hand off to, judged from the manifest at `manifest` for a
// process running `running`, which is version `running_version` (X.Y.Z): the
// installed copy's executable of the running one's name, when its version is
// strictly newer than the running one and it is not `running` itself.
std::optional<fs::path> handoff_target(const fs::path& manifest, const fs::path& running,
                                       std::string_view running_version);

// handoff_target for the real manifest, the running executable and this
// build's version, read afresh on every call.
std::optional<fs::path> handoff_available();

// Whether two environment-variable names are the same name. Names on this
// system are case-sensitive: only equal texts are the same name.
bool env_key_eq(std::string_view a, std::string_view b);

// The caller's whole environment without any entry whose name env_key_eq
// matches with `name`, and `name`=`value` appended last: the complete
// environment of a child that is to see exactly one such variable.
platform::EnvList environment_with(std::string_view name, std::string_view value);

// One variable set for the child, over the caller's environment.
using EnvOverride = std::pair<std::string, std::string>;

// Starts `executable` with `args` and the caller's environment with the
// overrides applied in order (nothing removed), sharing the caller's standard
// input, output and error, and waits for it to end however long it runs; a
// stop request (interrupt, terminate) that the caller receives meanwhile is
// passed on to the child. The error is the reason it could not be started or
// waited for.
common::Result<platform::ExitStatus, std::string> spawn_and_wait_inherit_stdio(
    const fs::path& executable, const std::vector<std::string>& args,
    const std::vector<EnvOverride>& env);

}  // namespace common::handoff
