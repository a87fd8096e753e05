/*
 * Runs kez with no arguments and expects exit status 0.
 */
#include <gtest/gtest.h>

#include "support/test_env.hpp"

TEST(Smoke, BinaryStarts) {
  auto r = testenv::run_kez({});
  EXPECT_EQ(r.status, 0);
}
