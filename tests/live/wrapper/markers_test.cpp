// The markers of a Psyche's reply, and to whom a REPLY goes.

#include "live/wrapper/markers.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <utility>
#include <vector>

#include "live/wrapper/psyche_chain.hpp"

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

// The place of an answer in a chain between Psyches is the wrapper's first
// line of the body, and only that: the same line later in the body, or in
// the Psyche's own words after it, counts for nothing.
TEST(PsycheChain, ThePositionIsReadFromTheFirstLineOfTheBodyOnly) {
  const std::string line = w::chain_line(3, "17-42");
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"<EVENT type=\"msg\" from=\"beta-psyche\">" + line + "<br>got it</EVENT>", 3},
      {line + "\nbare body", 3},
      {"<EVENT type=\"msg\" from=\"beta-psyche\">hello</EVENT>", 0},
      {"<EVENT type=\"msg\" from=\"beta-psyche\">hi<br>" + line + "</EVENT>", 0},
      {"<EVENT type=\"msg\" from=\"beta-psyche\">" + w::chain_line(1, "a") + "<br>" + line +
           "</EVENT>",
       1},
      {"[psyche-chain x/4]", 0},
      {"[psyche-chain 99999999999/4]", 0},
      {"", 0},
  };
  for (const auto& [msg, position] : cases) EXPECT_EQ(w::chain_position(msg), position) << msg;
}

// The chain's name travels beside its place; the line of a wrapper that
// knew no names, as it waits in a spool, still gives its place, and a name
// that is not one (too long, of other characters, not ended) is no name.
TEST(PsycheChain, TheNameIsReadBesideThePlaceAndAnOlderLineHasNone) {
  const std::string older =
      "[psyche-chain 2/4: an automatic answer from another Psyche; past the last one no answer "
      "is sent]";
  const std::string longest(64, 'a');
  const std::vector<std::pair<std::string, w::ChainPlace>> cases = {
      {w::chain_line(2, "1734500000000000000-4242") + "\nwords", {2, "1734500000000000000-4242"}},
      {"<EVENT type=\"msg\" from=\"b-psyche\">" + w::chain_line(4, "x-1") + "<br>w</EVENT>",
       {4, "x-1"}},
      {older + "\nwords", {2, ""}},
      {"[psyche-chain 1/4 #" + longest + ": x]", {1, longest}},
      {"[psyche-chain 1/4 #" + longest + "a: x]", {1, ""}},
      {"[psyche-chain 1/4 #a b: x]", {1, ""}},
      {"[psyche-chain 1/4 #a&amp;b: x]", {1, ""}},
      {"[psyche-chain 1/4 #]", {1, ""}},
      {"[psyche-chain 1/4 #abc", {1, ""}},
      {"[psyche-chain 1/4 #abc]", {1, "abc"}},
  };
  for (const auto& [msg, place] : cases) EXPECT_EQ(w::chain_place(msg), place) << msg;
  // A wrapper that reads only the place finds it in the new line as well.
  EXPECT_TRUE(w::chain_line(3, "n").starts_with("[psyche-chain 3/4 "));
  EXPECT_NE(w::new_chain_id(), w::new_chain_id());
}

}  // namespace
