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
#include <string>
#include <string_view>

#include "common/base/result.hpp"
#include "platform/socket.hpp"

namespace common::frame {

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

}  // namespace common::frame
