#pragma once
// The passive context that ends every prompt the Psyche receives: blocks the
// wrapper composes for the Psyche's awareness only, never as instructions.
// The one kind is the list of Self's alarms still to come.

#include <string>
#include <string_view>

namespace live::wrapper {

// "" when Self has no alarm still to come (no alarm list, one that does not
// read or parse, or only alarms due now or earlier); otherwise
//   "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
//   one "  epoch <epoch>: <message as a quoted literal>\n" per alarm due after
//   now, in file order,
//   "File path: <the alarm list's path>\n[/PASSIVE_CONTEXT]\n".
// Reads only; `self_id` must have passed validate_id.
std::string compose_passive_context(std::string_view self_id);

}  // namespace live::wrapper
