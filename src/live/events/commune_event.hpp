#pragma once
// live/events: what Self sends its Psyche, composed once for every sender.
//
// The `commune` event: a communal update from Self to its Psyche as one
// event line. `live commune` sends it and the wrapper composes it for a
// commune dropped as a file, so both go through here.

#include <string>
#include <string_view>

#include "common/records/git.hpp"

namespace live::commune {

// <EVENT type="commune" timestamp="<ts>"<stamp attributes>><body></EVENT>:
// the timestamp as given, the stamp as Stamp::event_attrs renders it, the body
// through the body escaper, so that it can neither close the element nor
// break the line.
std::string commune_event(std::string_view timestamp, const common::git::Stamp& stamp,
                          std::string_view body);

}  // namespace live::commune
