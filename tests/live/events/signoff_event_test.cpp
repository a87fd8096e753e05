/*
 * Checks the one-line init_signoff event in two layers. The first two tests hand the context
 * blocks straight to compose_init_signoff_event and compare its text, its escaping and the way
 * back through event_body_unescape. The SignoffPayload fixture sets up a repo and a stored context
 * instead, and compose_init_signoff_payload has to find its blocks there. The expected strings fix
 * the attribute order, the section titles and the number of line breaks, so a change of wording in
 * the composer must be made here as well.
 */
#include "live/events/signoff_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base/event_escape.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/event_line.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace so = live::signoff;
using common::git::Stamp;

// All fields are set here, while kBare leaves the three optional ones unset: their attributes must
// then vanish from the tag, not appear empty.
const Stamp kFull{"m", "p", "main", "abc", "s"};
const Stamp kBare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
const std::string kOpening = "<EVENT type=\"init_signoff\" timestamp=\"";

TEST(SignoffEvent, StampAndFinalCommuneSections) {
  const std::string blocks = "CURRENT_LIVE_CONTEXT:\nL";
  auto full = so::compose_init_signoff_event(blocks, "2026-05-20T01:02:03Z", kFull, std::nullopt);
  EXPECT_EQ(full, kOpening +
                      "2026-05-20T01:02:03Z\" machine=\"m\" project=\"p\" branch=\"main\" "
                      "head_sha=\"abc\" head_subject=\"s\">Signoff initiated by Self<br><br>"
                      "CURRENT_LIVE_CONTEXT:<br>L</EVENT>");
  EXPECT_EQ(full.find("FINAL COMMUNE:"), std::string::npos);

  auto bare = so::compose_init_signoff_event(blocks, "ts", kBare,
                                             std::string("shutting down for the night"));
  EXPECT_EQ(bare, kOpening +
                      "ts\" machine=\"m\" project=\"p\">Signoff initiated by Self<br><br>"
                      "CURRENT_LIVE_CONTEXT:<br>L<br><br>FINAL COMMUNE:<br>shutting down for the "
                      "night</EVENT>");

  // An empty final commune still makes the section.
  EXPECT_TRUE(so::compose_init_signoff_event(blocks, "ts", kBare, std::string())
                  .ends_with("FINAL COMMUNE:<br></EVENT>"));
  // The searched text ends with the bracket right after the project, so it matches only if the
  // quote was escaped and no branch or head attribute follows.
  const Stamp quoted{"m", "p\"q", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_NE(so::compose_init_signoff_event(blocks, "ts", quoted, std::nullopt)
                .find(" project=\"p&quot;q\">"),
            std::string::npos);
}

// The blocks and the final commune are escaped once, so the event is one
// line that a listener prints as it is, and unescaping gives both back.
TEST(SignoffEvent, IsOneLineThatUnescapesToWhatWasComposed) {
  const std::string blocks = "CURRENT_LIVE_CONTEXT:\nstored <b>&</b> \"q\"\r\nend";
  // The literal closing tag must not end the element, and the trailing line feed must survive the
  // way back.
  const std::string final_commune = "line one\nline <two> & </EVENT>\n";
  auto event = so::compose_init_signoff_event(blocks, "ts", kFull, final_commune);
  EXPECT_EQ(event.find('\n'), std::string::npos);
  // A carriage return ends no event line: it stays as it is.
  EXPECT_NE(event.find("&quot;q&quot;\r<br>end"), std::string::npos);
  EXPECT_TRUE(common::event_line::body_is_typed_event(event));
  // A finished event passes through unchanged; it is not wrapped or escaped a second time.
  EXPECT_EQ(common::event_line::assemble_event_line("alpha-psyche", "", event), event);

  const std::string head = "Signoff initiated by Self<br><br>";
  const auto body_at = event.find('>') + 1;
  // The first closing bracket ends the opening tag, as no stamp value holds one. The 8 is the
  // length of the closing EVENT tag.
  const std::string body = event.substr(body_at, event.size() - body_at - 8);
  ASSERT_TRUE(body.starts_with(head));
  const std::string section = "<br><br>FINAL COMMUNE:<br>";
  // The first match is the real section, because blocks holds no such title itself.
  const auto split = body.find(section);
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(
      common::event_escape::event_body_unescape(body.substr(head.size(), split - head.size())),
      blocks);
  EXPECT_EQ(common::event_escape::event_body_unescape(body.substr(split + section.size())),
            final_commune);
  // Lower-cased, it is what the wrapper looks for.
  EXPECT_TRUE(event.starts_with("<EVENT type=\"init_signoff\""));
}

class SignoffPayload : public testenv::LiveHome {
 protected:
  void SetUp() override { use_repo("p"); }
};

// The worked example, with Self's stored context read from the store.
TEST_F(SignoffPayload, WorkedExample) {
  testenv::write_file(common::kezery::info_file("test-id"),
                      testenv::perch_record("test-id", "live", "0",
                                            ",\"cwd\":\"" + platform::path_utf8(repo_) + "\""));
  // The stored text keeps its own line feed, so three breaks follow it in the expected event: that
  // one and the two that part the sections.
  store_context("test-id", "PRIOR LIVE BODY MARKER\n");
  EXPECT_EQ(so::compose_init_signoff_payload("test-id", "2026-05-13T22:00:00-07:00", kFull,
                                             std::string("shutting down for the night")),
            "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T22:00:00-07:00\" machine=\"m\" "
            "project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\">Signoff initiated "
            "by Self<br><br>CURRENT_LIVE_CONTEXT:<br>PRIOR LIVE BODY MARKER<br><br><br>"
            "CURRENT_PROJECT_CONTEXT (name=p):<br>(none \u2014 first commune in project)<br><br>"
            "FINAL COMMUNE:<br>shutting down for the night</EVENT>");

  // Nothing stored yet.
  auto fresh = so::compose_init_signoff_payload("other", "ts", kBare, std::nullopt);
  // The id other has no perch record and no stored context here; the event is still composed, with
  // a placeholder as the section's text.
  EXPECT_NE(fresh.find("CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)"), std::string::npos)
      << fresh;
}

}  // namespace
