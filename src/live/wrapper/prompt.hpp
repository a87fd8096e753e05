#pragma once
// The prompt that the Psyche's Claude session receives for one inbound
// message. The session never sees transport framing: an EVENT element
// becomes a short header (its type, timestamp and the stamp of the folder it
// came from) followed by its body, decoded exactly once, so that what the
// sender wrote comes through byte for byte and a literal "</EVENT>" or a fake
// opening tag in the body is plain prose. Any other text is given unchanged.

#include <functional>
#include <string>
#include <string_view>

#include "common/records/git.hpp"

namespace live::wrapper {

// Takes one diagnostic line (without its line feed).
using DiagnosticSink = std::function<void(std::string_view line)>;

// The prompt for a message:
//   "Inbound <type> envelope at <timestamp>:\n  machine: <m>\n  project: <p>\n"
//   "  branch: <b>\n  head_sha: <h>\n\n<decoded body>"
// with "EVENT", "(no timestamp)" and "(unknown)" for absent attributes. The
// event, after leading white space, must begin with "<EVENT"; its opening
// tag ends at its first ">", its body at its last "</EVENT>" (what follows is
// dropped). Text that does not begin so comes back unchanged; an event
// without the ">", without a closer, or whose only closer stands inside the
// opening tag comes back unchanged too, after one "[STDIN] malformed
// envelope, passing through raw (...)" line on standard error that also goes
// to `diagnostics` when one is given.
std::string compose_llm_prompt_from_event(std::string_view event,
                                          const DiagnosticSink& diagnostics = {});

// The commune event of a commune drop file, byte for byte the one that
// `live commune` sends: `<EVENT type="commune" timestamp="<timestamp>"`, the
// stamp's attributes, ">", the body through the body escaper, "</EVENT>".
std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body);

}  // namespace live::wrapper
