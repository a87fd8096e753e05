// The boot row of a session the wrapper launched while it ran.

#include "live/wrapper/boot_row.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/records/types.hpp"
#include "common/tracked/session_log.hpp"
#include "live/context/context.hpp"
#include "support/live_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = live::wrapper;
using testenv::read_text;

class InWrapperBoot : public testenv::LiveHome {
 protected:
  void SetUp() override {
    use_repo("demo_project");
    worktree("alpha");
  }
  fs::path log_file() { return root() / "agents" / "alpha" / "sessions.log"; }
  // Writes a status in which the generation alone varies; a later seal takes its number from
  // there.
  void status(std::uint32_t gen) {
    common::types::PsycheStatus s;
    s.generation = gen;
    s.session_name = "alpha-psyche";
    s.last_started = "2026-01-01T00:00:00+00:00";
    live::context::write_psyche_status("alpha", s);
  }
};

// The ids differ in their first group, so a search for one cannot find the other.
const std::string kSessionA = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string kSessionB = "bbbbbbbb-1111-2222-3333-444444444444";

TEST_F(InWrapperBoot, FirstBootWritesOneRow) {
  status(1);
  w::emit_inwrapper_boot("alpha", kSessionA);
  auto rows = common::session_log::parse_session_lines(read_text(log_file()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kSessionA);
  EXPECT_EQ(rows[0].trigger, "boot");
  EXPECT_NE(read_text(root() / "agents" / "alpha" / "info.json").find("\"last_started\""),
            std::string::npos);
}

TEST_F(InWrapperBoot, ALaterBootSealsTheRowsUnderTheCurrentGeneration) {
  status(2);
  w::emit_inwrapper_boot("alpha", kSessionA);
  status(3);
  // The row of kSessionA was written under generation 2, but the seal bears 3, the generation in
  // force when it is made. The seal commits the old rows, and the log then starts again with
  // kSessionB alone.
  w::emit_inwrapper_boot("alpha", kSessionB);
  const auto tree = root() / "agents" / "alpha";
  // The closing anchor keeps \"gen 3\" from matching \"gen 30\". The hash this prints lets git
  // show read sessions.log as it stood in the sealing commit.
  const auto sealed = git(tree, {"log", "--format=%H", "--grep=^sessions: alpha seal gen 3$"});
  ASSERT_FALSE(sealed.empty());
  EXPECT_NE(git(tree, {"show", sealed + ":sessions.log"}).find(kSessionA), std::string::npos);
  auto rows = common::session_log::parse_session_lines(read_text(log_file()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_uuid, kSessionB);
  EXPECT_EQ(read_text(log_file()).find(kSessionA), std::string::npos);
}

TEST_F(InWrapperBoot, WithoutAStatusTheGenerationIsOne) {
  w::emit_inwrapper_boot("alpha", kSessionA);
  // The first call has no earlier rows to seal. This one seals them, and as no status was written
  // the seal bears generation 1.
  w::emit_inwrapper_boot("alpha", kSessionB);
  const auto tree = root() / "agents" / "alpha";
  EXPECT_FALSE(git(tree, {"log", "--format=%s", "--grep=^sessions: alpha seal gen 1$"}).empty());
  // An id that is no agent id writes nothing anywhere.
  w::emit_inwrapper_boot("../bad", kSessionA);
  // From the agents folder, ../bad leads to this path, so a file written for the bad id would turn
  // up here.
  EXPECT_FALSE(fs::exists(root() / "bad"));
  EXPECT_FALSE(fs::exists(root() / "agents" / ".." / "bad"));
}

}  // namespace
