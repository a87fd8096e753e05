#include "common/home/commune_cursor.hpp"

#include <gtest/gtest.h>

#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

TEST(CommuneCursor, WritesTheDecimalEpochIntoAnExistingPerchOnly) {
  testenv::TempDir tmp;
  testenv::ScopedEnv home("ZUT_HOME", platform::path_utf8(tmp.path()));
  fs::create_directories(kz::perch_dir("alpha"));

  common::commune_cursor::write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(common::text_file::read_record_file(kz::last_commune_epoch_path("alpha")).value_or("?"),
            "1713600000");
  common::commune_cursor::write_last_commune_epoch("alpha", -42);
  EXPECT_EQ(common::text_file::read_record_file(kz::last_commune_epoch_path("alpha")).value_or("?"),
            "-42");
  EXPECT_EQ(std::distance(fs::directory_iterator(kz::perch_dir("alpha")), fs::directory_iterator()),
            1);

  common::commune_cursor::write_last_commune_epoch("ghost", 5);
  EXPECT_FALSE(fs::exists(kz::perch_dir("ghost")));
}

// The file keeps the sessions read most recently: a session whose cursor is
// evicted would be read again from its start, its excerpts sent twice. Keys
// are written in the reverse of their sorted order, so that an eviction by key
// would drop a session just written.
TEST(CommuneCursor, EvictsTheSessionReadLeastRecently) {
  testenv::TempDir tmp;
  testenv::ScopedEnv home("ZUT_HOME", platform::path_utf8(tmp.path()));
  fs::create_directories(kz::perch_dir("alpha"));
  namespace cc = common::commune_cursor;
  const auto session = [](std::uint64_t n) { return "session-" + std::to_string(n); };

  for (std::uint64_t n = 8; n >= 1; --n) cc::write_transcript_offset("alpha", session(n), n);
  cc::write_transcript_offset("alpha", session(8), 800);  // read again: the newest now
  cc::write_transcript_offset("alpha", session(0), 1);    // a ninth session
  cc::write_transcript_offset("alpha", session(9), 9);    // and a tenth

  EXPECT_EQ(cc::read_transcript_offset("alpha", session(7)), 0U) << "the least recent goes";
  EXPECT_EQ(cc::read_transcript_offset("alpha", session(6)), 0U) << "and the next";
  EXPECT_EQ(cc::read_transcript_offset("alpha", session(8)), 800U);
  EXPECT_EQ(cc::read_transcript_offset("alpha", session(0)), 1U);
  EXPECT_EQ(cc::read_transcript_offset("alpha", session(9)), 9U);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(cc::read_transcript_offset("alpha", session(n)), n);
  }
}

}  // namespace
