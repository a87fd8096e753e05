/*
 * Checks how a wrapper's handoff record is turned into JSON text, stored, read, consumed and found
 * again. The text cases call render and parse on strings alone; the file cases build on them,
 * comparing what lies on disk with render's output and what a read gives with the record written.
 * A perch may hold its record in a flat or a nested place, and the later cases fix which one wins
 * by modification time. The retrying reader goes through that choice too, so its cases set up both
 * places and compare its stderr text.
 */
#include "live/agents/wrapper_state_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = live::wrapper_state;
using testenv::read_text;
using testenv::write_file;
using ws::WrapperHandoffState;

const std::string kUuid = "0f0e0d0c-0b0a-4998-8776-655443322110";

using WrapperStateFile = testenv::PerchHome;

TEST(WrapperStateText, RendersAndReadsStrictly) {
  const WrapperHandoffState state{"abc-\"123\"", 42, 1714000000};
  const std::string text = ws::render(state);
  EXPECT_EQ(text,
            "{\n  \"session_uuid\": \"abc-\\\"123\\\"\",\n  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n}");
  EXPECT_EQ(ws::parse(text), state);
  EXPECT_EQ(ws::parse(" \r\n\t" + text + "\n "), state);
  // Key order is free, an unknown key is ignored, and both numbers may reach the top of their
  // range: 4294967295 for 32 bits, 18446744073709551615 for 64. An empty session_uuid still
  // parses; it is the retrying reader that turns it down.
  EXPECT_EQ(
      ws::parse(
          R"({"last_fresh_launch_epoch":18446744073709551615,"extra":[1],"gen":4294967295,"session_uuid":""})"),
      (WrapperHandoffState{"", 4294967295u, 18446744073709551615ull}));

  // Each text breaks one rule, and one breach loses the whole record: a repeated or absent key, a
  // wrong type, a sign or fraction in a number, a value one past its range (4294967296), content
  // after the object, or a byte order mark before it.
  const std::vector<std::string> malformed = {
      R"({"session_uuid":"a","gen":1,"gen":2,"last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":4294967296,"last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":3} x)",
      R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":3}{})",
      R"({"session_uuid":"a","gen":1})",
      R"({"session_uuid":7,"gen":1,"last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":-1,"last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":1.0,"last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":"1","last_fresh_launch_epoch":3})",
      R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":-3})",
      R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":18446744073709551616})",
      R"(["a",1,3])",
      "\xef\xbb\xbf{\"session_uuid\":\"a\",\"gen\":1,\"last_fresh_launch_epoch\":3}",
      "not json",
      "",
  };
  for (const auto& bad : malformed) EXPECT_EQ(ws::parse(bad), std::nullopt) << bad;
}

TEST_F(WrapperStateFile, WritesReadsAndConsumes) {
  const WrapperHandoffState state{kUuid, 7, 1714000000};
  ASSERT_TRUE(ws::write_wrapper_state("alpha-psyche", state));
  const fs::path flat = kezery_ / "alpha-psyche" / "wrapper-state.json";
  EXPECT_EQ(ws::wrapper_state_path("alpha-psyche"), flat);
  EXPECT_EQ(read_text(flat), ws::render(state));
  // Only the target is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(flat.parent_path()), fs::directory_iterator()), 1);

  // Observing reads leave the file; a consuming read takes it.
  EXPECT_EQ(ws::read_wrapper_state("alpha-psyche"), state);
  // The second read shows that the first one left the record in place.
  EXPECT_EQ(ws::read_wrapper_state("alpha-psyche"), state);
  EXPECT_TRUE(fs::exists(flat));
  EXPECT_EQ(ws::load_and_delete(flat), state);
  EXPECT_FALSE(fs::exists(flat));
  // A record can be consumed once; a further attempt finds nothing and gives nullopt.
  EXPECT_EQ(ws::load_and_delete(flat), std::nullopt);
  EXPECT_EQ(ws::read_wrapper_state("never-psyche"), std::nullopt);

  write_file(flat, "not valid json {{");
  EXPECT_EQ(ws::read_wrapper_state("alpha-psyche"), std::nullopt);
  EXPECT_TRUE(fs::exists(flat));
  // Consuming removes a malformed file as well, though it yields no record, whereas the observing
  // read above left it there.
  EXPECT_EQ(ws::load_and_delete(flat), std::nullopt);
  EXPECT_FALSE(fs::exists(flat));

  // write_atomic makes no folder; a folder in the target's place is no file.
  EXPECT_FALSE(ws::write_atomic(kezery_ / "missing" / "wrapper-state.json", state));
  // The path is free for a folder only because the consuming read just removed the file.
  fs::create_directories(flat);
  EXPECT_EQ(ws::load_and_delete(flat), std::nullopt);
  EXPECT_TRUE(fs::is_directory(flat));
}

// Sets a file's last-write time to whole seconds after a fixed moment of the
// past, so that only the order of the times counts.
void set_mtime(const fs::path& file, long seconds) {
  // Static, so that every call measures from the same moment. Were it taken anew each time, 1000
  // and 1000 could end up as different times and the equal case would fail.
  static const auto base = std::chrono::floor<std::chrono::seconds>(
      fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  std::error_code ec;
  fs::last_write_time(file, base + std::chrono::seconds(seconds), ec);
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_FALSE(ec) << ec.message();
}

TEST_F(WrapperStateFile, ResolvesNestedUnlessFlatIsStrictlyNewer) {
  const fs::path flat = ws::wrapper_state_path("alpha-psyche");
  const fs::path nested = kezery_ / "alpha" / "nested" / "alpha-psyche" / "wrapper-state.json";
  EXPECT_EQ(ws::read_only_wrapper_state_path("alpha", "alpha-psyche"), nested);
  // Asks again at each call, since the answer changes with the files on disk.
  auto resolved = [] { return ws::wrapper_state_path_to_read("alpha", "alpha-psyche"); };

  EXPECT_EQ(resolved(), flat);  // neither
  write_file(nested, "{}");
  EXPECT_EQ(resolved(), nested);  // nested only
  write_file(flat, "{}");
  // Each pair is the nested time, then the flat one. A tie goes to nested, so flat needs at least
  // the one second more of 1000 against 1001.
  const std::vector<std::pair<std::pair<long, long>, fs::path>> cases = {
      {{1000, 1000}, nested},  // equal times
      {{1000, 1001}, flat},    // flat strictly later
      {{1001, 1000}, nested},
  };
  for (const auto& [times, expected] : cases) {
    set_mtime(nested, times.first);
    set_mtime(flat, times.second);
    EXPECT_EQ(resolved(), expected) << times.first << " " << times.second;
  }
  fs::remove(nested);
  EXPECT_EQ(resolved(), flat);
}

TEST_F(WrapperStateFile, RetryFindsTheSessionOrWarnsOnce) {
  using std::chrono::milliseconds;
  const fs::path flat = ws::wrapper_state_path("alpha-psyche");
  auto retry = [](int attempts) {
    return ws::read_session_uuid_with_retry("alpha", "alpha-psyche", "signoff", attempts,
                                            milliseconds(1));
  };

  ASSERT_TRUE(ws::write_wrapper_state("alpha-psyche", {kUuid, 4, 1714000000}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(retry(3), (WrapperHandoffState{kUuid, 4, 1714000000}));
  std::string err = testing::internal::GetCapturedStderr();
  // The measured time varies from run to run, so only the text around it is compared.
  EXPECT_TRUE(err.starts_with("wrapper-state read: ") && err.ends_with("ms (signoff)\n")) << err;

  // Three attempts with a delay of 1 ms give the 3ms named here. Comparing the whole captured text
  // also proves that the warning comes once, not once per attempt.
  const std::string warning =
      "WARNING: wrapper-state.json missing or empty session_uuid for alpha after 3ms (signoff); "
      "skipping row\n";
  // An empty session counts as none; blanks count as one.
  ASSERT_TRUE(ws::write_wrapper_state("alpha-psyche", {"", 4, 1}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(retry(3), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
  ASSERT_TRUE(ws::write_wrapper_state("alpha-psyche", {"  ", 4, 1}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(retry(3)->session_uuid, "  ");
  (void)testing::internal::GetCapturedStderr();

  // A malformed nested file is chosen over an older good flat one every time.
  ASSERT_TRUE(ws::write_wrapper_state("alpha-psyche", {kUuid, 4, 1}));
  const fs::path nested = ws::read_only_wrapper_state_path("alpha", "alpha-psyche");
  write_file(nested, "{\"session_uuid\":");
  // The times are set after both writes, because writing a file renews its time.
  set_mtime(flat, 1000);
  set_mtime(nested, 2000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(retry(3), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
  // The retrying reader only observes: neither file is consumed, even when it gives up.
  EXPECT_TRUE(fs::exists(flat));
  EXPECT_TRUE(fs::exists(nested));
}

// The one test on the real schedule: a record published while the reader
// already waits is found on a later attempt.
TEST_F(WrapperStateFile, RetryWaitsForARecordPublishedLater) {
  std::thread publisher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    (void)ws::write_wrapper_state("alpha-psyche", {kUuid, 1, 2});
  });
  testing::internal::CaptureStderr();
  // Attempts and delay are left at their defaults, which together must outlast the publisher's 600
  // ms.
  auto found = ws::read_session_uuid_with_retry("alpha", "alpha-psyche", "boot");
  const std::string err = testing::internal::GetCapturedStderr();
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole process.
  publisher.join();
  ASSERT_TRUE(found) << err;
  EXPECT_EQ(found->session_uuid, kUuid);
  EXPECT_TRUE(err.ends_with("ms (boot)\n")) << err;
}

}  // namespace
