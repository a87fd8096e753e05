#include "live/wrapper/launch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace w = live::wrapper;

// What a failed launch is said to have died of: the client's last words on
// standard error, else its reply's, as one short line; never a raw record
// of its stream, and nothing for a client ended from outside.
TEST(LaunchExitCause, TheClientsLastWordsAsOneShortLine) {
  const std::string init =
      R"({"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"})";
  struct Case {
    const char* name;
    int code;
    std::string out;
    std::string err;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"its error's last line", 2, "", "starting\nno such model\n\n",
       "the client ended with status 2: no such model"},
      {"its reply", 1,
       init + "\n" + R"({"type":"result","is_error":true,"result":"Not logged in"})" + "\n", "",
       "the client ended with status 1: Not logged in"},
      {"only a record", 1, init + "\n", "", "the client ended with status 1"},
      {"nothing", 3, "", "  \n", "the client ended with status 3"},
      {"ended from outside", -1, "", "words", "the client was ended from outside"},
      {"control bytes", 1, "", "a\tb\x1b[31mc\x7f", "the client ended with status 1: a b [31mc "},
      {"long", 1, "", std::string(300, 'x'),
       "the client ended with status 1: " + std::string(200, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w::launch_exit_cause(c.code, c.out, c.err), c.cause);
  }
}

}  // namespace
