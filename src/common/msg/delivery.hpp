#pragma once
// Direct delivery of one message to a perch: into its running listener when
// one answers, into its spool otherwise. The send command, the listener's
// own notices, ring and the live agents all deliver so.

#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace common::delivery {

enum class Outcome {
  Delivered,  // the target's listener took the frame
  Spooled,    // it waits in the target's spool
  Lost,       // not even the spool took it
};

// Delivers `body` to `target` with `from` as its sender id (empty: none);
// `deferred` spools it marked for the hooks without waking a listener.
Outcome deliver(std::string_view target, std::string_view from, std::string_view body,
                bool deferred = false);
// The same, with the reason when the message was lost ("No space left on
// device", ...).
struct Delivery {
  Outcome outcome = Outcome::Lost;
  std::string cause;  // empty unless lost
};
Delivery deliver_with_cause(std::string_view target, std::string_view from, std::string_view body,
                            bool deferred = false);

// Fire-and-forget forms: the caller learns nothing.
void deliver_body_anonymous(std::string_view target, std::string_view body);
void deliver_body(std::string_view target, std::string_view from, std::string_view body);

// What a sender makes of the listener that a registry row names, once it has
// connected to the row's address.
enum class ListenerCheck {
  Ours,        // the frame goes to it
  NotOurs,     // the row is stale: it is removed, the message spooled
  CannotTell,  // its holder hides its user: the message is spooled, the row kept
};
// The judgement from what the system answered: the socket listening at the
// row's address (nothing when none), whether the row's pid holds it, and
// whether everything else was seen to be this user's and this tool's.
ListenerCheck judge_listener(const std::optional<platform::socket::ListeningSocket>& listening,
                             bool held_by_row_pid, bool known_ours);

}  // namespace common::delivery
