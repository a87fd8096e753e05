#include "platform/process_end.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>

#include "support/test_env.hpp"

namespace {

using platform::HeldProcess;
using namespace std::chrono_literals;

// What the held process runs once it has become `program` (a forked child
// first runs the test's own program until its exec).
std::optional<platform::ProcessImage> image_once(const HeldProcess& held, const std::string& program) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(testenv::kHangMs);
  while (std::chrono::steady_clock::now() < give_up) {
    auto image = held.image();
    if (image && platform::program_base_name(image->exe) == program) return image;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}
using platform::Pid;

TEST(ProcessEnd, RefusesIdsThatAreNeverToBeEnded) {
  for (Pid pid : {Pid{0}, Pid{1}, platform::current_pid(), static_cast<Pid>(::getpgrp()),
                  static_cast<Pid>(INT_MAX) + 1, Pid{4294967295u}}) {
    EXPECT_FALSE(HeldProcess::hold(pid)) << pid;
  }
}

TEST(ProcessEnd, ProgramBaseName) {
  EXPECT_EQ(platform::program_base_name("/opt/zut/1.2/bin/kez"), "kez");
  EXPECT_EQ(platform::program_base_name("/opt/zut/1.2/bin/kez (deleted)"), "kez");
  EXPECT_EQ(platform::program_base_name("kez"), "kez");
}

TEST(ProcessEnd, ShowsWhatAProcessRunsAndEndsIt) {
  testenv::Background sleeper(testenv::program_on_path("sleep"), {"600"});
  auto held = HeldProcess::hold(static_cast<Pid>(sleeper.pid()));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->running());
  auto image = image_once(*held, "sleep");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->argv.size(), 2u);
  EXPECT_EQ(image->argv[1], "600");

  EXPECT_TRUE(held->end(10s));
  EXPECT_FALSE(held->running());
  EXPECT_FALSE(held->image());
  auto result = sleeper.finish();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_FALSE(HeldProcess::hold(static_cast<Pid>(sleeper.pid())));
}

TEST(ProcessEnd, EndsAtOnceWhatIgnoresTheRequest) {
  // The shell's ignored terminate request stays ignored in the program it
  // becomes.
  testenv::Background stubborn("/bin/sh", {"-c", "trap '' TERM; exec sleep 600"});
  auto held = HeldProcess::hold(static_cast<Pid>(stubborn.pid()));
  ASSERT_TRUE(held);
  // Once the shell has become sleep, the trap is in place.
  ASSERT_TRUE(image_once(*held, "sleep"));
  EXPECT_TRUE(held->end(200ms));
  EXPECT_EQ(stubborn.finish().status, 128 + SIGKILL);
}

}  // namespace
