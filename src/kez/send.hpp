#pragma once
// Direct delivery of one message to a perch: into its running listener when
// one answers, into its spool otherwise; and the `send` and `reply` commands.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace kez::send {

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
Delivery deliver_with_cause(std::string_view target, std::string_view from,
                            std::string_view body, bool deferred = false);

// Fire-and-forget forms: the caller learns nothing.
void deliver_body_anonymous(std::string_view target, std::string_view body);
void deliver_body(std::string_view target, std::string_view from, std::string_view body);

// The message body from standard input, without the one line break that ends
// it; nothing, after an error line on standard error, when standard input
// cannot be read or the body is longer than listener::kMaxBodyLength.
std::optional<std::string> read_body();

// Checks a body read from standard input, printing why it is refused: a body
// that is not UTF-8 text could be neither printed by a listener (which drops
// such a frame after the sender was told it arrived) nor read back from a
// spool.
bool valid_body(std::string_view body);

int run_send(const cli::cmd::Send& command);
int run_reply(const cli::cmd::Reply& command);

}  // namespace kez::send
