#include "kez/ring.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "kez/send.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace kez::ring {

namespace {

using namespace std::chrono_literals;

// Another process listening for the caller takes the reply itself.
bool someone_else_listens(const std::string& caller, const std::filesystem::path& folder) {
  const auto listener = common::registry::lookup_listener(caller, folder);
  return listener && listener->pid && *listener->pid != platform::current_pid() &&
         platform::is_process_alive(*listener->pid);
}

// Prints the reply; false when standard output failed.
bool print_reply(const std::string& body) {
  if (common::output::write_stdout(body + "\n")) return true;
  std::fputs("error: the reply could not be written to standard output; it waits in the spool\n",
             stderr);
  return false;
}

}  // namespace

int run_ring(const cli::cmd::Ring& command) {
  std::optional<std::string> caller = command.from;
  if (!caller) caller = common::perch_lookup::find_perch_by_parent_pid();
  if (!caller) {
    std::fputs("NO_PERCH: ring needs FROM or an active perch of this session to wait on\n",
               stderr);
    return 1;
  }
  using common::id_validate::accept_id;
  if (!accept_id(command.target) || !accept_id(*caller)) return 1;
  auto body = send::read_body();
  if (!body) return 1;
  if (body->empty()) {
    std::fputs("error: empty message: the body is read from standard input\n", stderr);
    return 1;
  }
  if (!send::valid_body(*body)) return 1;
  const auto folder = common::kezery::kezery_dir();
  // The look-ups, the registration, the delivery and the removal below share
  // one opening of the registry.
  const common::registry::Keeper registry(folder);
  platform::signals::ignore_broken_pipe();
  // Listen before sending, so that a quick reply finds the caller listening.
  std::optional<common::listener::PerchListener> listener;
  if (!someone_else_listens(*caller, folder)) {
    auto bound = common::listener::PerchListener::bind(*caller, 500ms);
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().c_str());
      return 1;
    }
    listener.emplace(std::move(bound).value());
  }
  if (auto sent = common::delivery::deliver_with_cause(command.target, *caller, *body);
      sent.outcome == common::delivery::Outcome::Lost) {
    std::fprintf(stderr, "error: the message for %s could not be delivered or spooled: %s\n",
                 command.target.c_str(), sent.cause.c_str());
    return 1;
  }
  if (!listener) {
    std::fprintf(stderr, "NOTE: %s has a running listener; the reply from %s arrives there\n",
                 caller->c_str(), command.target.c_str());
    return 0;
  }
  platform::signals::install_stop_handlers();
  while (!platform::signals::stop_requested()) {
    // A reply that missed the listener waits in the spool.
    auto spooled = common::spool::drain_picked(
        *caller, folder, [&](const std::vector<common::spool::SpoolRow>& pending) {
          for (std::size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].from_id == command.target) return std::vector<std::size_t>{i};
          }
          return std::vector<std::size_t>{};
        });
    if (spooled && !spooled->empty()) {
      if (print_reply(spooled->front().body)) return 0;
      (void)common::spool::mark_undelivered(*caller, {spooled->front().id}, folder);
      return 1;
    }
    auto frame = listener->accept_frame_until(std::chrono::steady_clock::now() + 500ms);
    if (!frame) continue;
    auto message = common::frame::parse_frame_payload(frame->payload());
    // The sender is told the frame was taken once it is printed or stored.
    if (message.from == command.target) {
      if (print_reply(message.body)) {
        frame->taken();
        return 0;
      }
      if (common::spool::spool_message(*caller, message.from, message.body, folder)) {
        frame->taken();
      }
      return 1;
    }
    // Messages from anyone else wait for the caller's next poll or hook.
    if (common::spool::spool_message(*caller, message.from, message.body, folder)) frame->taken();
  }
  std::fprintf(stderr, "error: stopped before %s replied\n", command.target.c_str());
  return 1;
}

}  // namespace kez::ring
