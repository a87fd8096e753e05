/*
 * Recognises texts meant for the wrapper and acts on them through dispatcher interfaces, which do
 * the starting and the logging. Both arms go through the same stages: a search for the wire form,
 * a parse, a comparison of the sender with `self_id`, and the dispatch. The stage that stops a
 * message decides its fate: unrecognised or unparsed, it returns to the caller as an ordinary
 * message; from the wrong sender, it counts as dealt with. No state is kept between calls.
 */
#include "live/wrapper/control.hpp"

#include <string>

#include "common/base/id_validate.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/event_line.hpp"

namespace live::wrapper {

namespace {

namespace ev = common::event_line;

// Must stay in lower case, since it is searched for in a lowercased copy of the message.
constexpr std::string_view kFireWord = "fire_echo_commune_now";

using common::utf8::ascii_lower;

// The sender of a message that is one `msg` event, as the Psyche's poll
// prints an ordinary message; nothing for any other text.
std::optional<std::string> msg_event_sender(std::string_view msg) {
  const auto trimmed = common::utf8::trim(msg);
  if (!ev::begins_as_type(trimmed, ev::kMsgType)) return std::nullopt;
  return ev::parse_event_from_attr(trimmed);
}

std::string body_len(std::string_view msg) {
  return "(body_len=" + std::to_string(msg.size()) + ")";
}

}  // namespace

bool is_init_signoff_event(std::string_view msg) {
  const auto trimmed = common::utf8::trim(msg);
  if (!ev::begins_as_type_any_case(trimmed, ev::kInitSignoffType)) return false;
  const auto close = ev::find_close_any_case(trimmed);
  // The first close must also be the end: in a trimmed text of 60 bytes the 8 bytes of `</EVENT>`
  // have to start at 52. With " x" after it the size is 62 and the test fails. npos is ruled out
  // first, as adding to it would wrap round.
  return close != std::string::npos && close + ev::kElementClose.size() == trimmed.size();
}

std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view msg) {
  // Lowering ASCII letters keeps the length, so the position found in the copy also holds in
  // `msg`, from which the values are read with their case intact.
  const auto at = ascii_lower(msg).find(kFireWord);
  if (at == std::string::npos) return std::nullopt;
  std::string_view payload = msg.substr(at + kFireWord.size());
  // Without this cut a closing tag would stick to the last value, as in "source=clear</EVENT>",
  // and the value would be rejected. When there is no "<", find gives npos and the whole rest is
  // kept.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> prior;
  std::optional<bool> forward;
  std::optional<std::string> source;
  for (auto token : common::utf8::split_white_space(payload)) {
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = token.substr(0, eq);
    const auto value = token.substr(eq + 1);
    if (key == "prior_session") {
      if (!common::id_validate::is_uuid_shape(value)) return std::nullopt;
      prior = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  // Tests that each key was given, not what it says: forward_to_self=false is a present value and
  // passes.
  if (!prior || !forward || !source) return std::nullopt;
  return FireRequest{*prior, *forward, *source};
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view self_id,
                                  std::string_view msg) {
  // Asks for more than the parser does: the word must be followed by one blank and
  // "prior_session=". A text with the word alone is left to ordinary handling without a log line.
  if (ascii_lower(msg).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) {
    return false;
  }
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  auto request = parse_fire_echo_commune_now(msg);
  if (!request) {
    dispatcher.log_line("[FIRE-EC] payload parse failed " + body_len(msg) +
                        "; falling through to MSG dispatch");
    return false;
  }
  // A text that is not a `msg` event has no sender here, and an empty optional differs from any
  // `self_id`, so it is refused too.
  if (msg_event_sender(msg) != self_id) {
    dispatcher.log_line("[FIRE-EC] refused " + body_len(msg) + ": the sender is not Self");
    return true;
  }
  if (auto why = dispatcher.refusal(*request)) {
    dispatcher.log_line("[FIRE-EC] refused prior_session=" + request->prior_uuid + ": " + *why);
    return true;
  }
  dispatcher.log_line("[FIRE-EC] dispatching: prior_session=" + request->prior_uuid +
                      " forward_to_self=" + (request->forward_to_self ? "true" : "false") +
                      " source=" + request->source);
  dispatcher.dispatch_force(*request);
  return true;
}

std::string_view file_drop_outcome_name(FileDropOutcome outcome) {
  switch (outcome) {
    case FileDropOutcome::Miss: return "Miss";
    case FileDropOutcome::Continue: return "Continue";
    case FileDropOutcome::BreakLoop: return "BreakLoop";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new outcome is not named.
  return "Miss";
}

std::optional<FileDrop> parse_file_drop_event(std::string_view msg) {
  const auto open = ev::find_type_any_case(msg, ev::kFileDropType);
  if (open == std::string::npos) return std::nullopt;
  // Searched from the notice's opening on, so the close of an earlier event in the same poll
  // output is not taken for this one's.
  const auto close = ev::find_close_any_case(msg, open);
  if (close == std::string::npos) return std::nullopt;
  const auto header = msg.substr(open, close - open);
  auto kind = ev::attr_value(header, "kind");
  if (!kind) return std::nullopt;
  auto path = ev::attr_value(header, "path");
  if (!path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  // The kind must agree with the file name: kind "commune" with a path ending in "-signoff.md"
  // gives nothing.
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  // A missing sender does not fail the parse; it becomes an empty string, which
  // handle_file_drop_arm then compares with `self_id`.
  return FileDrop{*kind, *path, ev::attr_value(header, "from").value_or("")};
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view self_id,
                                     std::string_view msg) {
  if (ev::find_type_any_case(msg, ev::kFileDropType) == std::string::npos) {
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  auto drop = parse_file_drop_event(msg);
  if (!drop) {
    dispatcher.log_line("[FILE-DROP] payload parse failed " + body_len(msg) +
                        "; falling through to MSG dispatch");
    return FileDropOutcome::Miss;
  }
  if (drop->from != self_id) {
    dispatcher.log_line("[FILE-DROP] refused " + body_len(msg) + ": the sender is not Self");
    return FileDropOutcome::Continue;
  }
  dispatcher.log_line("[FILE-DROP] dispatching: kind=" + drop->kind + " path=" + drop->path);
  // Passed on unchanged: this arm itself returns only Miss or Continue, so BreakLoop can come only
  // from the dispatcher.
  return dispatcher.dispatch_drop(drop->kind, drop->path);
}

bool is_pulse_trigger(std::string_view msg) {
  for (const auto line : common::utf8::split_lines(msg)) {
    // Each line is tested, since one poll's output can hold several. "hello\n  PULSE_TRIGGER"
    // counts, "see PULSE_TRIGGER" does not, and letter case matters here.
    if (common::utf8::trim(line).starts_with("PULSE_TRIGGER")) return true;
  }
  return false;
}

}  // namespace live::wrapper
