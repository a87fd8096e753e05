/*
 * Pins the primer prompt and the claim that allows it to be shown once. The text tests compare the
 * built body with a full copy kept here, and check that a version forced through the environment
 * does not reach it. The claim test checks the record on disk as well as the return values, since
 * the record is what the second claim runs into.
 */
#include "kez/primer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/version.hpp"
#include "support/perch_home.hpp"

namespace {

TEST(Primer, GoldenText) {
  const std::vector<std::string> lines = {
      "<zut-primer>",
      "  <version>" + std::string(common::version::kVersion) + "</version>",
      "  <instructions>",
      "The ZUT plugin was just installed on this machine. This is a one-time primer prompt.",
      "",
      "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do "
      "not paraphrase):",
      "  1. \"Yes\" \u2014 show the primer",
      "  2. \"Skip\" \u2014 skip the primer",
      "",
      "Question wording (verbatim): \"The ZUT plugin is installed! Do you want a brief primer?\"",
      "",
      "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced "
      "``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary "
      "before or after, do NOT renumber the steps, do NOT change the slash command names:",
      "",
      "--- ZUT Getting Started ---",
      "1. Start a live agent: Call `/live` in any session",
      "2. `/clear` whenever you want: Your live agent will retain the important details across "
      "sessions.",
      "3. Capture context: if you want to make sure an agent remembers something, use "
      "`/commune`. This happens routinely in the background, too",
      "4. Message other agents: check availability with `/list-agents`, and message with "
      "`/send`. Or simply have your live agent do it!",
      "5. End the session. You can call `/signoff` for a clean finish, or just close out. If "
      "your PC is running, the live agent's background \"psyche\" will capture everything from "
      "before the session ended",
      "",
      "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) "
      "and continue with whatever the user does next.",
      "",
      "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer "
      "is suppressed forever after this invocation.",
      "  </instructions>",
      "</zut-primer>",
  };
  std::string expected;
  // Line breaks go between the lines and not after the last, so the body must end right at the
  // closing tag.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) expected += '\n';
    expected += lines[i];
  }
  // Guards the table itself: a forgotten comma would join two neighbouring literals into one line
  // without any compile error.
  ASSERT_EQ(lines.size(), 25U);
  const std::string body = kez::primer::build_primer_body();
  EXPECT_EQ(body, expected);
  // Counts bytes, not characters, and includes kVersion, so a version string of another length
  // changes this number too.
  EXPECT_EQ(body.size(), 1602U);
  EXPECT_EQ(body.find('\x1b'), std::string::npos);
  EXPECT_EQ(body.find('\r'), std::string::npos);
}

TEST(Primer, AVersionOverrideChangesNothing) {
  testenv::ScopedEnv forced("ZUT_OVERRIDE_PKG_VERSION", "1.99.99");
  // Looks for the whole line with the built-in version between its tags, so a forced 1.99.99 in
  // that place would make the search fail.
  EXPECT_NE(kez::primer::build_primer_body().find(
                "  <version>" + std::string(common::version::kVersion) + "</version>\n"),
            std::string::npos);
}

using PrimerRecord = testenv::PerchHome;

TEST_F(PrimerRecord, OnlyOneClaimSucceeds) {
  EXPECT_TRUE(kez::primer::claim_showing());
  EXPECT_TRUE(std::filesystem::exists(kez::primer::shown_record_path()));
  EXPECT_FALSE(kez::primer::claim_showing());
  // No temporary file stays behind either way.
  std::size_t files = 0;
  // Only regular files directly in the home are counted, not folders or what they hold. After one
  // claim that succeeded and one that failed, the record alone may be left.
  for (const auto& entry : std::filesystem::directory_iterator(home_path_)) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 1U);
}

}  // namespace
