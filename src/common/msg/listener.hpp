#pragma once
// The loopback listener of one perch, which takes the frames that senders
// write to it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/result.hpp"
#include "common/msg/registry.hpp"
#include "platform/socket.hpp"

namespace common::listener {

// One frame read whole, its sender still connected and waiting to learn its
// fate. taken() closes the connection in order, which tells the sender the
// message was printed or stored; a frame let go without taken() resets the
// connection instead, and the sender spools the message itself.
class PendingFrame {
 public:
  PendingFrame(std::string payload, platform::socket::Socket connection)
      : payload_(std::move(payload)), connection_(std::move(connection)) {}
  PendingFrame(PendingFrame&&) noexcept = default;
  PendingFrame& operator=(PendingFrame&&) = delete;
  ~PendingFrame();
  const std::string& payload() const { return payload_; }
  void taken() { connection_.close(); }

 private:
  std::string payload_;
  platform::socket::Socket connection_;
};

// The loopback listener of one perch. While bound, the perch's registry row
// holds its address, so senders connect instead of spooling. Released (by
// release() or on destruction), it removes that row first, then spools every
// frame already waiting for it, and marks the perch record's pid "BUSY"; with
// keep_on_drop set it only closes its socket, leaving row and record as they
// are for a successor.
class PerchListener {
 public:
  // Binds 127.0.0.1 on a port the system picks and registers it with this
  // process's id. Errors: "Failed to bind TCP listener: ", "Failed to get
  // local address: " or "Failed to register address: " + the cause.
  static Result<PerchListener, std::string> bind(std::string name,
                                                 std::chrono::milliseconds timeout);

  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&& other) noexcept;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;
  ~PerchListener();

  // Waits once, at most the bind time-out (500 ms without one) and never past
  // `deadline`, for one sender, and gives its frame, the sender waiting for
  // its answer (see PendingFrame). A time-out, a failed accept, a sender of
  // another user, a frame that cannot be read whole and one that arrived too
  // long ago for its sender to be waiting still (kFreshFrame) give nothing.
  // A connection already waiting is taken even when the deadline has passed.
  std::optional<PendingFrame> accept_frame_until(platform::socket::Deadline deadline);
  // The same, the frame taken at once: for a caller that keeps the payload.
  std::optional<std::string> accept_blocking_until(platform::socket::Deadline deadline);

  void set_keep_on_drop(bool keep) { keep_on_drop_ = keep; }
  const std::string& name() const { return name_; }
  const platform::socket::Endpoint& endpoint() const { return endpoint_; }

  // True when the perch's registry row names another listener than this one:
  // a newer listener of the same perch registered after it (the last to
  // register wins), so senders reach that one now. No row is not a takeover.
  bool replaced() const;

  // Stops listening as described above; later calls do nothing.
  void release();

 private:
  PerchListener() = default;
  // Accepts one waiting or arriving connection within `wait` and reads its
  // frame; a connection that gives none is reset before this returns.
  std::optional<PendingFrame> take_one(std::chrono::milliseconds wait);

  std::string name_;
  std::filesystem::path kezery_dir_;
  std::filesystem::path info_path_;
  std::optional<std::chrono::milliseconds> timeout_;
  platform::socket::Socket socket_;
  platform::socket::Endpoint endpoint_;
  bool keep_on_drop_ = false;
  // The registry stays open while the listener listens: see registry::Keeper.
  std::optional<registry::Keeper> registry_;
};

}  // namespace common::listener
