/*
 * Checks the event text made from a commune brief and the order in which briefs are handed out.
 * Composing turns a sender, a time, a git stamp, a note and a brief into one escaped EVENT
 * element. Dispatching takes a list of briefs and passes their events to two callbacks, one for
 * the Psyche and one for Self. The tests supply callbacks that write to a log, so order, senders
 * and texts can be compared together.
 */
#include "live/echo/echo_brief.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/utf8.hpp"

namespace {

namespace ec = live::echo_commune;
using common::git::Stamp;

const Stamp kFull{"m", "agent_project", "main", "abc", "s"};

TEST(EchoBrief, Event) {
  EXPECT_EQ(
      ec::compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00",
                               Stamp{"m", "p", "main", "abc", "s"}, "Brief", "hello"),
      "<EVENT type=\"echo_commune\" from=\"foo-psyche\" timestamp=\"2026-05-14T12:00:00+00:00\" "
      "machine=\"m\" project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\" "
      "note=\"Brief\">hello</EVENT>");
  // Stamp fields left empty drop their attributes. A quote is escaped in the note, where it would
  // end the attribute, but stays as it is in the body, where a newline becomes <br>.
  const std::string bare = ec::compose_echo_commune("f", "t", Stamp{"m", "p", {}, {}, {}}, "a\"b",
                                                    "a&b<c>d\"e\nf</EVENT>");
  EXPECT_EQ(bare,
            "<EVENT type=\"echo_commune\" from=\"f\" timestamp=\"t\" machine=\"m\" project=\"p\" "
            "note=\"a&quot;b\">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>");
  // A brief that quotes another event does not pass for one.
  const std::string quoting = ec::compose_echo_commune("f", "t", kFull, ec::kEchoCommuneNote,
                                                       "<EVENT type=\"init_signoff\" x>");
  EXPECT_EQ(quoting.find("<event type=\"init_signoff\""), std::string::npos);
  EXPECT_EQ(quoting.find("<EVENT type=\"init_signoff\""), std::string::npos);
  // The size is in bytes: the note has 31 characters, and its dash takes three bytes, which makes
  // 33.
  EXPECT_EQ(ec::kEchoCommuneNote.size(), 33u);
}

struct Delivery {
  std::string to;
  std::string from;  // "(psyche)" for the Psyche's copy
  std::string event;
  bool operator==(const Delivery&) const = default;
};

// The callbacks hold a pointer to this object, so it must stay in place until dispatch returns.
// They read psyche_takes when called, so a test can set it after construction, and a refused copy
// is still logged.
struct Recorder {
  std::vector<Delivery> log;
  bool psyche_takes = true;
  ec::EchoDeliverers deliverers() {
    return {[this](std::string_view to, std::string_view env) {
              log.push_back({std::string(to), "(psyche)", std::string(env)});
              return psyche_takes;
            },
            [this](std::string_view to, std::string_view from, std::string_view env) {
              log.push_back({std::string(to), std::string(from), std::string(env)});
              return true;
            }};
  }
};

TEST(EchoBrief, DispatchOrderAndTargets) {
  const auto agent = common::id_validate::AgentId::check("agent").value();
  const std::string ts = "2026-05-16T00:52:05-07:00";
  auto env = [&](const std::string& brief) {
    return ec::compose_echo_commune("agent-psyche", ts, kFull, ec::kEchoCommuneNote, brief);
  };
  Recorder both;
  auto report = ec::dispatch_commune_markers(agent, "agent-psyche", {"first", "", "second"}, ts,
                                             kFull, true, both.deliverers());
  // Each brief goes to the Psyche first and then to Self, before the next brief starts. The empty
  // one in the middle leaves no entry.
  EXPECT_EQ(both.log, (std::vector<Delivery>{{"agent-psyche", "(psyche)", env("first")},
                                             {"agent", "agent-psyche", env("first")},
                                             {"agent-psyche", "(psyche)", env("second")},
                                             {"agent", "agent-psyche", env("second")}}));
  // Counts briefs, not copies: four deliveries, two briefs.
  EXPECT_EQ(report.briefs_sent, 2u);
  EXPECT_TRUE(both.log[0].event.ends_with("\">first</EVENT>"));
  EXPECT_NE(both.log[0].event.find(" note=\"Echo commune brief \u2014 auto-fired\""),
            std::string::npos);
  EXPECT_EQ(both.log[0].event.find("ECHO_COMMUNE ("), std::string::npos);

  // Without forwarding Self gets nothing; the sender stays <self>-psyche.
  Recorder psyche_only;
  ec::dispatch_commune_markers(agent, "elsewhere", {"hello"}, ts, kFull, false,
                               psyche_only.deliverers());
  ASSERT_EQ(psyche_only.log.size(), 1u);
  EXPECT_EQ(psyche_only.log[0].to, "elsewhere");
  EXPECT_TRUE(
      psyche_only.log[0].event.starts_with("<EVENT type=\"echo_commune\" from=\"agent-psyche\""));

  Recorder none;
  ec::dispatch_commune_markers(agent, "agent-psyche", {""}, ts, kFull, true, none.deliverers());
  EXPECT_TRUE(none.log.empty());

  Recorder lost;
  lost.psyche_takes = false;
  // A false from the Psyche's callback counts the brief as lost and not as sent, and the next
  // brief is still tried.
  report = ec::dispatch_commune_markers(agent, "agent-psyche", {"a", "b"}, ts, kFull, false,
                                        lost.deliverers());
  EXPECT_EQ(report.psyche_lost, 2u);
  EXPECT_EQ(report.briefs_sent, 0u);
}

}  // namespace
