#include "common/msg/handoff.hpp"

#include <algorithm>

#include "common/base/env.hpp"
#include "common/base/text_file.hpp"
#include "common/base/version.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/user_dirs.hpp"

namespace common::handoff {

namespace {

// The components of a path without "." and the empty name of a trailing
// separator.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The plug-in's first install record, when every step has the right kind.
const json::Json* first_install_record(const json::Json& manifest) {
  if (!manifest.is_object()) return nullptr;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return nullptr;
  auto records = plugins->find(std::string(PLUGIN_ID));
  if (records == plugins->end() || !records->is_array() || records->empty()) return nullptr;
  const auto& first = records->front();
  return first.is_object() ? &first : nullptr;
}

std::optional<std::string> text_member(const json::Json* record, const char* key) {
  if (record == nullptr) return std::nullopt;
  auto member = record->find(key);
  if (member == record->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The path from `root` down to `inner`, when `inner` is spelled as `root`
// followed by at least one more name (separators and "." components aside);
// nothing otherwise.
std::optional<fs::path> below(const fs::path& root, const fs::path& inner) {
  const auto top = components(root);
  const auto all = components(inner);
  if (all.size() <= top.size() || !std::equal(top.begin(), top.end(), all.begin())) {
    return std::nullopt;
  }
  fs::path rest;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(top.size()); it != all.end(); ++it) {
    rest /= *it;
  }
  return rest;
}

}  // namespace

std::optional<std::string> extract_install_path(const json::Json& manifest) {
  return text_member(first_install_record(manifest), "installPath");
}

std::optional<std::string> extract_install_version(const json::Json& manifest) {
  return text_member(first_install_record(manifest), "version");
}

std::optional<fs::path> manifest_path() {
  std::optional<fs::path> config;
  if (auto dir = env::non_empty("CLAUDE_CONFIG_DIR")) {
    config = platform::path_from_utf8(*dir);
  } else if (auto home = platform::user_profile_dir(); home && !home->empty()) {
    config = *home / ".claude";
  }
  if (!config) return std::nullopt;
  return *config / "plugins" / "installed_plugins.json";
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b)) return true;
  std::error_code ec_a, ec_b;
  auto ca = fs::canonical(a, ec_a);
  auto cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return false;
  return ca == cb;
}

static_assert(text_file::rule_of(text_file::FileKind::PluginManifest).max_bytes == kMaxManifestBytes);

std::optional<InstallRecord> install_record(const fs::path& manifest) {
  auto text = text_file::read_text_file(manifest, text_file::FileKind::PluginManifest);
  if (!text) return std::nullopt;
  auto parsed = json::parse(text.value());
  if (!parsed) return std::nullopt;
  auto install = extract_install_path(parsed.value());
  auto installed_version = extract_install_version(parsed.value());
  if (!install || !installed_version) return std::nullopt;
  auto version = version::parse_version(*installed_version);
  if (!version) return std::nullopt;
  // A relative folder would name a different program in every folder the
  // process happens to run in.
  fs::path folder = platform::path_from_utf8(*install);
  if (!folder.is_absolute()) return std::nullopt;
  if (folder.filename().empty()) folder = folder.parent_path();
  return InstallRecord{std::move(folder), *version};
}

bool is_trusted_cache_file(const fs::path& manifest, const fs::path& file) {
  // Each ".." would be taken after whatever link stands before it.
  for (const auto& part : file) {
    if (part == "..") return false;
  }
  const fs::path config = manifest.parent_path().parent_path();
  if (config.filename().empty()) return false;
  // The path may spell the configuration folder as given or with the links
  // above it resolved (as the system names a running program); what lies
  // above that folder is the user's own business, what lies in it is not.
  std::optional<fs::path> rest = below(config, file);
  fs::path top = config;
  if (!rest) {
    std::error_code ec;
    const fs::path above = fs::canonical(config.parent_path(), ec);
    if (ec) return false;
    top = above / config.filename();
    rest = below(top, file);
  }
  if (!rest) return false;
  const auto names = components(*rest);
  const fs::path plugins = manifest.parent_path().filename();
  if (names.size() < 3 || names[0] != plugins || names[1] != "cache") return false;
  return platform::fs::is_private_file_below(top, *rest);
}

std::optional<InstalledCopy> installed_copy(const fs::path& manifest, const fs::path& exe_name) {
  auto record = install_record(manifest);
  if (!record || exe_name.empty()) return std::nullopt;
  for (const auto& place : {record->folder / "bin" / exe_name, record->folder / exe_name}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(place, ec))) continue;
    if (!is_trusted_cache_file(manifest, place)) return std::nullopt;
    return InstalledCopy{place, record->version};
  }
  return std::nullopt;
}

std::optional<fs::path> handoff_target(const fs::path& manifest, const fs::path& running,
                                       std::string_view running_version) {
  auto current = version::parse_version(running_version);
  if (!current) return std::nullopt;
  auto copy = installed_copy(manifest, running.filename());
  if (!copy || !(copy->version > *current)) return std::nullopt;
  if (is_same_file(copy->executable, running)) return std::nullopt;
  return copy->executable;
}

std::optional<fs::path> handoff_available() {
  auto manifest = manifest_path();
  auto running = platform::current_executable();
  if (!manifest || !running) return std::nullopt;
  return handoff_target(*manifest, *running, common::version::kVersion);
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

platform::EnvList environment_with(std::string_view name, std::string_view value) {
  auto env = platform::current_environment();
  std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
  env.emplace_back(std::string(name), std::string(value));
  return env;
}

common::Result<platform::ExitStatus, std::string> spawn_and_wait_inherit_stdio(
    const fs::path& executable, const std::vector<std::string>& args,
    const std::vector<EnvOverride>& env) {
  platform::SpawnRequest request;
  // A bare name would be looked up on the search path instead.
  request.program = executable.has_parent_path() ? platform::path_utf8(executable)
                                                 : platform::path_utf8(fs::path(".") / executable);
  request.args = args;
  for (const auto& [name, value] : env) request.env.push_back({name, value});
  request.inherit_input = true;
  request.stdout_mode = platform::OutputMode::Inherit;
  request.stderr_mode = platform::OutputMode::Inherit;
  // A stop meant for this process is meant for the successor that took its
  // place.
  request.pass_on_stop = true;
  auto run = platform::run_captured(request);
  if (!run) return common::err(run.error().message());
  return run->status;
}

}  // namespace common::handoff
