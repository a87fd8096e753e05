#pragma once
// After a clear or a compact Claude Code starts a new session in the same
// window: the SessionStart hook re-introduces it to its perch instead of the
// ordinary resume step and, for a live Self, asks the Psyche for a forced
// echo commune over the prior session's transcript with
// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true source=<clear|compact>".

#include <optional>
#include <string>
#include <string_view>

namespace kez::reorientation {

bool is_claude_uuid_shape(std::string_view text);

// The control message body; nothing when the prior id has not the uuid shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token);

// Sends it from `self_id` to `<self_id>-psyche`, or says on standard error
// "[FIRE-EC] malformed prior_session, skipping" and sends nothing.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token);

// The perch to re-orient: the one recording KEZ_SESSION_ID, else the perch
// of the owning Claude Code process. The by-session look-up here never
// records anything: the owning perch holds the new session id already, and
// KEZ_SESSION_ID may still name the prior one.
std::optional<std::string> resolve_agent_id_for_reorientation();

// True when the session was re-oriented (the context line printed); the hook
// then ends.
bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session_id);

}  // namespace kez::reorientation
