/*
 * Builds, sends, receives and takes apart length-prefixed text messages over a socket. The writing
 * side joins sender line and body into one payload, puts its size in front and sends both
 * together. The reading side takes the size first, which decides how many bytes to wait for, and
 * returns the payload still joined; parse_frame_payload then separates sender from body. Nothing
 * is kept between calls, and socket failures leave here as FrameError.
 */
#include "common/msg/frame.hpp"

#include "common/base/utf8.hpp"

namespace common::frame {

namespace {

namespace sock = platform::socket;

constexpr std::size_t kLengthBytes = 4;

FrameError from_socket(const sock::SocketError& e) {
  switch (e.kind) {
    case sock::SocketError::Kind::Closed: return {FrameError::Kind::UnexpectedEof, e.message()};
    case sock::SocketError::Kind::TimedOut: return {FrameError::Kind::TimedOut, e.message()};
    case sock::SocketError::Kind::Io: break;
  }
  return {FrameError::Kind::Io, e.message()};
}

// Must count exactly what frame_payload appends, since fits_one_frame judges by this number
// without building the text. Sender "ab" with body "hi" gives 3 + 13 + 2 + 1 = 19 bytes.
std::size_t payload_size(std::string_view reply_to, std::string_view body) {
  std::size_t size = body.size() + 1;
  if (!reply_to.empty()) size += kReplyToPrefix.size() + reply_to.size() + 1;
  return size;
}

}  // namespace

std::string frame_payload(std::string_view reply_to, std::string_view body) {
  std::string payload;
  payload.reserve(payload_size(reply_to, body));
  if (!reply_to.empty()) {
    payload += kReplyToPrefix;
    payload += reply_to;
    payload += '\n';
  }
  payload += body;
  payload += '\n';
  return payload;
}

bool fits_one_frame(std::string_view reply_to, std::string_view body) {
  return payload_size(reply_to, body) <= kMaxFrameLength;
}

Result<std::string, FrameError> read_frame(const sock::Socket& stream, sock::Deadline deadline) {
  auto header = sock::read_exact(stream, kLengthBytes, deadline);
  if (!header) return err(from_socket(header.error()));
  std::uint32_t n = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
  // would set the higher bits of n. Bytes 00 00 01 02 give 258.
  for (char b : *header) n = (n << 8) | static_cast<unsigned char>(b);
  if (n > kMaxFrameLength) {
    return err(FrameError{FrameError::Kind::InvalidData,
                          "Message too large: " + std::to_string(n) + " bytes"});
  }
  auto payload = sock::read_exact(stream, n, deadline);
  if (!payload) return err(from_socket(payload.error()));
  // Checked only on the complete payload, as a character may be split between two socket reads.
  if (!utf8::is_valid(*payload)) {
    return err(FrameError{FrameError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  }
  return std::move(payload).value();
}

Result<std::string, FrameError> read_frame(const sock::Socket& stream) {
  return read_frame(stream, std::chrono::steady_clock::now() + kFrameReadLimit);
}

Status<FrameError> write_frame(const sock::Socket& stream, std::string_view reply_to,
                               std::string_view body) {
  return write_frame(stream, reply_to, body, sock::Deadline::max());
}

Status<FrameError> write_frame(const sock::Socket& stream, std::string_view reply_to,
                               std::string_view body, sock::Deadline deadline) {
  const std::string payload = frame_payload(reply_to, body);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length and the payload in one write, so that the listener wakes once
  // for the whole frame.
  std::string bytes;
  bytes.reserve(kLengthBytes + payload.size());
  bytes += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
  bytes += payload;
  // Deadline::max() is the mark for "no deadline" that the shorter overload passes, and it selects
  // the write without a time limit.
  auto written = deadline == sock::Deadline::max() ? sock::write_all(stream, bytes)
                                                   : sock::write_all(stream, bytes, deadline);
  if (!written) return err(from_socket(written.error()));
  return Unit{};
}

DeliveredMessage split_reply_to(std::string_view text) {
  if (!text.starts_with(kReplyToPrefix)) return {"", std::string(text)};
  text.remove_prefix(kReplyToPrefix.size());
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, eol)), std::string(text.substr(eol + 1))};
}

DeliveredMessage parse_frame_payload(std::string_view payload) {
  // Only the line feed added by frame_payload goes, so a body's own survives: "hi\n\n" becomes
  // "hi\n".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

}  // namespace common::frame
