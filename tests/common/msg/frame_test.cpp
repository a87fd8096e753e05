/*
 * Checks message framing over loopback sockets: a four-byte big-endian length, then a UTF-8
 * payload made of an optional sender line, the body and a closing line feed. Socket tests take a
 * fresh pair from connected() and play one end with raw bytes or write_frame, so reader and writer
 * are also checked apart from each other. Truncated, stalled, oversized and badly encoded input
 * must each give its own error kind. The remaining tests call the size check and the payload
 * parsers directly, without a socket.
 */
#include "common/msg/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_env.hpp"

namespace {

namespace sock = platform::socket;
using common::frame::DeliveredMessage;
using common::frame::FrameError;
using common::frame::kMaxFrameLength;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pair {
  sock::Socket client;
  sock::Socket server;
};

// One thread can play both ends because the kernel completes the handshake into the listen queue,
// so the connect returns before accept is called.
Pair connected() {
  auto listener = std::move(sock::listen_loopback()).value();
  Pair p;
  p.client =
      std::move(sock::connect_within(*sock::local_endpoint(listener), milliseconds(2000))).value();
  p.server = std::move(sock::accept_within(listener, milliseconds(2000))).value();
  return p;
}

// The cast keeps the low eight bits of each shift, so 16777217 becomes 01 00 00 01. The braces
// build the string from four chars, which keeps zero bytes.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

Clock::time_point soon() { return Clock::now() + milliseconds(2000); }

// Past this, a read that should have ended at its deadline hangs.
constexpr milliseconds kHang{testenv::kHangMs};

TEST(Frame, WritesTheLengthThenThePayload) {
  struct Case {
    std::string reply_to;
    std::string body;
    std::string wire;
  };
  // The first length is spelled out by hand, so be32 is not the sole witness of the byte order.
  // With a sender, 22 is 13 for the prefix, 5 for "alice", a line feed, 2 for "hi" and the closing
  // line feed.
  const Case cases[] = {
      {"", "hello", std::string("\0\0\0\x06", 4) + "hello\n"},
      {"alice", "hi", be32(22) + "__REPLY_TO__:alice\nhi\n"},
      {"", "", be32(1) + "\n"},
      {"bob", "two\nlines", be32(27) + "__REPLY_TO__:bob\ntwo\nlines\n"},
  };
  for (const auto& c : cases) {
    auto p = connected();
    ASSERT_TRUE(common::frame::write_frame(p.client, c.reply_to, c.body).ok());
    auto raw = sock::read_exact(p.server, c.wire.size(), soon());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(*raw, c.wire) << c.body;
    EXPECT_EQ(common::frame::frame_payload(c.reply_to, c.body), c.wire.substr(4));
  }
}

TEST(Frame, ReadGivesThePayloadUnchanged) {
  auto p = connected();
  ASSERT_TRUE(common::frame::write_frame(p.client, "alice", "caf\xc3\xa9 \xf0\x9f\x90\xa6").ok());
  auto got = common::frame::read_frame(p.server);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The sender line and the closing line feed are still there: read_frame checks the payload but
  // leaves splitting it to parse_frame_payload.
  EXPECT_EQ(*got, "__REPLY_TO__:alice\ncaf\xc3\xa9 \xf0\x9f\x90\xa6\n");
}

TEST(Frame, AnEmptyPayloadIsValid) {
  auto p = connected();
  ASSERT_TRUE(sock::write_all(p.client, be32(0)).ok());
  auto got = common::frame::read_frame(p.server);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST(Frame, TakesALengthAtTheLimit) {
  auto p = connected();
  // A payload this large can outgrow the socket buffers, so the write may block until the other
  // end reads; on one thread that would deadlock.
  std::thread writer([&] {
    (void)sock::write_all(p.client, be32(kMaxFrameLength));
    (void)sock::write_all(p.client, std::string(kMaxFrameLength, 'a'));
  });
  auto got = common::frame::read_frame(p.server, Clock::now() + milliseconds(20000));
  // Join before any ASSERT: a failed one returns from the test, and destroying a joinable thread
  // ends the process.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->size(), kMaxFrameLength);
}

TEST(Frame, RefusesALengthOverTheLimitWithoutReadingOn) {
  auto p = connected();
  ASSERT_TRUE(sock::write_all(p.client, be32(kMaxFrameLength + 1) + "next").ok());
  auto got = common::frame::read_frame(p.server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FrameError::Kind::InvalidData);
  EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
  // "next" is still in the stream, so the refusal consumed the four header bytes and nothing after
  // them.
  EXPECT_EQ(sock::read_exact(p.server, 4, soon()).value_or(""), "next");

  auto q = connected();
  // The largest 32-bit length must be handled as unsigned; as a signed value it would be -1 and
  // pass a plain upper limit check.
  ASSERT_TRUE(sock::write_all(q.client, be32(0xFFFFFFFF)).ok());
  EXPECT_EQ(common::frame::read_frame(q.server).error().message,
            "Message too large: 4294967295 bytes");
}

TEST(Frame, ACutOffFrameIsAnError) {
  struct Case {
    const char* what;
    std::string sent;
  };
  // Each case stops at another point of the read: before the header, inside it, right after it and
  // inside the payload. Even a close before the first byte counts as an unexpected end.
  const Case cases[] = {
      {"nothing", ""},
      {"two header bytes", std::string("\0\0", 2)},
      {"header only", be32(6)},
      {"part of the payload", be32(6) + "hel"},
  };
  for (const auto& c : cases) {
    {
      auto p = connected();
      ASSERT_TRUE(sock::write_all(p.client, c.sent).ok());
      // Closing first lets the reader see the end of the stream; with the client open it would
      // wait for its deadline, as in the second half.
      p.client.close();
      auto got = common::frame::read_frame(p.server);
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().kind, FrameError::Kind::UnexpectedEof) << c.what;
    }
    {
      // The same bytes from a sender that then stalls: the deadline ends it.
      auto p = connected();
      ASSERT_TRUE(sock::write_all(p.client, c.sent).ok());
      auto start = Clock::now();
      auto got = common::frame::read_frame(p.server, Clock::now() + milliseconds(200));
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().kind, FrameError::Kind::TimedOut) << c.what;
      EXPECT_LT(Clock::now() - start, kHang) << c.what;
    }
  }
}

TEST(Frame, AStalledSenderIsCutOffByTheDefaultBound) {
  auto p = connected();
  auto start = Clock::now();
  auto got = common::frame::read_frame(p.server);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, FrameError::Kind::TimedOut);
  // No deadline was passed, so kFrameReadLimit applies. The lower bound, with 100 ms of slack,
  // catches a read that gives up early.
  EXPECT_GE(Clock::now() - start, common::frame::kFrameReadLimit - milliseconds(100));
  EXPECT_LT(Clock::now() - start, kHang);
}

TEST(Frame, RefusesAPayloadThatIsNotUtf8) {
  // In order: a byte UTF-8 never uses, a sequence cut off after its lead byte, an encoded
  // surrogate, and an overlong form of "/". The length header is right each time, so the content
  // alone causes the refusal.
  for (std::string bad : {std::string("\xff"), std::string("ok\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf")}) {
    auto p = connected();
    ASSERT_TRUE(sock::write_all(p.client, be32(static_cast<std::uint32_t>(bad.size())) + bad).ok());
    auto got = common::frame::read_frame(p.server);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FrameError::Kind::InvalidData);
  }
}

TEST(Frame, WritingToAGonePeerIsAnError) {
  auto p = connected();
  sock::close_reset(p.server);
  const std::string body(1 << 20, 'x');
  bool failed = false;
  // A write can succeed into local buffers before the reset is noticed, so up to 20 bodies of 1
  // MiB are tried and one failure is enough.
  for (int i = 0; i < 20 && !failed; ++i)
    failed = !common::frame::write_frame(p.client, "", body).ok();
  EXPECT_TRUE(failed);
}

TEST(Frame, FitsOneFrameCountsTheHeaderLine) {
  using common::frame::fits_one_frame;
  EXPECT_TRUE(fits_one_frame("", std::string(kMaxFrameLength - 1, 'a')));
  EXPECT_FALSE(fits_one_frame("", std::string(kMaxFrameLength, 'a')));
  // "__REPLY_TO__:" + "bob" + LF takes 17 bytes.
  EXPECT_TRUE(fits_one_frame("bob", std::string(kMaxFrameLength - 18, 'a')));
  // One byte more than the case above: 17 for the sender line, kMaxFrameLength - 17 for the body
  // and 1 for the closing line feed exceed the limit by one.
  EXPECT_FALSE(fits_one_frame("bob", std::string(kMaxFrameLength - 17, 'a')));
  EXPECT_TRUE(fits_one_frame("", ""));
}

TEST(Frame, PayloadsComeApartIntoSenderAndBody) {
  struct Case {
    std::string payload;
    DeliveredMessage want;
  };
  // The prefix counts only at the very start and in this exact case, and the sender runs to the
  // first line feed or the end. At most one final line feed is then dropped, so "body with its own
  // end" keeps its own.
  const Case cases[] = {
      {"hello\n", {"", "hello"}},
      {"__REPLY_TO__:alice\nhi\n", {"alice", "hi"}},
      {"__REPLY_TO__:alice\nline1\nline2\n", {"alice", "line1\nline2"}},
      {"__REPLY_TO__:alice\n\n", {"alice", ""}},
      {"body with its own end\n\n", {"", "body with its own end\n"}},
      {"no final line feed", {"", "no final line feed"}},
      {"", {"", ""}},
      {"\n", {"", ""}},
      {"__REPLY_TO__:alice", {"alice", ""}},
      {"__REPLY_TO__: spaced\nx\n", {" spaced", "x"}},
      {"x\n__REPLY_TO__:alice\ny\n", {"", "x\n__REPLY_TO__:alice\ny"}},
      {"__reply_to__:alice\nx\n", {"", "__reply_to__:alice\nx"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::frame::parse_frame_payload(c.payload), c.want) << c.payload;
  }
  // Spool texts carry no frame line feed: only the sender line is split off.
  EXPECT_EQ(common::frame::split_reply_to("__REPLY_TO__:bob\nends\n"),
            (DeliveredMessage{"bob", "ends\n"}));
  EXPECT_EQ(common::frame::split_reply_to("plain\n"), (DeliveredMessage{"", "plain\n"}));
}

TEST(Frame, WhatIsWrittenReadsBackAsSenderAndBody) {
  struct Case {
    std::string from;
    std::string body;
    DeliveredMessage want;
  };
  // "a\nb\n" travels with a second line feed at its end; parsing removes just that one, so the
  // body comes back whole.
  const Case cases[] = {
      {"", "x", {"", "x"}},
      {"alice", "", {"alice", ""}},
      {"alice", "a\nb\n", {"alice", "a\nb\n"}},
      // An anonymous body that opens with a sender line reads as that sender.
      {"", "__REPLY_TO__:fake\nx", {"fake", "x"}},
  };
  for (const auto& c : cases) {
    auto p = connected();
    ASSERT_TRUE(common::frame::write_frame(p.client, c.from, c.body).ok());
    auto got = common::frame::read_frame(p.server);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(common::frame::parse_frame_payload(*got), c.want) << c.body;
  }
}

}  // namespace
