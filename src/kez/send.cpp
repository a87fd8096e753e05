#include "kez/send.hpp"

#include <cstdio>
#include <optional>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/stdin_text.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/frame.hpp"

namespace kez::send {

namespace {

using common::delivery::Outcome;

int send_from_stdin(std::string_view target, std::string_view from, bool deferred) {
  using common::id_validate::accept_id;
  if (!accept_id(target) || (!from.empty() && !accept_id(from))) return 1;
  auto body = read_body();
  if (!body) return 1;
  if (body->empty()) {
    std::fputs("error: empty message: the body is read from standard input\n", stderr);
    return 1;
  }
  if (!valid_body(*body)) return 1;
  const auto delivery = common::delivery::deliver_with_cause(target, from, *body, deferred);
  switch (delivery.outcome) {
    case Outcome::Delivered:
      common::output::kez_status("\u2713", "DELIVERED:" + std::string(target));
      return 0;
    case Outcome::Spooled:
      common::output::kez_status("\u2713", "SPOOLED:" + std::string(target));
      return 0;
    case Outcome::Lost:
      break;
  }
  std::fprintf(stderr, "error: the message for %.*s could not be delivered or spooled: %s\n",
               static_cast<int>(target.size()), target.data(), delivery.cause.c_str());
  return 1;
}

}  // namespace

std::optional<std::string> read_body() {
  constexpr std::size_t kMax = common::frame::kMaxBodyLength;
  // Room for the line break that is not part of the body; reading stops past
  // it, so a never-ending input costs bounded memory and time.
  auto body = common::stdin_text::read_stdin(kMax + 2);
  if (body) {
    // `echo text | kez send ...` means the text, not the text and a line break.
    if (body->ends_with('\n')) {
      body->pop_back();
      if (body->ends_with('\r')) body->pop_back();
    }
    if (body->size() <= kMax) return std::move(body).value();
  } else if (body.error() != std::errc::file_too_large) {
    std::fputs("error: could not read the message body from standard input\n", stderr);
    return std::nullopt;
  }
  std::fprintf(stderr,
               "error: the message body is longer than %zu bytes, the most a message carries\n",
               kMax);
  return std::nullopt;
}

bool valid_body(std::string_view body) {
  if (common::utf8::is_valid(body)) return true;
  std::fputs("error: the message body is not UTF-8 text\n", stderr);
  return false;
}

int run_send(const cli::cmd::Send& command) {
  // The id the target answers: the one --reply-to names, else the sender.
  std::string from = command.reply_to.value_or(command.from.value_or(""));
  return send_from_stdin(command.target, from, command.deferred);
}

int run_reply(const cli::cmd::Reply& command) {
  common::output::warning("reply is deprecated: use `send --reply-to` instead");
  return send_from_stdin(command.sender, command.my_id.value_or(""), false);
}

}  // namespace kez::send
