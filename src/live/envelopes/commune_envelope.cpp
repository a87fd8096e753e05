/*
 * Builds the commune event as one string. Only the body is escaped here, so the timestamp must
 * already be fit to stand inside a quoted attribute.
 */
#include "live/envelopes/commune_envelope.hpp"

#include "common/base/event_escape.hpp"

namespace live::commune {

std::string commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp,
                             std::string_view body) {
  std::string out = "<EVENT type=\"commune\" timestamp=\"";
  out += timestamp;
  out += '"';
  out += stamp.event_attrs();
  out += '>';
  out += common::event_escape::event_body_escape(body);
  out += "</EVENT>";
  return out;
}

}  // namespace live::commune
