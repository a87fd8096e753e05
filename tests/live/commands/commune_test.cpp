// `live commune`: the whole commune in this process, and the
// command run as the built binary against a Psyche that listens and one that
// does not.

#include "live/commands/commune.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/frame.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/agent_ids.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

// Perches are written by hand as files here, so each test chooses the process id and the ready
// marker that decide whether a Psyche counts as live.
class Commune : public testenv::LiveHome {
 protected:
  // Set after the LiveHome base is constructed and before SetUp runs; the path is then kept for
  // the whole test.
  fs::path kezery_ = kz::kezery_dir();
  fs::path ids_file() { return repo_ / ".claude" / "LIVE_AGENT_IDS.json"; }

  // `pid_json` and `extra` go into the record as raw JSON text: a string needs its own quotes, as
  // in "\"BUSY\"", and `extra` starts with a comma, as in ",\"parent_pid\":" and a number.
  fs::path perch(const std::string& id, const std::string& pid_json, bool ready,
                 const std::string& extra = "") {
    const fs::path dir = kezery_ / id;
    testenv::write_file(dir / "info.json", testenv::perch_record(id, "live", pid_json, extra));
    // With `ready` false an older marker would stay in place, so a test that reuses an id removes
    // the folder first.
    if (ready) testenv::write_file(dir / "ready", "");
    return dir;
  }
  // Looking leaves the rows where they are, so a test may count them more than once.
  std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    return common::spool::peek_all(id, kezery_).value();
  }
};

TEST_F(Commune, RefusedBodiesAndIdsChangeNothing) {
  perch("alpha", "0", false);
  perch("alpha-psyche", "0", false);
  // A body of nothing but white space gives the same error as an empty one. The byte \xff never
  // occurs in UTF-8. An empty id leaves nothing after the colon of INVALID_ID.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"alpha", " \n\t\r\n "}, "empty commune body"},
      {{"alpha", ""}, "empty commune body"},
      {{"alpha", "\xff body"}, "the commune body is not UTF-8 text"},
      {{"../alpha", "body"}, "INVALID_ID:../alpha"},
      {{"", "body"}, "INVALID_ID:"},
  };
  for (const auto& [args, error] : cases) {
    // Both perches exist, so a refusal here can only come from the body or the id.
    auto r = live::commune::commune_result(args.first, args.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // Checked once after all the cases: a write by any of them to the id list, the cursor or the
  // spool would show here.
  EXPECT_FALSE(fs::exists(repo_ / ".claude"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / ".last-commune-epoch"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha-psyche" / "spool.db"));

  // No Psyche perch at all.
  fs::remove_all(kezery_ / "alpha-psyche");
  // The body is good and alpha still has its perch, which leaves the missing Psyche perch as the
  // only ground for refusal.
  auto r = live::commune::commune_result("alpha", "body");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NO_PERCH:alpha-psyche has no perch (start a live session first)");
  EXPECT_FALSE(fs::exists(repo_ / ".claude"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / ".last-commune-epoch"));
}

TEST_F(Commune, APsycheNotInServiceGetsItInItsSpool) {
  perch("alpha", "0", false);
  perch("alpha-psyche", "0", false);
  // Blank lines and spaces at both ends are dropped, the inner line break becomes <br>, and the
  // angle brackets are escaped: "first line<br>second &lt;b&gt;".
  auto r = live::commune::commune_result("alpha", "\n\n  first line\nsecond <b>  \n\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->psyche_id, "alpha-psyche");
  EXPECT_FALSE(r->delivered);
  EXPECT_TRUE(r->spooled);

  auto rows = spooled("alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  const std::string& body = rows[0].body;
  EXPECT_TRUE(body.starts_with("<EVENT type=\"commune\" timestamp=\"")) << body;
  EXPECT_NE(body.find(" machine=\"" + common::git::hostname() + "\" project=\"" + project_ +
                      "\" branch=\"main\""),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with(">first line<br>second &lt;b&gt;</EVENT>")) << body;
  EXPECT_EQ(body.find("COMMUNE ("), std::string::npos);

  // The cursor belongs to alpha, the sender, not to its Psyche. std::stoll throws on text that
  // does not begin with a number, which also fails the test.
  const std::string cursor = read_text(kezery_ / "alpha" / ".last-commune-epoch");
  EXPECT_GT(std::stoll(cursor), 0) << cursor;
  // Communing enters the sender in the folder's id list, and only the sender: the Psyche gets no
  // entry, and last_used stays empty.
  auto ids = live::agent_ids::read_from(ids_file());
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "alpha");
  EXPECT_TRUE(ids.ids[0].last_active.ends_with("Z"));
  EXPECT_EQ(ids.last_used, "");
}

TEST_F(Commune, WhetherThePsycheIsLive) {
  const std::string dead = testenv::kDeadPid;
  const std::string alive = testenv::live_pid();
  struct Case {
    std::string pid_json;
    bool ready;
    std::string extra;
    bool live;
  };
  // With a ready marker, one of three things makes the Psyche live: the pid "BUSY", a living
  // process of its own, or a living parent behind a dead one. Without the marker even a living
  // process or "BUSY" does not count.
  const std::vector<Case> cases = {
      {"\"BUSY\"", true, "", true},
      {alive, true, "", true},
      {dead, true, ",\"parent_pid\":" + alive, true},
      {dead, true, "", false},
      {dead, true, ",\"parent_pid\":" + dead, false},
      {alive, false, "", false},
      {"\"BUSY\"", false, "", false},
  };
  for (const auto& c : cases) {
    // perch() does not remove a ready marker, so without this the last two cases would inherit the
    // one from the case before and come out live.
    fs::remove_all(kezery_ / "alpha-psyche");
    perch("alpha-psyche", c.pid_json, c.ready, c.extra);
    EXPECT_EQ(live::commune::psyche_is_live("alpha-psyche"), c.live)
        << c.pid_json << " ready=" << c.ready << c.extra;
  }
  // A ready marker without a record: nothing names a process, so live.
  fs::remove_all(kezery_ / "alpha-psyche");
  testenv::write_file(kezery_ / "alpha-psyche" / "ready", "");
  EXPECT_TRUE(live::commune::psyche_is_live("alpha-psyche"));

  // Live with no listener: live delivery spools it itself.
  fs::remove_all(kezery_ / "alpha-psyche");
  perch("alpha-psyche", "\"BUSY\"", true);
  auto r = live::commune::commune_result("alpha", "hi");
  ASSERT_TRUE(r) << r.error();
  // Both flags are true here, while a Psyche out of service gives only `spooled`; `delivered`
  // therefore does not mean that a listener took the message.
  EXPECT_TRUE(r->delivered);
  EXPECT_TRUE(r->spooled);
  EXPECT_EQ(spooled("alpha-psyche").size(), 1u);
}

// Runs the built binary with the body on its standard input, so exit status, output streams and
// argument handling are covered too.
class CommuneCommand : public Commune {
 protected:
  testenv::RunResult commune(const std::vector<std::string>& args, const std::string& body) {
    auto o = kez_options();
    o.input = body;
    std::vector<std::string> all{"live", "commune"};
    all.insert(all.end(), args.begin(), args.end());
    return testenv::run_kez(all, o);
  }
};

TEST_F(CommuneCommand, ToAListeningPsycheTheEventArrivesAsOneLine) {
  perch("alpha", "0", false);
  auto o = kez_options();
  // No perch is written by hand for alpha-psyche: the listener has to provide it, or commune would
  // answer NO_PERCH.
  auto listener = testenv::start_kez(
      {"poll", "alpha-psyche", "listen", "--setup", "--psyche", "--timeout", "100"}, o);
  // Without this wait the commune could run before the listener is there, and the outcome would
  // depend on timing.
  ASSERT_TRUE(listener->wait_for_err("READY:alpha-psyche"));

  const std::string body = "line one\nline <two> & \"three\"\n";
  auto r = commune({"alpha"}, body);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\u2713 COMMUNED:alpha-psyche (delivered)\n")) << r.err;

  // One read must give the whole event: the body's inner line break travels as <br> and its last
  // one is dropped.
  auto line = listener->next_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("<EVENT type=\"commune\" timestamp=\"")) << *line;
  EXPECT_TRUE(line->ends_with(">line one<br>line &lt;two&gt; &amp; &quot;three&quot;</EVENT>"))
      << *line;
  listener->signal(SIGTERM);
  listener->finish();
  // Read after the listener has ended; nothing may be left waiting that a later listener would get
  // a second time.
  EXPECT_TRUE(spooled("alpha-psyche").empty());
  EXPECT_TRUE(fs::exists(kezery_ / "alpha" / ".last-commune-epoch"));
  EXPECT_TRUE(fs::exists(ids_file()));
}

TEST_F(CommuneCommand, ToAPsycheThatDoesNotListenItWaitsInTheSpool) {
  perch("alpha", "0", false);
  perch("alpha-psyche", "0", false);
  auto r = commune({"alpha"}, "later\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("COMMUNED:alpha-psyche (spooled)\n")) << r.err;
  ASSERT_EQ(spooled("alpha-psyche").size(), 1u);

  // Errors: status 1 and the text on standard error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"alpha"}, "empty commune body\n"},
      {{"../x"}, "INVALID_ID:../x\n"},
      {{"beta"}, "NO_PERCH:beta-psyche has no perch (start a live session first)\n"},
      // Without an id the calling session's perch is Self; this one has none.
      {{}, "NO_PERCH: no active perch belongs to this session\n"},
  };
  for (const auto& [args, err] : errors) {
    // Only alpha gets the blank body; the others get a good one, so that their id or perch error
    // is the one reported. The empty list is tested first because args[0] would be undefined
    // there.
    auto e = commune(args, args.empty() || args[0] != "alpha" ? "body" : " \n ");
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(e.err.ends_with(err)) << e.err;
  }
  // Still only the "later" message from above: none of the failed calls added a row.
  EXPECT_EQ(spooled("alpha-psyche").size(), 1u);
}

// Standard input is read only up to the longest message: a longer body is
// refused whole, with nothing sent and no cursor moved; the longest one with
// its line break still goes.
TEST_F(CommuneCommand, ABodyPastTheLongestMessageIsRefusedWhole) {
  perch("alpha", "0", false);
  perch("alpha-psyche", "0", false);
  constexpr std::size_t kMax = common::frame::kMaxBodyLength;
  for (const std::size_t size : {kMax + 1, kMax + 3, 3 * kMax}) {
    auto r = commune({"alpha"}, std::string(size, 'x'));
    EXPECT_EQ(r.status, 1) << size;
    EXPECT_TRUE(r.err.ends_with("error: the commune body is longer than " + std::to_string(kMax) +
                                " bytes, the most a message carries\n"))
        << r.err;
  }
  EXPECT_FALSE(fs::exists(kezery_ / "alpha-psyche" / "spool.db"));
  EXPECT_FALSE(fs::exists(kezery_ / "alpha" / ".last-commune-epoch"));

  // This input has kMax + 1 bytes, as many as the first refused size; it passes because the final
  // line break does not count towards the body.
  auto r = commune({"alpha"}, std::string(kMax, 'x') + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = spooled("alpha-psyche");
  ASSERT_EQ(rows.size(), 1u);
  // The text on both sides pins the body to exactly kMax characters; "x" needs no escaping, so the
  // length stays the same.
  EXPECT_NE(rows[0].body.find(">" + std::string(kMax, 'x') + "</EVENT>"), std::string::npos);
}

}  // namespace
