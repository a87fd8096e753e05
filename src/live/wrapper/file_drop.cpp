#include "live/wrapper/file_drop.hpp"

#include <system_error>

#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "kez/poll_support.hpp"
#include "live/context/signoff_routing.hpp"
#include "live/envelopes/signoff_envelope.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/session.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "[FILE-DROP] ";

// What became of the slices of a drop's body, in the wrapper's log.
void log_route(const WrapperState& state, std::string_view report,
               const context_route::RouteOutcome& outcome) {
  for (const auto line : common::utf8::split_lines(report)) state.log(line);
  if (!outcome.not_committed.empty())
    state.log_block(std::string(kTag) + "not committed:", outcome.not_committed);
}

std::string commune_route_report(std::string_view self_id,
                                 const context_route::RouteOutcome& outcome) {
  const std::string id(self_id);
  std::string lines = std::string(kTag) + "route_inbound_commune_body for " + id +
                      " (commune-inbound; live=" + outcome.live.debug() +
                      ", project=" + outcome.project.debug() + ")\n";
  if (outcome.any_io_error()) {
    lines += std::string(kTag) + "route failed for " + id +
             " (commune continues): live=" + outcome.live.debug() +
             " project=" + outcome.project.debug() + "\n";
  }
  return lines;
}

void remove_consumed(const WrapperState& state, const std::string& kind, const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    state.log(std::string(kTag) + "consumed kind=" + kind + " path=" + path +
              " delete-failed err=" + ec.message());
  } else {
    state.log(std::string(kTag) + "consumed kind=" + kind + " path=" + path + " (deleted)");
  }
}

}  // namespace

context_route::RouteOutcome route_inbound_commune_body(std::string_view self_id,
                                                       std::string_view body,
                                                       std::string_view source) {
  return context_route::route_two_slice_with_precedence(
      self_id, body, "commune-inbound", context_route::route_short_subject(body, "commune-inbound"),
      source);
}

std::optional<fs::path> expected_drop_path(std::string_view self_id, std::string_view kind) {
  const auto info = common::types::read_info_at(common::kezery::perch_dir(self_id));
  if (!info || !info->cwd || info->cwd->empty()) return std::nullopt;
  const auto drop_dir = kez::poll_support::project_drop_dir(platform::path_from_utf8(*info->cwd));
  if (!drop_dir) return std::nullopt;
  std::error_code ec;
  const auto folder = fs::canonical(*drop_dir, ec);
  if (ec) return std::nullopt;
  return folder / (std::string(self_id) + "-" + std::string(kind) + ".md");
}

bool is_self_drop_path(std::string_view self_id, std::string_view kind, const fs::path& path) {
  const auto expected = expected_drop_path(self_id, kind);
  if (!expected || !path.is_absolute() || path.filename() != expected->filename()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const auto folder = fs::canonical(path.parent_path(), ec);
  return !ec && folder == expected->parent_path();
}

FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path) {
  const std::string what = "kind=" + kind + " path=" + path;
  if (kind != "commune" && kind != "signoff") {
    state.log(std::string(kTag) + "unexpected " + what + "; retaining");
    return FileDropOutcome::Continue;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    state.log(std::string(kTag) + "dropped " + what + " (file gone)");
    return FileDropOutcome::Continue;
  }
  if (!is_self_drop_path(state.self_id, kind, path)) {
    state.log(std::string(kTag) + "refused " + what + ": not " + state.self_id + "'s own " + kind +
              " drop in the .claude folder of its project");
    return FileDropOutcome::Continue;
  }
  auto body = kez::poll_support::read_drop_body(path);
  if (!body) {
    if (body.error() == std::errc::file_too_large) {
      state.log(std::string(kTag) + "refused " + what + ": longer than " +
                std::to_string(kez::poll_support::max_drop_bytes()) +
                " bytes, the longest message; retaining");
    } else {
      state.log(std::string(kTag) + "read failed " + what + " err=" + body.error().message() +
                "; retaining");
    }
    return FileDropOutcome::Continue;
  }
  const std::string timestamp = common::time::format_timestamp();
  const auto stamp = common::git::stamp(common::git::kUnhurriedQueryLimit);

  if (kind == "commune") {
    const auto routed = route_inbound_commune_body(state.self_id, *body, "direct");
    log_route(state, commune_route_report(state.self_id, routed), routed);
    const auto envelope = compose_commune_payload(timestamp, stamp, *body);
    const auto turn = resume_session_with_exit(state, envelope);
    if (turn.exit_code == 0) {
      remove_consumed(state, kind, path);
    } else {
      state.log(std::string(kTag) + "retained " + what + " exit=" + std::to_string(turn.exit_code) +
                " (will retry on next consume)");
    }
    return FileDropOutcome::Continue;
  }

  // Self's last words reach the store whatever becomes of the final turn.
  const auto routed = context_route::route_two_slice_with_precedence(
      state.self_id, *body, "signoff", live::signoff::signoff_short_subject(*body),
      context_route::kSourceDirect);
  log_route(
      state,
      live::signoff::signoff_route_report(state.self_id, routed, live::signoff::SliceForm::Debug),
      routed);
  const auto envelope =
      live::signoff::compose_init_signoff_payload(state.self_id, timestamp, stamp, *body);
  const auto final_run = final_session(state, envelope);
  if (final_run.started && final_run.exit_code == 0) {
    remove_consumed(state, kind, path);
  } else {
    state.log(std::string(kTag) + "retained " + what +
              " exit=" + std::to_string(final_run.exit_code) +
              " (the final turn did not complete; the next wrapper takes the drop up again)");
  }
  return FileDropOutcome::BreakLoop;
}

}  // namespace live::wrapper
