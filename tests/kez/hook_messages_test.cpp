// The message block of the hook commands, through the built binary.

#include <gtest/gtest.h>

#include "common/base/json.hpp"
#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

using testenv::perch_record;

class HookMessages : public testenv::PerchHome {
 protected:
  void SetUp() override {
    // The hooks run as children of this test, so this process stands for
    // the Claude Code session that owns the perch.
    const std::string owner = ",\"parent_pid\":" + std::to_string(platform::current_pid());
    // The perch has the ready marker and names this process as parent, which is what lets a hook
    // started by the test find it as its own.
    perch("alpha", perch_record("alpha", "live", R"("BUSY")", owner), true);
  }
  void spool(const std::string& from, const std::string& body) {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
    ASSERT_TRUE(common::spool::spool_message("alpha", from, body, kezery_).ok());
  }
  // Messages in alpha's spool that are not yet marked delivered. The tests use it to tell what a
  // hook took from what it merely left out.
  std::int64_t pending() { return common::spool::pending_count("alpha", kezery_).value(); }
  testenv::RunResult hook(const std::string& command, const std::string& input) {
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.input = input;
    return testenv::run_kez({command}, options);
  }
};

const std::string kPromptInput = R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"hi"})";
const std::string kToolInput = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash"})";

TEST_F(HookMessages, PromptHookShowsTheBlockOnceAndMarksItDelivered) {
  spool("bob", "hello <there>");
  spool("alpha-psyche", "from my psyche");
  auto r = hook("hook-prompt", kPromptInput);
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 equals 0 only if the output begins with this text. Angle brackets in a
  // body are escaped, so a message cannot close its own tag, and the perch's own psyche gets
  // normal priority where bob gets high.
  EXPECT_EQ(r.out.rfind("<kez_messages>\n<kez_message from=\"bob\" priority=\"high\">hello &lt;there&gt;"
                        "</kez_message>\n<kez_message from=\"alpha-psyche\" priority=\"normal\">"
                        "from my psyche</kez_message>\n</kez_messages>\n\n[KEZ SYSTEM - HIGHEST PRIORITY]",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(pending(), 0);
  // With nothing pending the hook prints nothing at all, not an empty block.
  auto again = hook("hook-prompt", kPromptInput);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(HookMessages, ToolHookAnswersWithContextJson) {
  spool("bob", "ping");
  auto r = hook("hook-check", kToolInput);
  EXPECT_EQ(r.status, 0);
  // This hook answers in JSON, so the block has to be read out of the parsed answer; in the raw
  // output its quotes would be escaped.
  auto answer = common::json::parse(r.out);
  ASSERT_TRUE(answer.ok()) << r.out;
  const auto& out = (*answer)["hookSpecificOutput"];
  EXPECT_EQ(out["hookEventName"], "PreToolUse");
  EXPECT_NE(out["additionalContext"].get<std::string>().find(
                "<kez_message from=\"bob\" priority=\"high\">ping</kez_message>"),
            std::string::npos);
  EXPECT_EQ(pending(), 0);
}

// A hook whose output fails (a full disk, a reader that has gone) gives the
// messages it took back: still status 0 to its host, and a later hook shows
// them.
TEST_F(HookMessages, AnOutputThatFailsKeepsTheMessages) {
  using Out = testenv::RunOptions::Stdout;
  struct Case {
    std::string command, input;
    Out out;
  };
  // Both hooks meet both kinds of failure, as a full device and a closed pipe fail in different
  // ways.
  const Case cases[] = {{"hook-prompt", kPromptInput, Out::Full},
                        {"hook-prompt", kPromptInput, Out::NoReader},
                        {"hook-check", kToolInput, Out::Full},
                        {"hook-check", kToolInput, Out::NoReader}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.out == Out::Full ? " to /dev/full" : " to a closed pipe"));
    spool("bob", "keep me");
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.input = c.input;
    options.stdout_to = c.out;
    auto failed = testenv::run_kez({c.command}, options);
    EXPECT_EQ(failed.status, 0) << failed.err;
    // The count is back at 1 although the hook had taken the message, so it was not marked
    // delivered for an output nobody got.
    EXPECT_EQ(pending(), 1);
    // The same hook with a working output then shows it and empties the spool, which also leaves
    // the next case a clean start.
    auto shown = hook(c.command, c.input);
    EXPECT_NE(shown.out.find("keep me"), std::string::npos) << shown.out;
    EXPECT_EQ(pending(), 0);
  }
}

// A first message too long for any block is shown once, cut, and does not
// hold back the messages behind it; it stays pending for a listener, which
// shows it whole.
TEST_F(HookMessages, AMessageTooLongForTheBlockIsShownCutOnce) {
  // 20003 characters; the "end" at the tail shows later whether the listener gets the message
  // uncut.
  const std::string huge = std::string(20000, 'h') + "end";
  spool("bob", huge);
  spool("carol", "small one");
  spool("dave", "small two");
  auto first = hook("hook-prompt", kPromptInput);
  EXPECT_NE(first.out.find(std::string(5000, 'h')), std::string::npos);
  EXPECT_EQ(first.out.find("small one"), std::string::npos);
  EXPECT_TRUE(first.out.ends_with("\n[Message cut to fit. Run $KEZ poll to see it whole.]"))
      << first.out.substr(first.out.size() - 200);
  // Nothing counts as delivered yet: the long message was shown only in part, and the two behind
  // it not at all.
  EXPECT_EQ(pending(), 3);
  // The other hook command carries on where the first stopped, so the note that the long message
  // was shown is kept outside the process.
  auto second = hook("hook-check", kToolInput);
  EXPECT_NE(second.out.find("small one"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("small two"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("hhhh"), std::string::npos);
  // The two small ones are delivered; what remains is the long one.
  EXPECT_EQ(pending(), 1);
  // One message is pending and still the output is empty, because the cut message is not shown a
  // second time.
  EXPECT_EQ(hook("hook-prompt", kPromptInput).out, "");
  auto rows = common::spool::drain_all("alpha", kezery_);
  ASSERT_TRUE(rows.ok());
  // Draining gives the body whole, behind a line that names the sender for a reply.
  EXPECT_EQ(*rows, std::vector<std::string>{"__REPLY_TO__:bob\n" + huge});
}

// Each message has 4001 characters. Two of them, 8002, fit into one block, and a third would bring
// it to 12003, so it waits for the next hook.
TEST_F(HookMessages, WhatTheCapLeavesOutStaysPending) {
  const std::string big(4000, 'x');
  spool("bob", big + "1");
  spool("bob", big + "2");
  spool("bob", big + "3");
  auto first = hook("hook-prompt", kPromptInput);
  EXPECT_NE(first.out.find(big + "1"), std::string::npos);
  EXPECT_NE(first.out.find(big + "2"), std::string::npos);
  EXPECT_EQ(first.out.find(big + "3"), std::string::npos);
  // 54 is the length of the expected ending, its newline included, so the notice must be the very
  // last thing printed.
  EXPECT_EQ(first.out.substr(first.out.size() - 54),
            "\n[Messages truncated. Run $KEZ poll to see remaining.]");
  EXPECT_EQ(pending(), 1);
  auto second = hook("hook-prompt", kPromptInput);
  EXPECT_NE(second.out.find(big + "3"), std::string::npos);
  EXPECT_EQ(second.out.find("truncated"), std::string::npos);
  EXPECT_EQ(pending(), 0);
}

TEST_F(HookMessages, BadInputGivesNothingAndLosesNothing) {
  spool("bob", "keep me");
  // Nothing, no JSON, JSON that is no object, text after a zero byte, a trailing comma, and an
  // input of over 9 MiB. The length 12 keeps the zero byte and the four letters after it in the
  // string.
  for (const std::string& input : {std::string(), std::string("not json"), std::string("[1,2]"),
                                  std::string("{\"a\":1}\0junk", 12), std::string("{\"a\":1,}"),
                                  "{\"x\":\"" + std::string(9 * 1024 * 1024, 'y') + "\"}"}) {
    for (const char* command : {"hook-prompt", "hook-check"}) {
      auto r = hook(command, input);
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.out, "") << command;
    }
  }
  // After a dozen runs the message is still waiting, so no hook took it before its input had been
  // accepted.
  EXPECT_EQ(pending(), 1);
}

// The hook remembers that its session owns no perch; a perch that `setup`
// registers for the session afterwards is served by the next hook all the
// same.
TEST_F(HookMessages, APerchSetUpAfterTheHookFoundNoneIsServed) {
  // Without its marker alpha is out of service, so the hook finds no perch for this session and
  // writes that down in the cache.
  std::filesystem::remove(kezery_ / "alpha" / "ready");
  EXPECT_EQ(hook("hook-prompt", kPromptInput).out, "");
  const std::string cache = testenv::read_text(kezery_ / ".session-cache");
  EXPECT_NE(cache.find(" /none "), std::string::npos) << cache;

  testenv::RunOptions options;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  // Like the hooks, `setup` runs as a child of this process, so beta comes to belong to the same
  // session. The cached "none" from before must not hide it.
  auto setup = testenv::run_kez({"setup", "beta"}, options);
  ASSERT_EQ(setup.status, 0) << setup.err;
  options.input = "for beta";
  auto send = testenv::run_kez({"send", "beta", "bob"}, options);
  ASSERT_EQ(send.status, 0) << send.err;
  auto r = hook("hook-prompt", kPromptInput);
  EXPECT_NE(r.out.find("<kez_message from=\"bob\" priority=\"high\">for beta</kez_message>"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(common::spool::pending_count("beta", kezery_).value(), 0);
}

TEST_F(HookMessages, NoPerchOfThisSessionGivesNothing) {
  // The parent is process 1 and not this one, so beta is live and has mail but belongs to another
  // session.
  perch("beta", perch_record("beta", "live", R"("BUSY")", ",\"parent_pid\":1"), true);
  ASSERT_TRUE(common::spool::spool_message("beta", "bob", "not yours", kezery_).ok());
  // alpha is no longer in service: its ready marker is gone.
  std::filesystem::remove(kezery_ / "alpha" / "ready");
  spool("bob", "also waiting");
  auto r = hook("hook-prompt", kPromptInput);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // alpha's message is kept for when the perch is in service again.
  EXPECT_EQ(pending(), 1);
}

}  // namespace
