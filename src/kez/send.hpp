#pragma once
// The `send` and `reply` commands, and the reading of a message body from
// standard input that `ring` shares.

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"

namespace kez::send {

// The message body from standard input, without the one line break that ends
// it; nothing, after an error line on standard error, when standard input
// cannot be read or the body is longer than frame::kMaxBodyLength.
std::optional<std::string> read_body();

// Checks a body read from standard input, printing why it is refused: a body
// that is not UTF-8 text could be neither printed by a listener (which drops
// such a frame after the sender was told it arrived) nor read back from a
// spool.
bool valid_body(std::string_view body);

int run_send(const cli::cmd::Send& command);
int run_reply(const cli::cmd::Reply& command);

}  // namespace kez::send
