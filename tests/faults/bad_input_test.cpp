// Bad input from outside, through the built binary: damaged perch records,
// database files that are not databases or are locked by another process,
// hook input that is not what Claude Code sends, and ids that would name
// another folder. Each gives a clear error or its documented fallback with a
// fixed exit status, and no message or file is lost or damaged.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/kez_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::perch_record;

const std::string kPromptInput =
    R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"hi"})";

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(20260105);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Every path below `root`, so that a test can see that nothing appeared.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(platform::path_utf8(e.path()));
  return out;
}

class BadInput : public testenv::KezHome {
 protected:
  void SetUp() override {
    // alpha is the perch of this test's session: the hooks run as children.
    perch("alpha", perch_record("alpha", "live", R"("BUSY")", owner()), true);
  }
  static std::string owner() { return ",\"parent_pid\":" + testenv::live_pid(); }

  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    return testenv::run_kez(args, options(input));
  }
  std::int64_t pending(const std::string& id) {
    return common::spool::pending_count(id, kezery_).value_or(-1);
  }
};

// A neighbour's record that cannot be read is left out wherever perches are
// listed, and left as it is; the session's own perch is still served.
TEST_F(BadInput, DamagedRecordsOfOtherPerchesAreSkippedAndKept) {
  const std::string good_tail =
      R"(,"started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY","session_id":"s","state":"listener"})";
  struct Case {
    std::string name;
    std::string record;
    bool readable;  // a record that reads is listed like any other
  };
  const std::vector<Case> cases = {
      {"truncated", R"({"kez_id":"beta","started":"2026-01-01 00:00:00 PST","mode":"lis)", false},
      {"wrong types",
       R"({"kez_id":7,"started":[],"mode":"listen","pid":{"a":1},"session_id":"s","state":"listener"})",
       false},
      {"not UTF-8", "{\"kez_id\":\"be\xfftax\"" + good_tail, false},
      {"deeply nested", std::string(100000, '['), false},
      // Past the bound of a record: refused before it is read.
      {"20 MB", R"({"kez_id":"beta","cwd":")" + std::string(20'000'000, 'c') + "\"" + good_tail,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    perch("beta", c.record, true);
    ASSERT_TRUE(
        common::spool::spool_message("alpha", "carol", "for alpha " + c.name, kezery_).ok());

    auto hook = kez({"hook-prompt"}, kPromptInput);
    EXPECT_EQ(hook.status, 0);
    EXPECT_NE(hook.out.find("for alpha " + c.name), std::string::npos) << hook.out.substr(0, 200);
    auto list = kez({"list", "--all"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(":alpha"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(":beta") != std::string::npos, c.readable) << list.out;
    auto whoami = kez({"whoami"});
    EXPECT_EQ(whoami.status, 0);
    EXPECT_NE(whoami.out.find("alpha"), std::string::npos) << whoami.out;
    // Messages to it are spooled as to any perch.
    auto send = kez({"send", "beta", "carol"}, "for beta");
    EXPECT_EQ(send.status, 0) << send.err;
    if (!c.readable) {
      auto stop = kez({"stop", "beta"});
      EXPECT_EQ(stop.status, 1);
      EXPECT_NE(stop.err.find("NO_PERCH:beta"), std::string::npos) << stop.err;
      // A listener of it runs and leaves the record alone.
      auto poll = kez({"poll", "beta", "--once", "--pulse-interval", "0"});
      EXPECT_EQ(poll.status, 0) << poll.err;
      EXPECT_EQ(poll.out, "<EVENT type=\"msg\" from=\"carol\">for beta</EVENT>\n");
      EXPECT_EQ(testenv::read_text(kezery_ / "beta" / "info.json"), c.record);
      EXPECT_TRUE(fs::exists(kezery_ / "beta" / "ready"));
    }
    EXPECT_EQ(pending("alpha"), 0);
    fs::remove_all(kezery_ / "beta");
  }
}

// The session's own record damaged: the hooks find no perch and show
// nothing; the waiting message stays for a later reader.
TEST_F(BadInput, ADamagedOwnRecordShowsNothingAndLosesNothing) {
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "wait for me", kezery_).ok());
  for (const std::string& record :
       {std::string(R"({"kez_id":"alpha","started":)"), std::string("\xff\xfe{}"),
        perch_record("alpha", "live", R"("BUSY")", R"(,"parent_pid":"me")")}) {
    testenv::write_file(kezery_ / "alpha" / "info.json", record);
    for (const char* hook : {"hook-prompt", "hook-check"}) {
      auto r = kez({hook}, kPromptInput);
      EXPECT_EQ(r.status, 0) << hook;
      EXPECT_EQ(r.out, "") << hook;
    }
    EXPECT_EQ(testenv::read_text(kezery_ / "alpha" / "info.json"), record);
  }
  EXPECT_EQ(pending("alpha"), 1);
}

// Hook input that Claude Code would never send: nothing shown, status 0,
// nothing taken. (Empty input, text that is not JSON, other JSON values and
// input over the size cap are covered beside the hook tests.)
TEST_F(BadInput, OddHookInputShowsNothingAndTakesNothing) {
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "keep me", kezery_).ok());
  for (const std::string& input :
       {std::string(R"({"hook_event_name":"UserPromptSubmit","prompt":"cut)"),
        std::string("{\"prompt\":\"\xc3\x28\"}"), std::string("\0{}", 3),
        std::string(20 * 1024 * 1024, ' ') + "{}"}) {
    for (const char* hook : {"hook-prompt", "hook-check"}) {
      auto r = kez({hook}, input);
      EXPECT_EQ(r.status, 0) << hook;
      EXPECT_EQ(r.out, "") << hook;
    }
  }
  EXPECT_EQ(pending("alpha"), 1);
}

// Files holding random bytes where a database belongs: a clear error where a
// message cannot be kept, the fallback where it can, and the file untouched.
TEST_F(BadInput, DatabasesThatAreNotDatabases) {
  const std::string junk = random_bytes(8192);
  testenv::write_file(kezery_ / "alpha" / "spool.db", junk);
  auto send = kez({"send", "alpha", "carol"}, "into junk");
  EXPECT_EQ(send.status, 1);
  EXPECT_NE(send.err.find("could not be delivered or spooled"), std::string::npos) << send.err;
  auto hook = kez({"hook-prompt"}, kPromptInput);
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out, "");
  auto once = kez({"poll", "alpha", "--once", "--pulse-interval", "0"});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out.rfind("PULSE_TRIGGER", 0), 0u) << once.out;
  EXPECT_EQ(testenv::read_text(kezery_ / "alpha" / "spool.db"), junk);
  fs::remove(kezery_ / "alpha" / "spool.db");

  // The registry's log stays beside it between processes; a junk file in
  // its place is one that no log of an earlier registry stands beside.
  fs::remove(kezery_ / ".registry-wal");
  fs::remove(kezery_ / ".registry-shm");
  testenv::write_file(kezery_ / ".registry", junk);
  // Nobody can be found listening, so the message waits in the spool...
  auto spooled = kez({"send", "alpha", "carol"}, "past junk");
  EXPECT_EQ(spooled.status, 0) << spooled.err;
  EXPECT_NE(spooled.err.find("SPOOLED:alpha"), std::string::npos) << spooled.err;
  EXPECT_EQ(pending("alpha"), 1);
  // ...and a listener that cannot register says so before it prints anything.
  auto poll = kez({"poll", "alpha", "--once"});
  EXPECT_EQ(poll.status, 1);
  EXPECT_EQ(poll.out, "");
  EXPECT_NE(poll.err.find("Failed to register address: "), std::string::npos) << poll.err;
  EXPECT_EQ(testenv::read_text(kezery_ / ".registry"), junk);
  EXPECT_EQ(pending("alpha"), 1);
}

// A row that no reader can take (its body is not text, as another writer or
// a damaged file may leave it) stays where it is and holds back none of the
// messages behind it, for one-shot listeners as for the others.
TEST_F(BadInput, AnUnreadableRowHoldsNoMessageBack) {
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "before", kezery_).ok());
  {
    auto conn = common::spool::open_spool("alpha", kezery_);
    ASSERT_TRUE(conn.ok());
    auto insert =
        conn->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('carol', ?1, 0)");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert->bind_blob(1, "\xff\xfe").ok());
    ASSERT_TRUE(insert->run().ok());
  }
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "after", kezery_).ok());
  for (const char* body : {"before", "after"}) {
    auto once = kez({"poll", "alpha", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out, std::string("<EVENT type=\"msg\" from=\"carol\">") + body + "</EVENT>\n");
  }
  EXPECT_EQ(pending("alpha"), 1);  // the unreadable row, still there
}

// A spool whose pages far behind its oldest rows are damaged: a listener
// takes one row at a time and a hook no more rows than one block can hold,
// so neither reads that far, and both still serve the head of the queue.
TEST_F(BadInput, DamageFarBehindTheHeadHoldsNothingBack) {
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "head", kezery_).ok());
  {
    auto conn = common::spool::open_spool("alpha", kezery_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 400) INSERT INTO messages (from_id, body, created_at) "
                              "SELECT 'carol', hex(zeroblob(1500)), 0 FROM n")
                    .ok());
  }
  const fs::path file = kezery_ / "alpha" / "spool.db";
  ASSERT_FALSE(fs::exists(kezery_ / "alpha" / "spool.db-wal"));
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(3 * 4096, '\xA5');
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) * 7 / 8 / 4096 * 4096));
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto once = kez({"poll", "alpha", "--once", "--pulse-interval", "1"});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.out, "<EVENT type=\"msg\" from=\"carol\">head</EVENT>\n");
  auto hook = kez({"hook-prompt"}, kPromptInput);
  EXPECT_EQ(hook.status, 0);
  EXPECT_NE(hook.out.find("<kez_message from=\"carol\" priority=\"high\">000"), std::string::npos)
      << hook.out.substr(0, 300);
}

// Another process holding the write lock of the spool and of the registry
// for longer than the busy time-out (5 s): each command waits that long, then
// fails clearly or falls back; once the lock is gone everything is as it was.
// The holder is this test, through a connection of its own: another process
// to the commands it runs.
TEST_F(BadInput, DatabasesLockedByAnotherProcess) {
  ASSERT_TRUE(common::spool::spool_message("alpha", "carol", "waiting", kezery_).ok());
  ASSERT_TRUE(common::registry::open_registry(kezery_).ok());
  // Each lock is held until the test lets it go (closing rolls it back).
  using Held = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
  auto hold = [&](const fs::path& db) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(platform::path_utf8(db).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK)
        << db;
    Held held(raw, sqlite3_close);
    EXPECT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK) << db;
    return held;
  };
  auto spool_lock = hold(kezery_ / "alpha" / "spool.db");
  auto registry_lock = hold(kezery_ / ".registry");

  testenv::RunResult send, hook, poll;
  auto t0 = std::chrono::steady_clock::now();
  std::thread a([&] { send = kez({"send", "alpha", "carol"}, "while locked"); });
  std::thread b([&] { hook = kez({"hook-prompt"}, kPromptInput); });
  std::thread c([&] { poll = kez({"poll", "bob", "--once"}); });
  a.join();
  b.join();
  c.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);  // they waited for the lock

  EXPECT_EQ(send.status, 1);
  EXPECT_NE(send.err.find("could not be delivered or spooled"), std::string::npos) << send.err;
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(poll.status, 1);
  EXPECT_NE(poll.err.find("Failed to register address: database is locked"), std::string::npos)
      << poll.err;

  spool_lock.reset();
  registry_lock.reset();
  auto rows = common::spool::peek_all("alpha", kezery_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "waiting");
  auto after = kez({"hook-prompt"}, kPromptInput);
  EXPECT_NE(after.out.find("waiting"), std::string::npos) << after.out;
}

// Ids that are not 1 to 64 of [A-Za-z0-9_-] are refused by every command
// that takes one, before anything is made or written.
TEST_F(BadInput, EveryCommandRefusesIdsThatNameOtherFolders) {
  const std::vector<std::vector<std::string>> commands = {
      {"setup", "ID"},
      {"poll", "ID", "--once", "--pulse-interval", "0"},
      {"send", "ID"},
      {"send", "bob", "ID"},
      {"send", "bob", "--reply-to", "ID"},
      {"reply", "ID"},
      {"reply", "bob", "ID"},
      {"ring", "ID", "alice"},
      {"ring", "bob", "ID"},
      {"stop", "ID"},
      {"new-alarm", "ID", "+1m", "hi"},
      {"list-working", "ID"},
  };
  const std::vector<std::string> ids = {
      "..", ".", "a/b", "a\\b", "../alpha", "al:pha", std::string(65, 'x')};
  const auto before = tree(tmp_.path());
  for (const auto& command : commands) {
    for (const auto& id : ids) {
      auto args = command;
      for (auto& a : args) {
        if (a == "ID") a = id;
      }
      auto r = kez(args, "hi");
      EXPECT_EQ(r.status, 1) << command[0] << " " << id;
      EXPECT_NE(r.err.find("INVALID_ID:" + id), std::string::npos)
          << command[0] << " " << id << ": " << r.err;
    }
  }
  EXPECT_EQ(tree(tmp_.path()), before);
}

// A NUL cannot pass through the command line, but ids also come from files:
// a session record whose kez_id is not a valid id serves nothing and touches
// no other perch.
TEST_F(BadInput, IdsFromRecordsAreCheckedToo) {
  perch("beta", perch_record("beta", "live", R"("BUSY")"), true);
  ASSERT_TRUE(common::spool::spool_message("beta", "carol", "not for alpha", kezery_).ok());
  for (const std::string& kez_id : {std::string("al\\u0000pha"), std::string("../beta"),
                                    std::string("beta/../beta"), std::string(65, 'b')}) {
    testenv::write_file(
        kezery_ / "alpha" / "info.json",
        R"({"kez_id":")" + kez_id +
            R"(","started":"2026-01-01 00:00:00 PST","mode":"live","pid":"BUSY","session_id":"s","state":"live")" +
            owner() + "}");
    auto r = kez({"hook-prompt"}, kPromptInput);
    EXPECT_EQ(r.status, 0) << kez_id;
    EXPECT_EQ(r.out, "") << kez_id;
  }
  EXPECT_EQ(pending("beta"), 1);
}

}  // namespace
