/*
 * Carries messages between processes over loopback sockets, as frames of a four-byte length and a
 * UTF-8 payload, and runs the receiving end for one perch. PerchListener::bind opens the socket
 * and registers its address; the accept calls go through take_one, which checks the peer, reads
 * one frame and returns it as a PendingFrame holding the connection until the frame is taken or
 * reset. On release the listener withdraws its address, moves queued frames to the spool and marks
 * the perch record busy. The record edits at the end change the pid alone.
 */
#include "common/listener.hpp"

#include "common/perches.hpp"
#include "common/json.hpp"
#include "common/kezery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text_file.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"

namespace common::listener {

namespace {

namespace sock = platform::socket;

constexpr std::size_t kLengthBytes = 4;

// Closed becomes UnexpectedEof because the callers ask for an exact number of bytes: a peer that
// closes early has left a frame incomplete.
FrameError from_socket(const sock::SocketError& e) {
  switch (e.kind) {
    case sock::SocketError::Kind::Closed:
      return {FrameError::Kind::UnexpectedEof, e.message()};
    case sock::SocketError::Kind::TimedOut:
      return {FrameError::Kind::TimedOut, e.message()};
    case sock::SocketError::Kind::Io:
      break;
  }
  return {FrameError::Kind::Io, e.message()};
}

// Must count exactly what frame_payload writes, since fits_one_frame relies on it without building
// the text. For sender "ab" and body "hi" that is the prefix plus 2 + 1 for the sender line, and 2
// + 1 for the body.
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

// Uses the same limit as read_frame, which refuses a longer payload; one of exactly
// kMaxFrameLength bytes passes both.
bool fits_one_frame(std::string_view reply_to, std::string_view body) {
  return payload_size(reply_to, body) <= kMaxFrameLength;
}

Result<std::string, FrameError> read_frame(const sock::Socket& stream, sock::Deadline deadline) {
  auto header = sock::read_exact(stream, kLengthBytes, deadline);
  if (!header) return err(from_socket(header.error()));
  std::uint32_t n = 0;
  // The length arrives with its highest byte first: 00 00 01 02 gives 258. Taking the bytes as
  // unsigned keeps values from 0x80 up from being sign-extended into the sum.
  for (unsigned char b : *header) n = (n << 8) | b;
  // Tested before the payload is read, so a peer's oversized length does not decide how much is
  // read.
  if (n > kMaxFrameLength) {
    return err(FrameError{FrameError::Kind::InvalidData,
                          "Message too large: " + std::to_string(n) + " bytes"});
  }
  auto payload = sock::read_exact(stream, n, deadline);
  if (!payload) return err(from_socket(payload.error()));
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
  // The shifts fix the byte order whatever the machine's own, matching the loop in read_frame.
  const char header[kLengthBytes] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                     static_cast<char>(n >> 8), static_cast<char>(n)};
  // Deadline::max() stands for "no deadline" and selects the write_all overload without one.
  auto write = [&](std::string_view bytes) {
    return deadline == sock::Deadline::max() ? sock::write_all(stream, bytes)
                                             : sock::write_all(stream, bytes, deadline);
  };
  if (auto r = write(std::string_view(header, kLengthBytes)); !r) {
    return err(from_socket(r.error()));
  }
  if (auto r = write(payload); !r) return err(from_socket(r.error()));
  return Unit{};
}

// Resets whatever connection the frame still holds when it goes out of scope, the same end that
// take_one gives a refused connection.
PendingFrame::~PendingFrame() { sock::close_reset(connection_); }

DeliveredMessage split_reply_to(std::string_view text) {
  if (!text.starts_with(kReplyToPrefix)) return {"", std::string(text)};
  text.remove_prefix(kReplyToPrefix.size());
  // The first line feed ends the sender; later ones belong to the body. Without one, the whole
  // rest is the sender and the body is empty.
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, eol)), std::string(text.substr(eol + 1))};
}

DeliveredMessage parse_frame_payload(std::string_view payload) {
  // Removes just the one line feed that frame_payload adds, so a body's own final line feed
  // survives: "hi\n" travels as "hi\n\n" and comes back as "hi\n".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

// ---------------------------------------------------------------------------
// The perch listener.

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDefaultWait = 500ms;
constexpr std::chrono::milliseconds kLongestWait{2'147'483'647};

}  // namespace

Result<PerchListener, std::string> PerchListener::bind(std::string name,
                                                       std::chrono::milliseconds timeout) {
  PerchListener listener;
  listener.kezery_dir_ = kezery::kezery_dir();
  listener.info_path_ = kezery::info_file(name);
  auto socket = sock::listen_loopback();
  if (!socket) return err("Failed to bind TCP listener: " + socket.error().reason());
  // The endpoint is asked of the open socket because listen_loopback is given no port. Registering
  // comes after that, so the published address already has a listening socket behind it.
  auto local = sock::local_endpoint(*socket);
  if (!local) return err("Failed to get local address: " + local.error().reason());
  auto registered = registry::register_address(name, sock::to_string(*local),
                                               platform::current_pid(), listener.kezery_dir_);
  if (!registered) return err("Failed to register address: " + registered.error().message);
  listener.name_ = std::move(name);
  listener.timeout_ = std::min(timeout, kLongestWait);
  // The socket is moved in after registration has succeeded. On the error returns above, the
  // unfinished listener has no open socket and its destructor leaves the registry alone.
  listener.socket_ = std::move(socket).value();
  listener.endpoint_ = *local;
  return listener;
}

PerchListener::PerchListener(PerchListener&& other) noexcept { *this = std::move(other); }

PerchListener& PerchListener::operator=(PerchListener&& other) noexcept {
  if (this != &other) {
    // Whatever this object was listening on is drained and unregistered first, while its own name
    // and endpoint are still in place. The source's socket is moved out, so the source's later
    // release() finds none open and does not withdraw the address.
    release();
    name_ = std::move(other.name_);
    kezery_dir_ = std::move(other.kezery_dir_);
    info_path_ = std::move(other.info_path_);
    timeout_ = other.timeout_;
    socket_ = std::move(other.socket_);
    endpoint_ = other.endpoint_;
    keep_on_drop_ = other.keep_on_drop_;
  }
  return *this;
}

PerchListener::~PerchListener() { release(); }

// An empty result covers a timeout, a foreign peer, an unreadable frame and a stale one alike.
// `wait` bounds the accept alone; reading the frame has its own limit, kFrameReadLimit.
std::optional<PendingFrame> PerchListener::take_one(std::chrono::milliseconds wait) {
  auto connection = sock::accept_within(socket_, wait);
  if (!connection) return std::nullopt;
  // Only processes of the same user may deliver; anyone else is cut off with
  // a reset, before any of its bytes are read.
  if (!sock::peer_is_same_user(*connection)) {
    sock::close_reset(*connection);
    return std::nullopt;
  }
  auto payload = read_frame(*connection);
  // A frame that waited long in the queue may have a sender that is about to
  // give up and spool it: refused, it is spooled once, by the sender.
  const auto age = sock::since_last_received(*connection);
  // An age that cannot be determined does not count against the frame.
  if (!payload || (age && *age > kFreshFrame)) {
    sock::close_reset(*connection);
    return std::nullopt;
  }
  return PendingFrame(std::move(payload).value(), std::move(connection).value());
}

// Makes one attempt, so nothing may come back well before the deadline; a caller that wants to
// wait longer calls again. The text is the raw payload, for parse_frame_payload to split.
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
  // A deadline already past gives a zero wait instead of a negative one, so a connection that is
  // already queued can still be picked up.
  auto remaining = deadline > now
                       ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                       : 0ms;
  return take_one(std::min({cap, remaining, kLongestWait}));
}

void PerchListener::release() {
  // The open socket is the sign that there is something to release, which makes a second call, or
  // one on a moved-from listener, do nothing.
  if (!socket_.is_open()) return;
  // With keep_on_drop_ set, the registry row, the queue and the record's pid are all left as they
  // stand.
  if (keep_on_drop_) {
    socket_.close();
    return;
  }
  // No new sender finds the listener once the row is gone; those already
  // queued on the socket wrote their frames to it, so they go to the spool
  // rather than being dropped with it. A row that a newer listener of the
  // same perch put in place of ours stays, and so does the pid it wrote into
  // the record.
  auto own = registry::unregister_own(name_, sock::to_string(endpoint_), platform::current_pid(),
                                      kezery_dir_);
  while (auto frame = take_one(0ms)) {
    auto message = parse_frame_payload(frame->payload());
    // The frame is marked taken after the spool has accepted the message; if spooling fails, the
    // frame's destructor resets the connection instead.
    if (spool::spool_message(name_, message.from, message.body, kezery_dir_)) frame->taken();
  }
  socket_.close();
  if (own && *own) mark_busy(info_path_);
}

namespace {

// An untyped edit, so that keys this version does not know survive.
void edit_record_pid(const std::filesystem::path& info_path, const json::Json& pid) {
  auto text = read_text_file(info_path);
  // The typed parse serves as a check alone: a record that is missing or not a valid InfoJson is
  // left unwritten.
  if (!text || !InfoJson::from_json(*text)) return;
  auto record = json::parse(*text);
  // Setting a key by name on a JSON array would throw, so anything but an object is left as it is.
  if (!record || !record->is_object()) return;
  (*record)["pid"] = pid;
  (void)kezery::write_perch_record(info_path, json::dump_compact(*record));
}

}  // namespace

void mark_busy(const std::filesystem::path& info_path) {
  // The busy mark is stored as a JSON string, whereas set_record_pid stores a number in the same
  // key.
  edit_record_pid(info_path, std::string(kBusyPid));
}

void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid) {
  edit_record_pid(info_path, pid);
}

}  // namespace common::listener
