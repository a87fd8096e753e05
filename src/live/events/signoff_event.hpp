#pragma once
// The `init_signoff` event: the control message that tells a Psyche
// wrapper that its Self is signing off. It carries the time of the signoff,
// the git stamp of the folder it was composed in, the context Self had stored
// up to then (live context and, when a project resolves, the project's) and,
// optionally, Self's final commune. Every sender composes it here.
//
// The event is one line: the context blocks and the final commune go
// through the body escaper (line feeds as "<br>", markup as entities), so
// that a listener prints it verbatim as one event and the wrapper recognises
// it; the wrapper undoes the escaping once when it builds the Psyche's prompt.

#include <optional>
#include <string>
#include <string_view>

#include "common/base/id_validate.hpp"
#include "common/records/git.hpp"

namespace live::signoff {

// The event around given context blocks:
// <EVENT type="init_signoff" timestamp="<ts>"<stamp attributes>>
// "Signoff initiated by Self<br><br>" <escaped blocks>
// [ "<br><br>FINAL COMMUNE:<br>" <escaped final commune> ] </EVENT>
// The timestamp is inserted as given.
std::string compose_init_signoff_event(std::string_view context_blocks, std::string_view timestamp,
                                       const common::git::Stamp& stamp,
                                       const std::optional<std::string>& final_commune);

// The same with Self's current context blocks, read now from the tracked
// store, Self's perch record and the current folder. `self_id` must already
// have passed validate_id. Never fails.
std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune);
// The same for an id checked where it came in.
std::string compose_init_signoff_payload(const common::id_validate::AgentId& self_id,
                                         std::string_view timestamp,
                                         const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune);

}  // namespace live::signoff
