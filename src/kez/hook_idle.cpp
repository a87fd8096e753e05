#include "kez/hook_idle.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "kez/hook_input.hpp"
#include "platform/fs.hpp"

namespace kez::hook_idle {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view self_id) {
  // The echo-commune summariser's own run must not start the cadence.
  if (common::env::non_empty("KEZ_ECHO_COMMUNE")) return;
  if (!common::id_validate::validate_id(self_id)) return;
  auto info = common::types::read_info_at(common::kezery::perch_dir(self_id));
  if (!info || info->state != common::types::PerchState::Live) return;
  if (info->session_id.empty()) return;
  const std::string psyche_id = std::string(self_id) + "-psyche";
  std::error_code ec;
  if (!fs::exists(fs::status(common::kezery::ready_file(psyche_id), ec))) return;
  // Made once, never rewritten: a new file only, so the creation time and
  // the modification time both stay those of the first idle notice.
  (void)platform::fs::write_new_file(common::kezery::perch_dir(psyche_id) / ".more-done", "");
}

int run(const cli::cmd::HookIdle&) {
  const std::string text = hook_input::read_text();
  auto fields = hook_input::string_fields(text, {"session_id", "notification_type"});
  if (fields.malformed) return 0;
  const auto& type = fields.values[1];
  if (type && *type != "idle_prompt") return 0;
  std::optional<std::string> self;
  if (const auto& session = fields.values[0]; session && !session->empty()) {
    self = common::perch_lookup::find_perch_by_session_only(*session);
  }
  if (!self) self = common::perch_lookup::find_perch_by_parent_pid();
  if (self) write_more_done_sentinel(*self);
  return 0;
}

}  // namespace kez::hook_idle
