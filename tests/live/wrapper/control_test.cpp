/*
 * Checks how the wrapper tells control messages from ordinary ones: a signoff event, a request to
 * fire an echo commune, a file_drop notice and a pulse line. Tables of messages drive the
 * recognisers and parsers, while the two arms run against fakes that record what was dispatched
 * and logged. An arm dispatches only when the message is recognised, parses and comes from Self;
 * its return value says whether the message is used up or goes on as an ordinary one. Each case
 * builds a fresh fake, so the recorded calls and lines belong to that case alone.
 */
#include "live/wrapper/control.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/event_escape.hpp"
#include "common/msg/event_line.hpp"

namespace {

using live::wrapper::FileDrop;
using live::wrapper::FileDropOutcome;
using live::wrapper::FireRequest;

// 36 characters in groups of 8-4-4-4-12. The parse table cuts or lengthens it by one character to
// make near misses.
const std::string kUuid = "12345678-1234-1234-1234-123456789012";

// A request as the Psyche's poll prints one that Self sent.
std::string from_self(const std::string& body, const std::string& sender = "alpha") {
  // The body is escaped but the sender goes in as it is, so a sender given here must hold no quote
  // or angle bracket. An empty sender gives from="", which the arm test uses as a request with no
  // sender.
  return "<EVENT type=\"msg\" from=\"" + sender + "\">" +
         common::event_escape::event_body_escape(body) + "</EVENT>\n";
}

std::string drop_notice(const std::string& kind, const std::string& path,
                        const std::string& from = "alpha") {
  // Built with the shared composer rather than by hand, so the parse table also checks that the
  // parser undoes the composer's escaping. The added newline means that a notice must parse with
  // white space after its closing tag.
  return common::event_line::compose_file_drop_event(kind, path, from) + "\n";
}

// The whole message, less the white space around it, must be one event whose tag opens with the
// type attribute after a single space. The letter case of the tag and of the type does not matter,
// but putting timestamp first or a second space before type makes the answer false, as does text
// after the closing tag.
TEST(InitSignoff, Recognition) {
  const std::pair<std::string, bool> cases[] = {
      {"<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T21:53:23-07:00\">Signoff initiated by "
       "Self</EVENT>",
       true},
      {"<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
       "COMMUNE:<br>last words</EVENT>\n",
       true},
      {"<EVENT type=\"INIT_SIGNOFF\" timestamp=\"...\">body</EVENT>", true},
      {"  \n<event type=\"init_signoff\" timestamp=\"t\">body</event>  \n", true},
      // Inside another event's body it obeys nobody.
      {"<EVENT type=\"msg\" from=\"x\"><EVENT type=\"init_signoff\" "
       "timestamp=\"t\">body</EVENT></EVENT>",
       false},
      {"<EVENT type=\"init_signoff\" timestamp=\"t\">a</EVENT><EVENT type=\"msg\" "
       "from=\"\">b</EVENT>",
       false},
      {"<EVENT type=\"init_signoff\" timestamp=\"t\">a</EVENT> trailing", false},
      {"<EVENT type=\"init_signoff\" timestamp=\"t\">no closer", false},
      {"INIT_SIGNOFF (ts): body", false},
      {"<EVENT type=\"msg\" from=\"\">hello world</EVENT>", false},
      {"", false},
      {"init_signoff is the message that tears down the wrapper", false},
      {"discussion of drain_stale_init_signoffs and its three call sites", false},
      {"<EVENT type=\"msg\" from=\"user\">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; "
       "for "
       "documentation</EVENT>",
       false},
      {"<EVENT type=\"echo_commune\" from=\"alpha-psyche\" note=\"n\">about "
       "drain_stale_init_signoffs, "
       "init_signoff and &quot;init_signoff&quot;</EVENT>",
       false},
      {"<EVENT type=\"latent signoff\" from=\"alpha\" written_at=\"w\" cleared_from=\"c\">prior "
       "session "
       "brief body</EVENT>",
       false},
      {drop_notice("signoff", "/p/.claude/alpha-signoff.md"), false},
      {"<EVENT timestamp=\"t\" type=\"init_signoff\">body</EVENT>", false},
      {"<EVENT  type=\"init_signoff\" timestamp=\"t\">body</EVENT>", false},
  };
  for (const auto& [msg, expected] : cases) {
    EXPECT_EQ(live::wrapper::is_init_signoff_event(msg), expected) << msg;
  }
  // Guards the false row for the signoff notice above: that row proves something only while the
  // notice really carries the word signoff as its kind.
  EXPECT_NE(drop_notice("signoff", "/p/.claude/alpha-signoff.md").find("kind=\"signoff\""),
            std::string::npos);
}

// A request needs all three values: a uuid, forward_to_self as exactly true or false, and source
// as clear or compact. The text may come bare or inside an event, since judging the sender is left
// to the arm and not to the parser. The uuid comes back in the letter case it was sent in.
TEST(FireEchoCommune, ParseTable) {
  // The prefix already ends in the prior_session key, so the rows that use it go straight on with
  // the uuid.
  const std::string prefix(live::wrapper::FIRE_ECHO_COMMUNE_NOW_PREFIX);
  const std::string ok = prefix + kUuid + " forward_to_self=true source=clear";
  const std::optional<FireRequest> none;
  const std::pair<std::string, std::optional<FireRequest>> cases[] = {
      {ok, FireRequest{kUuid, true, "clear"}},
      {prefix + kUuid + " forward_to_self=true source=compact",
       FireRequest{kUuid, true, "compact"}},
      {prefix + kUuid + " forward_to_self=false source=clear", FireRequest{kUuid, false, "clear"}},
      {from_self(ok), FireRequest{kUuid, true, "clear"}},
      {"fire_echo_commune_now prior_session=" + kUuid + " forward_to_self=true source=clear",
       FireRequest{kUuid, true, "clear"}},
      {prefix + kUuid + "  forward_to_self=true\tsource=clear", FireRequest{kUuid, true, "clear"}},
      {prefix + "ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear",
       FireRequest{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      // A repeated key replaces; unknown keys and bare words are skipped.
      {prefix + kUuid + " source=clear forward_to_self=true extra=1 word source=compact",
       FireRequest{kUuid, true, "compact"}},
      {prefix + "not-a-uuid forward_to_self=true source=clear", none},
      {"FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear", none},
      {prefix + kUuid + " forward_to_self=true", none},
      {prefix + kUuid + " source=clear", none},
      {prefix + kUuid + " forward_to_self=true source=neither_clear_nor_compact", none},
      {prefix + kUuid + " forward_to_self=yes source=clear", none},
      {prefix + kUuid.substr(1) + " forward_to_self=true source=clear", none},
      {prefix + kUuid + "0 forward_to_self=true source=clear", none},
      {prefix + "123456781-234-1234-1234-12345678901a forward_to_self=true source=clear", none},
      // A bad value fails the parse even when a good one follows.
      {prefix + "bad forward_to_self=true source=clear prior_session=" + kUuid, none},
      {"no request here", none},
  };
  // The bad uuids fail in different ways: substr(1) leaves 35 characters, the added 0 makes 37,
  // and the one beginning 123456781-234 has the right 36 but its first dash one place late, so a
  // check of length alone would let it through.
  for (const auto& [msg, expected] : cases) {
    EXPECT_EQ(live::wrapper::parse_fire_echo_commune_now(msg), expected) << msg;
  }
}

// Keeps the requests it was asked about apart from those it was told to fire. Both lists empty
// means the arm stopped before reaching the dispatcher; one asked and none fired means the
// dispatcher turned the request down.
struct FakeFire : live::wrapper::FireDispatcher {
  // Empty lets the request through; a text refuses it and ends up as the reason in the arm's log
  // line.
  std::optional<std::string> refuse;
  std::vector<FireRequest> asked;
  std::vector<FireRequest> fired;
  std::vector<std::string> lines;
  std::optional<std::string> refusal(const FireRequest& r) override {
    asked.push_back(r);
    return refuse;
  }
  void dispatch_force(const FireRequest& r) override { fired.push_back(r); }
  // Copied into a string, because the view may point at text that is gone once the call returns.
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

// True means the message is used up, whether it was fired or refused; false hands it on to be
// treated as an ordinary message.
TEST(FireEchoCommune, ArmDispatchesOnlySelfsWellFormedRequest) {
  const std::string prefix(live::wrapper::FIRE_ECHO_COMMUNE_NOW_PREFIX);
  {
    FakeFire d;
    EXPECT_TRUE(live::wrapper::handle_fire_echo_commune_arm(
        d, "alpha", from_self(prefix + kUuid + " forward_to_self=false source=compact")));
    EXPECT_EQ(d.fired, (std::vector<FireRequest>{{kUuid, false, "compact"}}));
    // Compared whole, so both the wording and the order are fixed: one line on receipt, then one
    // with the outcome.
    EXPECT_EQ(d.lines,
              (std::vector<std::string>{"[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                        "[FIRE-EC] dispatching: prior_session=" + kUuid +
                                            " forward_to_self=false source=compact"}));
  }
  {
    FakeFire d;
    const std::string msg = prefix + "not-a-uuid forward_to_self=true source=clear";
    EXPECT_FALSE(live::wrapper::handle_fire_echo_commune_arm(d, "alpha", from_self(msg)));
    EXPECT_TRUE(d.fired.empty());
    ASSERT_EQ(d.lines.size(), 2u);
    // The logged length is that of the whole message, with its event tags and final newline, not
    // of the request inside.
    EXPECT_EQ(d.lines[1],
              "[FIRE-EC] payload parse failed (body_len=" + std::to_string(from_self(msg).size()) +
                  "); falling through to MSG dispatch");
    // Only the length may reach the log, never the text that failed to parse.
    EXPECT_EQ(d.lines[1].find("not-a-uuid"), std::string::npos);
  }
  // The same request from anyone but Self, or with no sender, is refused and
  // goes no further: it is not handed on as a message either.
  const std::string good = prefix + kUuid + " forward_to_self=true source=clear";
  // Four ways of not being Self: another name, an empty name, bare text with no event around it,
  // and an event of another type that does name alpha. The parser accepts the bare text, so it is
  // the arm that has to refuse it.
  for (const std::string& msg :
       {from_self(good, "mallory"), from_self(good, ""), good,
        "<EVENT type=\"echo_commune\" from=\"alpha\">" + good + "</EVENT>"}) {
    FakeFire d;
    EXPECT_TRUE(live::wrapper::handle_fire_echo_commune_arm(d, "alpha", msg)) << msg;
    EXPECT_TRUE(d.fired.empty()) << msg;
    // The sender is judged first, so a stranger's request is not even put to the dispatcher.
    EXPECT_TRUE(d.asked.empty()) << msg;
    ASSERT_EQ(d.lines.size(), 2u) << msg;
    EXPECT_EQ(d.lines[1], "[FIRE-EC] refused (body_len=" + std::to_string(msg.size()) +
                              "): the sender is not Self");
  }
  // Self's own request for what the dispatcher does not find Self's.
  {
    FakeFire d;
    d.refuse = "not named";
    // Still true: a request the dispatcher refuses is used up and does not come back as a message.
    EXPECT_TRUE(live::wrapper::handle_fire_echo_commune_arm(d, "alpha", from_self(good)));
    EXPECT_EQ(d.asked, (std::vector<FireRequest>{{kUuid, true, "clear"}}));
    EXPECT_TRUE(d.fired.empty());
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                           "[FIRE-EC] refused prior_session=" + kUuid + ": not named"}));
  }
  // Without the prefix the arm stays silent.
  for (const std::string& msg :
       {from_self("we talked about FIRE_ECHO_COMMUNE_NOW yesterday"), from_self("hello"),
        from_self("FIRE_ECHO_COMMUNE_NOW  prior_session=" + kUuid +
                  " forward_to_self=true source=clear")}) {
    FakeFire d;
    // The last of these has two spaces after the word, so it misses the prefix, although the
    // parser does allow extra spaces between the later keys.
    EXPECT_FALSE(live::wrapper::handle_fire_echo_commune_arm(d, "alpha", msg)) << msg;
    EXPECT_TRUE(d.lines.empty()) << msg;
    EXPECT_TRUE(d.fired.empty()) << msg;
  }
}

TEST(FileDrop, ParseTable) {
  const std::optional<FileDrop> none;
  const std::pair<std::string, std::optional<FileDrop>> cases[] = {
      {drop_notice("commune", "C:/Users/alpha/.claude/alpha-commune.md"),
       FileDrop{"commune", "C:/Users/alpha/.claude/alpha-commune.md", "alpha"}},
      {drop_notice("signoff", "C:/Users/alpha/.claude/alpha-signoff.md"),
       FileDrop{"signoff", "C:/Users/alpha/.claude/alpha-signoff.md", "alpha"}},
      {"<event type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/alpha-commune.md\" "
       "from=\"alpha\"></event>",
       FileDrop{"commune", "/p/.claude/alpha-commune.md", "alpha"}},
      // Escaped values come back once unescaped, "&amp;" last.
      {drop_notice("commune", "/p&q/<x>/.claude/alpha-commune.md"),
       FileDrop{"commune", "/p&q/<x>/.claude/alpha-commune.md", "alpha"}},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/a&amp;lt;b/.claude/x-commune.md\" "
       "from=\"x\"></EVENT>",
       FileDrop{"commune", "/a&lt;b/.claude/x-commune.md", "x"}},
      {drop_notice("rogue", "/x/.claude/alpha-rogue.md"), none},
      {drop_notice("commune", "/home/me/.claude/wrong-name.md"), none},
      {drop_notice("commune", "/tmp/alpha-commune.md"), none},
      {drop_notice("commune", "/p/.claude/alpha-signoff.md"), none},
      {drop_notice("Commune", "/p/.claude/alpha-Commune.md"), none},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/alpha-commune.md\" "
       "from=\"alpha\">",
       none},
      {drop_notice("commune", ""), none},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/alpha-commune.md></EVENT>",
       none},
  };
  for (const auto& [msg, expected] : cases) {
    EXPECT_EQ(live::wrapper::parse_file_drop_event(msg), expected) << msg;
  }
}

// Records each drop and returns a preset answer, so a test can see that the arm passes the
// dispatcher's outcome on unchanged.
struct FakeDrop : live::wrapper::FileDropDispatcher {
  FileDropOutcome answer = FileDropOutcome::Continue;
  std::vector<std::pair<std::string, std::string>> drops;
  std::vector<std::string> lines;
  FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
    drops.emplace_back(kind, path);
    return answer;
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

TEST(FileDrop, ArmDispatchesOnlySelfsNotices) {
  {
    FakeDrop d;
    const std::string path = "/w/proj/.claude/alpha-commune.md";
    EXPECT_EQ(live::wrapper::handle_file_drop_arm(d, "alpha", drop_notice("commune", path)),
              FileDropOutcome::Continue);
    EXPECT_EQ(d.drops, (std::vector<std::pair<std::string, std::string>>{{"commune", path}}));
    EXPECT_EQ(d.lines,
              (std::vector<std::string>{"[FILE-DROP] received file_drop control message",
                                        "[FILE-DROP] dispatching: kind=commune path=" + path}));
  }
  {
    FakeDrop d;
    // Differs from the default, so an arm that answered Continue by itself would fail here.
    d.answer = FileDropOutcome::BreakLoop;
    EXPECT_EQ(live::wrapper::handle_file_drop_arm(
                  d, "alpha", drop_notice("signoff", "/w/proj/.claude/alpha-signoff.md")),
              FileDropOutcome::BreakLoop);
    EXPECT_EQ(d.drops.size(), 1u);
  }
  struct Refused {
    std::string msg;
    // Only the start is kept, because the length that follows differs from row to row; the end of
    // the line is checked separately below.
    std::string line_start;
  };
  // The first row is from alpha but its path is no drop file. The other two parse, one with a
  // foreign sender and one with none, and fail only on who sent them.
  const Refused refused[] = {
      {drop_notice("commune", "/etc/passwd"), "[FILE-DROP] payload parse failed (body_len="},
      {drop_notice("commune", "/w/proj/.claude/alpha-commune.md", "mallory"),
       "[FILE-DROP] refused (body_len="},
      {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/alpha-commune.md\"></EVENT>",
       "[FILE-DROP] refused (body_len="},
  };
  for (const auto& r : refused) {
    FakeDrop d;
    const bool unparsed = r.line_start.find("parse failed") != std::string::npos;
    // An unparsed notice is a message; a refused one goes no further.
    EXPECT_EQ(live::wrapper::handle_file_drop_arm(d, "alpha", r.msg),
              unparsed ? FileDropOutcome::Miss : FileDropOutcome::Continue)
        << r.msg;
    EXPECT_TRUE(d.drops.empty()) << r.msg;
    ASSERT_EQ(d.lines.size(), 2u) << r.msg;
    EXPECT_TRUE(d.lines[1].starts_with(r.line_start)) << d.lines[1];
    EXPECT_TRUE(d.lines[1].ends_with(unparsed ? "; falling through to MSG dispatch"
                                              : "): the sender is not Self"))
        << d.lines[1];
  }
  FakeDrop silent;
  // Another type of event is a Miss without a log line, unlike a file_drop notice that fails to
  // parse, which is a Miss with two.
  EXPECT_EQ(live::wrapper::handle_file_drop_arm(silent, "alpha", from_self("hello")),
            FileDropOutcome::Miss);
  EXPECT_TRUE(silent.lines.empty());
  EXPECT_EQ(live::wrapper::file_drop_outcome_name(FileDropOutcome::BreakLoop), "BreakLoop");
}

// Each line is looked at by itself, so the word may stand on a later line and after blanks, but
// not after other text. Its letter case counts, unlike that of the signoff event.
TEST(PulseTrigger, AnyTrimmedLineBeginsWithTheWord) {
  EXPECT_TRUE(live::wrapper::is_pulse_trigger("PULSE_TRIGGER interval=1200\n"));
  EXPECT_TRUE(live::wrapper::is_pulse_trigger("first\n   PULSE_TRIGGER\r\n"));
  EXPECT_FALSE(live::wrapper::is_pulse_trigger("pulse_trigger\n"));
  EXPECT_FALSE(live::wrapper::is_pulse_trigger("a PULSE_TRIGGER\n"));
  EXPECT_FALSE(live::wrapper::is_pulse_trigger(""));
}

}  // namespace
