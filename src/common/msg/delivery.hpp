#pragma once
// Direct delivery of one message to a perch: into its running listener when
// one answers, into its spool otherwise. The send command, the listener's
// own notices, ring and the live agents all deliver so.

#include <string>
#include <string_view>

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

}  // namespace common::delivery
