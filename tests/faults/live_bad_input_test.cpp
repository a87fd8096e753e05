// Bad input at the live commands, through the built binary: ids that would
// name another folder or read as an option, damaged state files of a live
// agent, drop files that are a pipe or a link out of the project, and a large
// transcript with lines that are not UTF-8. Each gives a clear error or
// nothing: never a hang, a crash or a write outside the home.
//
// The transcript is 8 MB by default; KEZ_FAULT_TRANSCRIPT_MB raises it (200
// makes the full size).

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/agents/wrapper_state_file.hpp"
#include "live/context/context.hpp"
#include "platform/path_text.hpp"
#include "support/fault_load.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
using testenv::read_text;

constexpr const char* kUuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";

class LiveBadInput : public testenv::LiveHome {
 protected:
  fs::path bin_ = tmp_.path() / "bin";

  void SetUp() override {
    LiveHome::SetUp();
    // A summary run that reads its input and answers at once with one brief.
    testenv::install_fake(bin_, "claude",
                          "find-word MSG-\n"
                          "out {\"type\":\"result\",\"result\":\"<brief>b</brief>\"}\n");
  }
  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    auto o = kez_options();
    o.env["PATH"] = testenv::path_with(bin_);
    o.input = input;
    return testenv::run_kez(args, o);
  }
  // Every path below the test's folder but outside the home.
  std::set<std::string> outside_home() {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::end(it); ++it) {
      if (it->path() == home_path_) {
        it.disable_recursion_pending();
        continue;
      }
      out.insert(platform::path_utf8(it->path()));
    }
    return out;
  }
};

// Refused ids at every live command that takes one: status 1 or 2 with a
// line on standard error, and nothing written outside the home.
TEST_F(LiveBadInput, IdsThatNameAnotherFolderOrReadAsAnOptionAreRefused) {
  const std::vector<std::string> ids = {"",   "..",    "/", "a/b", "../../x", std::string(65, 'a'),
                                        "-x", "al pha"};
  const std::vector<std::vector<std::string>> commands = {
      {"live", "start", "ID"},
      {"live", "revive", "ID"},
      {"live", "stop", "ID"},
      {"live", "commune", "ID"},
      {"live", "signoff", "ID"},
      {"live", "psyche-download", "ID"},
      {"live", "suppress-drift", "ID", "proj"},
      {"live", "amend-signoff", "ID", "a", "note"},
      {"live", "fork", "ID", "fresh"},
      {"live", "fork", "fresh", "ID"},
  };
  const auto before = outside_home();
  for (const auto& id : ids) {
    for (auto args : commands) {
      for (auto& word : args) {
        if (word == "ID") word = id;
      }
      auto r = kez(args, "a body");
      SCOPED_TRACE(args[1] + " '" + id + "'");
      EXPECT_TRUE(r.status == 1 || r.status == 2) << r.status << " " << r.err;
      EXPECT_FALSE(r.err.empty());
    }
  }
  EXPECT_EQ(outside_home(), before);
}

// Damaged files of a live agent: the commands that read them go on as if
// they were absent (or say what is wrong), and end.
TEST_F(LiveBadInput, DamagedStateFilesAreTakenAsAbsent) {
  self_perch("alpha");
  testenv::write_file(kz::info_file("alpha-psyche"),
                      testenv::perch_record("alpha-psyche", "psyche", "\"BUSY\""));
  const std::vector<std::string> damage = {
      "", "{\"session_uuid\": \"x\", \"gen\": ", std::string("\xff\xfe\x00garbage", 10),
      std::string(100000, '[')};
  const fs::path ids = repo_ / live::agent_ids::AGENT_IDS_PATH;
  const std::vector<fs::path> damaged = {live::wrapper_state::wrapper_state_path("alpha-psyche"),
                                         live::context::psyche_status_path("alpha"), ids};
  const std::vector<std::vector<std::string>> readers = {
      {"live", "list-psyches"}, {"live", "list", "--all"}, {"live", "pick-spec"}};
  // What each reader says while none of the files is there.
  std::vector<testenv::RunResult> absent;
  for (const auto& args : readers) {
    absent.push_back(kez(args));
    EXPECT_EQ(absent.back().status, 0) << args[1] << " " << absent.back().err;
    EXPECT_EQ(absent.back().err, "") << args[1];
  }
  // A damaged file may be named on one line that says it is taken as empty.
  const auto says_what_is_wrong = [&](const std::string& err) {
    if (err.empty()) return true;
    if (err.find('\n') != err.size() - 1 || !err.ends_with("treating as empty\n")) return false;
    return std::any_of(damaged.begin(), damaged.end(), [&](const fs::path& file) {
      return err.find(platform::file_name_utf8(file)) != std::string::npos;
    });
  };
  for (const auto& bad : damage) {
    SCOPED_TRACE(testing::PrintToString(bad.substr(0, 20)));
    for (const auto& file : damaged) testenv::write_file(file, bad);
    store_context("alpha", "---\n" + bad + "\nstored: [\n" + "STORED BODY\n");

    // The stored body comes whole past a broken front matter; a file that
    // is not text at all gives one line of error and nothing on the output.
    auto download = kez({"live", "psyche-download", "alpha"});
    if (common::utf8::is_valid(bad)) {
      EXPECT_EQ(download.status, 0) << download.err;
      EXPECT_NE(download.out.find("\nstored: [\nSTORED BODY\n"), std::string::npos) << download.out;
    } else {
      EXPECT_EQ(download.status, 1);
      EXPECT_EQ(download.out, "");
      EXPECT_NE(download.err.find("alpha"), std::string::npos) << download.err;
      EXPECT_EQ(download.err.find('\n'), download.err.size() - 1) << download.err;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      auto r = kez(readers[i]);
      EXPECT_EQ(r.status, absent[i].status) << readers[i][1] << " " << r.err;
      EXPECT_EQ(r.out, absent[i].out) << readers[i][1];
      EXPECT_TRUE(says_what_is_wrong(r.err)) << readers[i][1] << " " << r.err;
    }
    // A commune still goes, and leaves a list that reads.
    auto commune = kez({"live", "commune", "alpha"}, "body");
    EXPECT_EQ(commune.status, 0) << commune.err;
    auto list = common::json::parse(read_text(ids));
    ASSERT_TRUE(list && list->is_object()) << read_text(ids);
    EXPECT_EQ(live::agent_ids::read_from(ids).ids.size(), 1u);
  }
}

// Pipes and links in the project are POSIX's own (Windows keeps no FIFO, and
// making a link there takes a privilege the tests do not have).
#ifndef _WIN32
// A drop file that is a pipe is never read (a read would wait for a writer
// for good), and one that is a link to a file out of the project is not
// taken into the stored context.
TEST_F(LiveBadInput, DropFilesThatAreAPipeOrALinkOutOfTheProjectAreLeftAlone) {
  self_perch("alpha");
  store_context("alpha", "STORED BODY\n");
  const fs::path drops = repo_ / ".claude";
  fs::create_directories(drops);
  ASSERT_EQ(::mkfifo((drops / "alpha-commune.md").c_str(), 0600), 0);
  const fs::path secret = tmp_.path() / "outside" / "secret.md";
  testenv::write_file(secret, "OUTSIDE-SECRET\n");
  fs::create_symlink(secret, drops / "alpha-signoff.md");

  auto r = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("OUTSIDE-SECRET"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(worktree("alpha") / "live_context.md").find("OUTSIDE-SECRET"),
            std::string::npos);
  EXPECT_TRUE(fs::is_fifo(drops / "alpha-commune.md"));
  EXPECT_TRUE(fs::is_symlink(drops / "alpha-signoff.md"));
  EXPECT_EQ(read_text(secret), "OUTSIDE-SECRET\n");
}

// A project whose .claude is a link to a folder outside it: the drop files
// there are neither shown nor stored, nor committed by a later save.
TEST_F(LiveBadInput, DropFilesInALinkedClaudeFolderAreNotUsed) {
  self_perch("alpha");
  store_context("alpha", "STORED BODY\n");
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  testenv::write_file(elsewhere / "alpha-commune.md", "LINKED-COMMUNE\n");
  testenv::write_file(elsewhere / "alpha-signoff.md", "LINKED-SIGNOFF\n");
  fs::create_directory_symlink(elsewhere, repo_ / ".claude");

  auto r = kez({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("STORED BODY"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LINKED-"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(worktree("alpha") / "live_context.md").find("LINKED-"), std::string::npos);
  // A save afterwards commits what the worktree holds.
  auto amend = kez({"live", "amend-signoff", "alpha", "a", "note"});
  EXPECT_EQ(amend.status, 0) << amend.err;
  EXPECT_EQ(git(worktree("alpha"), {"log", "-p", "--all"}).find("LINKED-"), std::string::npos);
  EXPECT_TRUE(fs::exists(elsewhere / "alpha-commune.md"));
  EXPECT_TRUE(fs::exists(elsewhere / "alpha-signoff.md"));
}
#endif

// A large transcript whose lines are partly not UTF-8 (and partly not JSON)
// still gives its excerpt of the newest lines and a brief to the Psyche.
TEST_F(LiveBadInput, ALargeTranscriptWithBrokenLinesStillGivesABrief) {
  const fs::path transcript = perch_after_session("alpha", kUuid);
  fs::create_directories(transcript.parent_path());
  const std::size_t megabytes =
      static_cast<std::size_t>(testenv::count_from_env("KEZ_FAULT_TRANSCRIPT_MB", 8));
  {
    std::ofstream out(transcript, std::ios::binary);
    std::mt19937 gen(20261215);
    std::string noise(400, '\0');
    std::size_t written = 0;
    for (int i = 0; written < megabytes << 20; ++i) {
      std::string line;
      if (i % 3 == 0) {
        for (auto& c : noise) c = static_cast<char>(gen() % 254 + 1);
        line = R"({"type":"user","message":{"role":"user","content":")" + noise + "\"}}";
      } else if (i % 3 == 1) {
        line =
            R"({"type":"user","timestamp":"2099-01-01T00:00:00Z","message":{"role":"user","content":"please look at line )" +
            std::to_string(i) + "\"}}";
      } else {
        line = std::string(300, 'x');
      }
      out << line << '\n';
      written += line.size() + 1;
    }
  }
  auto r = kez({"_echo-commune", "--force", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto rows = common::spool::peek_all("alpha-psyche", kz::kezery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE(rows->front().body.find(">b</EVENT>"), std::string::npos) << rows->front().body;
}

}  // namespace
