/*
 * Saves a drop's body through the two-slice router and turns the outcome into log lines. The
 * commune and signoff paths differ in the kind, the subject and the report they build, and both
 * end in log_route. The two drop functions return nothing, so a failed route reaches their caller
 * only through the log and does not stop the turn that follows.
 */
#include "live/wrapper/drop_route.hpp"

#include <string>

#include "common/base/utf8.hpp"
#include "live/context/signoff_routing.hpp"
#include "live/wrapper/control.hpp"

namespace live::wrapper {

namespace {

// What became of the slices of a drop's body, in the wrapper's log.
void log_route(const WrapperState& state, std::string_view report,
               const context_route::RouteOutcome& outcome) {
  // The report is one string of several lines; splitting it gives each line a log entry of its
  // own.
  for (const auto line : common::utf8::split_lines(report)) state.log(line);
  if (!outcome.not_committed.empty())
    state.log_block(std::string(kFileDropTag) + "not committed:", outcome.not_committed);
}

std::string commune_route_report(std::string_view self_id,
                                 const context_route::RouteOutcome& outcome) {
  const std::string id(self_id);
  std::string lines = std::string(kFileDropTag) + "route_inbound_commune_body for " + id +
                      " (commune-inbound; live=" + outcome.live.debug() +
                      ", project=" + outcome.project.debug() + ")\n";
  // A report has one line, or two when a slice met an I/O error; the second repeats both slice
  // outcomes, so it can be read without the first.
  if (outcome.any_io_error()) {
    lines += std::string(kFileDropTag) + "route failed for " + id +
             " (commune continues): live=" + outcome.live.debug() +
             " project=" + outcome.project.debug() + "\n";
  }
  return lines;
}

}  // namespace

context_route::RouteOutcome route_inbound_commune_body(std::string_view self_id,
                                                       std::string_view body,
                                                       std::string_view source) {
  return context_route::route_two_slice_with_precedence(
      self_id, body, "commune-inbound", context_route::route_short_subject(body, "commune-inbound"),
      source);
}

void route_commune_drop(const WrapperState& state, std::string_view body) {
  const auto routed = route_inbound_commune_body(state.self_id, body, "direct");
  log_route(state, commune_route_report(state.self_id, routed), routed);
}

void route_signoff_drop(const WrapperState& state, std::string_view body) {
  // The outcome is kept because log_route needs it twice: in the report, and for the text that was
  // not committed.
  const auto routed = context_route::route_two_slice_with_precedence(
      state.self_id, body, "signoff", live::signoff::signoff_short_subject(body),
      context_route::kSourceDirect);
  log_route(
      state,
      live::signoff::signoff_route_report(state.self_id, routed, live::signoff::SliceForm::Debug),
      routed);
}

}  // namespace live::wrapper
