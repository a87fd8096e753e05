#include "live/agents/wrapper_pid_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace wp = live::wrapper_pid;
using namespace std::chrono_literals;

class WrapperAdmission : public testenv::PerchHome {
 protected:
  std::string pid_file() { return testenv::read_text(wp::psyche_wrapper_pid_file("alpha")); }
};

// What a starting wrapper (here pid 4000000, never a wrapper of the agent)
// makes of the pid file when no other wrapper of the agent runs.
TEST_F(WrapperAdmission, NoRunningWrapperLetsItInAndNamesIt) {
  constexpr platform::Pid kOwn = 4000000;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the pid file before, when there is one
    bool lock_held;                   // another start holds the agent's start lock
    bool admitted;
    std::string file_after;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, true, "4000000"},
      // This test process is no wrapper: the file is left over.
      {"stale file", testenv::live_pid(), false, true, "4000000"},
      {"its own start wrote it", "4000000", false, true, "4000000"},
      // Its start holds the lock past the wait: the file says it all the same.
      {"its own, lock held", "4000000", true, true, "4000000"},
      // Without the lock it cannot know that no start is under way.
      {"no file, lock held", std::nullopt, true, false, ""},
      {"stale file, lock held", testenv::live_pid(), true, false, testenv::live_pid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(wp::psyche_wrapper_pid_file("alpha"));
    if (c.file) testenv::write_file(wp::psyche_wrapper_pid_file("alpha"), *c.file);
    std::optional<platform::FolderLock> other;
    if (c.lock_held) {
      auto taken = wp::lock_start("alpha");
      ASSERT_TRUE(taken) << taken.error();
      other = std::move(*taken);
    }
    const auto admission = wp::admit_wrapper("alpha", kOwn, std::nullopt, 50ms);
    EXPECT_EQ(admission.admitted, c.admitted) << admission.why;
    if (!c.admitted) {
      EXPECT_TRUE(admission.why.starts_with(
          "START_LOCKED:alpha (another start of alpha has held its start lock for over 1 s; "
          "nothing was started)"))
          << admission.why;
    }
    EXPECT_EQ(pid_file(), c.file_after);
  }
}

}  // namespace
