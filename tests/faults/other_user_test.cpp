// Another user of the same machine: a frame written to a listener's port by
// a process of that user is not taken, and that user cannot read the home's
// files. The other user is `nobody` (65534), reached by a test running as
// root (as CI does); elsewhere these tests are skipped.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "platform/path_text.hpp"
#include "platform/socket.hpp"
#include "support/kez_home.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSetpriv = "/usr/bin/setpriv";

class OtherUser : public testenv::KezHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "no setpriv";
  }
  // Runs a bash script as nobody, with no groups.
  testenv::RunResult as_nobody(const std::string& script) {
    return testenv::run(kSetpriv,
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
                         script},
                        {});
  }
};

// printf escapes for every byte, so that bash writes them as they are.
std::string printf_escaped(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (char c : bytes) {
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

TEST_F(OtherUser, AListenerTakesNoFrameFromAnotherUser) {
  auto p = testenv::start_kez({"poll", "bob", "--setup", "--timeout", "100"}, options());
  ASSERT_TRUE(p->wait_for_err("READY:bob"));
  auto address = common::registry::lookup_address("bob", kezery_);
  ASSERT_TRUE(address);
  auto endpoint = platform::socket::parse_endpoint(*address);
  ASSERT_TRUE(endpoint);

  // A well-formed frame, as a kez sender writes it, straight to the port:
  // nobody cannot reach the registry under the owner-only home.
  const std::string payload = "__REPLY_TO__:mallory\nintruder\n";
  const std::string frame = std::string{0, 0, 0, static_cast<char>(payload.size())} + payload;
  auto intruder = as_nobody("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(endpoint->port) +
                            " || exit 3\nprintf '" + printf_escaped(frame) +
                            "' >&3\ncat <&3 >/dev/null\nexit 0\n");
  EXPECT_EQ(intruder.status, 0) << "the other user's process did not reach the port: "
                                << intruder.err;

  auto r = testenv::run_kez({"send", "bob", "alice"}, options("legit"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p->next_line(), "<EVENT type=\"msg\" from=\"alice\">legit</EVENT>");
  p->signal(SIGTERM);
  auto end = p->finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(common::spool::pending_count("bob", kezery_).value_or(-1), 0);
}

TEST_F(OtherUser, CannotReadTheHomesFiles) {
  ASSERT_EQ(testenv::run_kez({"setup", "bob"}, options()).status, 0);
  ASSERT_EQ(testenv::run_kez({"send", "bob", "alice"}, options("secret")).status, 0);
  ASSERT_TRUE(common::registry::open_registry(kezery_).ok());
  const fs::path info = kezery_ / "bob" / "info.json";
  const fs::path spool = kezery_ / "bob" / "spool.db";
  const fs::path registry = kezery_ / ".registry";
  ASSERT_TRUE(fs::exists(info) && fs::exists(spool) && fs::exists(registry));

  for (const auto& file : {info, spool, registry}) {
    auto cat = as_nobody("cat '" + platform::path_utf8(file) + "'");
    EXPECT_NE(cat.status, 0) << file;
    EXPECT_EQ(cat.out, "") << file;
  }
  auto ls = as_nobody("ls '" + platform::path_utf8(kezery_) + "'");
  EXPECT_NE(ls.status, 0);
  if (fs::exists("/usr/bin/sqlite3")) {
    auto query =
        as_nobody("sqlite3 '" + platform::path_utf8(spool) + "' 'SELECT body FROM messages'");
    EXPECT_NE(query.status, 0);
    EXPECT_EQ(query.out.find("secret"), std::string::npos);
  }
  // Not only the home's top folder keeps others out: every folder below it
  // is owner-only, and so is every file that holds anything.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  for (const auto& e : fs::recursive_directory_iterator(home_path_)) {
    const auto perms = e.status().permissions();
    if (e.is_directory() || e.file_size() > 0) {
      EXPECT_EQ(perms & others, fs::perms::none) << e.path();
    }
  }
  EXPECT_EQ(fs::status(home_path_).permissions() & others, fs::perms::none);
}

}  // namespace
