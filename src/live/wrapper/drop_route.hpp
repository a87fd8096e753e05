#pragma once
// A drop's body saved straight into the tracked store before the Psyche sees
// it: a commune as a direct write of the kind "commune-inbound", a signoff's
// final commune as `live signoff` saves it. What became of each slice goes
// to the wrapper's log.

#include <string_view>

#include "live/context/router.hpp"
#include "live/wrapper/state.hpp"

namespace live::wrapper {

// Routes a commune body unchanged into the tracked store with the kind
// "commune-inbound" and its first non-blank line (80 characters) as subject.
context_route::RouteOutcome route_inbound_commune_body(std::string_view self_id,
                                                       std::string_view body,
                                                       std::string_view source);

// Routes a commune drop's body as a direct write and logs what became of it.
void route_commune_drop(const WrapperState& state, std::string_view body);

// Routes a signoff drop's final commune as a direct write of the kind
// "signoff", whatever becomes of the final turn, and logs what became of it.
void route_signoff_drop(const WrapperState& state, std::string_view body);

}  // namespace live::wrapper
