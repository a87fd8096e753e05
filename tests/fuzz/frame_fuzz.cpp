// The frame reader on a stream of any bytes, and the payload's sender line.
// The input is the whole stream a sender wrote before it closed its end: the
// reader must give exactly the payload the length names, or the one error
// that fits. The same bytes, taken as a sender id up to the first line feed
// and a body after it, must come back unchanged through the writer and the
// reader.

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/base/utf8.hpp"
#include "common/msg/frame.hpp"
#include "fuzz_check.hpp"

namespace {

namespace sock = platform::socket;
namespace frame = common::frame;
using frame::FrameError;

// A connected pair of local stream sockets: what one end writes, the other
// reads.
struct Pair {
  sock::Socket writer;
  sock::Socket reader;
};

#ifdef _WIN32
// Windows has no socket pairs: a connection over loopback to a listener kept
// for the whole run stands in.
Pair socket_pair() {
  static sock::Socket listener = [] {
    auto l = sock::listen_loopback();
    FUZZ_CHECK(l.ok());
    return std::move(l).value();
  }();
  static const sock::Endpoint at = *sock::local_endpoint(listener);
  auto writer = sock::connect_within(at, std::chrono::seconds(10));
  FUZZ_CHECK(writer.ok());
  auto reader = sock::accept_within(listener, std::chrono::seconds(10));
  FUZZ_CHECK(reader.ok());
  return {std::move(writer).value(), std::move(reader).value()};
}
#else
Pair socket_pair() {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  return {sock::Socket(fds[0]), sock::Socket(fds[1])};
}
#endif

auto deadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// Bytes a sender wrote and then closed the stream on, read as one frame.
common::Result<std::string, FrameError> read_stream(std::string_view bytes) {
  Pair p = socket_pair();
  if (!bytes.empty()) FUZZ_CHECK(sock::write_all(p.writer, bytes).ok());
  p.writer.close();
  return frame::read_frame(p.reader, deadline());
}

void check_reader(std::string_view stream) {
  auto frame = read_stream(stream);
  if (stream.size() < 4) {
    FUZZ_CHECK(!frame && frame.error().kind == FrameError::Kind::UnexpectedEof);
    return;
  }
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i)
    length = (length << 8) | static_cast<unsigned char>(stream[static_cast<std::size_t>(i)]);
  if (length > frame::kMaxFrameLength) {
    FUZZ_CHECK(!frame && frame.error().kind == FrameError::Kind::InvalidData);
    FUZZ_CHECK(frame.error().message == "Message too large: " + std::to_string(length) + " bytes");
    return;
  }
  if (stream.size() - 4 < length) {
    FUZZ_CHECK(!frame && frame.error().kind == FrameError::Kind::UnexpectedEof);
    return;
  }
  const std::string_view payload = stream.substr(4, length);
  if (!common::utf8::is_valid(payload)) {
    FUZZ_CHECK(!frame && frame.error().kind == FrameError::Kind::InvalidData);
    return;
  }
  FUZZ_CHECK(frame.ok() && *frame == payload);

  // A payload taken apart and written again gives the same payload, when it
  // was of the form a writer makes.
  // (A sender line with no body line after it reads as an empty body, which
  // the writer sends with a line of its own.)
  const auto message = frame::parse_frame_payload(payload);
  const bool named = payload.starts_with(frame::kReplyToPrefix);
  if (payload.ends_with('\n') &&
      (!named || (!message.from.empty() &&
                  payload.size() > frame::kReplyToPrefix.size() + message.from.size() + 1))) {
    FUZZ_CHECK(frame::frame_payload(message.from, message.body) == payload);
  }
}

void check_round_trip(std::string_view bytes) {
  const auto eol = bytes.find('\n');
  const std::string_view from = eol == std::string_view::npos ? "" : bytes.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? bytes : bytes.substr(eol + 1);
  if (!common::utf8::is_valid(from) || !common::utf8::is_valid(body)) return;

  const std::string payload = frame::frame_payload(from, body);
  FUZZ_CHECK(frame::fits_one_frame(from, body) == (payload.size() <= frame::kMaxFrameLength));
  Pair p = socket_pair();
  FUZZ_CHECK(frame::write_frame(p.writer, from, body).ok());
  p.writer.close();
  auto frame = frame::read_frame(p.reader, deadline());
  FUZZ_CHECK(frame.ok() && *frame == payload);

  // An anonymous body that itself begins with the sender prefix reads as
  // sent by whoever it names: the wire form cannot tell them apart.
  if (from.empty() && body.starts_with(frame::kReplyToPrefix)) return;
  const auto message = frame::parse_frame_payload(*frame);
  FUZZ_CHECK(message.from == from);
  FUZZ_CHECK(message.body == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket buffer holds the whole input, so that one thread can write it
  // all before reading.
  if (size > 64 * 1024) return 0;
  const std::string_view bytes = fuzz::as_text(data, size);
  check_reader(bytes);
  check_round_trip(bytes);
  return 0;
}
