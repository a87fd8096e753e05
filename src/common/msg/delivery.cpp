#include "common/msg/delivery.hpp"

#include <chrono>
#include <filesystem>

#include "common/home/kezery.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace common::delivery {

namespace fs = std::filesystem;
namespace sock = platform::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 2s;
using frame::kTakeLimit;

// Whether the registry row's listener is really there: its process alive and
// running this tool, and the socket listening at its address this user's and
// held by that process. A row left by a listener that died names an address
// that any process may have taken since.
ListenerCheck check_listener(const sock::Endpoint& at, std::uint32_t pid) {
  // The socket is asked about first: where the row's own process holds it
  // but will not show its user, neither will it open to the other checks.
  const auto listening = sock::listening_socket(at);
  const bool holds = listening && platform::holds_socket(pid, listening->id);
  const bool known_ours = holds && listening->owner_known &&
                          listening->owner == sock::this_user() &&
                          platform::is_process_alive(pid) && platform::runs_this_program(pid);
  return judge_listener(listening, holds, known_ours);
}

}  // namespace

ListenerCheck judge_listener(const std::optional<platform::socket::ListeningSocket>& listening,
                             bool held_by_row_pid, bool known_ours) {
  // Another process at the row's address, or none: the row is stale.
  if (!listening || !held_by_row_pid) return ListenerCheck::NotOurs;
  // The row's own process still listens there but hides its user: an
  // elevated listener of this user, seen from a process that is not, or one
  // of another user whose pid matches by chance. Neither is sent to, and
  // the row stays, as it may well be this user's.
  if (!listening->owner_known) return ListenerCheck::CannotTell;
  return known_ours ? ListenerCheck::Ours : ListenerCheck::NotOurs;
}

namespace {

// Hands the frame to the target's listener; true when the listener took it.
bool try_listener(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& folder) {
  if (!frame::fits_one_frame(from, body)) return false;
  // The address and the pid of one row, read at once: the checks below ask
  // whether that pid holds the socket listening at that address.
  auto listener = registry::lookup_listener(target, folder);
  if (!listener) return false;
  const std::string& address = listener->address;
  const std::optional<std::uint32_t>& pid = listener->pid;
  auto endpoint = sock::parse_endpoint(address);
  // A registry row may only ever point at this machine.
  if (!endpoint || !sock::is_loopback(endpoint->address)) return false;
  auto connection = sock::connect_within(*endpoint, kConnectLimit);
  if (!connection) {
    // A listener that died without releasing its row leaves it behind.
    // Only the row as read: a listener that registered meanwhile keeps its own.
    if (pid && !platform::is_process_alive(*pid)) {
      (void)registry::unregister_own(target, address, *pid, folder);
    }
    return false;
  }
  // Connected, the listening socket stays while this connection waits in its
  // queue, so asking now names the one this frame would go to.
  const ListenerCheck check = pid ? check_listener(*endpoint, *pid) : ListenerCheck::NotOurs;
  if (check != ListenerCheck::Ours) {
    if (pid && check == ListenerCheck::NotOurs) {
      (void)registry::unregister_own(target, address, *pid, folder);
    }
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
  bool taken =
      frame::write_frame(*connection, from, body, write_by).ok() &&
      sock::shutdown_write(*connection).ok() &&
      sock::wait_peer_close(*connection, std::chrono::steady_clock::now() + kTakeLimit).ok();
  if (!taken) sock::close_reset(*connection);
  return taken;
}

}  // namespace

Delivery deliver_with_cause(std::string_view target, std::string_view from, std::string_view body,
                            bool deferred) {
  const fs::path folder = kezery::kezery_dir();
  if (!deferred && try_listener(target, from, body, folder)) return {Outcome::Delivered, ""};
  auto spooled = deferred ? spool::spool_message_deferred(target, from, body, folder)
                          : spool::spool_message(target, from, body, folder);
  if (spooled) return {Outcome::Spooled, ""};
  return {Outcome::Lost, spool::describe(spooled.error())};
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

}  // namespace common::delivery
