#include "live/context/signoff_routing.hpp"

#include <cstdio>

#include "common/base/utf8.hpp"

namespace live::signoff {

std::string signoff_short_subject(std::string_view message) {
  return context_route::route_short_subject(message, "signoff");
}

std::string slice_state_label(const SliceWriteState& state) {
  switch (state.kind) {
    case SliceWriteState::Kind::Written: return "written";
    case SliceWriteState::Kind::SkippedNoSlice: return "skipped(no-slice)";
    case SliceWriteState::Kind::SkippedHeldBack: return "skipped(held-back)";
    case SliceWriteState::Kind::SkippedNoProjectName: return "skipped(no-project-name)";
    case SliceWriteState::Kind::IoError: break;
  }
  return "io-error(" + state.text + ")";
}

std::string signoff_route_report(std::string_view self_id, const RouteOutcome& outcome,
                                 SliceForm form) {
  const auto shown = [form](const SliceWriteState& state) {
    return form == SliceForm::Label ? slice_state_label(state) : state.debug();
  };
  const std::string id(self_id);
  std::string lines = "[FILE-DROP] route_two_slice_signoff for " + id +
                      " (signoff; live=" + shown(outcome.live) +
                      ", project=" + shown(outcome.project) + ")\n";
  if (outcome.any_io_error()) {
    lines += "[FILE-DROP] route failed for " + id +
             " (signoff continues): live=" + outcome.live.debug() +
             " project=" + outcome.project.debug() + "\n";
  }
  return lines;
}

RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message) {
  RouteOutcome outcome = context_route::route_two_slice_with_precedence(
      self_id, message, "signoff", signoff_short_subject(message), context_route::kSourceDirect);
  std::string lines = signoff_route_report(self_id, outcome, SliceForm::Label);
  // One warning line per slice that no commit reached.
  for (const auto line : common::utf8::split_lines(outcome.not_committed)) {
    lines += "WARNING: " + std::string(line) + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  return outcome;
}

}  // namespace live::signoff
