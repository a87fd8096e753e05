/*
 * Checks the text that compose_passive_context builds from an agent's alarm list on disk. The
 * tests write raw JSON to the list path of "alpha" and compare the returned string as a whole, so
 * header, order, escaping and the closing file path are all pinned. They share that one file, and
 * a write replaces the list before it. Epochs are offsets from the current clock, because an alarm
 * is listed when it lies in the future.
 */
#include "live/wrapper/passive_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/base/time.hpp"
#include "common/msg/alarms.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"

namespace {

using live::wrapper::compose_passive_context;

// The stream is a temporary that closes at the end of the statement, so the list is complete on
// disk before the composer reads it.
void write_alarms(const std::string& json) {
  std::ofstream(common::alarms::alarm_list_path("alpha"), std::ios::binary | std::ios::trunc)
      << json;
}

// message_json goes in verbatim: the caller brings the quotes and the JSON escapes.
std::string entry(std::int64_t epoch, const std::string& message_json) {
  return "{\"epoch\": " + std::to_string(epoch) + ", \"message\": " + message_json + "}";
}

TEST(PassiveContext, EmptyWithoutAlarmsStillToCome) {
  EXPECT_EQ(compose_passive_context("alpha"), "");
  const auto now = common::time::now_unix();
  const std::string nothing_to_say[] = {
      "[]",
      "[" + entry(now - 10, "\"a\"") + ", " + entry(now - 3600, "\"b\"") + "]",
      "{\"epoch\": " + std::to_string(now + 100) + ", \"message\": \"object, not array\"}",
      "not json",
      // Unusable entries are skipped silently.
      "[1, \"x\", {\"epoch\": 1.5e12, \"message\": \"m\"}, {\"epoch\": " +
          std::to_string(now + 100) +
          ", \"message\": 3}, {\"message\": \"no epoch\"}, {\"epoch\": 99999999999999999999, "
          "\"message\": \"too big\"}]",
  };
  for (const auto& json : nothing_to_say) {
    write_alarms(json);
    EXPECT_EQ(compose_passive_context("alpha"), "") << json;
  }
}

TEST(PassiveContext, ListsAlarmsStillToComeInFileOrder) {
  const auto now = common::time::now_unix();
  // The offsets 200, 100 and 3600 are deliberately out of time order, so sorting by epoch would
  // fail here, and the expired entry between them must vanish without a gap.
  write_alarms("[" + entry(now + 200, "\"b\"") + ", " + entry(now - 100, "\"expired\"") + ", " +
               entry(now + 100, "\"a\"") + ", " +
               entry(now + 3600, "\"two\\nlines \\\"q\\\" \\u0007 caf\\u00e9\"") + "]");
  const auto path = common::alarms::alarm_list_path("alpha");
  EXPECT_EQ(compose_passive_context("alpha"),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
            "  epoch " +
                std::to_string(now + 200) +
                ": \"b\"\n"
                "  epoch " +
                std::to_string(now + 100) +
                ": \"a\"\n"
                "  epoch " +
                std::to_string(now + 3600) +
                ": \"two\\nlines \\\"q\\\" \\u{7} caf\xc3\xa9\"\n"
                "File path: " +
                platform::path_utf8(path) + "\n[/PASSIVE_CONTEXT]\n");
}

}  // namespace
