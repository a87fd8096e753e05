#include "live/wrapper/boot_row.hpp"

#include <cstdint>
#include <optional>

#include "common/base/id_validate.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/session_log.hpp"
#include "live/context/context.hpp"

namespace live::wrapper {

void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid) {
  if (!common::id_validate::validate_id(self_id)) return;
  const auto status = live::context::read_psyche_status(self_id);
  const std::uint32_t gen = status ? status->generation : 1;
  // Each step is best effort: the fresh session runs whatever became of its rows.
  (void)common::session_log::seal_and_rotate(self_id, gen);
  (void)common::session_log::append_session_entry(self_id, session_uuid, "boot");
  common::kezery_tracked::bump_tracked_agent_info(self_id, "boot", {}, std::nullopt);
}

}  // namespace live::wrapper
