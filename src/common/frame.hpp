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

#include "common/result.hpp"
#include "platform/socket.hpp"

namespace common::frame {

// The longest payload a reader takes (2^24 bytes); a longer one is refused.
inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;

// How long a reader waits for the whole of one frame, so that a sender that
// connects and then stalls cannot hold the listener up.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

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
// The length is not checked against the limit: see fits_one_frame.
Status<FrameError> write_frame(const platform::socket::Socket& stream, std::string_view reply_to,
                               std::string_view body);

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
