#pragma once
// Control messages of the Psyche wrapper: texts in the Psyche's inbox that
// are meant for the wrapper itself, not for the Psyche. The wrapper takes the
// whole output of one inner poll as one message and asks, in this order,
// whether it is a signoff event, an on-request echo commune, a file-drop
// notice, or a pulse trigger (which still reaches the Psyche).
//
// Each control message is recognised by its exact wire form, matched without
// regard to ASCII case, never by a bare word; prose that only mentions one is
// an ordinary message. A control message obeys its owner only: a signoff
// event counts only as the whole message (never inside another event's
// body), and an echo-commune request or a file-drop notice is acted on only
// when it comes as the Psyche's own Self's and names what is Self's. The
// sender is whatever the sender said, so it is only the first test: what a
// request names (a session, a drop file) is checked against Self's own
// records before anything is run. One that does not parse is logged by its
// length only and then handled as an ordinary message, so nothing is lost
// and no body reaches the log; one that is refused is logged as refused and
// goes no further: it neither runs anything nor reaches the Psyche.

#include <optional>
#include <string>
#include <string_view>

namespace live::wrapper {

// The beginning of the on-request echo-commune message, which the SessionStart
// hook sends from Self to its Psyche after a clear or compact:
// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<bool> source=<clear|compact>".
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

// True when the message, white space at both ends aside, is one signoff
// event: it begins with `<EVENT type="init_signoff"` (any ASCII case, one
// blank, `type` first, the value in double quotes) and its first `</EVENT>`
// is its end. The same event inside another event's body, or with
// text after it, is not one; nor is its escaped form, prose naming it, or a
// file-drop notice of kind "signoff".
bool is_init_signoff_event(std::string_view msg);

struct FireRequest {
  std::string prior_uuid;  // as written, letter case kept
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  bool operator==(const FireRequest&) const = default;
};

// The request after the first "fire_echo_commune_now" (any ASCII case), up to
// the next "<" or the end: white-space separated key=value tokens (split at
// the first "="; tokens without one and unknown keys skipped; a repeated key
// replaces the earlier value). prior_session must have the uuid shape,
// forward_to_self be "true" or "false", source "clear" or "compact"; a bad
// value anywhere or a missing key gives nothing.
std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view msg);

// What the echo-commune arm calls.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  // Why the request is not Self's to obey; nothing when it is.
  virtual std::optional<std::string> refusal(const FireRequest& request) = 0;
  // Starts the forced echo commune, without waiting for it.
  virtual void dispatch_force(const FireRequest& request) = 0;
  virtual void log_line(std::string_view line) = 0;
};

// True when the message was an echo-commune request and was either
// dispatched (once) or refused; false sends it on to ordinary handling. A
// message whose ASCII-lowercased text lacks "fire_echo_commune_now
// prior_session=" gives false without a log line. Otherwise "[FIRE-EC]
// received FIRE_ECHO_COMMUNE_NOW control message" is logged, then one of
// "[FIRE-EC] payload parse failed (body_len=N); falling through to MSG
// dispatch" (false), "[FIRE-EC] refused (body_len=N): the sender is not
// Self" (the message is not a `msg` event from `self_id`),
// "[FIRE-EC] refused prior_session=U: <why>" (the dispatcher's refusal), or
// "[FIRE-EC] dispatching: prior_session=U forward_to_self=B source=S".
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view self_id,
                                  std::string_view msg);

// What became of a message at the file-drop arm.
enum class FileDropOutcome {
  Miss,       // not a drop notice, or one unparsed: handle it as a message
  Continue,   // a drop was processed or refused: go to the next pass
  BreakLoop,  // a signoff drop was processed with the final Psyche run: stop
};
// "Miss", "Continue", "BreakLoop".
std::string_view file_drop_outcome_name(FileDropOutcome outcome);

// How the wrapper's log lines of a drop begin.
inline constexpr std::string_view kFileDropTag = "[FILE-DROP] ";

struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // attribute-unescaped, otherwise as written
  std::string from;  // the notice's sender, empty when it names none
  bool operator==(const FileDrop&) const = default;
};

// The notice from the first `<event type="file_drop"` to the first
// `</event>` after it (any ASCII case): its kind and path (first occurrence
// of `name="`, to the next double quote, entities unescaped with "&amp;"
// last; empty or unterminated gives nothing) and its `from`. Only the kinds
// "commune" and "signoff", with a path that ends in "-<kind>.md" and holds
// "/.claude/", are accepted.
std::optional<FileDrop> parse_file_drop_event(std::string_view msg);

// What the file-drop arm calls.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  // Processes the drop; never Miss.
  virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
  virtual void log_line(std::string_view line) = 0;
};

// Miss without a log line when the ASCII-lowercased message lacks
// `<event type="file_drop"`. Otherwise logs "[FILE-DROP] received file_drop
// control message", then either "[FILE-DROP] payload parse failed
// (body_len=N); falling through to MSG dispatch" (Miss), "[FILE-DROP]
// refused (body_len=N): the sender is not Self" (its `from` is not
// `self_id`; Continue), or "[FILE-DROP] dispatching: kind=K path=P" and the
// dispatcher's outcome (which refuses a path that is not Self's own drop).
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view self_id,
                                     std::string_view msg);

// True when a line of the message, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view msg);

}  // namespace live::wrapper
