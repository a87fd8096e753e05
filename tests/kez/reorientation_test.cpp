/*
 * Checks both ends of one message: a body built from a prior session id and a source token is read
 * back by the live wrapper's parser, and both must come through unchanged. An id without the UUID
 * shape yields no body.
 */
#include "kez/reorientation.hpp"

#include <gtest/gtest.h>

#include "live/wrapper/control.hpp"

namespace {

namespace ro = kez::reorientation;

TEST(Reorientation, BodyCarriesThePriorIdAsItWasAndTheWrapperReadsIt) {
  const std::string prior = "12345678-1234-1234-1234-123456789012";
  EXPECT_EQ(ro::build_fire_echo_commune_body(prior, "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
            "forward_to_self=true source=clear");
  for (const char* token : {"clear", "compact"}) {
    // Upper-case digits must not be lowered on the way, and the all-zero id passes because only
    // the shape counts.
    for (const std::string& id : {prior, std::string("ABCDEF12-3456-7890-ABCD-EF0123456789"),
                                 std::string("00000000-0000-0000-0000-000000000000")}) {
      auto body = ro::build_fire_echo_commune_body(id, token);
      ASSERT_TRUE(body) << id;
      auto request = live::wrapper::parse_fire_echo_commune_now(*body);
      ASSERT_TRUE(request) << *body;
      EXPECT_EQ(request->prior_uuid, id);
      EXPECT_TRUE(request->forward_to_self);
      EXPECT_EQ(request->source, token);
    }
  }
  // The last two are one character short (35) and one too long (37).
  for (const char* bad :
       {"", "not-a-uuid", "../etc/passwd", "ZZZZZZZZ-1234-1234-1234-123456789012",
        "12345678-1234-1234-1234-12345678901G", "12345678X1234-1234-1234-123456789012",
        "12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123"}) {
    EXPECT_EQ(ro::build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
    EXPECT_FALSE(ro::is_claude_uuid_shape(bad)) << bad;
  }
}

}  // namespace
