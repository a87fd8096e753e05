/*
 * Checks how drop files, markdown files in a project's .claude folder named by an id and a kind,
 * are found, versioned and read, using real files on disk. Each test builds its state under the
 * fixture's temporary folder, with touch writing the files, and then calls the drop_files
 * functions on it. Most expectations go through scan_drop_files, whose entries carry a kind, a
 * canonical path and a version. Where a test needs the expected path it gets it from canon, which
 * works only once the file exists. The tests that need links or pipes are built on POSIX systems
 * alone.
 */
#include "common/msg/drop_files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using common::drop_files::DropEntry;

// Makes missing parent folders first, since an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the full text is on disk before a test
// scans. An existing file is truncated.
void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class DropFiles : public testing::Test {
 protected:
  // Must stay declared before proj_ and claude_, whose initialisers read it: members are
  // initialised in declaration order.
  testenv::TempDir tmp_;
  fs::path proj_ = tmp_.path() / "proj";
  fs::path claude_ = proj_ / ".claude";
  // fs::canonical throws for a path that does not exist, so a test has to create the file before
  // asking for its canonical name.
  std::string canon(const std::string& name) {
    return platform::generic_path_utf8(fs::canonical(claude_ / name));
  }
};

TEST_F(DropFiles, MissingClaudeFolderGivesNothing) {
  fs::create_directories(proj_);
  EXPECT_TRUE(common::drop_files::scan_drop_files(proj_, "alpha").empty());
  EXPECT_TRUE(common::drop_files::scan_drop_files(tmp_.path() / "absent", "alpha").empty());
}

// The signoff is written before the commune, so the expected order comes from the kinds and not
// from when the files were made.
TEST_F(DropFiles, FindsCommuneThenSignoffOfThisIdOnly) {
  touch(claude_ / "alpha-signoff.md", "bye");
  touch(claude_ / "alpha-commune.md");  // empty counts too
  touch(claude_ / "beta-commune.md", "other agent");
  touch(claude_ / "alpha-other.md", "other kind");
  auto found = common::drop_files::scan_drop_files(proj_, "alpha");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, "commune");
  EXPECT_EQ(found[0].path, canon("alpha-commune.md"));
  EXPECT_EQ(found[1].kind, "signoff");
  EXPECT_EQ(found[1].path, canon("alpha-signoff.md"));
  EXPECT_EQ(found[0].version.size, 0u);
  EXPECT_EQ(found[1].version.size, 3u);
  for (const auto& e : found) {
    EXPECT_EQ(e.path.find('\\'), std::string::npos);
    EXPECT_NE(e.path.find("/.claude/"), std::string::npos);
    EXPECT_TRUE(e.path.ends_with("/.claude/alpha-" + e.kind + ".md")) << e.path;
    EXPECT_TRUE(platform::path_from_utf8(e.path).is_absolute());
  }

  fs::remove(claude_ / "alpha-commune.md");
  found = common::drop_files::scan_drop_files(proj_, "alpha");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "signoff");
}

// What the listener tells one state of a drop from another by: a look
// again finds the same; an append, or a new file of the same length
// renamed over it, does not.
TEST_F(DropFiles, AScannedVersionChangesWithAnAppendOrAFileRenamedOverIt) {
  const fs::path drop = claude_ / "alpha-commune.md";
  touch(drop, "first");
  // Scans afresh on each call. It uses EXPECT and not ASSERT because ASSERT returns without a
  // value, which a lambda that returns a version cannot do; the default version stands in when
  // nothing was found.
  const auto version = [&] {
    auto found = common::drop_files::scan_drop_files(proj_, "alpha");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? common::drop_files::DropVersion{} : found[0].version;
  };
  const auto first = version();
  EXPECT_EQ(version(), first);
  EXPECT_EQ(common::drop_files::drop_version(drop), first);
  std::ofstream(drop, std::ios::binary | std::ios::app) << "more";
  const auto appended = version();
  EXPECT_NE(appended, first);
  // "first" is 5 bytes and "more" adds 4, which gives 9.
  EXPECT_EQ(appended.size, 9u);
  touch(claude_ / "beside.md", "firstmore");
  // The replacement has the same 9 bytes as the drop and now the same write time, so the version
  // must rest on something beyond those two to differ. The time has to be copied before the
  // rename, while the old drop is still there to read it from.
  fs::last_write_time(claude_ / "beside.md", fs::last_write_time(drop));
  fs::rename(claude_ / "beside.md", drop);
  const auto renamed = version();
  EXPECT_EQ(renamed.size, appended.size);
  EXPECT_NE(renamed, appended);
  EXPECT_EQ(common::drop_files::taken_drop_file(drop), claude_ / "alpha-commune.md.taken");
}

TEST_F(DropFiles, PathIsCanonicalWhenScannedFromARelativeFolder) {
  touch(claude_ / "alpha-commune.md");
  testenv::ScopedCwd cwd(proj_);
  auto relative = common::drop_files::scan_drop_files(".", "alpha");
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0].path, canon("alpha-commune.md"));
}

// Only a real .claude folder of the project, and only regular files in it:
// a linked folder could bring in files from anywhere, and a pipe, a link or
// a folder of a drop's name is never read.
TEST_F(DropFiles, AFolderOfADropsNameGivesNothing) {
  touch(claude_ / "real.md");
  // A path is given although no signoff file exists yet: only the folder is there, made by the
  // touch above.
  EXPECT_EQ(common::drop_files::project_drop_file(proj_, "alpha", "signoff"),
            claude_ / "alpha-signoff.md");
  fs::create_directories(claude_ / "alpha-signoff.md");
  EXPECT_TRUE(common::drop_files::scan_drop_files(proj_, "alpha").empty());
}

TEST_F(DropFiles, ADropBodyIsTheFileItselfUpToTheLongestMessage) {
  touch(claude_ / "alpha-commune.md", "body\n");
  EXPECT_EQ(common::drop_files::read_drop_body(claude_ / "alpha-commune.md").value(), "body\n");
  // Growing the file to one byte past the limit tests the border without writing a long text.
  fs::resize_file(claude_ / "alpha-commune.md", common::drop_files::max_drop_bytes() + 1);
  EXPECT_EQ(common::drop_files::read_drop_body(claude_ / "alpha-commune.md").error(),
            std::errc::file_too_large);
}

// POSIX only: links and pipes in a folder. A Windows link needs a right that
// a user lacks by default (and that wine does not give), and Windows has no
// named pipe beside files.
#ifndef _WIN32
TEST_F(DropFiles, PathIsCanonicalWhenScannedThroughALink) {
  touch(claude_ / "alpha-commune.md");
  // A link above .claude is accepted, and the reported path is the resolved one; it is .claude
  // itself that may not be a link.
  fs::create_directory_symlink(proj_, tmp_.path() / "link");
  auto via_link = common::drop_files::scan_drop_files(tmp_.path() / "link", "alpha");
  ASSERT_EQ(via_link.size(), 1u);
  EXPECT_EQ(via_link[0].path, canon("alpha-commune.md"));
}

TEST_F(DropFiles, DanglingLinkHasNoMetadataAndIsSkipped) {
  fs::create_directories(claude_);
  fs::create_symlink(tmp_.path() / "nowhere.md", claude_ / "alpha-commune.md");
  EXPECT_TRUE(common::drop_files::scan_drop_files(proj_, "alpha").empty());
}

TEST_F(DropFiles, ALinkedClaudeFolderOrALinkOrPipeOfADropsNameGivesNothing) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  touch(elsewhere / "alpha-commune.md", "outside");
  fs::create_directories(proj_);
  fs::create_directory_symlink(elsewhere, claude_);
  EXPECT_FALSE(common::drop_files::project_drop_dir(proj_));
  EXPECT_FALSE(common::drop_files::project_drop_file(proj_, "alpha", "commune"));
  EXPECT_TRUE(common::drop_files::scan_drop_files(proj_, "alpha").empty());

  // fs::remove takes away the link and leaves its target alone. Without this step the next touch
  // would write through the link into elsewhere.
  fs::remove(claude_);
  touch(claude_ / "real.md");
  // Opening a pipe for reading normally blocks until a writer comes, so a scan that tried to open
  // this one could hang the test.
  ASSERT_EQ(::mkfifo((claude_ / "alpha-commune.md").c_str(), 0600), 0);
  fs::create_symlink(claude_ / "real.md", claude_ / "alpha-signoff.md");
  EXPECT_TRUE(common::drop_files::scan_drop_files(proj_, "alpha").empty());
}

TEST_F(DropFiles, ADropBodyIsNotReadThroughALink) {
  touch(claude_ / "real.md", "real\n");
  // The target is a regular file in the same folder, so the refusal is owed to the link itself and
  // not to where it leads.
  fs::create_symlink(claude_ / "real.md", claude_ / "alpha-signoff.md");
  EXPECT_EQ(common::drop_files::read_drop_body(claude_ / "alpha-signoff.md").error(),
            std::errc::too_many_symbolic_link_levels);
}
#endif

}  // namespace
