/*
 * Tests the steps between a session-start hook's input and its answer, each on literal values and
 * without starting a process. The hook text is parsed into a source and an agent type, and a gate
 * weighs these with an environment snapshot and a flag. The spec is then wrapped in a tag, joined
 * with any perch blocks and encoded as one line of JSON.
 */
#include "kez/auto_pick.hpp"

#include <gtest/gtest.h>

#include "kez/hook_input.hpp"
#include "kez/plugin_session_start.hpp"

namespace {

namespace ap = kez::auto_pick;

TEST(AutoPick, GateLetsOnlyAFreshOrdinarySessionThrough) {
  const ap::AutoPickEnvSnapshot clean;
  const ap::AutoPickSourceInput startup{"startup", std::nullopt};
  EXPECT_TRUE(ap::should_emit_auto_pick(clean, startup, false));
  EXPECT_FALSE(ap::should_emit_auto_pick(clean, startup, true));

  // The source must equal "startup" to the letter: a missing, empty or differently cased one
  // closes the gate.
  for (const std::optional<std::string>& source :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("STARTUP"), std::optional<std::string>("Startup"),
        std::optional<std::string>("clear"), std::optional<std::string>("compact"),
        std::optional<std::string>("resume")}) {
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {source, std::nullopt}, false))
        << source.value_or("(none)");
  }
  // Any agent type closes the gate, even an empty one: being present counts, not the text.
  for (const char* type : {"psyche", "haiku", ""}) {
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {"startup", type}, false)) << type;
  }
  // Pointers to members let the loop set one flag at a time on a fresh snapshot, which proves that
  // each closes the gate alone.
  bool ap::AutoPickEnvSnapshot::*flags[] = {
      &ap::AutoPickEnvSnapshot::handoff_child, &ap::AutoPickEnvSnapshot::trampoline_guard,
      &ap::AutoPickEnvSnapshot::echo_commune, &ap::AutoPickEnvSnapshot::skip_resume,
      &ap::AutoPickEnvSnapshot::team_name};
  for (auto flag : flags) {
    ap::AutoPickEnvSnapshot env;
    env.*flag = true;
    EXPECT_FALSE(ap::should_emit_auto_pick(env, startup, false));
  }
}

TEST(AutoPick, SourceInputFromTheHookText) {
  struct Case {
    std::string input;
    ap::AutoPickSourceInput expected;
  };
  // An expected {} has neither field, and the gate refuses a missing source. So an agent type of 7
  // drops the valid "startup" too, rather than passing as a session without an agent type.
  const std::vector<Case> cases = {
      {R"({"source":"startup"})", {"startup", std::nullopt}},
      {R"({"source":"startup","agent_type":"psyche"})", {"startup", "psyche"}},
      {R"({"source":null,"agent_type":null,"x":[1,{"y":2}]})", {}},
      // A repeat of an unread key changes nothing; one of a read key spoils it.
      {R"({"source":"startup","x":1,"x":2})", {"startup", std::nullopt}},
      {R"({"source":"startup","source":"startup"})", {}},
      {R"({"source":"startup","agent_type":7})", {}},
      {R"({"nested":{"source":"a","source":"b"},"source":"startup"})", {"startup", std::nullopt}},
      {"", {}},
      {"not json", {}},
      {"[\"source\"]", {}},
      {"\xEF\xBB\xBF{\"source\":\"startup\"}", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ap::parse_auto_pick_source_input(c.input), c.expected) << c.input;
}

TEST(AutoPick, TheLineForASpec) {
  EXPECT_EQ(
      kez::hook_input::session_start_line(ap::auto_pick_context(R"({"kind":"auto","id":"ridge"})")),
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zut-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"ridge\"}\n</zut-live-auto-pick>"}})"
      "\n");
}

// With a perch shown beside the picker, both go into the one answer line.
TEST(AutoPick, ThePickerAndTheBlocksShareOneLine) {
  namespace pss = kez::plugin_session_start;
  const std::string pick = ap::auto_pick_context(R"({"kind":"prompt-new"})");
  // The picker text ends without a newline, so one is put in before the blocks, which bring their
  // own; with no blocks none is added.
  EXPECT_EQ(pss::session_context(pick, {"<a>\n</a>\n", "<b/>\n"}), pick + "\n<a>\n</a>\n<b/>\n");
  EXPECT_EQ(pss::session_context(std::nullopt, {"<a/>\n"}), "<a/>\n");
  EXPECT_EQ(pss::session_context(pick, {}), pick);
  EXPECT_EQ(pss::session_context(std::nullopt, {}), "");
  const std::string line =
      kez::hook_input::session_start_line(pss::session_context(pick, {"<a/>\n"}));
  // The first newline is also the last character, so those inside the context were escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
