/*
 * Checks which project a live agent is placed in and what text shows its stored contexts, by
 * calling the library directly in a temporary home. Each test writes a perch record for alpha, and
 * perhaps a live context and a project slice, then asks for the context blocks or the stamp's
 * project. Both go by the folder in the record and fall back to the current folder, but they
 * differ on records that are not full perch records. The record helpers write the same file and
 * stored contexts stay in place, so the order of steps within a test matters.
 */
#include "live/context/context_blocks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ec = live::echo_commune;

class ContextBlocks : public testenv::LiveHome {
 protected:
  // A folder holding a `.git` folder.
  fs::path repo_folder(const std::string& name) {
    auto dir = tmp_.path() / "repos" / name;
    // An empty .git folder is enough for the folder's name to count as the project; no commit or
    // branch exists in it.
    fs::create_directories(dir / ".git");
    return dir;
  }
  void record(const std::string& json) {
    testenv::write_file(common::kezery::info_file("alpha"), json);
  }
  // extra is raw JSON put right after the cwd member, so it must begin with a comma.
  void record_with_cwd(const fs::path& cwd, const std::string& extra = "") {
    record(testenv::perch_record("alpha", "live", testenv::live_pid(),
                                 testenv::cwd_member(cwd) + extra));
  }
  void project_slice(const std::string& project, const std::string& text) {
    write(root() / "projects" / project / "alpha.md", text);
  }
  std::string blocks() { return ec::build_current_context_blocks("alpha"); }
  std::string stamp_project() { return ec::resolve_self_project_stamp("alpha").project; }
};

TEST_F(ContextBlocks, ProjectFromTheRecordsFolder) {
  // The folder wins over the record's project key: the name is alpha-repo, not beta.
  record_with_cwd(repo_folder("alpha-repo"), ",\"project\":\"beta\"");
  EXPECT_EQ(stamp_project(), "alpha-repo");
  EXPECT_EQ(blocks(),
            "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)\n\nCURRENT_PROJECT_CONTEXT "
            "(name=alpha-repo):\n(none \u2014 first commune in project)");

  record_with_cwd(repo_folder("beta"));
  store_context("alpha", "L\n");
  project_slice("beta", "B");
  // Bodies are shown as stored. The newline of "L\n" and the two that separate the blocks make
  // three in a row.
  EXPECT_EQ(blocks(), "CURRENT_LIVE_CONTEXT:\nL\n\n\nCURRENT_PROJECT_CONTEXT (name=beta):\nB");
  // The rest of the stamp describes the current folder.
  auto stamp = ec::resolve_self_project_stamp("alpha");
  EXPECT_EQ(stamp.project, "beta");
  // The commit can only come from the current folder, as beta's empty .git has none to give.
  EXPECT_EQ(stamp.head_sha, head());
}

// The marker comment is dropped even where it follows the frontmatter, and the frontmatter itself
// stays.
TEST_F(ContextBlocks, StoredBodiesWithoutTheirMarker) {
  record_with_cwd(repo_folder("beta"));
  store_context(
      "alpha",
      "---\nmachine: m\n---\n<!-- zut:source=direct zut:routed_at=2026-01-01T00:00:00Z -->\n"
      "<live-context>live-body-aaa</live-context>");
  // A slice with nothing but a marker is still a stored slice: its block has an empty body, not
  // the "(none" text.
  project_slice("beta", "<!-- zut:source=llm zut:routed_at=x -->\n");
  EXPECT_EQ(
      blocks(),
      "CURRENT_LIVE_CONTEXT:\n---\nmachine: m\n---\n<live-context>live-body-aaa</live-context>"
      "\n\nCURRENT_PROJECT_CONTEXT (name=beta):\n");
  // Unreadable text is no stored context.
  store_context("alpha", "bad \xff byte");
  // The byte 0xff occurs in no valid UTF-8 text, so the whole file is passed over rather than
  // shown in part.
  EXPECT_TRUE(blocks().starts_with("CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)\n\n"));
}

TEST_F(ContextBlocks, WithoutARecordTheCurrentFolderCounts) {
  EXPECT_EQ(stamp_project(), "proj");
  EXPECT_EQ(blocks(),
            "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)\n\nCURRENT_PROJECT_CONTEXT "
            "(name=proj):\n(none \u2014 first commune in project)");

  // The tracked root itself is no project, for either of them.
  testenv::ScopedCwd in_root(root());
  EXPECT_EQ(stamp_project(), "");
  EXPECT_EQ(blocks(), "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
  record_with_cwd(root());
  EXPECT_EQ(blocks(), "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
  // A project key does not help when the record's folder is the tracked root: the stamp stays
  // without a project.
  record_with_cwd(root(), ",\"project\":\"tracked\"");
  EXPECT_EQ(stamp_project(), "");
}

TEST_F(ContextBlocks, OlderRecordsProjectKey) {
  // A record without session_id is no perch record, but its project counts
  // for the stamp (not for the blocks).
  record(R"({"kez_id":"alpha","project":"beta"})");
  EXPECT_EQ(stamp_project(), "beta");
  // The blocks ignore this record altogether and use the current folder, proj.
  EXPECT_NE(blocks().find("(name=proj)"), std::string::npos);

  record(R"({"kez_id":"alpha","project":"tracked"})");
  EXPECT_EQ(stamp_project(), "tracked");
  // A folder that does not exist takes the project key down with it, and the current folder
  // decides.
  record(R"({"kez_id":"alpha","project":"tracked")" + testenv::cwd_member(tmp_.path() / "nowhere") +
         "}");
  EXPECT_EQ(stamp_project(), "proj");
  // Here the folder exists and leads to the same name, so "tracked" is fine as a project name; it
  // is the root's place that is no project.
  record(R"({"kez_id":"alpha","project":"tracked")" + testenv::cwd_member(repo_folder("tracked")) +
         "}");
  EXPECT_EQ(stamp_project(), "tracked");
  // A folder that is no text says nothing against the name.
  record(R"({"kez_id":"alpha","project":"tracked","cwd":7})");
  EXPECT_EQ(stamp_project(), "tracked");
  // A project value that cannot serve as a name counts as absent.
  for (std::string bad : {R"("")", "7", "null"}) {
    record(R"({"kez_id":"alpha","project":)" + bad + "}");
    EXPECT_EQ(stamp_project(), "proj") << bad;
  }
  // Only an object is a record: an array is not read field by field.
  record(R"(["beta","tracked"])");
  EXPECT_EQ(stamp_project(), "proj");
}

TEST_F(ContextBlocks, RefusedIdReadsNothing) {
  // The project block is missing too, although the current folder would have given proj.
  EXPECT_EQ(ec::build_current_context_blocks("../alpha"),
            "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)");
}

}  // namespace
