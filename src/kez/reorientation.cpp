/*
 * Re-introduces a session to its perch after a clear or compact. The input is filtered first, then
 * the perch is found, its context printed, and for a live perch the control message goes to the
 * Psyche. The prior session id comes from the caller, which must read it before the new one
 * replaces it in the record.
 */
#include "kez/reorientation.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/base/env.hpp"
#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "kez/hook_input.hpp"
#include "kez/resume.hpp"
#include "live/wrapper/control.hpp"
#include "platform/env.hpp"

namespace kez::reorientation {

bool is_claude_uuid_shape(std::string_view text) {
  return common::id_validate::is_uuid_shape(text);
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token) {
  // The body is one line of fields parted by spaces; an id of this shape has no space that could
  // add or shift a field.
  if (!is_claude_uuid_shape(prior_uuid)) return std::nullopt;
  std::string body(live::wrapper::FIRE_ECHO_COMMUNE_NOW_PREFIX);
  body += prior_uuid;
  body += " forward_to_self=true source=";
  body += source_token;
  return body;
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token) {
  auto body = build_fire_echo_commune_body(prior_uuid, source_token);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  common::delivery::deliver_body(std::string(self_id) + "-psyche", self_id, *body);
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
  // A session id that matches no perch does not end the search; the owning process is tried next.
  if (auto session = common::env::non_empty("KEZ_SESSION_ID")) {
    if (auto id = common::perch_lookup::find_perch_by_session_only(*session)) return id;
  }
  return common::perch_lookup::find_perch_by_parent_pid();
}

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session_id) {
  if (input.empty()) return false;
  auto fields = hook_input::string_fields(input, {"source", "agent_type"});
  if (fields.malformed) return false;
  const auto& source = fields.values[0];
  if (fields.values[1]) return false;
  if (platform::env::get("CLAUDE_CODE_TEAM_NAME")) return false;
  // A missing source differs from both words and leaves here too, so the dereference below always
  // has a value.
  if (source != "clear" && source != "compact") return false;
  const std::string token = *source;
  auto id = resolve_agent_id_for_reorientation();
  // The id names the perch's folder and the Psyche's inbox.
  if (!id || !common::id_validate::validate_id(*id)) return false;
  const auto info = common::types::read_info_at(common::kezery::perch_dir(*id));
  // A record that cannot be read counts as not live: the session gets the listener text and no
  // message is sent.
  const bool is_live = info && info->state == common::types::PerchState::Live;
  hook_input::write_out(
      hook_input::session_start_line(resume::reorientation_context(*id, is_live)));
  // Without a usable prior id only the echo commune is dropped; the context is already printed, so
  // the result stays true.
  if (is_live && prior_session_id) dispatch_fire_echo_commune(*id, *prior_session_id, token);
  return true;
}

}  // namespace kez::reorientation
