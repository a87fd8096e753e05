// The markers of a Psyche's reply, and to whom a REPLY goes.

#include "live/wrapper/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace w = live::wrapper;

// The loop's answer to whom a REPLY goes.
TEST(ReplyTarget, SenderOrSelf) {
  w::WrapperState state;
  state.self_id = "alpha";
  state.psyche_id = "alpha-psyche";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT type=\"msg\" from=\"beta\">hi</EVENT>", "beta"},
      {"<EVENT type=\"msg\" from=\"\">hi</EVENT>", "alpha"},
      {"<EVENT type=\"commune\" timestamp=\"t\">c</EVENT>", "alpha"},
      {"PULSE_TRIGGER alpha-psyche", "alpha"},
      // An echo-commune brief comes from the Psyche's own id: answering it
      // there would feed the Psyche its own words.
      {"<EVENT type=\"echo_commune\" from=\"alpha-psyche\">brief</EVENT>", "alpha"},
      {"<EVENT type=\"msg\" from=\"alpha-psyche\">x</EVENT>", "alpha"},
  };
  for (const auto& [msg, target] : cases) EXPECT_EQ(w::reply_target(state, msg), target) << msg;
}

TEST(Markers, ParsesBlocksInOrder) {
  using M = std::vector<w::Marker>;
  const std::vector<std::pair<std::string, M>> cases = {
      {"", {}},
      {"just prose", {}},
      {"[[REPLY]]\nhi\n[[/REPLY]]", {{"REPLY", "hi"}}},
      {"a\n  [[REPLY]]  \r\n line one\r\n\n line two \n[[/REPLY]]\nb\n[[NOTIFY]]\nn\n[[/NOTIFY]]",
       {{"REPLY", "line one\n\n line two"}, {"NOTIFY", "n"}}},
      // The closer must name the same type; an unclosed block runs to the end.
      {"[[REPLY]]\nx\n[[/NOTIFY]]\ny", {{"REPLY", "x\n[[/NOTIFY]]\ny"}}},
      {"[[NOTE_TO_X]]\nz\n[[/NOTE_TO_X]]", {{"NOTE_TO_X", "z"}}},
      {"[[REPLY]]\n   \n[[/REPLY]]", {}},
      {"[[reply]]\nlower\n[[/reply]]", {}},
      {"inline [[REPLY]] not a block", {}},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(w::parse_markers(reply), expected) << reply;
}

}  // namespace
