#include "common/msg/listener.hpp"

#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace common::listener {

namespace sock = platform::socket;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDefaultWait = 500ms;
constexpr std::chrono::milliseconds kLongestWait{2'147'483'647};

}  // namespace

PendingFrame::~PendingFrame() { sock::close_reset(connection_); }

Result<PerchListener, std::string> PerchListener::bind(std::string name,
                                                       std::chrono::milliseconds timeout) {
  PerchListener listener;
  listener.kezery_dir_ = kezery::kezery_dir();
  listener.info_path_ = kezery::info_file(name);
  auto socket = sock::listen_loopback();
  if (!socket) return err("Failed to bind TCP listener: " + socket.error().reason());
  auto local = sock::local_endpoint(*socket);
  if (!local) return err("Failed to get local address: " + local.error().reason());
  listener.registry_.emplace(listener.kezery_dir_);
  auto registered = registry::register_address(name, sock::to_string(*local),
                                               platform::current_pid(), listener.kezery_dir_);
  if (!registered) return err("Failed to register address: " + registered.error().message);
  listener.name_ = std::move(name);
  listener.timeout_ = std::min(timeout, kLongestWait);
  listener.socket_ = std::move(socket).value();
  listener.endpoint_ = *local;
  return listener;
}

PerchListener::PerchListener(PerchListener&& other) noexcept { *this = std::move(other); }

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    kezery_dir_ = std::move(other.kezery_dir_);
    info_path_ = std::move(other.info_path_);
    timeout_ = other.timeout_;
    socket_ = std::move(other.socket_);
    endpoint_ = other.endpoint_;
    keep_on_drop_ = other.keep_on_drop_;
    registry_ = std::move(other.registry_);
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

std::optional<PendingFrame> PerchListener::take_one(std::chrono::milliseconds wait) {
  // A stop request ends the wait: the loop above sees it at once, however
  // long the wait it asked for.
  auto connection = sock::accept_within(socket_, wait, platform::signals::stop_wake());
  if (!connection) return std::nullopt;
  // Only processes of the same user may deliver; anyone else is cut off with
  // a reset, before any of its bytes are read.
  if (!sock::peer_is_same_user(*connection)) {
    sock::close_reset(*connection);
    return std::nullopt;
  }
  auto payload = frame::read_frame(*connection);
  // A frame that waited long in the queue may have a sender that is about to
  // give up and spool it: refused, it is spooled once, by the sender.
  const auto age = sock::since_last_received(*connection);
  if (!payload || (age && *age > frame::kFreshFrame)) {
    sock::close_reset(*connection);
    return std::nullopt;
  }
  return PendingFrame(std::move(payload).value(), std::move(connection).value());
}

std::optional<std::string> PerchListener::accept_blocking_until(sock::Deadline deadline) {
  auto frame = accept_frame_until(deadline);
  if (!frame) return std::nullopt;
  std::string payload = frame->payload();
  frame->taken();
  return payload;
}

std::optional<PendingFrame> PerchListener::accept_frame_until(sock::Deadline deadline) {
  if (!socket_.is_open()) return std::nullopt;
  auto cap = timeout_.value_or(kDefaultWait);
  auto now = std::chrono::steady_clock::now();
  auto remaining = deadline > now
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                       : 0ms;
  return take_one(std::min({cap, remaining, kLongestWait}));
}

bool PerchListener::replaced() const {
  if (!socket_.is_open()) return false;
  auto row = registry::lookup_listener(name_, kezery_dir_);
  if (!row) return false;
  return row->address != sock::to_string(endpoint_) || row->pid != platform::current_pid();
}

void PerchListener::release() {
  if (!socket_.is_open()) return;
  if (keep_on_drop_) {
    socket_.close();
    registry_.reset();
    return;
  }
  // No new sender finds the listener once the row is gone; those already
  // queued on the socket wrote their frames to it, so they go to the spool
  // rather than being dropped with it. A row that a newer listener of the
  // same perch put in place of ours stays, and so does the pid it wrote into
  // the record.
  auto own = registry::unregister_own(name_, sock::to_string(endpoint_), platform::current_pid(),
                                      kezery_dir_);
  while (auto pending = take_one(0ms)) {
    auto message = frame::parse_frame_payload(pending->payload());
    if (spool::spool_message(name_, message.from, message.body, kezery_dir_)) pending->taken();
  }
  socket_.close();
  registry_.reset();
  if (own && *own) perch_pid::mark_busy(info_path_);
}

}  // namespace common::listener
