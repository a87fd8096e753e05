/*
 * Pins down the text form of the precedence marker, the verdict a route guard draws from it, and
 * the file writer that joins the two. The tables run the marker functions and the judgement on
 * literal texts and instants. The GuardedWrite fixture then sends writes to a temporary file under
 * a clock and window it can change, so the marker one write leaves is what the next is judged by.
 * The last fixture checks which folder the default window is read from.
 */
#include "live/context/route_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/time.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = live::context_route;
using cr::PrecedenceMarker;
using testenv::count_of;
using testenv::read_text;

// 2026-05-22T18:30:00Z
constexpr std::int64_t kT = 1779474600;

// Whole seconds only; a row that needs a fraction adds its nanoseconds to the result.
cr::Instant at_second(std::int64_t unix_seconds) {
  return cr::Instant(std::chrono::seconds(unix_seconds));
}

// Spelled out by hand, not built with the code under test, so a change of the stored form shows up
// as a failure. The line feed belongs to the result because a marker takes a whole line.
std::string marker(const std::string& source, const std::string& at) {
  return "<!-- zut:source=" + source + " zut:routed_at=" + at + " -->\n";
}

// ---- marker ----

TEST(PrecedenceMarker, ParseTable) {
  struct Case {
    std::string content;
    std::optional<PrecedenceMarker> expected;
  };
  // Ten and eleven lines between the fences lie on either side of the limit: behind ten the marker
  // is found, behind eleven the block no longer counts as front matter and the marker after it is
  // out of place.
  const std::string ten = "---\nm: 1\nm: 2\nm: 3\nm: 4\nm: 5\nm: 6\nm: 7\nm: 8\nm: 9\nm: 10\n---\n";
  const std::string eleven =
      "---\nm: 1\nm: 2\nm: 3\nm: 4\nm: 5\nm: 6\nm: 7\nm: 8\nm: 9\nm: 10\nm: 11\n---\n";
  // Both fields must be present, though either may be empty. When a key is repeated the last value
  // wins, so source a followed by source b gives b, and the stray word between them is passed
  // over. A tab or the wide space U+3000 parts fields as well as a blank does.
  const std::vector<Case> cases = {
      {marker("direct", "2026-05-22T18:30:00Z") + "body\n",
       PrecedenceMarker{"direct", "2026-05-22T18:30:00Z"}},
      {"---\nmachine: m\n---\n" + marker("llm", "2026-05-22T18:30:00Z") + "body\n",
       PrecedenceMarker{"llm", "2026-05-22T18:30:00Z"}},
      {"<!-- zut:source=direct -->\nbody\n", std::nullopt},
      {"plain body\nno marker\n", std::nullopt},
      // Only at its place: line 1, or right after a front matter.
      {"body\n" + marker("direct", "x"), std::nullopt},
      {"---\nmachine: m\n---\nbody\n" + marker("direct", "x"), std::nullopt},
      {ten + marker("direct", "x"), PrecedenceMarker{"direct", "x"}},
      {eleven + marker("direct", "x"), std::nullopt},
      {marker("direct", "x") + ten, PrecedenceMarker{"direct", "x"}},
      // Not closed, closed after a carriage return, empty values, repeats.
      {"<!-- zut:source=direct zut:routed_at=x\n", std::nullopt},
      {"<!-- zut:source=direct zut:routed_at=x -->\r\n", std::nullopt},
      {"<!-- zut:source= zut:routed_at= -->", PrecedenceMarker{"", ""}},
      {"<!-- zut:source=a zut:routed_at=x other zut:source=b -->", PrecedenceMarker{"b", "x"}},
      {"<!-- zut:source=a\t\u3000zut:routed_at=x -->", PrecedenceMarker{"a", "x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cr::parse_precedence_marker(c.content), c.expected) << c.content;
  // These five characters look like an opening and a closing only because both share the two
  // dashes. Four characters plus three do not fit into five, so the answer must be no marker
  // instead of a cut past the end of the text.
  EXPECT_EQ(cr::parse_precedence_marker_fields("<!-->"), std::nullopt);
}

TEST(PrecedenceMarker, PlacedAfterFrontMatterAndReplacedNotStacked) {
  const std::string m = marker("direct", "2026-05-22T18:30:00Z");
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::string ten = "---\nm: 1\nm: 2\nm: 3\nm: 4\nm: 5\nm: 6\nm: 7\nm: 8\nm: 9\nm: 10\n---\n";
  const std::string eleven =
      "---\nm: 1\nm: 2\nm: 3\nm: 4\nm: 5\nm: 6\nm: 7\nm: 8\nm: 9\nm: 10\nm: 11\n---\n";
  // A fence that is never closed, or whose closing line lacks a line feed, makes no front matter,
  // so the marker goes to the very top. The limit of ten lines is the same as in parsing: the
  // marker has to land where the parser looks for it.
  const std::vector<Case> cases = {
      {"<live-context>body</live-context>\n", m + "<live-context>body</live-context>\n"},
      {"---\nmachine: m1\nproject: p\n---\nbody\n",
       "---\nmachine: m1\nproject: p\n---\n" + m + "body\n"},
      {"---\nincomplete yaml\nmore body\n", m + "---\nincomplete yaml\nmore body\n"},
      {"---\nmachine: m\n---", m + "---\nmachine: m\n---"},
      {ten + "body\n", ten + m + "body\n"},
      {eleven + "body\n", m + eleven + "body\n"},
      {marker("llm", "2026-01-01T00:00:00Z") + "<live-context>x</live-context>\n",
       m + "<live-context>x</live-context>\n"},
      {"---\nmachine: m\n---\n" + marker("llm", "2026-01-01T00:00:00Z") + "x\n",
       "---\nmachine: m\n---\n" + m + "x\n"},
      // A damaged marker line is replaced too; one without a line feed goes whole.
      {"<!-- zut:source=broken\nbody", m + "body"},
      {"<!-- zut:source=llm", m},
      {"", m},
  };
  for (const auto& c : cases) {
    const std::string out = cr::prepend_precedence_marker(c.content, "direct", kT);
    EXPECT_EQ(out, c.expected) << c.content;
    EXPECT_EQ(count_of(out, "<!-- zut:source="), 1u);
    // Reading the result back ties writer and parser to one idea of the marker's place, also for
    // the eleven-line block, where it lands above the block. It also fixes the time format: kT
    // comes out in UTC, in whole seconds, with a Z.
    EXPECT_EQ(cr::parse_precedence_marker(out),
              (PrecedenceMarker{"direct", "2026-05-22T18:30:00Z"}));
  }
}

// ---- the guard's judgement ----

TEST(RouteGuard, DecisionTable) {
  struct Case {
    std::string source;
    std::optional<PrecedenceMarker> stored;
    std::int64_t now;
    std::int64_t window;
    bool suppress;
    // Empty means the text is not compared for this row.
    std::optional<std::string> line;
    std::chrono::nanoseconds past{0};  // how far past the second `now` the clock reads
  };
  const std::string at = " slice=live (";
  const std::string t = "2026-05-22T18:30:00Z";
  auto direct = [&](std::string routed) { return PrecedenceMarker{"direct", std::move(routed)}; };
  const std::string attempt59 = "attempt source=llm at=2026-05-22T18:30:59Z";
  // A write from llm behind a direct marker is held back exactly when delta, the clock minus
  // routed_at, is below the window: 59 < 60 holds, 60 < 60 does not. The same comparison covers
  // odd values: -30 < -31 is false and proceeds, -30 < -29 is true and is held back. A routed_at
  // that cannot be read lets the write through.
  const std::vector<Case> cases = {
      {"direct", direct(t), kT, 60, false,
       "[ROUTE-GUARD] decision=PROCEED for a" + at + "source=direct; always writes)"},
      {"llm", std::nullopt, kT + 59, 60, false,
       "[ROUTE-GUARD] decision=PROCEED for a" + at + "no existing marker; " + attempt59 + ")"},
      {"llm", PrecedenceMarker{"llm", t}, kT + 59, 60, false,
       "[ROUTE-GUARD] decision=PROCEED for a" + at + "existing source=llm routed_at=" + t + "; " +
           attempt59 + ")"},
      {"llm", direct("yesterday"), kT + 59, 60, false,
       "[ROUTE-GUARD] decision=PROCEED for a" + at + "malformed routed_at=yesterday; " + attempt59 +
           ")"},
      {"llm", direct(t), kT + 59, 60, true,
       "[ROUTE-GUARD] decision=SUPPRESS for a" + at + "existing source=direct routed_at=" + t +
           "; " + attempt59 + "; window=60s; delta=59s)"},
      {"llm", direct(t), kT + 60, 60, false,
       "[ROUTE-GUARD] decision=PROCEED for a" + at + "existing source=direct routed_at=" + t +
           "; attempt source=llm at=2026-05-22T18:31:00Z; window=60s; delta=60s \u2014 outside "
           "window)"},
      // A marker in the future: a negative delta, held back by any window above it.
      {"llm", direct(t), kT - 30, 60, true,
       "[ROUTE-GUARD] decision=SUPPRESS for a" + at + "existing source=direct routed_at=" + t +
           "; attempt source=llm at=2026-05-22T18:29:30Z; window=60s; delta=-30s)"},
      {"llm", direct(t), kT - 30, -31, false, std::nullopt},
      {"llm", direct(t), kT - 30, -29, true, std::nullopt},
      {"llm", direct(t), kT, 0, false, std::nullopt},
      {"llm", direct(t), kT - 1, 0, true, std::nullopt},
      // Offsets name the same instant.
      {"llm", direct("2026-05-22T18:30:00+00:00"), kT + 59, 60, true, std::nullopt},
      // Both times count at full precision; only their difference is cut to
      // whole seconds: 18:30:00.999 to 18:31:00 is 59.001 s, still inside.
      {"llm", direct("2026-05-22T11:30:00.999-07:00"), kT + 60, 60, true, std::nullopt},
      {"llm", direct("2026-05-22T18:30:00.999Z"), kT + 60, 60, false, std::nullopt,
       std::chrono::milliseconds(999)},
      {"llm", direct(t), kT + 59, 60, true, std::nullopt, std::chrono::milliseconds(999)},
      // A marker 0.5 s in the future under window 0: the difference -0.5 s
      // cuts to 0, not -1, so the write goes through.
      {"llm", direct("2026-05-22T18:30:00.500Z"), kT, 0, false, std::nullopt},
      {"other", direct(t), kT, 60, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v =
        cr::judge_route_guard("a", "live", c.source, c.stored, at_second(c.now) + c.past, c.window);
    EXPECT_EQ(v.suppress, c.suppress) << c.source << " now=" << c.now << " window=" << c.window;
    if (c.line) {
      EXPECT_EQ(v.line, c.line);
    }
    // A row without a line skips the comparison above, so its absence is asked for here. With
    // delta 0 under window 60 this row would hold back llm, which shows that the rule does not
    // bind every source other than direct.
    if (c.source == "other") {
      EXPECT_EQ(v.line, std::nullopt);
    }
  }
}

// ---- the guarded writer on plain files ----

class GuardedWrite : public ::testing::Test {
 protected:
  // Must stay above file_: members are initialised in the order they are declared, and file_ takes
  // its path from here.
  testenv::TempDir tmp_;
  fs::path file_ = tmp_.path() / "live_context.md";
  std::int64_t now_ = kT;
  std::int64_t window_ = 60;
  // Both lambdas read the members at the time of the call, so a test moves the clock or the window
  // by assigning to now_ or window_ between two writes.
  cr::GuardEnv env_{[this] { return at_second(now_); }, [this] { return window_; }};

  cr::SliceWriteState write(const std::string& content, const std::string& source) {
    return cr::write_slice_with_precedence("a", "live", file_, content, source, env_);
  }
};

TEST_F(GuardedWrite, ModelWriteHeldBackBehindAYoungDirectWrite) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(write("DIRECT_BODY", "direct"), cr::SliceWriteState::written());
  EXPECT_EQ(read_text(file_), marker("direct", "2026-05-22T18:30:00Z") + "DIRECT_BODY");

  // Delta 59 is still inside the window. The file keeps every byte, marker included, so a write
  // held back does not start the window anew.
  now_ = kT + 59;
  EXPECT_EQ(write("LLM_BODY_OVERWRITE", "llm"), cr::SliceWriteState::skipped_held_back());
  EXPECT_EQ(read_text(file_), marker("direct", "2026-05-22T18:30:00Z") + "DIRECT_BODY");

  // Delta 60 equals the window and counts as outside. The new marker carries the model's source
  // and its own time.
  now_ = kT + 60;
  EXPECT_EQ(write("LLM_BODY", "llm"), cr::SliceWriteState::written());
  EXPECT_EQ(read_text(file_), marker("llm", "2026-05-22T18:31:00Z") + "LLM_BODY");
  // Behind a model write, the next model write goes through at once.
  EXPECT_EQ(write("LLM_AGAIN", "llm"), cr::SliceWriteState::written());
  // A direct write always does, and starts the window afresh.
  EXPECT_EQ(write("DIRECT_2", "direct"), cr::SliceWriteState::written());
  // The direct write just before renewed the marker at 18:31:00 and the clock has not moved, so
  // delta is 0.
  EXPECT_EQ(write("LLM_3", "llm"), cr::SliceWriteState::skipped_held_back());
  EXPECT_EQ(read_text(file_), marker("direct", "2026-05-22T18:31:00Z") + "DIRECT_2");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "decision=SUPPRESS"), 2u) << err;
  // Six writes, one line each, whether they were written or held back.
  EXPECT_EQ(count_of(err, "\n"), 6u) << err;
}

TEST_F(GuardedWrite, OtherSourceWritesSilentlyAndFailedWriteIsIoError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(write("x", "migrate"), cr::SliceWriteState::written());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_text(file_), marker("migrate", "2026-05-22T18:30:00Z") + "x");

  // write() reads file_ on each call, so a new path is enough. The writer does not create the
  // parent folder; that has to exist beforehand.
  file_ = tmp_.path() / "missing-folder" / "live_context.md";
  testing::internal::CaptureStderr();
  auto state = write("x", "direct");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.kind, cr::SliceWriteState::Kind::IoError);
  EXPECT_TRUE(state.text.starts_with("write " + platform::path_utf8(file_) + ": ")) << state.text;
  EXPECT_FALSE(fs::exists(file_.parent_path()));
}

TEST(SliceWriteState, DebugForms) {
  EXPECT_EQ(cr::SliceWriteState::written().debug(), "Written");
  EXPECT_EQ(cr::SliceWriteState::skipped_no_slice().debug(), "SkippedNoSlice");
  EXPECT_EQ(cr::SliceWriteState::skipped_held_back().debug(), "SkippedHeldBack");
  EXPECT_EQ(cr::SliceWriteState::skipped_no_project_name().debug(), "SkippedNoProjectName");
  // The text is quoted and escaped, so an error with a line feed in it still prints on one line.
  EXPECT_EQ(cr::SliceWriteState::io_error("write C:\\x: \"denied\"\n").debug(),
            "IoError(\"write C:\\\\x: \\\"denied\\\"\\n\")");
}

// ---- the window of Self's project ----

class GuardWindow : public testenv::LiveHome {};

TEST_F(GuardWindow, ReadFromSelfsProjectFolderElseTheCurrentFolder) {
  const fs::path self_repo = tmp_.path() / "selfrepo";
  // The two folders hold different values, 5 and 7, so the number alone tells which file was read.
  write(self_repo / ".planning" / "config.json", R"({"route_guard_window_secs": 5})");
  write(repo_ / ".planning" / "config.json", R"({"route_guard_window_secs": 7})");
  // No record: the current folder.
  EXPECT_EQ(cr::default_guard_env("alpha").window_secs(), 7);
  testenv::write_file(
      common::kezery::info_file("alpha"),
      testenv::perch_record("alpha", "live", testenv::live_pid(), testenv::cwd_member(self_repo)));
  EXPECT_EQ(cr::default_guard_env("alpha").window_secs(), 5);
  fs::remove(self_repo / ".planning" / "config.json");
  // Once a record names a folder, a missing config there means the default of 60. The search does
  // not go on to the current folder, whose file still says 7.
  EXPECT_EQ(cr::default_guard_env("alpha").window_secs(), 60);
}

}  // namespace
