/*
 * Checks how a signoff message is split into a live slice and a project slice, written to two
 * files and reported on stderr. The fixture writes a perch record for alpha, runs the router with
 * stderr captured, compares the report lines and then reads the files back. Where a project slice
 * is to be written, the record has to exist before routing. Two plain tests cover the helpers that
 * make subjects and state labels.
 */
#include "live/context/signoff_routing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/home/kezery.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace so = live::signoff;
using so::SliceWriteState;
using testenv::read_text;

TEST(SignoffRouting, ShortSubject) {
  // Both strings are 81 characters long, one past the limit of 80. The second takes two bytes per
  // character, 162 in all, and keeps 160, so the cut counts characters and does not split one.
  const std::string eighty_one(81, 'x');
  std::string two_byte;
  for (int i = 0; i < 81; ++i) two_byte += "\xc3\xa9";
  // The subject is the first line that is not blank, trimmed at both ends. With no such line it
  // falls back to the word signoff. Envelope tags stay in it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first line\nsecond", "first line"},
      {" \t\r\n   words with blanks  \r\nthird", "words with blanks"},
      {"", "signoff"},
      {"\n \n\t\r\n", "signoff"},
      {eighty_one + "\n", std::string(80, 'x')},
      {two_byte, two_byte.substr(0, 160)},
      {"  <live-context>x</live-context>", "<live-context>x</live-context>"},
  };
  for (const auto& [message, subject] : cases) {
    EXPECT_EQ(so::signoff_short_subject(message), subject) << message;
  }
}

TEST(SignoffRouting, Labels) {
  EXPECT_EQ(so::slice_state_label(SliceWriteState::written()), "written");
  EXPECT_EQ(so::slice_state_label(SliceWriteState::skipped_no_slice()), "skipped(no-slice)");
  EXPECT_EQ(so::slice_state_label(SliceWriteState::skipped_held_back()), "skipped(held-back)");
  EXPECT_EQ(so::slice_state_label(SliceWriteState::skipped_no_project_name()),
            "skipped(no-project-name)");
  // Quotes inside the error text go into the label unescaped.
  EXPECT_EQ(so::slice_state_label(SliceWriteState::io_error("disk \"full\"")),
            "io-error(disk \"full\")");
}

class SignoffRoute : public testenv::LiveHome {
 protected:
  // The router gets from this record to a project name. Without it a project slice is reported as
  // skipped(no-project-name).
  void self_record(const fs::path& cwd) {
    testenv::write_file(common::kezery::info_file("alpha"),
                        testenv::perch_record("alpha", "live", "0", testenv::cwd_member(cwd)));
  }
  fs::path live_file() { return root() / "agents" / "alpha" / "live_context.md"; }
  fs::path project_file() { return root() / "projects" / project_ / "alpha.md"; }

  // The report lines of one routing, the router's own lines left out.
  std::vector<std::string> route(const std::string& message) {
    testing::internal::CaptureStderr();
    so::route_two_slice_signoff("alpha", message);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
      auto nl = err.find('\n', at);
      // For a last line without a newline nl is npos, and nl - at is then a huge count that substr
      // limits to the end of the text.
      std::string line = err.substr(at, nl - at);
      if (line.starts_with("[FILE-DROP]")) lines.push_back(line);
      // npos + 1 would wrap to 0 and start the scan over, so that case ends the loop through
      // err.size().
      at = nl == std::string::npos ? err.size() : nl + 1;
    }
    return lines;
  }
  static std::string report(const std::string& live, const std::string& project) {
    return "[FILE-DROP] route_two_slice_signoff for alpha (signoff; live=" + live +
           ", project=" + project + ")";
  }
};

TEST_F(SignoffRoute, BothSlicesAsDirectWrites) {
  self_record(repo_);
  EXPECT_EQ(route("<live-context>AGENT FROM SIGNOFF</live-context>"
                  "<project-context>PROJECT FROM SIGNOFF</project-context>"),
            (std::vector<std::string>{report("written", "written")}));
  const std::string live = read_text(live_file());
  EXPECT_TRUE(live.starts_with("<!-- zut:source=direct")) << live;
  EXPECT_NE(live.find("AGENT FROM SIGNOFF"), std::string::npos);
  const std::string project = read_text(project_file());
  EXPECT_TRUE(project.starts_with("<!-- zut:source=direct")) << project;
  EXPECT_NE(project.find("PROJECT FROM SIGNOFF"), std::string::npos);
  // The subject keeps 50 characters of the message before the ellipsis: 14 of the opening tag, 18
  // of text, 15 of the closing tag and 3 of the next tag.
  EXPECT_EQ(last_subject(root() / "agents" / "alpha"),
            "signoff: alpha live_context \u2014 <live-context>AGENT FROM "
            "SIGNOFF</live-context><pr\u2026");
}

TEST_F(SignoffRoute, OneSliceLeavesTheOtherAlone) {
  self_record(repo_);
  EXPECT_EQ(route("<live-context>LIVE ONLY SIGNOFF</live-context>"),
            (std::vector<std::string>{report("written", "skipped(no-slice)")}));
  EXPECT_NE(read_text(live_file()).find("LIVE ONLY SIGNOFF"), std::string::npos);
  EXPECT_FALSE(fs::exists(project_file()));

  // A live context stored beforehand shows that a missing live slice leaves the file as it was and
  // does not empty it.
  store_context("alpha", "PRIOR SIGNOFF LIVE \u2014 MUST SURVIVE\n");
  EXPECT_EQ(route("<project-context>PROJECT ONLY SIGNOFF</project-context>"),
            (std::vector<std::string>{report("skipped(no-slice)", "written")}));
  EXPECT_NE(read_text(live_file()).find("PRIOR SIGNOFF LIVE \u2014 MUST SURVIVE"),
            std::string::npos);
  EXPECT_NE(read_text(project_file()).find("PROJECT ONLY SIGNOFF"), std::string::npos);
}

TEST_F(SignoffRoute, PlainProseIsTheLiveSlice) {
  self_record(repo_);
  EXPECT_EQ(route("  plain signoff prose without envelope tags  "),
            (std::vector<std::string>{report("written", "skipped(no-slice)")}));
  EXPECT_NE(read_text(live_file()).find("plain signoff prose without envelope tags"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(project_file()));
  // The trimmed prose has 41 characters and fits whole, so no ellipsis follows.
  EXPECT_EQ(last_subject(root() / "agents" / "alpha"),
            "signoff: alpha live_context \u2014 plain signoff prose without envelope tags");
}

TEST_F(SignoffRoute, NoProjectAndFailedWritesAreReported) {
  // No perch record: a project slice has nowhere to go.
  EXPECT_EQ(route("<project-context>P</project-context>"),
            (std::vector<std::string>{report("skipped(no-slice)", "skipped(no-project-name)")}));

  // A folder where the live file should be.
  self_record(repo_);
  worktree("alpha");
  fs::create_directories(live_file());
  auto lines = route("<live-context>L</live-context>");
  // A failed write adds a second line after the usual report. The assertion ends the test here if
  // either is missing, before the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      "[FILE-DROP] route_two_slice_signoff for alpha (signoff; live=io-error("))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(
      "[FILE-DROP] route failed for alpha (signoff continues): live=IoError(\""))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\") project=SkippedNoSlice")) << lines[1];
}

}  // namespace
