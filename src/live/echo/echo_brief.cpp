/*
 * Turns each brief into one event text and passes it to the caller's delivery callbacks, counting
 * refusals instead of stopping at them.
 */
#include "live/echo/echo_brief.hpp"

#include "common/base/event_escape.hpp"
#include "common/msg/event_line.hpp"

namespace live::echo_commune {

const std::string_view kEchoCommuneNote = "Echo commune brief \u2014 auto-fired";

std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note, std::string_view body) {
  // Takes the body raw, since it is escaped here.
  return common::event_line::element(
      common::event_line::echo_commune_open(from, timestamp, stamp, note),
      common::event_escape::event_body_escape(body));
}

DispatchReport dispatch_commune_markers(const common::id_validate::AgentId& self_id,
                                        std::string_view psyche_id,
                                        const std::vector<std::string>& briefs,
                                        std::string_view timestamp, const Stamp& stamp,
                                        bool forward_to_self, const EchoDeliverers& deliver) {
  const std::string sender = self_id.str() + "-psyche";
  DispatchReport report;
  for (const auto& brief : briefs) {
    // An empty brief enters no count, so briefs_sent plus psyche_lost is the number of events
    // built, the total run_echo_commune reports on failure: 2 sent and 1 lost reads "1 of 3".
    if (brief.empty()) continue;
    const std::string event =
        compose_echo_commune(sender, timestamp, stamp, kEchoCommuneNote, brief);
    if (deliver.psyche(psyche_id, event)) {
      ++report.briefs_sent;
    } else {
      ++report.psyche_lost;
    }
    // Tried even when the Psyche copy was lost; without forward_to_self the callback is never
    // called.
    if (forward_to_self && !deliver.self(self_id, sender, event)) ++report.self_lost;
  }
  return report;
}

}  // namespace live::echo_commune
