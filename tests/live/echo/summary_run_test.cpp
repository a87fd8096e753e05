#include "live/echo/summary_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ec = live::echo_commune;
using Briefs = std::vector<std::string>;

TEST(SummaryRun, PreparedChild) {
  auto r = ec::build_echo_commune_cmd("/tmp/psyche-test-cwd", "/tmp/psyche-test-cwd",
                                      "/tmp/jsonl parent");
  EXPECT_EQ(r.program, "claude");
  EXPECT_EQ(r.cwd, fs::path("/tmp/psyche-test-cwd"));
  const std::vector<std::string> args = {"-p",
                                         "--model",
                                         "haiku",
                                         "--effort",
                                         "low",
                                         "--output-format",
                                         "json",
                                         "--no-session-persistence",
                                         "--disable-slash-commands",
                                         "--tools",
                                         "Read,Grep,Glob",
                                         "--allowed-tools",
                                         "Read Grep Glob",
                                         "--add-dir",
                                         "/tmp/psyche-test-cwd",
                                         "--add-dir",
                                         "/tmp/jsonl parent"};
  // The whole vector is compared, so order counts, and the path with a space must stay one
  // argument.
  EXPECT_EQ(r.args, args);
  ASSERT_EQ(r.env.size(), 2u);
  EXPECT_EQ(r.env[0].name, "KEZ_SESSION_ID");
  // No value at all, which differs from an empty string.
  EXPECT_EQ(r.env[0].value, std::nullopt);
  EXPECT_EQ(r.env[1].name, "KEZ_ECHO_COMMUNE");
  EXPECT_EQ(r.env[1].value, "1");
  // Input is already set before there is a prompt; the run test below replaces it with its own
  // text.
  EXPECT_TRUE(r.input.has_value());
  EXPECT_EQ(r.stdout_mode, platform::OutputMode::Capture);
  EXPECT_EQ(r.stderr_mode, platform::OutputMode::Capture);
  EXPECT_EQ(r.time_limit, std::chrono::milliseconds(ec::kSummaryTimeLimit));
}

TEST(SummaryRun, CutBriefsTable) {
  struct Case {
    std::string result;
    Briefs briefs;
  };
  // Briefs are trimmed and blank ones dropped. One complete pair is enough to ignore text outside
  // the tags, including a later unclosed tag. An empty pair still counts as the form, so it gives
  // no briefs instead of falling back to the whole answer.
  const std::vector<Case> cases = {
      {"<brief>\none\n</brief>\n<brief>two</brief>", {"one", "two"}},
      {"preamble <brief>a</brief> between <brief> </brief><brief>b</brief> after", {"a", "b"}},
      {"<brief>only</brief><brief>unclosed", {"only"}},
      // Not in the form: the whole answer is one brief.
      {"  a plain answer\n", {"a plain answer"}},
      {"<brief>unclosed", {"<brief>unclosed"}},
      {"<brief></brief>", {}},
      {" \n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::cut_briefs(c.result), c.briefs) << c.result;
}

TEST(SummaryRun, BriefsFromOutputTable) {
  struct Case {
    std::string out;
    // Empty when a failure is expected; only then is `error` compared.
    std::optional<Briefs> briefs;
    std::string error;
  };
  // A usable result does not rescue a bad subtype, and is_error fails the run even when the
  // subtype is success. A missing subtype passes. Line feeds in a reported error become spaces,
  // and a blank result, an empty list for cut_briefs, is an error here.
  const std::vector<Case> cases = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"<brief>x</brief>"})"
       "\n",
       Briefs{"x"}, ""},
      {R"({"result":"just text"})", Briefs{"just text"}, ""},
      {"not json", std::nullopt, "summary run printed no JSON result: not json"},
      {"[1]", std::nullopt, "summary run printed no JSON result: [1]"},
      {R"({"subtype":"error_max_turns","result":"<brief>x</brief>"})", std::nullopt,
       "summary run ended with error_max_turns"},
      {R"({"subtype":"success","is_error":true,"result":"API Error: 500\nretry"})", std::nullopt,
       "summary run reported an error: API Error: 500 retry"},
      {R"({"subtype":"success","is_error":false})", std::nullopt,
       "summary run gave no result text"},
      {R"({"subtype":"success","result":"  "})", std::nullopt, "summary run gave no brief"},
  };
  for (const auto& c : cases) {
    auto got = ec::briefs_from_output(c.out);
    if (c.briefs) {
      // Stops the test before a failed result is dereferenced.
      ASSERT_TRUE(got) << c.out << ": " << got.error();
      EXPECT_EQ(*got, *c.briefs);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(SummaryRun, PromptCarriesTheBlocksAndTheExcerpt) {
  ec::SummaryPrompt p;
  p.self_id = "alpha";
  p.context_blocks = "CURRENT_LIVE_CONTEXT:\nLIVE";
  p.excerpt = "{\"line\":1}\n";
  // Bytes, lines kept, unreadable lines: the excerpt is 10 characters plus its line feed, hence
  // 11. The tag prints lines before bytes.
  p.source = {ec::ExcerptSource::Kind::Extracted, {11, 1, 2}, {}};
  p.excerpt_path = "/t/echo-input-1.jsonl";
  p.transcript_path = "/c/projects/x/u.jsonl";
  const std::string prompt = ec::compose_summary_prompt(p);
  EXPECT_NE(prompt.find("<stored_context>\nCURRENT_LIVE_CONTEXT:\nLIVE\n</stored_context>"),
            std::string::npos);
  EXPECT_NE(prompt.find("<transcript_excerpt source=\"extracted\" lines=\"1\" bytes=\"11\" "
                        "unreadable_lines=\"2\">\n"
                        "{\"line\":1}\n</transcript_excerpt>\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("/t/echo-input-1.jsonl"), std::string::npos);
  EXPECT_NE(prompt.find("/c/projects/x/u.jsonl"), std::string::npos);
  EXPECT_NE(prompt.find("<brief>"), std::string::npos);
}

TEST(SummaryRun, RunFeedsThePromptAndEndsAHangingRun) {
  testenv::TempDir tmp;
  // Each call installs the script under the same name, so later runs change behaviour without
  // touching PATH.
  const auto answer_with = [&](const std::string& last_steps) {
    testenv::install_fake(tmp.path(), "claude", "record-stdin claude.stdin\n" + last_steps);
  };
  answer_with(R"(out {"subtype":"success","result":"<brief>b1</brief><brief>b2</brief>"})");
  testenv::ScopedEnv path("PATH", testenv::path_with(tmp.path()));
  auto request = ec::build_echo_commune_cmd(tmp.path(), "a", "b");
  request.input = std::string(300000, 'p');  // more than a pipe holds
  auto briefs = ec::run_summary(request);
  ASSERT_TRUE(briefs) << briefs.error();
  EXPECT_EQ(*briefs, (Briefs{"b1", "b2"}));
  EXPECT_EQ(testenv::read_text(tmp.path() / "claude.stdin"), *request.input);

  // Of the two error lines, the message carries the last, along with the exit status.
  answer_with("err first\nerr bad key\nexit 3\n");
  EXPECT_EQ(ec::run_summary(request).error(), "summary run failed with status 3: bad key");

  answer_with("sleep-ms 600000\n");
  // The expected text says 3 s, so changing this constant means changing that text too.
  request.time_limit = std::chrono::milliseconds(testenv::kLimitToReachMs);
  EXPECT_EQ(ec::run_summary(request).error(), "summary run timed out after 3 s");

  // Nothing here creates this folder, so the program cannot be found; only the start of the
  // message is compared.
  testenv::ScopedEnv no_claude("PATH", platform::path_utf8(tmp.path() / "nothing"));
  EXPECT_TRUE(ec::run_summary(request).error().starts_with("summary run could not start: "));
}

}  // namespace
