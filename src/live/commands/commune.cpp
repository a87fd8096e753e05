/*
 * Sends a Self agent's text to its Psyche as an event and notes that it went out. run_commune
 * settles the id, reads a bounded body from standard input and passes both to commune_result,
 * which builds the event and lets psyche_is_live choose between live delivery and the spool. The
 * cursor and the id list are touched last, so an error on either route leaves them as they were.
 */
#include "live/commands/commune.hpp"

#include <cstdio>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/stdin_text.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/event_line.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/msg/spool.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/context/context.hpp"
#include "live/events/commune_event.hpp"

namespace live::commune {

namespace {

namespace kz = common::kezery;
namespace fs = std::filesystem;

int fail(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace

bool psyche_is_live(std::string_view psyche_id) {
  const fs::path perch = kz::perch_dir(psyche_id);
  // The marker is needed but not enough: without it the perch is out of service whatever its
  // record says, and with it a recorded process must still be alive, itself or through its parent.
  if (!common::tracked::path_exists(kz::ready_file_at(perch))) return false;
  auto pid = common::types::get_pid_from_info(perch);
  // With no process recorded there is nothing to test, so the marker alone decides.
  if (!pid) return true;
  if (platform::is_process_alive(*pid)) return true;
  auto parent = common::types::get_parent_pid_from_info(perch);
  return parent && platform::is_process_alive(*parent);
}

common::Result<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                           std::string_view body) {
  const auto checked = common::id_validate::AgentId::check(self_id);
  if (!checked) return common::err("INVALID_ID:" + std::string(self_id));
  // The checked AgentId selects the other overload, so this is not a recursive call.
  return commune_result(*checked, body);
}

common::Result<CommuneOutcome, std::string> commune_result(
    const common::id_validate::AgentId& self_id, std::string_view body) {
  // This is a view into body, which has to stay alive until the event text is built.
  const std::string_view trimmed = common::utf8::trim(body);
  if (trimmed.empty()) return common::err(std::string("empty commune body"));
  if (!common::utf8::is_valid(trimmed)) {
    return common::err(std::string("the commune body is not UTF-8 text"));
  }
  CommuneOutcome outcome;
  outcome.psyche_id = std::string(self_id) + "-psyche";
  // The event is built before the Psyche is looked at, so time spent on the git query does not age
  // the liveness answer, and both routes send the same text.
  const std::string event =
      commune_event(common::time::format_timestamp(),
                    common::git::stamp(common::git::kUnhurriedQueryLimit), trimmed);

  if (psyche_is_live(outcome.psyche_id)) {
    outcome.delivered = true;
    const auto sent = common::delivery::deliver(outcome.psyche_id, "", event);
    // Only Lost is an error. A Spooled result keeps delivered true as well, since that flag tells
    // the route taken, not that a listener received the event.
    if (sent == common::delivery::Outcome::Lost) {
      return common::err("the commune for " + outcome.psyche_id +
                         " could not be delivered or spooled");
    }
    outcome.spooled = sent == common::delivery::Outcome::Spooled;
  } else {
    // Spooling requires a perch record, so a mistyped id gives an error instead of a message left
    // for a Psyche that was never started.
    if (!common::tracked::path_exists(kz::info_file(outcome.psyche_id))) {
      return common::err("NO_PERCH:" + outcome.psyche_id +
                         " has no perch (start a live session first)");
    }
    if (!common::spool::spool_message(outcome.psyche_id, "", event, kz::kezery_dir())) {
      return common::err("the commune for " + outcome.psyche_id +
                         " could not be delivered or spooled");
    }
    outcome.spooled = true;
  }

  common::commune_cursor::write_last_commune_epoch(self_id, common::time::now_unix());
  agent_ids::bump(agent_ids::AGENT_IDS_PATH, self_id, agent_ids::BumpEvent::Commune);
  return outcome;
}

int run_commune(const cli::live_cmd::Commune& command) {
  auto given = context::self_id_or_session_perch(command.self_id);
  if (!given) return 1;
  // The id is checked before standard input is read, so a bad one fails without waiting for a
  // body.
  const auto self_id = common::id_validate::AgentId::check(*given);
  if (!self_id) return fail("INVALID_ID:" + *given);
  // Reading stops past the longest message (and the blank lines that may end
  // it), so a never-ending input costs bounded memory and time.
  constexpr std::size_t kMax = common::frame::kMaxBodyLength;
  // The 2 extra bytes leave room for a body of exactly kMax bytes that ends in a carriage return
  // and line feed.
  auto body = common::stdin_text::read_stdin(kMax + 2);
  // An input past the bound is let through here so that the length error below reports it.
  if (!body && body.error() != std::errc::file_too_large) {
    return fail("error: could not read the commune body from standard input");
  }
  // A missing body can only mean too much input at this point, and testing it first keeps the
  // dereference valid. The length is taken after trimming, so blank space around the text does not
  // count against the limit.
  if (!body || common::utf8::trim(*body).size() > kMax) {
    return fail("error: the commune body is longer than " + std::to_string(kMax) +
                " bytes, the most a message carries");
  }
  auto done = commune_result(*self_id, *body);
  if (!done) return fail(done.error());
  common::output::kez_status(
      "\u2713", "COMMUNED:" + done->psyche_id + (done->spooled ? " (spooled)" : " (delivered)"));
  return 0;
}

}  // namespace live::commune
