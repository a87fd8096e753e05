#include "live/commands/signoff.hpp"

#include <cstdio>
#include <filesystem>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/home/project_names.hpp"
#include "common/msg/delivery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/session_log.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/own_process.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/context/signoff_routing.hpp"
#include "live/events/signoff_event.hpp"
#include "platform/path_text.hpp"

namespace live::signoff {

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

std::optional<std::string> given_message(const std::optional<std::string>& message) {
  // A blank final commune would replace the stored live context with an
  // empty one.
  if (!message || common::utf8::trim(*message).empty()) return std::nullopt;
  return message;
}

int report(std::string_view id, const common::Result<SignoffOutcome, std::string>& done) {
  if (!done) {
    std::string line = done.error() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  std::string psyche = !done->psyche_requested ? "no psyche"
                       : done->psyche_reached  ? "psyche notified"
                                               : "psyche not reached";
  if (done->words_kept) {
    // Signed off, but not with its words in the store: not a success.
    const std::string line = "SIGNED_OFF_WITHOUT_WORDS:" + std::string(id) + " (" + psyche + "; " +
                             *done->words_kept + ")\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  common::output::kez_status("\u2713", "SIGNED_OFF:" + std::string(id) + " (" + psyche + ")");
  return 0;
}

int run_form(std::string_view id, const std::optional<std::string>& has_psyche,
             const std::optional<std::string>& message) {
  auto psyche = parse_has_psyche(has_psyche);
  if (!psyche) {
    std::string line = "error: HAS_PSYCHE must be true or false, not '" + *has_psyche + "'\n";
    std::fputs(line.c_str(), stderr);
    return 2;
  }
  // The id is checked once, here; what the signoff does with it takes it as
  // checked.
  const auto checked = common::id_validate::AgentId::check(id);
  if (!checked) return report(id, common::err("INVALID_ID:" + std::string(id)));
  return report(id, signoff_result(*checked, *psyche, message));
}

}  // namespace

bool is_perch_listener(const platform::ProcessImage& image, std::string_view id) {
  const auto command = own_process::own_command(image);
  const auto* poll = command ? std::get_if<cli::cmd::Poll>(&*command) : nullptr;
  return poll && poll->id == id;
}

bool end_perch_listener(platform::Pid pid, std::string_view id) {
  auto held = platform::HeldProcess::hold(pid);
  if (!held) return false;
  auto image = held->image();
  if (!image || !is_perch_listener(*image, id)) return false;
  return held->end(kListenerGrace);
}

common::Result<SignoffOutcome, std::string> signoff_result(
    std::string_view id, bool has_psyche, const std::optional<std::string>& message) {
  const auto checked = common::id_validate::AgentId::check(id);
  if (!checked) return common::err("INVALID_ID:" + std::string(id));
  return signoff_result(*checked, has_psyche, message);
}

common::Result<SignoffOutcome, std::string> signoff_result(
    const common::id_validate::AgentId& id, bool has_psyche,
    const std::optional<std::string>& message) {
  const auto final_commune = given_message(message);
  SignoffOutcome outcome;
  outcome.psyche_requested = has_psyche;

  const std::string psyche_id = std::string(id) + "-psyche";
  // An id that names no agent: signing it off would make a worktree and a
  // perch for it out of nothing.
  if (!common::tracked::path_exists(kz::perch_dir(id)) &&
      !common::tracked::path_exists(kz::perch_dir(psyche_id)) &&
      !common::tracked::path_exists(kz::agent_worktree_path(id))) {
    return common::err("NO_PERCH:" + id.str() +
                       " (no perch and no stored context of that id: nothing signed off)");
  }
  const bool to_psyche = has_psyche && common::tracked::path_exists(kz::ready_file(psyche_id));
  // The event shows the context as it stood before Self's words; they are
  // stored before it goes out, so the Psyche's final turn, which may rewrite
  // the same file, begins only once they are in place.
  const std::optional<std::string> payload =
      to_psyche ? std::optional<std::string>(compose_init_signoff_payload(
                      id, common::time::format_timestamp(),
                      common::git::stamp(common::git::kUnhurriedQueryLimit), final_commune))
                : std::nullopt;
  // Self's last words are kept whether or not a Psyche hears them; where the
  // store cannot take them, they wait for the next start, and a signoff that
  // could not even keep them does nothing.
  if (final_commune) {
    const auto routed = route_two_slice_signoff(id, *final_commune);
    if (routed.any_io_error()) {
      const std::string why = "live=" + slice_state_label(routed.live) +
                              ", project=" + slice_state_label(routed.project);
      auto kept = keep_signoff_words(id, *final_commune);
      if (!kept) {
        return common::err("WORDS_NOT_KEPT:" + id.str() + " (the tracked store could not take " +
                           "the final words (" + why + ") and " + kept.error() +
                           "; nothing signed off)");
      }
      outcome.words_kept = "the tracked store could not take the final words (" + why +
                           "); they wait in " + platform::path_utf8(*kept) +
                           " for the next `live start`, `live revive` or `live amend-signoff`";
    }
  }
  if (payload) {
    outcome.psyche_reached =
        common::delivery::deliver(psyche_id, "", *payload) != common::delivery::Outcome::Lost;
    if (!outcome.psyche_reached) {
      common::output::warning("the signoff envelope for " + psyche_id +
                              " could not be delivered or spooled");
    }
    // A signoff that no one heard is not recorded as one: the Psyche goes on
    // as it was, and its cursor, its session log and the workers with it.
    if (outcome.psyche_reached) {
      common::commune_cursor::write_last_commune_epoch(id, common::time::now_unix());
      emit_signoff_trigger(id, psyche_id);
      if (auto n = common::perches::sweep_own_orphaned_workers(id); n > 0) {
        std::string line = "cleaned " + std::to_string(n) + " orphaned worker perches\n";
        std::fputs(line.c_str(), stderr);
      }
    }
  }

  const fs::path perch = kz::perch_dir(id);
  if (auto pid = common::types::get_pid_from_info(perch)) {
    outcome.listener_ended = end_perch_listener(*pid, id);
  }
  common::perches::soft_stop_perch(perch);
  return outcome;
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
  auto state = wrapper_state::read_session_uuid_with_retry(self_id, psyche_id, "signoff");
  if (!state) return;
  if (auto appended =
          common::session_log::append_session_entry(self_id, state->session_uuid, "signoff");
      !appended) {
    common::output::warning("sessions log signoff append failed for " + std::string(self_id) +
                            ": " + appended.error().message() + " (continuing)");
  }
  auto names = common::project_names::derive_current_repo_names();
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  std::string branch = common::git::head_branch_or_empty(ec ? fs::path() : here);
  (void)common::kezery_tracked::bump_tracked_agent_info(
      self_id, "signoff", names,
      branch.empty() ? std::nullopt : std::optional<std::string>(branch));
}

std::optional<bool> parse_has_psyche(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string lower = common::utf8::ascii_lower(*text);
  if (lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

int run_live_signoff(const cli::live_cmd::Signoff& command) {
  return run_form(command.id, command.has_psyche, command.message);
}

int run_signoff(const cli::cmd::Signoff& command) {
  common::output::warning("signoff is deprecated: use `live signoff` instead");
  return run_form(command.id, command.has_psyche, std::nullopt);
}

int run_stash(const cli::cmd::Stash& command) {
  common::output::warning("stash is deprecated: use `live signoff` instead");
  return run_form(command.id, command.has_psyche, std::nullopt);
}

}  // namespace live::signoff
