// `kez poll` through the built binary: stream and one-shot listeners, alarms,
// long bodies, the hand-off deferral and stops by signal.

#include "kez/poll_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "common/base/event_escape.hpp"
#include "common/base/time.hpp"
#include "common/base/version.hpp"
#include "common/msg/alarms.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::Background;

class PollLoop : public testenv::PerchHome {
 protected:
  testenv::RunOptions options(const std::string& input = "") {
    testenv::RunOptions o;
    o.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    // No installed plug-in to hand off to, unless a test makes one.
    o.env["CLAUDE_CONFIG_DIR"] = platform::path_utf8(tmp_.path() / "claude");
    o.env["KEZ_UNDER_WRAPPER"] = std::nullopt;
    o.input = input;
    return o;
  }
  std::unique_ptr<Background> listen(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"poll", "bob", "--setup", "--timeout", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = testenv::start_kez(args, options());
    EXPECT_TRUE(p->wait_for_err("READY:bob (zut v" + std::string(common::version::kVersion) + ")"))
        << "listener did not start";
    return p;
  }
  testenv::RunResult send(const std::string& body, const std::string& from = "alice") {
    return testenv::run_kez({"send", "bob", from}, options(body));
  }
  std::int64_t pending() { return common::spool::pending_count("bob", kezery_).value(); }
};

std::string msg_line(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" +
         common::event_escape::event_body_escape(body) + "</EVENT>";
}

TEST_F(PollLoop, StreamPrintsSpooledThenDeliveredMessagesOneLineEach) {
  ASSERT_TRUE(common::spool::spool_message("bob", "carol", "while away", kezery_).ok());
  auto p = listen();
  EXPECT_EQ(p->next_line(), msg_line("carol", "while away"));

  constexpr int kSenders = 8;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([this, i] { EXPECT_EQ(send("m" + std::to_string(i)).status, 0); });
  }
  for (auto& t : senders) t.join();
  std::multiset<std::string> lines;
  for (int i = 0; i < kSenders; ++i) {
    auto line = p->next_line();
    ASSERT_TRUE(line) << "missing line " << i;
    lines.insert(*line);
  }
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(lines.count(msg_line("alice", "m" + std::to_string(i))), 1u) << i;
  }
  p->signal(SIGTERM);
  auto end = p->finish();
  EXPECT_EQ(end.status, 0) << end.err;
  // Released: senders spool from now on, and the record says so.
  EXPECT_EQ(common::registry::lookup_address("bob", kezery_), std::nullopt);
  EXPECT_NE(testenv::read_text(kezery_ / "bob" / "info.json").find("\"pid\":\"BUSY\""),
            std::string::npos);
  EXPECT_EQ(pending(), 0);
}

TEST_F(PollLoop, OnceEndsAfterOneEventAndLeavesTheRestPending) {
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(common::spool::spool_message("bob", "alice", body, kezery_).ok());
  }
  auto r = testenv::run_kez({"poll", "bob", "--setup", "--once"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, msg_line("alice", "one") + "\n");
  EXPECT_EQ(pending(), 2);

  auto p = testenv::start_kez({"poll", "bob", "--once", "--timeout", "100"}, options());
  EXPECT_EQ(p->next_line(), msg_line("alice", "two"));
  EXPECT_EQ(p->finish().status, 0);
  EXPECT_EQ(pending(), 1);
}

TEST_F(PollLoop, OnceEndsRightAfterAFrame) {
  auto p = listen({"--once"});
  EXPECT_EQ(send("ping").status, 0);
  auto end = p->finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, msg_line("alice", "ping") + "\n");
}

TEST_F(PollLoop, PulseIntervalEndsWithThePulseLine) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = testenv::run_kez({"poll", "bob", "--setup", "--pulse-interval", "1"}, options());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("PULSE_TRIGGER", 0), 0u) << r.out;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(testenv::kHangMs));
}

TEST_F(PollLoop, AnAlarmThatFallsDueDuringThePollIsPrinted) {
  auto p = listen();
  auto due = common::time::now_unix() + 1;
  ASSERT_TRUE(common::alarms::add_alarm(common::alarms::alarm_list_path("bob"), {due, "stretch"}).ok());
  auto line = p->next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("<EVENT type=\"alarm\"", 0), 0u) << *line;
  EXPECT_NE(line->find("stretch"), std::string::npos);
  // Fired alarms leave the list.
  EXPECT_TRUE(common::alarms::load_with_mtime(common::alarms::alarm_list_path("bob")).alarms.empty());
}

// The body of every part line, joined, is the escaped body of the whole line.
TEST_F(PollLoop, LongBodiesComeAsPartsToASelfAndWholeToAPsyche) {
  std::string body;
  for (int i = 0; body.size() < 2000; ++i) body += "w\u00e9rd " + std::to_string(i) + " <&> ";
  {
    auto p = listen();
    EXPECT_EQ(send(body).status, 0);
    std::string joined;
    std::regex part(R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]+)"[^>]*>(.*)</EVENT-PART>)re");
    int total = 0;
    for (int seen = 0; total == 0 || seen < total; ++seen) {
      auto line = p->next_line();
      ASSERT_TRUE(line);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*line, m, part)) << *line;
      EXPECT_EQ(std::stoi(m[1]), seen + 1);
      total = std::stoi(m[2]);
      joined += m[4];
    }
    EXPECT_GT(total, 1);
    EXPECT_EQ(common::event_escape::event_body_unescape(joined), body);
  }
  auto psyche = testenv::start_kez({"poll", "bob", "--psyche", "--timeout", "100"}, options());
  ASSERT_TRUE(psyche->wait_for_err("READY:bob"));
  EXPECT_EQ(send(body).status, 0);
  EXPECT_EQ(psyche->next_line(), msg_line("alice", body));
}

TEST_F(PollLoop, UnderAWrapperANewerExecutableDefersTheListener) {
  fs::path install = tmp_.path() / "claude" / "plugins" / "cache" / "dostra" / "zut" / "99.0.0";
  fs::create_directories(install);
  testenv::write_script(install / "kez", "#!/bin/sh\necho newer\n");
  testenv::write_file(tmp_.path() / "claude" / "plugins" / "installed_plugins.json",
                      R"({"plugins":{"zut@dostra":[{"installPath":")" +
                          platform::path_utf8(install) + R"(","version":"99.0.0"}]}})");
  ASSERT_TRUE(common::registry::register_address("bob", "127.0.0.1:9", 1234, kezery_).ok());

  auto o = options();
  o.env["KEZ_UNDER_WRAPPER"] = "1";
  auto deferred = testenv::run_kez({"poll", "bob", "--psyche", "--once"}, o);
  EXPECT_EQ(deferred.status, 2);
  EXPECT_EQ(deferred.out, "");
  EXPECT_NE(deferred.err.find("HANDOFF_DEFER:bob"), std::string::npos);
  EXPECT_EQ(common::registry::lookup_address("bob", kezery_), "127.0.0.1:9");

  // Not under a wrapper, the listener hands itself off to the newer one.
  auto handed = testenv::run_kez({"poll", "bob", "--once"}, options());
  EXPECT_EQ(handed.status, 0);
  EXPECT_EQ(handed.out, "newer\n");
}

// Messages sent while a listener is stopped by a signal arrive exactly once:
// printed before it stopped, or waiting in the spool.
TEST_F(PollLoop, AStopBySignalLosesNothing) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto p = listen();
    constexpr int kSenders = 6, kEach = 5;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([this, s] {
        for (int i = 0; i < kEach; ++i) {
          // Built by appending: g++ 12 warns falsely (-Wrestrict) on a
          // literal + std::string here.
          std::string body = "s";
          body += std::to_string(s) + "-" + std::to_string(i);
          EXPECT_EQ(send(body).status, 0);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    p->signal(signo);
    for (auto& t : senders) t.join();
    auto end = p->finish();
    EXPECT_EQ(end.status, 0);
    std::map<std::string, int> seen;
    std::istringstream out(end.out);
    for (std::string line; std::getline(out, line);) ++seen[line];
    auto left = common::spool::drain_all("bob", kezery_);
    ASSERT_TRUE(left.ok());
    for (const auto& text : *left) {
      auto m = text.substr(text.find('\n') + 1);
      ++seen[msg_line("alice", m)];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach)) << signo;
    for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
  }
}

// A second listener of one perch takes it over: the first ends on its own
// with the takeover status and leaves the newer one's row and pid in place,
// and each message is printed once, by the listener that serves the perch.
// A Psyche's listener is its wrapper's and is not ended that way.
TEST_F(PollLoop, ASecondListenerTakesThePerchOverAndTheFirstEnds) {
  auto first = listen();
  EXPECT_EQ(send("to the first").status, 0);
  EXPECT_EQ(first->next_line(), msg_line("alice", "to the first"));

  auto second = listen();
  auto ended = first->finish();
  EXPECT_EQ(ended.status, kez::poll::kReplacedExitCode) << ended.err;
  EXPECT_NE(ended.err.find("REPLACED:bob (a newer listener of bob took over)"), std::string::npos)
      << ended.err;
  EXPECT_EQ(ended.out, "");
  // Looked at before the next send, whose socket check under wine has been
  // seen to take a busy listener's live row for a stale one.
  EXPECT_EQ(common::registry::lookup_pid("bob", kezery_), second->pid());
  EXPECT_NE(testenv::read_text(kezery_ / "bob" / "info.json")
                .find("\"pid\":" + std::to_string(second->pid())),
            std::string::npos);

  EXPECT_EQ(send("to the second").status, 0);
  EXPECT_EQ(second->next_line(), msg_line("alice", "to the second"));
  second->signal(SIGTERM);
  EXPECT_EQ(second->finish().status, 0);
  EXPECT_FALSE(common::registry::lookup_address("bob", kezery_).has_value());

  auto psyche = testenv::start_kez({"poll", "bob", "--psyche", "--timeout", "100"}, options());
  ASSERT_TRUE(psyche->wait_for_err("READY:bob"));
  auto newer = listen();
  // Passes of 100 ms each: time enough for the Psyche's listener to see the
  // takeover if it looked for one.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  psyche->signal(SIGTERM);
  EXPECT_EQ(psyche->finish().status, 0) << "a Psyche's listener ended on a takeover";
  newer->signal(SIGTERM);
  EXPECT_EQ(newer->finish().status, 0);
}

// A listener waiting with a long timeout ends at a stop request at once, not
// when its wait runs out (the limit of 30 s is far below the two minutes).
TEST_F(PollLoop, AStopEndsALongWait) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto p = testenv::start_kez({"poll", "bob", "--setup", "--timeout", "120000"}, options());
    ASSERT_TRUE(p->wait_for_err("READY:bob", 30000));
    p->signal(signo);
    auto end = p->finish(30000);
    EXPECT_EQ(end.status, 0) << signo << ": " << end.err;
    EXPECT_FALSE(common::registry::lookup_address("bob", kezery_).has_value()) << signo;
  }
}

// A stop that comes before the poll could register anything (here held back
// from before its start) ends it in order, having done nothing.
TEST_F(PollLoop, AStopBeforeRegistrationEndsItHavingDoneNothing) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto o = options();
    o.hold_stop_signals = true;
    auto p = testenv::start_kez({"poll", "bob", "--setup", "--timeout", "100"}, o);
    p->signal(signo);
    auto end = p->finish(30000);
    EXPECT_EQ(end.status, 0) << signo << ": " << end.err;
    EXPECT_EQ(end.out, "");
    EXPECT_FALSE(fs::exists(kezery_ / "bob")) << signo;
    EXPECT_FALSE(common::registry::lookup_address("bob", kezery_).has_value()) << signo;
  }
}

// The listener reads the marker that a sender leaves after spooling, but
// leaves it in place (only a soft stop removes it); messages spooled one
// after another while it listens all come out.
TEST_F(PollLoop, SpooledWhileListeningIsPrintedAndTheMarkerStays) {
  auto p = listen();
  const fs::path marker = kezery_ / "bob" / ".has-messages";
  for (int i = 0; i < 3; ++i) {
    const std::string body = "spooled " + std::to_string(i);
    ASSERT_TRUE(common::spool::spool_message("bob", "carol", body, kezery_).ok());
    EXPECT_EQ(p->next_line(30000), msg_line("carol", body));
    EXPECT_TRUE(fs::exists(marker)) << i;
  }
  EXPECT_EQ(pending(), 0);
}

// A poll that hands itself off to a newer executable passes all it was given
// on: the successor registers the perch, keeps the session id and ends after
// one event. A stop sent to the poll reaches the successor, which ends in
// order.
TEST_F(PollLoop, AHandOffKeepsEveryArgumentAndPassesAStopOn) {
  fs::path install = tmp_.path() / "claude" / "plugins" / "cache" / "dostra" / "zut" / "99.0.0";
  fs::create_directories(install / "bin");
  fs::copy_file(testenv::kez_binary(), install / "bin" / testenv::kez_binary().filename());
  // Only an executable that nobody but its owner may write is handed off to.
  fs::permissions(install / "bin" / testenv::kez_binary().filename(), fs::perms::owner_all);
  testenv::write_file(tmp_.path() / "claude" / "plugins" / "installed_plugins.json",
                      R"({"plugins":{"zut@dostra":[{"installPath":")" +
                          platform::path_utf8(install) + R"(","version":"99.0.0"}]}})");
  auto record = [&] {
    return common::types::InfoJson::from_json(testenv::read_text(kezery_ / "bob" / "info.json"));
  };

  auto once = testenv::start_kez(
      {"poll", "bob", "--setup", "--once", "--session-id", "s-handed", "--timeout", "100"},
      options());
  ASSERT_TRUE(once->wait_for_err("READY:bob", 30000)) << "the successor did not start";
  auto info = record();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->session_id, "s-handed");
  ASSERT_TRUE(info->pid.as_number().has_value());
  EXPECT_NE(*info->pid.as_number(), static_cast<std::uint32_t>(once->pid()));
  EXPECT_EQ(send("hello").status, 0);
  auto ended = once->finish(30000);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, msg_line("alice", "hello") + "\n");

  for (int signo : {SIGTERM, SIGINT}) {
    auto stream = testenv::start_kez({"poll", "bob", "--timeout", "100"}, options());
    ASSERT_TRUE(stream->wait_for_err("READY:bob", 30000));
    stream->signal(signo);
    auto stopped = stream->finish(30000);
    EXPECT_EQ(stopped.status, 0) << signo << ": " << stopped.err;
    EXPECT_FALSE(common::registry::lookup_address("bob", kezery_).has_value()) << signo;
    info = record();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY")) << signo;
  }
}

TEST_F(PollLoop, ASelfAnnouncesEachDropFileToItsPsycheOnce) {
  fs::path work = tmp_.path() / "work";
  fs::create_directories(work / ".claude");
  testenv::write_file(work / ".claude" / "bob-commune.md", "notes");
  auto o = options();
  o.cwd = work;
  auto p = testenv::start_kez({"poll", "bob", "--setup", "--live", "--timeout", "100"}, o);
  ASSERT_TRUE(p->wait_for_err("READY:bob"));
  auto drops = [&] {
    auto rows = common::spool::peek_all("bob-psyche", kezery_);
    return rows.ok() ? rows->size() : 0u;
  };
  auto wait_for = [&](std::size_t n) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
    while (drops() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return drops();
  };
  // The listener looks for drop files at the start of every pass, and prints
  // at most one delivered frame per pass, after the look. A frame sent after
  // the first one was printed is printed in a later pass, so once both are
  // out, the folder was looked at after this was called.
  int sent = 0;
  auto after_a_look = [&] {
    for (int i = 0; i < 2; ++i) {
      const std::string body = "pass " + std::to_string(++sent);
      ASSERT_EQ(send(body).status, 0);
      ASSERT_EQ(p->next_line(), msg_line("alice", body));
    }
  };
  EXPECT_EQ(wait_for(1), 1u);
  auto rows = common::spool::peek_all("bob-psyche", kezery_).value();
  EXPECT_EQ(rows[0].from_id, "bob");
  EXPECT_EQ(rows[0].body.rfind("<EVENT type=\"file_drop\" kind=\"commune\"", 0), 0u) << rows[0].body;
  // While the file stays it is not announced again...
  after_a_look();
  EXPECT_EQ(drops(), 1u);
  // ...but once it has gone and come back, it is.
  fs::remove(work / ".claude" / "bob-commune.md");
  after_a_look();
  testenv::write_file(work / ".claude" / "bob-commune.md", "more notes");
  EXPECT_EQ(wait_for(2), 2u);
}

TEST_F(PollLoop, RefusesOtherModesAndBadIds) {
  auto mode = testenv::run_kez({"poll", "bob", "capsule"}, options());
  EXPECT_EQ(mode.status, 1);
  EXPECT_NE(mode.err.find("unsupported mode"), std::string::npos);
  auto id = testenv::run_kez({"poll", "../bob"}, options());
  EXPECT_EQ(id.status, 1);
  EXPECT_NE(id.err.find("INVALID_ID:../bob"), std::string::npos);
}

// A listener whose output fails gives the row it took back in its place, so
// the queue keeps its order for the next listener or hook.
TEST_F(PollLoop, AnOutputThatFailsGivesTheRowBackInPlace) {
  using Out = testenv::RunOptions::Stdout;
  for (Out out : {Out::Full, Out::NoReader}) {
    SCOPED_TRACE(out == Out::Full ? "/dev/full" : "a closed pipe");
    ASSERT_TRUE(common::spool::spool_message("bob", "carol", "first", kezery_).ok());
    ASSERT_TRUE(common::spool::spool_message("bob", "carol", "second", kezery_).ok());
    auto before = common::spool::peek_all("bob", kezery_);
    ASSERT_TRUE(before.ok());
    auto o = options();
    o.stdout_to = out;
    auto r = testenv::run_kez({"poll", "bob", "--setup", "--once", "--timeout", "100"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    auto after = common::spool::peek_all("bob", kezery_);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
    ASSERT_TRUE(common::spool::drain_all("bob", kezery_).ok());
  }
}

// A wait of 0 ms would make every pass return at once and the loop spin a
// core; it is refused before anything is registered.
TEST_F(PollLoop, ATimeoutOfZeroIsRefused) {
  auto r = testenv::run_kez(
      {"poll", "bob", "--setup", "--once", "--pulse-interval", "1", "--timeout", "0"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: --timeout must be at least 1 millisecond"), std::string::npos)
      << r.err;
  EXPECT_FALSE(common::registry::lookup_address("bob", kezery_).has_value());
  EXPECT_FALSE(fs::exists(kezery_ / "bob" / "info.json"));
}

}  // namespace
