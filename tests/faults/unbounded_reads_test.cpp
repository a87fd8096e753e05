// Files of any size, and links, where kez reads a file of its own or one a
// repository brings, through the built binary in a home of its own: the agent
// id list of a project, the briefs an echo commune could not deliver, one
// transcript line far past anything kept, and a link in place of a perch's
// spool. Each is refused or passed over at once, costing the process no more
// memory than an ordinary run, and nothing outside the home is read through
// a link, written or acted on.
//
// The huge files are sparse (they cost the disk nothing); KEZ_FAULT_HUGE_MB
// sets their size, 1536 by default.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/text_file.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"
#include "live/agents/agent_ids.hpp"
#include "platform/path_text.hpp"
#include "support/fault_load.hpp"
#include "support/live_agent_home.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace tf = common::text_file;
using testenv::read_text;

constexpr const char* kUuid = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
constexpr const char* kSessionStart =
    R"({"session_id":"0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b","source":"startup"})";

// The most memory any child of this process has used so far, in bytes; 0
// where the system does not say.
std::uint64_t children_peak_bytes() {
#ifndef _WIN32
  struct rusage usage {};
  if (::getrusage(RUSAGE_CHILDREN, &usage) == 0) {
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  }
#endif
  return 0;
}

// Far more than an ordinary run takes, far less than any file here.
constexpr std::uint64_t kModestBytes = std::uint64_t{160} << 20;

class UnboundedReads : public testenv::LiveAgentHome {
 protected:
  const std::uint64_t huge_ =
      static_cast<std::uint64_t>(testenv::count_from_env("KEZ_FAULT_HUGE_MB", 1536)) << 20;
  const fs::path outside_ = tmp_.path() / "outside";
  // The peak of the children before the case's runs: a case measures only
  // when no earlier run of this process went past the bound.
  std::uint64_t peak_before_ = 0;

  void SetUp() override {
    LiveHome::SetUp();
    // A Psyche that launches and answers; a summary run that gives one brief.
    use_fake_claude(std::string(testenv::kFakeClaudeHead) +
                    "record-stdin {env:KEZ_T_RECORD}/turn.{pid}\n"
                    "out {\"type\":\"result\",\"result\":\"<brief>b</brief>\"}\n");
    fs::create_directories(outside_);
    peak_before_ = children_peak_bytes();
  }
  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    return testenv::run_kez(args, options(input));
  }
  // A sparse file of `size` bytes that begins with `head`.
  static void sparse(const fs::path& file, const std::string& head, std::uint64_t size) {
    testenv::write_file(file, head);
    fs::resize_file(file, size);
  }
  void expect_modest_memory() {
    if (peak_before_ >= kModestBytes) return;  // an earlier case of this process took more
    EXPECT_LT(children_peak_bytes(), kModestBytes);
  }
};

// The project's agent id list past its bound (and far past it), and a link
// in its place: `live start` and the SessionStart hook go on without reading
// it, leave it as it is, and say why.
TEST_F(UnboundedReads, AnAgentIdListPastItsBoundOrALinkIsNeitherReadNorReplaced) {
  const fs::path ids = repo_ / ".claude" / "LIVE_AGENT_IDS.json";
  const fs::path secret = outside_ / "ids.json";
  testenv::write_file(secret, R"({"version":2,"ids":[{"id":"theirs","last_active":"x"}]})");
  struct Case {
    const char* name;
    std::uint64_t size;  // 0: a link
    const char* why;
  };
  const std::uint64_t bound = tf::rule_of(tf::FileKind::AgentIds).max_bytes;
  for (const Case& c :
       {Case{"bound plus one", bound + 1, "longer than any id list"},
        Case{"huge", huge_, "longer than any id list"}, Case{"link", 0, "a link, not followed"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(ids);
    if (c.size == 0) {
#ifdef _WIN32
      continue;
#else
      fs::create_directories(ids.parent_path());
      fs::create_symlink(secret, ids);
#endif
    } else {
      sparse(ids, "{\"ids\":[", c.size);
    }
    self_perch("alpha");
    auto r = kez({"live", "start", "alpha"});
    started_.push_back("alpha");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    auto hook = kez({"plugin-session-start"}, kSessionStart);
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_EQ(hook.out.find("theirs"), std::string::npos) << hook.out;
    if (c.size == 0) {
      EXPECT_TRUE(fs::is_symlink(ids));
    } else {
      EXPECT_EQ(fs::file_size(ids), c.size);
    }
    kez({"live", "stop", "alpha"});
  }
  EXPECT_EQ(read_text(secret), R"({"version":2,"ids":[{"id":"theirs","last_active":"x"}]})");
  expect_modest_memory();
}

// Held briefs past their bound, and a link in their place naming a message
// for another agent: the echo commune reads neither, delivers nothing they
// name and still makes its own brief.
TEST_F(UnboundedReads, HeldBriefsPastTheirBoundOrALinkDeliverNothing) {
  const fs::path transcript = perch_after_session("alpha", kUuid);
  testenv::write_file(
      transcript, R"({"type":"user","timestamp":"2099-01-01T00:00:00Z","message":{"content":"hi"}})"
                  "\n");
  const fs::path held = kz::perch_dir("alpha") / ".echo-commune-undelivered.json";
  const fs::path planted = outside_ / "briefs.json";
  const std::string named = R"([{"target":"alpha-psyche","from":"","envelope":"PLANTED-BRIEF"},)"
                            R"({"target":"victim","from":"","envelope":"PLANTED-BRIEF"}])";
  testenv::write_file(planted, named);
  const std::uint64_t bound = tf::rule_of(tf::FileKind::HeldBriefs).max_bytes;
  struct Case {
    const char* name;
    std::uint64_t size;  // 0: a link
  };
  for (const Case& c : {Case{"bound plus one", bound + 1}, Case{"huge", huge_}, Case{"link", 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove(held);
    if (c.size == 0) {
#ifdef _WIN32
      continue;
#else
      fs::create_symlink(planted, held);
#endif
    } else {
      sparse(held, named, c.size);
    }
    auto r = kez({"_echo-commune", "--force", kUuid, "alpha", "alpha-psyche"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string id : {"alpha-psyche", "victim"}) {
      for (const auto& body : bodies(id)) {
        EXPECT_EQ(body.find("PLANTED-BRIEF"), std::string::npos) << id;
      }
    }
    EXPECT_FALSE(bodies("alpha-psyche").empty());
  }
  EXPECT_EQ(read_text(planted), named);
  expect_modest_memory();
}

#ifndef _WIN32

// One transcript line of the huge size between two kept ones: it is passed
// over without being held, and the lines on both sides of it are summarised.
TEST_F(UnboundedReads, AHugeTranscriptLineCostsNoMemory) {
  const fs::path transcript = perch_after_session("alpha", kUuid);
  const std::string older =
      R"({"type":"user","timestamp":"2099-01-01T00:00:00Z","message":{"content":"OLDER-LINE"}})"
      "\n";
  const std::string newer =
      R"({"type":"user","timestamp":"2099-01-01T00:00:02Z","message":{"content":"NEWER-LINE"}})"
      "\n";
  testenv::write_file(transcript, older + R"({"type":"user","message":{"content":")");
  fs::resize_file(transcript, older.size() + huge_);
  std::ofstream(transcript, std::ios::binary | std::ios::app) << "\"}}\n" << newer;
  auto r = kez({"_echo-commune", "--force", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(bodies("alpha-psyche").empty());
  std::string inputs;
  for (const auto& entry : fs::directory_iterator(record_)) inputs += read_text(entry.path());
  EXPECT_NE(inputs.find("OLDER-LINE"), std::string::npos);
  EXPECT_NE(inputs.find("NEWER-LINE"), std::string::npos);
  expect_modest_memory();
}

// A link in place of a perch's spool, or of the log beside it: a message to
// that perch is not spooled through it, the sender is told, and the file it
// points at is left as it was.
TEST_F(UnboundedReads, ALinkInPlaceOfASpoolIsNotWrittenThrough) {
  const fs::path perch = kz::perch_dir("alpha");
  const fs::path target = outside_ / "notes.txt";
  for (const std::string name : {"spool.db", "spool.db-wal"}) {
    SCOPED_TRACE(name);
    fs::remove_all(perch);
    testenv::write_file(kz::info_file("alpha"),
                        testenv::perch_record("alpha", "listener", "\"BUSY\""));
    testenv::write_file(target, "the user's own notes\n");
    fs::create_symlink(target, perch / name);
    auto r = kez({"send", "alpha", "beta"}, "MESSAGE-TO-ALPHA");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("a link, not followed"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(target), "the user's own notes\n");
    EXPECT_TRUE(fs::is_symlink(perch / name));
    // Nor does its own poll make the file a database.
    auto poll = kez({"poll", "alpha", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(poll.out.find("MESSAGE-TO-ALPHA"), std::string::npos) << poll.out;
    EXPECT_EQ(read_text(target), "the user's own notes\n");
  }
}

#endif

}  // namespace
