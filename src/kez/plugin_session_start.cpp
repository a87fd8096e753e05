#include "kez/plugin_session_start.hpp"

#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "kez/env_file.hpp"
#include "kez/hook_input.hpp"
#include "kez/reorientation.hpp"
#include "kez/resume.hpp"
#include "kez/version_trampoline.hpp"

namespace kez::plugin_session_start {

namespace {

// The input's session id, when the text is well formed for it and the id is
// not empty.
std::optional<std::string> session_id_of(std::string_view input) {
  if (input.empty()) return std::nullopt;
  auto fields = hook_input::string_fields(input, {"session_id"});
  if (fields.malformed || !fields.values[0] || fields.values[0]->empty()) return std::nullopt;
  return fields.values[0];
}

}  // namespace

bool write_env_vars() {
  auto exe = env_file::exe_path_text();
  if (!exe) return false;
  auto file = env_file::path();
  if (!file) return false;
  auto kez = env_file::export_line("KEZ", *exe);
  auto live = env_file::export_line("LIVE", *exe + " live");
  if (!kez || !live) return false;
  return env_file::append(*file, *kez + *live);
}

void write_session_id(std::string_view input) {
  auto session = session_id_of(input);
  if (!session || !common::id_validate::is_uuid_shape(*session)) return;
  auto file = env_file::path();
  if (!file) return;
  if (auto line = env_file::export_line("KEZ_SESSION_ID", *session)) {
    (void)env_file::append(*file, *line);
  }
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
  if (!session_id_of(input)) return std::nullopt;
  auto id = common::perch_lookup::find_perch_by_parent_pid();
  if (!id || !common::id_validate::validate_id(*id)) return std::nullopt;
  auto info = common::types::read_info_at(common::kezery::perch_dir(*id));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

void refresh_info_json_session_id(std::string_view input) {
  auto session = session_id_of(input);
  if (!session) return;
  auto id = common::perch_lookup::find_perch_by_session(*session);
  if (!id) id = common::perch_lookup::find_perch_by_parent_pid();
  if (!id) return;
  common::perch_lookup::patch_session_id(*id, *session);
}

std::string session_context(const std::optional<std::string>& pick,
                            const std::vector<std::string>& blocks) {
  std::string context = pick.value_or("");
  for (const auto& block : blocks) {
    if (!context.empty() && context.back() != '\n') context += '\n';
    context += block;
  }
  return context;
}

void run_with(std::string_view input, bool accepted, const auto_pick::SpecSource& spec) {
  write_session_id(input);
  const auto prior = snapshot_prior_session_id(input);
  refresh_info_json_session_id(input);
  version_trampoline::version_trampoline();
  version_trampoline::sync_settings_json();
  if (reorientation::inject_reorientation_if_needed(input, prior)) return;

  // The look-up runs whatever the input, before the gate.
  const bool attached = common::perch_lookup::find_perch_by_parent_pid().has_value();
  const auto pick = auto_pick::auto_pick_for(input, attached, spec);
  // The session-resume step gets the same text: bad input is answered with
  // nothing, as by every hook, while empty input shows the blocks.
  std::vector<std::string> blocks;
  if (accepted && resume::input_shows_blocks(input)) blocks = resume::active_perch_blocks();
  const std::string context = session_context(pick, blocks);
  if (!context.empty()) hook_input::write_out(hook_input::session_start_line(context));
}

int run(const cli::cmd::PluginSessionStart&) {
  // One short start that builds many paths under the home: its folders are
  // checked once.
  const common::kezery::FolderCheckScope folder_checks;
  // Read after the first step, once: every later step is handed this text.
  (void)write_env_vars();
  const auto accepted = hook_input::read_accepted_text();
  run_with(accepted.value_or(std::string()), accepted.has_value(), auto_pick::live_picker_spec());
  return 0;
}

}  // namespace kez::plugin_session_start
