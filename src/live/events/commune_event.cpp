/*
 * Composes the commune event from shared helpers: one opens the element with timestamp and stamp,
 * one escapes the body, one joins the two.
 */
#include "live/events/commune_event.hpp"

#include "common/base/event_escape.hpp"
#include "common/msg/event_line.hpp"

namespace live::commune {

std::string commune_event(std::string_view timestamp, const common::git::Stamp& stamp,
                          std::string_view body) {
  return common::event_line::element(common::event_line::commune_open(timestamp, stamp),
                                     common::event_escape::event_body_escape(body));
}

}  // namespace live::commune
