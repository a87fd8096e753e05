#include "common/home/commune_cursor.hpp"

#include <gtest/gtest.h>

#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

TEST(CommuneCursor, WritesTheDecimalEpochIntoAnExistingPerchOnly) {
  testenv::TempDir tmp;
  testenv::ScopedEnv home("ZUT_HOME", tmp.path().string());
  fs::create_directories(kz::perch_dir("alpha"));

  common::commune_cursor::write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(common::text_file::read_text_file(kz::last_commune_epoch_path("alpha")).value_or("?"),
            "1713600000");
  common::commune_cursor::write_last_commune_epoch("alpha", -42);
  EXPECT_EQ(common::text_file::read_text_file(kz::last_commune_epoch_path("alpha")).value_or("?"),
            "-42");
  EXPECT_EQ(std::distance(fs::directory_iterator(kz::perch_dir("alpha")), fs::directory_iterator()),
            1);

  common::commune_cursor::write_last_commune_epoch("ghost", 5);
  EXPECT_FALSE(fs::exists(kz::perch_dir("ghost")));
}

}  // namespace
