#include "kez/send.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/id_validate.hpp"
#include "common/kezery.hpp"
#include "common/listener.hpp"
#include "common/output.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/stdin_text.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace kez::send {

namespace fs = std::filesystem;
namespace sock = platform::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 2s;
using common::listener::kTakeLimit;

// Whether the registry row's listener is really there: its process alive and
// running this tool, and the socket listening at its address this user's and
// held by that process. A row left by a listener that died names an address
// that any process may have taken since.
bool is_live_listener(const sock::Endpoint& at, std::uint32_t pid) {
  if (!platform::is_process_alive(pid) || !platform::runs_this_program(pid)) return false;
  auto listening = sock::listening_socket(at);
  return listening && listening->uid == sock::this_user() &&
         platform::holds_socket(pid, listening->id);
}

// Hands the frame to the target's listener; true when the listener took it.
bool try_listener(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& folder) {
  if (!common::listener::fits_one_frame(from, body)) return false;
  auto address = common::registry::lookup_address(target, folder);
  if (!address) return false;
  auto endpoint = sock::parse_endpoint(*address);
  // A registry row may only ever point at this machine.
  if (!endpoint || !sock::is_loopback(endpoint->address)) return false;
  auto connection = sock::connect_within(*endpoint, kConnectLimit);
  auto pid = common::registry::lookup_pid(target, folder);
  if (!connection) {
    // A listener that died without releasing its row leaves it behind.
    // Only the row as read: a listener that registered meanwhile keeps its own.
    if (pid && !platform::is_process_alive(*pid)) {
      (void)common::registry::unregister_own(target, *address, *pid, folder);
    }
    return false;
  }
  // Connected, the listening socket stays while this connection waits in its
  // queue, so asking now names the one this frame would go to.
  if (!pid || !is_live_listener(*endpoint, *pid)) {
    if (pid) (void)common::registry::unregister_own(target, *address, *pid, folder);
    sock::close_reset(*connection);
    return false;
  }
  // The frame counts as delivered only once the listener has printed or
  // stored it and then closed the connection in order; a reset or silence
  // means it did not, and the message is spooled here. The write has a
  // deadline too: a listener that is stopped or blocked does not read.
  //
  // What keeps a message from being both printed and spooled here: a
  // listener that reads the frame only after the reset fails to read it, and
  // a listener takes only a frame whose last bytes came at most kFreshFrame
  // ago, so that when it starts printing this side still waits at least the
  // rest of kTakeLimit. A listener whose printing then stalls for that long
  // (its reader stops reading, or it is stopped or starved between its read
  // and its close) prints a frame that this side spools as well: that window
  // stays open, since neither side can learn in time what the other did.
  const auto write_by = std::chrono::steady_clock::now() + kTakeLimit;
  bool taken = common::listener::write_frame(*connection, from, body, write_by).ok() &&
               sock::shutdown_write(*connection).ok() &&
               sock::wait_peer_close(*connection, std::chrono::steady_clock::now() + kTakeLimit)
                   .ok();
  if (!taken) sock::close_reset(*connection);
  return taken;
}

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
  const Delivery delivery = deliver_with_cause(target, from, *body, deferred);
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
  constexpr std::size_t kMax = common::listener::kMaxBodyLength;
  // Room for the line break that is not part of the body; reading stops past
  // it, so a never-ending input costs bounded memory and time.
  auto body = common::read_stdin(kMax + 2);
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

Delivery deliver_with_cause(std::string_view target, std::string_view from,
                            std::string_view body, bool deferred) {
  const fs::path folder = common::kezery::kezery_dir();
  if (!deferred && try_listener(target, from, body, folder)) return {Outcome::Delivered, ""};
  auto spooled = deferred ? common::spool::spool_message_deferred(target, from, body, folder)
                          : common::spool::spool_message(target, from, body, folder);
  if (spooled) return {Outcome::Spooled, ""};
  return {Outcome::Lost, common::spool::describe(spooled.error())};
}

Outcome deliver(std::string_view target, std::string_view from, std::string_view body,
                bool deferred) {
  return deliver_with_cause(target, from, body, deferred).outcome;
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
  (void)deliver(target, "", body);
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  (void)deliver(target, from, body);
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
