/*
 * Composes the init_signoff event, a fixed opening sentence followed by escaped text. Both payload
 * overloads fetch the current context blocks for an id and hand everything to
 * compose_init_signoff_event, so the form of the event is settled in one place.
 */
#include "live/events/signoff_event.hpp"

#include "common/base/event_escape.hpp"
#include "common/msg/event_line.hpp"
#include "live/context/context_blocks.hpp"

namespace live::signoff {

std::string compose_init_signoff_event(std::string_view context_blocks, std::string_view timestamp,
                                       const common::git::Stamp& stamp,
                                       const std::optional<std::string>& final_commune) {
  // The break tags in the fixed parts are added outside the escaper, which would turn them into
  // visible text. Given text passes through it exactly once, since the reader undoes one level.
  std::string body = "Signoff initiated by Self<br><br>";
  body += common::event_escape::event_body_escape(context_blocks);
  // Presence decides, not content: an empty final commune still gets its heading.
  if (final_commune) {
    body += "<br><br>FINAL COMMUNE:<br>";
    body += common::event_escape::event_body_escape(*final_commune);
  }
  return common::event_line::element(common::event_line::init_signoff_open(timestamp, stamp), body);
}

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
  return compose_init_signoff_event(echo_commune::build_current_context_blocks(self_id), timestamp,
                                    stamp, final_commune);
}

std::string compose_init_signoff_payload(const common::id_validate::AgentId& self_id,
                                         std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
  return compose_init_signoff_event(echo_commune::build_current_context_blocks(self_id), timestamp,
                                    stamp, final_commune);
}

}  // namespace live::signoff
