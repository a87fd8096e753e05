#include "common/delivery.hpp"

#include <chrono>
#include <filesystem>

#include "common/frame.hpp"
#include "common/kezery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace common::delivery {

namespace fs = std::filesystem;
namespace sock = platform::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 2s;
// How long a sender waits for the listener to take its frame.
constexpr auto kTakeLimit = 2s;

// Hands the frame to the target's listener; true when the listener took it.
bool try_listener(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& folder) {
  if (!frame::fits_one_frame(from, body)) return false;
  auto address = registry::lookup_address(target, folder);
  if (!address) return false;
  auto endpoint = sock::parse_endpoint(*address);
  // A registry row may only ever point at this machine.
  if (!endpoint || !sock::is_loopback(endpoint->address)) return false;
  auto connection = sock::connect_within(*endpoint, kConnectLimit);
  if (!connection) {
    // A listener that died without releasing its row leaves it behind.
    auto pid = registry::lookup_pid(target, folder);
    if (pid && !platform::is_process_alive(*pid)) {
      (void)registry::unregister(target, folder);
    }
    return false;
  }
  // The frame counts as delivered only once the listener has read it and
  // closed the connection in order; a reset or silence means it did not, and
  // the reset also keeps a listener that is slow to read from taking it
  // after the sender has spooled it.
  bool taken =
      frame::write_frame(*connection, from, body).ok() && sock::shutdown_write(*connection).ok() &&
      sock::wait_peer_close(*connection, std::chrono::steady_clock::now() + kTakeLimit).ok();
  if (!taken) sock::close_reset(*connection);
  return taken;
}

}  // namespace

Outcome deliver(std::string_view target, std::string_view from, std::string_view body,
                bool deferred) {
  const fs::path folder = kezery::kezery_dir();
  if (deferred) {
    return spool::spool_message_deferred(target, from, body, folder).ok() ? Outcome::Spooled
                                                                          : Outcome::Lost;
  }
  if (try_listener(target, from, body, folder)) return Outcome::Delivered;
  return spool::spool_message(target, from, body, folder).ok() ? Outcome::Spooled : Outcome::Lost;
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
  (void)deliver(target, "", body);
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  (void)deliver(target, from, body);
}

}  // namespace common::delivery
