/*
 * Moves a session onto a newer installed copy of the plug-in by editing files. The running
 * executable's path text is split into plug-in folder, version and inner path; a newer sibling
 * that qualifies has its path written to the environment file, then its executable and hooks file
 * copied back. An executable outside a version folder only gets the environment file repointed.
 * The settings sync shares no variables with that step: it rereads the environment file, so it has
 * to run afterwards to pick up the new path.
 */
#include "kez/version_trampoline.hpp"

#include <cstdio>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/text_file.hpp"
#include "common/home/atomic_write.hpp"
#include "common/msg/handoff.hpp"
#include "kez/env_file.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"

namespace kez::version_trampoline {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::fprintf(stderr, "[kez] %s\n", line.c_str()); }

// Links are not followed, so a link to nothing still counts as present.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Points the file's KEZ and LIVE lines at `exe`; a failure leaves it as it
// was.
void repoint_env_file(const std::optional<fs::path>& env_file, std::string_view exe) {
  if (!env_file) return;
  if (auto contents = common::text_file::read_text_file(
          *env_file, common::text_file::FileKind::ClientEnvFile)) {
    // No rewritten text means no write. The write's own result is dropped, so the trampoline goes
    // on to the backfill either way.
    if (auto rewritten = env_file::rewrite_exports(*contents, exe)) {
      (void)common::atomic_write::atomic_write_string(*env_file, *rewritten);
    }
  }
}

}  // namespace

std::optional<std::string> choose_installed(const InstalledPlace& place, const fs::path& manifest) {
  auto record = common::handoff::install_record(manifest);
  // Strictly newer: a record of 1.2.3 does nothing for a running 1.2.3, and one of 1.2.2 never
  // moves the session back.
  if (!record || !(record->version > place.version)) return std::nullopt;
  const fs::path plugin_dir = platform::path_from_utf8(place.plugin_dir);
  if (!common::handoff::is_same_file(record->folder.parent_path(), plugin_dir)) return std::nullopt;
  const std::string name = platform::file_name_utf8(record->folder);
  // A name that does not parse gives an empty optional, which also differs from the record's
  // version, so it is refused here.
  if (parse_version(name) != record->version) return std::nullopt;
  // The path the session is given, as the running executable spells it.
  const fs::path chosen = plugin_dir / platform::path_from_utf8(name);
  if (present(chosen / ".orphaned_at")) return std::nullopt;
  if (!common::handoff::is_trusted_cache_file(
          manifest, chosen / platform::path_from_utf8(place.exe_in_version))) {
    return std::nullopt;
  }
  return name;
}

// The target may be the very program that runs this (or a listener started
// from it), which some systems let be moved but not replaced.
std::optional<std::string> copy_over(const fs::path& from, const fs::path& to) {
  if (auto copied = common::atomic_write::atomic_copy_program(from, to); !copied) {
    return copied.error().message();
  }
  return std::nullopt;
}

std::optional<InstalledPlace> installed_place(std::string_view exe) {
  // The path is read from its end. For "/p/zut/1.2.3/bin/kez", `folder` is first "bin", then
  // "1.2.3"; the result is plugin_dir "/p/zut", version_name "1.2.3" and exe_in_version "bin/kez".
  // A last slash at position 0 or at the very end is refused: no folder or no file name would be
  // left, and `last - 1` must not wrap.
  const auto last = exe.rfind('/');
  if (last == std::string_view::npos || last == 0 || last + 1 == exe.size()) return std::nullopt;
  const auto before = exe.rfind('/', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view folder = exe.substr(before + 1, last - before - 1);
  std::string exe_in_version(exe.substr(last + 1));
  std::size_t version_start = before + 1;
  if (folder == "bin") {
    // The plug-in as shipped keeps its executable in the bin folder of its
    // version folder.
    if (before == 0) return std::nullopt;
    const auto top = exe.rfind('/', before - 1);
    if (top == std::string_view::npos) return std::nullopt;
    folder = exe.substr(top + 1, before - top - 1);
    exe_in_version = "bin/" + exe_in_version;
    version_start = top + 1;
  }
  auto version = parse_version(folder);
  // A version folder at the top of the file system lies in no plug-in folder.
  if (!version || version_start < 2) return std::nullopt;
  // The substring stops before the slash, so plugin_dir carries no trailing one and callers add
  // it.
  return InstalledPlace{std::string(exe.substr(0, version_start - 1)), std::string(folder),
                        *version, std::move(exe_in_version)};
}

std::optional<std::string> installed_instead(std::string_view exe, std::string_view running_version,
                                             const fs::path& manifest) {
  auto running = parse_version(running_version);
  if (!running) return std::nullopt;
  const fs::path running_path = platform::path_from_utf8(exe);
  auto copy = common::handoff::installed_copy(manifest, running_path.filename());
  // An equal version is accepted here, unlike in choose_installed: the aim is to leave the folder
  // being run from, not only to upgrade.
  if (!copy || copy->version < *running) return std::nullopt;
  if (common::handoff::is_same_file(copy->executable, running_path)) return std::nullopt;
  return platform::generic_path_utf8(copy->executable);
}

void version_trampoline_for(std::string_view exe, const std::optional<fs::path>& env_file,
                            const std::optional<fs::path>& manifest) {
  auto place = installed_place(exe);
  if (!place) {
    if (!manifest) return;
    if (auto copy = installed_instead(exe, common::version::kVersion, *manifest)) {
      repoint_env_file(env_file, *copy);
    }
    return;
  }
  if (!manifest) return;
  const std::string& exe_name = place->exe_in_version;
  const std::string& running_name = place->version_name;
  const std::string& plugin_dir = place->plugin_dir;
  auto chosen = choose_installed(*place, *manifest);
  if (!chosen) return;
  const std::string new_path = plugin_dir + "/" + *chosen + "/" + exe_name;

  // Repointing comes before the backfill, so a failed copy below is only reported and does not
  // keep the session's variables on the old version.
  repoint_env_file(env_file, new_path);
  say("version trampoline: upgrading from " + running_name + " to " + *chosen);

  const fs::path running_dir =
      platform::path_from_utf8(plugin_dir) / platform::path_from_utf8(running_name);
  const fs::path chosen_dir =
      platform::path_from_utf8(plugin_dir) / platform::path_from_utf8(*chosen);
  // The copy lands at the same inner path: 1.2.4/bin/kez replaces 1.2.3/bin/kez. The running
  // folder keeps its old name, and installed_place reads the version from that name, so a later
  // run from there goes through these steps again.
  if (present(chosen_dir / platform::path_from_utf8(exe_name))) {
    if (auto error = copy_over(chosen_dir / exe_name, running_dir / exe_name)) {
      say("version trampoline: backfill binary failed: " + *error);
    }
  }
  const fs::path hooks = chosen_dir / "hooks" / "hooks.json";
  if (present(hooks)) {
    std::error_code ec;
    fs::create_directories(running_dir / "hooks", ec);
    // The hooks file names the commands Claude Code runs: it is taken only
    // under the same rule as the executable.
    std::optional<std::string> error;
    if (!common::handoff::is_trusted_cache_file(*manifest, hooks)) {
      error = "owned or writable by someone else, or reached through a link";
    } else {
      error = copy_over(hooks, running_dir / "hooks" / "hooks.json");
    }
    if (error) say("version trampoline: backfill hooks.json failed: " + *error);
  }
}

void version_trampoline() {
  auto exe = env_file::exe_path_text();
  if (!exe) return;
  version_trampoline_for(*exe, env_file::path(), common::handoff::manifest_path());
}

std::optional<common::json::Json> compute_settings_update(const common::json::Json& current,
                                                          std::string_view expected_kez,
                                                          std::string_view expected_live) {
  if (!current.is_object()) return std::nullopt;
  auto env = current.find("env");
  if (env != current.end() && env->is_object()) {
    auto kez = env->find("KEZ");
    auto live = env->find("LIVE");
    if (kez != env->end() && live != env->end() && kez->is_string() && live->is_string() &&
        kez->get_ref<const std::string&>() == expected_kez &&
        live->get_ref<const std::string&>() == expected_live) {
      // Both values already match; the empty result makes sync_settings_json leave the file
      // unwritten. A value that is not a string counts as a mismatch.
      return std::nullopt;
    }
  }
  common::json::Json updated = current;
  // Indexing creates a missing `env` as null; that, or an `env` of another type, becomes an empty
  // object. With {"KEZ":"/a","X":"1"} and expected values "/b" and "/b live", `env` ends as
  // {"KEZ":"/b","X":"1","LIVE":"/b live"}.
  auto& target = updated["env"];
  if (!target.is_object()) target = common::json::Json::object();
  target["KEZ"] = std::string(expected_kez);
  target["LIVE"] = std::string(expected_live);
  return updated;
}

void sync_settings_json() {
  auto file = env_file::path();
  if (!file) return;
  auto contents =
      common::text_file::read_text_file(*file, common::text_file::FileKind::ClientEnvFile);
  if (!contents) return;
  auto kez = env_file::parse_kez_from_env_file(*contents);
  if (!kez) return;
  // LIVE is derived from KEZ, not read from the environment file, so the pair written to the
  // settings agrees.
  const std::string expected_live = *kez + " live";

  // USERPROFILE is asked first everywhere; where it is not the user's own
  // folder's variable, that one (HOME) is asked next.
  std::optional<fs::path> home;
  if (auto profile = common::env::text("USERPROFILE")) {
    home = platform::path_from_utf8(*profile);
  } else {
    home = platform::user_profile_dir();
  }
  if (!home || home->empty()) {
    say("settings.json sync: no home dir");
    return;
  }
  fs::path settings = *home / ".claude" / "settings.json";
  auto text =
      common::text_file::read_text_file(settings, common::text_file::FileKind::ClientSettings);
  // A failed read stops here, so the sync edits an existing settings file but does not create one.
  if (!text) {
    say("settings.json sync: file missing, skipping");
    return;
  }
  auto parsed = common::json::parse(*text);
  // Text that does not parse to an object is left as it stands, since writing over it would lose
  // the user's settings.
  if (!parsed || !parsed->is_object()) {
    say("settings.json sync: malformed JSON, skipping");
    return;
  }
  auto updated = compute_settings_update(*parsed, *kez, expected_live);
  if (!updated) return;
  std::string rendered;
  // The text is built in full before the file is touched, so a throw leaves the settings as they
  // were.
  try {
    rendered = common::json::dump_pretty(*updated);
  } catch (const std::exception& e) {
    say(std::string("settings.json sync: serialize failed: ") + e.what());
    return;
  }
  // A settings file that is a link (kept with the user's other dotfiles)
  // stays one: the new text replaces the file it points to.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(settings, ec))) {
    auto target = fs::canonical(settings, ec);
    if (!ec) settings = target;
  }
  if (auto written = common::atomic_write::atomic_write_string(settings, rendered); !written) {
    say("settings.json sync: write failed: " + written.error().message());
    return;
  }
  say("synced settings.json env: KEZ=" + *kez + " LIVE=" + expected_live);
}

}  // namespace kez::version_trampoline
