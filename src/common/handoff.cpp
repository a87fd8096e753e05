/*
 * Finds an installed copy of the running program that should take over from it, and can run a
 * program in this one's place. The search goes from the plug-in manifest's JSON to the install
 * folder named there, then to a file in it with the running program's own name; a step that fails
 * gives nothing, which means no hand-off. Finding and starting are separate: handoff_available
 * starts no process, and the caller passes a path to spawn_and_wait_inherit_stdio.
 */
#include "common/handoff.hpp"

#include "common/env.hpp"
#include "common/text_file.hpp"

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

}  // namespace

std::optional<std::string> extract_install_path(const json::Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(std::string(PLUGIN_ID));
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  // Only the first record counts; later ones are not looked at even when this one lacks a usable
  // path.
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

std::optional<fs::path> manifest_path() {
  std::optional<fs::path> config;
  if (auto dir = env::non_empty("CLAUDE_CONFIG_DIR")) {
    config = fs::path(*dir);
  } else if (auto home = env::non_empty("HOME")) {
    config = fs::path(*home) / ".claude";
  }
  if (!config) return std::nullopt;
  return *config / "plugins" / "installed_plugins.json";
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  // Comparing names first needs no disk access and also works for paths that do not exist:
  // "/a/./b/" equals "/a/b". Only canonical sees through symbolic links and "..", and its failure
  // counts as different files.
  if (components(a) == components(b)) return true;
  std::error_code ec_a, ec_b;
  auto ca = fs::canonical(a, ec_a);
  auto cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return false;
  return ca == cb;
}

std::optional<fs::path> handoff_target(const fs::path& manifest, const fs::path& running) {
  auto text = text_file::read_text_file(manifest);
  if (!text) return std::nullopt;
  auto parsed = json::parse(text.value());
  if (!parsed) return std::nullopt;
  auto install = extract_install_path(parsed.value());
  if (!install) return std::nullopt;
  // A relative folder would name a different program in every folder the
  // process happens to run in.
  fs::path folder(*install);
  if (!folder.is_absolute() || running.filename().empty()) return std::nullopt;
  fs::path candidate = folder / running.filename();
  std::error_code ec;
  // The error_code overload turns a missing or unreadable candidate into false instead of an
  // exception.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  // Without this check the installed copy would find itself as the target and could hand off to
  // itself again and again.
  if (is_same_file(candidate, running)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> handoff_available() {
  auto manifest = manifest_path();
  auto running = platform::current_executable();
  if (!manifest || !running) return std::nullopt;
  return handoff_target(*manifest, *running);
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

platform::EnvList environment_with(std::string_view name, std::string_view value) {
  auto env = platform::current_environment();
  // Dropping existing entries first leaves the name in the list exactly once. The list is a copy;
  // this process's own environment stays as it was.
  std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
  env.emplace_back(std::string(name), std::string(value));
  return env;
}

common::Result<platform::ExitStatus, std::string> spawn_and_wait_inherit_stdio(
    const fs::path& executable, const std::vector<std::string>& args,
    const std::vector<EnvOverride>& env) {
  platform::SpawnRequest request;
  // A bare name would be looked up on the search path instead.
  request.program = executable.has_parent_path() ? executable.string()
                                                 : (fs::path(".") / executable).string();
  request.args = args;
  for (const auto& [name, value] : env) request.env.push_back({name, value});
  request.inherit_input = true;
  request.stdout_mode = platform::OutputMode::Inherit;
  request.stderr_mode = platform::OutputMode::Inherit;
  // A stop meant for this process is meant for the successor that took its
  // place.
  request.pass_on_stop = true;
  auto run = platform::run_captured(request);
  // Only a failure to run the program is an error; a nonzero exit comes back as an ordinary status
  // for the caller to judge.
  if (!run) return common::err(run.error().message());
  return run->status;
}

}  // namespace common::handoff
