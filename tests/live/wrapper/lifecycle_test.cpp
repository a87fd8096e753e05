#include "live/wrapper/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/wrapper/run_request.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace w = live::wrapper;
using namespace std::chrono_literals;

w::WrapperState state_for(const std::string& self) {
  w::WrapperState s;
  s.self_id = self;
  s.psyche_id = self + "-psyche";
  s.log_path = common::kezery::zut_home() / "wrapper.log";
  // Rows spooled by the test count as older than this wrapper's start.
  s.newest_row_at_start = INT64_MAX;
  return s;
}

std::vector<std::string> pending_bodies(const std::string& perch) {
  auto rows = common::spool::peek_all(perch, common::kezery::kezery_dir());
  EXPECT_TRUE(rows);
  std::vector<std::string> bodies;
  if (rows) {
    for (const auto& row : *rows) bodies.push_back(row.body);
  }
  return bodies;
}

using Instant = std::chrono::steady_clock::time_point;

// The conversions read the steady clock and the system clock one after the
// other and keep whole seconds: what they give lies within two seconds of the
// exact instant, plus however long the calls took. A machine slow to run them
// widens the bound; it never turns the verdict.
void expect_near(Instant got, Instant exact, std::chrono::steady_clock::duration took) {
  EXPECT_LE(std::chrono::abs(got - exact), 2s + took)
      << std::chrono::duration_cast<std::chrono::milliseconds>(got - exact).count() << " ms off";
}

// Whether `t` lies between two instants read before and after it was made.
void expect_between(Instant before, Instant t, Instant after) {
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

TEST(LaunchTime, ConvertsThereAndBack) {
  for (const auto ago : {0s, 3600s, 86400s * 3}) {
    const auto before = std::chrono::steady_clock::now();
    const auto instant = before - ago;
    const auto back = w::epoch_to_instant(w::instant_to_epoch(instant));
    expect_near(back, instant, std::chrono::steady_clock::now() - before);
  }
  // An epoch past now (or past any signed second) is now.
  for (const std::uint64_t future : {std::uint64_t{9999999999}, std::uint64_t{UINT64_MAX}}) {
    const auto before = std::chrono::steady_clock::now();
    const auto got = w::epoch_to_instant(future);
    expect_between(before, got, std::chrono::steady_clock::now());
  }
}

TEST(StaleSignoffDrain, MarksOnlySignoffEvents) {
  const auto kezery = common::kezery::kezery_dir();
  const std::string psyche = "alpha-psyche";
  const std::vector<std::string> bodies = {
      "<EVENT type=\"echo_commune\" from=\"alpha\" timestamp=\"t\" note=\"n\">brief</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"a\">A</EVENT>",
      "<EVENT type=\"msg\" from=\"beta\">hi</EVENT>",
      "<EVENT type=\"init_signoff\" timestamp=\"b\">B</EVENT>",
      "<EVENT type=\"echo_commune\" from=\"alpha\">second</EVENT>",
      "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"c\">C</EVENT>",
      "",
  };
  for (const auto& body : bodies)
    ASSERT_TRUE(common::spool::spool_message(psyche, "alpha", body, kezery));
  auto state = state_for("alpha");
  w::drain_stale_init_signoffs(state);
  EXPECT_EQ(pending_bodies(psyche),
            (std::vector<std::string>{bodies[0], bodies[2], bodies[4], ""}));
  auto log = testenv::read_text(state.log_path);
  EXPECT_NE(log.find("] discarded 3 stale INIT_SIGNOFF(s) from spool for alpha-psyche\n"),
            std::string::npos)
      << log;
}

TEST(StaleSignoffDrain, EmptySpoolLogsNothing) {
  auto state = state_for("beta");
  w::drain_stale_init_signoffs(state);
  EXPECT_TRUE(pending_bodies("beta-psyche").empty());
  EXPECT_FALSE(std::filesystem::exists(state.log_path));
  ASSERT_TRUE(common::spool::spool_message("beta-psyche", "beta",
                                           "<EVENT type=\"msg\" from=\"beta\">x</EVENT>",
                                           common::kezery::kezery_dir()));
  w::drain_stale_init_signoffs(state);
  EXPECT_EQ(pending_bodies("beta-psyche").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state.log_path));
}

TEST(StaleSignoffDrain, KeepsSignoffsSinceTheStartAndAllAfterAHandOff) {
  const auto kezery = common::kezery::kezery_dir();
  const std::string signoff = "<EVENT type=\"init_signoff\" timestamp=\"a\">A</EVENT>";
  ASSERT_TRUE(common::spool::spool_message("gamma-psyche", "", signoff, kezery));
  // A signoff made while this wrapper's first launch ran is meant for it.
  auto started_earlier = state_for("gamma");
  started_earlier.newest_row_at_start = 0;
  w::drain_stale_init_signoffs(started_earlier);
  EXPECT_EQ(pending_bodies("gamma-psyche"), std::vector<std::string>{signoff});
  // A successor carries its predecessor's generation on.
  auto successor = state_for("gamma");
  successor.hydrated_from_handoff = true;
  w::drain_stale_init_signoffs(successor);
  EXPECT_EQ(pending_bodies("gamma-psyche"), std::vector<std::string>{signoff});
  // A fresh start after it discards it.
  w::drain_stale_init_signoffs(state_for("gamma"));
  EXPECT_TRUE(pending_bodies("gamma-psyche").empty());
}

// The start's own state decides, by row: a signoff spooled just before it
// (nearly always in the same second) is stale, one spooled just after it is
// not, whatever their times say.
TEST(StaleSignoffDrain, ASignoffOfTheStartsOwnSecondIsStillStale) {
  const auto kezery = common::kezery::kezery_dir();
  const std::string before = "<EVENT type=\"init_signoff\" timestamp=\"a\">BEFORE</EVENT>";
  const std::string after = "<EVENT type=\"init_signoff\" timestamp=\"b\">AFTER</EVENT>";
  ASSERT_TRUE(common::spool::spool_message("delta-psyche", "delta", before, kezery));
  auto made = w::new_wrapper_state("delta", 1200, 1, "delta-psyche-1");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(common::spool::spool_message("delta-psyche", "delta", after, kezery));
  w::drain_stale_init_signoffs(*made);
  EXPECT_EQ(pending_bodies("delta-psyche"), std::vector<std::string>{after});
}

TEST(NewWrapperState, ASpoolThatIsNotThereIsNotMade) {
  auto made = w::new_wrapper_state("epsilon", 1200, 1, "epsilon-psyche-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->newest_row_at_start, 0);
  EXPECT_FALSE(std::filesystem::exists(common::kezery::kezery_dir() / "epsilon-psyche"));
}

const std::string kUuid = "12345678-1234-1234-1234-123456789012";

TEST(NewWrapperState, ColdStart) {
  const auto before = std::chrono::steady_clock::now();
  auto made = w::new_wrapper_state("alpha", 1200, 3, "alpha-psyche-3-14-30");
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(made) << made.error();
  const auto& s = *made;
  EXPECT_EQ(s.self_id, "alpha");
  EXPECT_EQ(s.psyche_id, "alpha-psyche");
  EXPECT_EQ(s.session_uuid, "");
  EXPECT_EQ(s.period, 1200u);
  EXPECT_EQ(s.gen, 3u);
  EXPECT_EQ(s.session_name, "alpha-psyche-3-14-30");
  EXPECT_EQ(s.iteration, 0u);
  EXPECT_EQ(s.cli_binary, "claude");
  EXPECT_FALSE(s.next_pulse_override);
  EXPECT_FALSE(s.hydrated_from_handoff);
  EXPECT_FALSE(s.live_ctx_route_in_flight);
  EXPECT_EQ(s.exe, platform::current_executable());
  EXPECT_EQ(s.log_path, common::kezery::zut_home() / "logs" / "psyche-wrapper-alpha.log");
  EXPECT_TRUE(std::filesystem::is_directory(s.log_path.parent_path()));
  expect_between(before, s.last_fresh_launch, after);
}

TEST(NewWrapperState, RefusesIdsThatNameNoPerch) {
  const std::string long_self(60, 'a');  // its Psyche's id would be 67 characters
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "INVALID_ID:../x"},
      {"", "INVALID_ID:"},
      {long_self, "INVALID_ID:" + long_self + "-psyche"}};
  for (const auto& [id, error] : cases) {
    auto made = w::new_wrapper_state(id, 0, 1, "s");
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error(), error);
  }
}

TEST(NewWrapperState, HandOffSuccessorTakesTheSessionOver) {
  namespace ws = live::wrapper_state;
  const auto started = std::chrono::steady_clock::now();
  const auto hour_ago = static_cast<std::uint64_t>(common::time::now_unix() - 3600);
  const ws::WrapperHandoffState carried{kUuid, 7, hour_ago,
                                        platform::path_utf8(w::psyche_turn_folder("alpha"))};
  const auto flat = ws::wrapper_state_path("alpha-psyche");
  std::filesystem::create_directories(flat.parent_path());

  // Without the marker the file is not the wrapper's to take.
  ASSERT_TRUE(ws::write_atomic(flat, carried));
  EXPECT_FALSE(w::new_wrapper_state("alpha", 0, 1, "s")->hydrated_from_handoff);
  EXPECT_EQ(ws::read_wrapper_state("alpha-psyche"), carried);

  testenv::ScopedEnv marker("ZUT_WRAPPER_HANDOFF", "1");
  auto made = w::new_wrapper_state("alpha", 0, 1, "s");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->hydrated_from_handoff);
  EXPECT_EQ(made->session_uuid, kUuid);
  EXPECT_EQ(made->gen, 7u);
  // The launch the file names: an hour before the test began.
  expect_near(made->last_fresh_launch, started - 1h, std::chrono::steady_clock::now() - started);
  // Published again for signoff and live start.
  EXPECT_EQ(ws::read_wrapper_state("alpha-psyche"), carried);
}

// The client keeps a session under the folder it was made in: a session
// whose turns ran elsewhere (a predecessor that ran them in the store's root
// wrote no folder) cannot be resumed from Self's worktree. The successor keeps
// the generation, launches afresh, and publishes nothing until it has.
TEST(NewWrapperState, HandOffOfASessionMadeInAnotherFolderLaunchesFresh) {
  namespace ws = live::wrapper_state;
  testenv::ScopedEnv marker("ZUT_WRAPPER_HANDOFF", "1");
  const auto flat = ws::wrapper_state_path("alpha-psyche");
  std::filesystem::create_directories(flat.parent_path());
  const std::optional<std::string> elsewhere[] = {
      std::nullopt, platform::path_utf8(common::kezery::psyche_dir()),
      platform::path_utf8(w::psyche_turn_folder("beta"))};
  for (const auto& folder : elsewhere) {
    const std::string what = folder.value_or("(none)");
    ASSERT_TRUE(ws::write_atomic(flat, {kUuid, 7, 1714000000, folder}));
    auto made = w::new_wrapper_state("alpha", 0, 1, "s");
    ASSERT_TRUE(made) << what;
    EXPECT_TRUE(made->hydrated_from_handoff) << what;
    EXPECT_EQ(made->session_uuid, "") << what;
    EXPECT_EQ(made->gen, 7u) << what;
    EXPECT_LT(std::chrono::abs(std::chrono::steady_clock::now() - made->last_fresh_launch), 60s)
        << what;
    EXPECT_FALSE(std::filesystem::exists(flat)) << what;
  }
}

TEST(NewWrapperState, HandOffWithoutAUsableFileStartsCold) {
  namespace ws = live::wrapper_state;
  testenv::ScopedEnv marker("ZUT_WRAPPER_HANDOFF", "1");
  EXPECT_FALSE(w::new_wrapper_state("alpha", 0, 1, "s")->hydrated_from_handoff);

  const auto flat = ws::wrapper_state_path("alpha-psyche");
  std::filesystem::create_directories(flat.parent_path());
  for (const std::string session : {"", "--help", "not-a-uuid"}) {
    ASSERT_TRUE(ws::write_atomic(flat, {session, 7, 1714000000}));
    auto made = w::new_wrapper_state("alpha", 0, 2, "s");
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->hydrated_from_handoff) << session;
    EXPECT_EQ(made->session_uuid, "") << session;
    EXPECT_EQ(made->gen, 2u) << session;
    EXPECT_FALSE(std::filesystem::exists(flat)) << session;
  }
}

}  // namespace
