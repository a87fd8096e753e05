#pragma once
// The `echo_commune` event of one brief, and its dispatch to the Psyche
// and, when asked, to Self.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/records/git.hpp"

namespace live::echo_commune {

using common::git::Stamp;

// "Echo commune brief — auto-fired"
extern const std::string_view kEchoCommuneNote;

// `<EVENT type="echo_commune" from="..." timestamp="..."` + the stamp's
// attributes + ` note="...">` + the escaped body + `</EVENT>`. Attribute
// values and the body are escaped, so nothing in a brief can close the
// element early or pass for another event.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note, std::string_view body);

// The two deliveries; each answers whether the message was taken (handed to
// the target's listener or stored in its spool).
struct EchoDeliverers {
  std::function<bool(std::string_view target, std::string_view event)> psyche;
  std::function<bool(std::string_view target, std::string_view from, std::string_view event)> self;
};

struct DispatchReport {
  std::size_t briefs_sent = 0;  // briefs whose Psyche copy was taken
  std::size_t psyche_lost = 0;  // Psyche copies not taken
  std::size_t self_lost = 0;    // Self copies not taken
};

// For each brief that is not empty, in order: one event from
// "<self_id>-psyche" with the timestamp, the stamp and kEchoCommuneNote, sent
// to `psyche_id` and then, with `forward_to_self`, the same text to
// `self_id` with sender "<self_id>-psyche".
DispatchReport dispatch_commune_markers(const common::id_validate::AgentId& self_id,
                                        std::string_view psyche_id,
                                        const std::vector<std::string>& briefs,
                                        std::string_view timestamp, const Stamp& stamp,
                                        bool forward_to_self, const EchoDeliverers& deliver);

}  // namespace live::echo_commune
