#include "kez/cleanup.hpp"

#include <system_error>

#include "common/base/env.hpp"
#include "common/base/json.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/unique_token.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/msg/session_cache.hpp"
#include "common/records/types.hpp"
#include "kez/hook_input.hpp"
#include "live/commands/signoff.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace kez::cleanup {

namespace fs = std::filesystem;

namespace {

namespace kz = common::kezery;
using common::types::PerchState;

void report_cleaned(const fs::path& folder) {
  common::output::kez_status(
      "\u2716",
      "CLEANED:" + common::utf8::lossy(platform::file_name_utf8(folder)) + " (session cleanup)");
}

// A perch that the next session of the same client process takes over: the
// session's own kind of perch, owned by that process. The SessionStart after
// a clear finds it by the same owner.
bool continued_by_next_session(const common::types::InfoJson& info) {
  if (info.state != PerchState::Listener && info.state != PerchState::Capsule &&
      info.state != PerchState::Live) {
    return false;
  }
  const auto owner = common::perch_lookup::owning_process();
  return owner && info.parent_pid == *owner;
}

}  // namespace

SessionEnd session_end_of(std::string_view hook_input) {
  const auto fields = hook_input::string_fields(hook_input, {"hook_event_name", "reason"});
  if (fields.malformed || fields.values[0] != "SessionEnd") return SessionEnd::Ends;
  const auto& reason = fields.values[1];
  return reason == "clear" || reason == "compact" ? SessionEnd::GoesOn : SessionEnd::Ends;
}

std::string settle_session_id(const std::optional<std::string>& argument) {
  if (argument) return *argument;
  if (auto from_env = common::env::text("KEZ_SESSION_ID")) return *from_env;
  return common::unique_token::unique_token();
}

std::vector<fs::path> candidate_folders(const fs::path& kezery) {
  std::vector<fs::path> candidates;
  for (const auto& top : common::perches::subfolders(kezery)) {
    candidates.push_back(top);
    for (const auto& child : common::perches::subfolders(top / "nested")) {
      candidates.push_back(child);
    }
  }
  return candidates;
}

bool names_session(std::string_view record_text, std::string_view session_id) {
  if (session_id.empty() || !common::utf8::is_valid(session_id)) return false;
  // The id as the record's writer spells it: the same bytes for every id a
  // session gets, and no way for a quote in the id to match another key.
  const std::string needle =
      "\"session_id\":" + common::json::dump_compact(common::json::Json(std::string(session_id)));
  return record_text.find(needle) != std::string_view::npos;
}

void cleanup_session(std::string_view session_id, SessionEnd end) {
  common::session_cache::clear();
  bool removed_any = false;
  for (const auto& folder : candidate_folders(kz::kezery_dir())) {
    auto text = common::text_file::read_record_file(kz::info_file_at(folder));
    if (!text || !names_session(*text, session_id)) continue;
    auto info = common::types::InfoJson::from_json(*text);
    if (!info) {
      common::output::warning("cleanup-session: the record of " +
                              common::utf8::lossy(platform::file_name_utf8(folder)) +
                              " names the session but does not read as a perch record; left "
                              "in place");
      continue;
    }
    // The needle can stand inside another value; only the record's own
    // session counts.
    if (info->session_id != session_id) continue;
    if (info->state == PerchState::Psyche) continue;
    if (end == SessionEnd::GoesOn && continued_by_next_session(*info)) continue;
    const std::string name = platform::file_name_utf8(folder);
    if (auto pid = info->pid.as_number()) {
      // Ended only when it is this perch's own listener, asked first to end
      // by itself so that it gives up its registry row.
      (void)live::signoff::end_perch_listener(*pid, name);
    }
    if (info->state == PerchState::Working) {
      std::error_code ec;
      platform::fs::remove_tree(folder, ec);
      if (ec) {
        common::output::warning("cleanup-session: could not remove " + common::utf8::lossy(name) +
                                ": " + ec.message());
        continue;
      }
      removed_any = true;
    } else {
      common::perches::soft_stop_perch(folder);
    }
    report_cleaned(folder);
  }
  // A nested perch gone may uncover a flat one of its name.
  if (removed_any) common::perches::note_perch_change();
}

int run_cleanup_session(const cli::cmd::CleanupSession& command) {
  const auto input = hook_input::read_text_if_given();
  cleanup_session(settle_session_id(command.session_id),
                  input ? session_end_of(*input) : SessionEnd::Ends);
  return 0;
}

}  // namespace kez::cleanup
