#pragma once
// The message frame between a sender and a perch's loopback listener: a
// 4-byte big-endian payload length, then the payload as UTF-8 text. One frame
// per connection, sender to listener, no answer.
//
// The payload is "__REPLY_TO__:" + sender id + line feed + body + line feed
// when the sender gives its id, else body + line feed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "platform/socket.hpp"

namespace common::listener {

// The longest payload a reader takes (2^24 bytes); a longer one is refused.
inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;

// The longest message body the tool takes from a user: one that a frame
// without a sender line carries whole.
inline constexpr std::size_t kMaxBodyLength = kMaxFrameLength - 1;

// How long a reader waits for the whole of one frame, so that a sender that
// connects and then stalls cannot hold the listener up.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

// How long a sender waits for its frame to be written, and then for the
// listener to close the connection in order, which tells it that the frame
// was printed or stored; past that it resets the connection and spools the
// message itself.
inline constexpr std::chrono::milliseconds kTakeLimit{2000};
// A listener takes a frame whose last bytes arrived at most this long ago,
// so that its sender still waits for the answer for a good while (the rest
// of kTakeLimit); an older frame is refused with a reset, and its sender
// spools it, or has already.
inline constexpr std::chrono::milliseconds kFreshFrame{kTakeLimit / 2};

inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

struct FrameError {
  enum class Kind {
    UnexpectedEof,  // the stream ended inside the frame
    TimedOut,       // the frame did not arrive whole in time
    InvalidData,    // too long, or not UTF-8
    Io,             // the socket failed
  };
  Kind kind = Kind::Io;
  std::string message;
};

// The payload write_frame sends for this sender id (empty: none) and body.
std::string frame_payload(std::string_view reply_to, std::string_view body);

// True when the payload fits the reader's limit, header line included. A
// sender spools a body that does not fit instead of sending it.
bool fits_one_frame(std::string_view reply_to, std::string_view body);

// Reads one frame and gives its payload unchanged (sender line and final line
// feed still in it). A length above kMaxFrameLength is refused with "Message
// too large: <N> bytes" before any more is read; a payload that is not UTF-8
// is refused too. The whole frame must arrive by the deadline; without one,
// within kFrameReadLimit from the call.
Result<std::string, FrameError> read_frame(const platform::socket::Socket& stream,
                                           platform::socket::Deadline deadline);
Result<std::string, FrameError> read_frame(const platform::socket::Socket& stream);

// Writes the length, then the payload (two writes); the first failure ends it.
// The length is not checked against the limit: see fits_one_frame. With a
// deadline, a write not done by then fails as TimedOut.
Status<FrameError> write_frame(const platform::socket::Socket& stream, std::string_view reply_to,
                               std::string_view body);
Status<FrameError> write_frame(const platform::socket::Socket& stream, std::string_view reply_to,
                               std::string_view body, platform::socket::Deadline deadline);

// A delivered message taken apart: the sender id (empty when anonymous) and
// the body.
struct DeliveredMessage {
  std::string from;
  std::string body;
  bool operator==(const DeliveredMessage&) const = default;
};

// Splits off a leading "__REPLY_TO__:" line: the sender is the text after the
// prefix up to the first line feed (all the rest when there is none), the
// body everything after that line feed. Text without the prefix is an
// anonymous body, whole.
DeliveredMessage split_reply_to(std::string_view text);

// A frame's payload: its one final line feed removed, then split_reply_to.
DeliveredMessage parse_frame_payload(std::string_view payload);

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
};

// The pid of a perch record while no process listens for the perch, though
// it stays in service: senders spool for it until a listener takes over.
inline constexpr std::string_view kBusyPid = "BUSY";

// Sets the pid of the perch record at `info_path` to "BUSY", or to `pid`,
// keeping every other key as it stands; a missing or unreadable record is
// left alone.
void mark_busy(const std::filesystem::path& info_path);
void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid);

}  // namespace common::listener
