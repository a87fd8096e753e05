/*
 * Checks the record of a message taken for a turn, first as text, where render and parse must undo
 * each other, then as a file kept per id in a test home, through write, read and clear.
 */
#include "live/wrapper/in_flight.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/live_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace inf = live::wrapper::in_flight;

TEST(InFlightRecord, ReadsBackWhatItWroteAndNothingElse) {
  const inf::InFlight record{"<EVENT type=\"msg\" from=\"beta\">a \"quoted\"\nline</EVENT>", 2,
                             1714000000};
  EXPECT_EQ(inf::parse(inf::render(record)), record);
  EXPECT_EQ(inf::render({"m", 1, 5}),
            "{\n  \"message\": \"m\",\n  \"tries\": 1,\n  \"first_taken\": 5\n}");
  // Each text breaks one rule: empty, not an object, a field missing, a message that is no string,
  // a negative count, and a whole record with more after it.
  for (const char* text : {
           "",
           "[]",
           R"({"message":"m","tries":1})",
           R"({"message":1,"tries":1,"first_taken":0})",
           R"({"message":"m","tries":-1,"first_taken":0})",
           R"({"message":"m","tries":1,"first_taken":0} x)",
       }) {
    EXPECT_EQ(inf::parse(text), std::nullopt) << text;
  }
}

class InFlightFile : public testenv::LiveHome {};

TEST_F(InFlightFile, WrittenReadAndCleared) {
  EXPECT_EQ(inf::read("alpha-psyche"), std::nullopt);
  // Clearing succeeds with no file there.
  EXPECT_TRUE(inf::clear("alpha-psyche"));
  ASSERT_TRUE(inf::write("alpha-psyche", {"m", 1, 7}));
  EXPECT_EQ(inf::read("alpha-psyche"), (inf::InFlight{"m", 1, 7}));
  EXPECT_TRUE(inf::clear("alpha-psyche"));
  EXPECT_EQ(inf::read("alpha-psyche"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(inf::in_flight_path("alpha-psyche")));
}

}  // namespace
