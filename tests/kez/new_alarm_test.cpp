/*
 * Tests how an alarm is scheduled, from the parts up to the whole command. Time specs are parsed
 * against a fixed moment or the clock, the message body is taken from words, a file or standard
 * input, and paths rewritten by an MSYS shell are recognised. The last tests run new-alarm in the
 * built binary and read the stored list back, to show that a valid request is appended and a
 * refused one changes nothing.
 */
#include "kez/new_alarm.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/msg/alarms.hpp"
#include "common/msg/frame.hpp"
#include "platform/path_text.hpp"
#include "support/given_zone.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using kez::new_alarm::parse_time_spec_at;

// A fixed present makes each relative spec give one exact result, whatever the clock says.
constexpr std::int64_t kNow = 1'700'000'000;
// Both hints begin with the quote that closes the spec, so a test writes the opening part, such as
// "unrecognized time spec 'bad", and appends the hint.
const std::string kRelHint = "': expected +Nm, +Nh, or +NhMm";
const std::string kIsoHint =
    "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

TEST(TimeSpec, RelativeForms) {
  struct Case {
    const char* spec;
    std::int64_t offset;
  };
  // After the leading plus, hours and minutes are each read as a signed number and added up:
  // "+1h-30m" is 3600 - 1800 = 1800 seconds, and "+1h90m" is 3600 + 5400 = 9000. Minutes may
  // exceed 59, and a negative total gives a time in the past.
  const Case cases[] = {
      {"+30m", 1800},   {"+2h", 7200},  {"+1h30m", 5400}, {"+90m", 5400},
      {"+1h90m", 9000}, {"+-5m", -300}, {"++5m", 300},    {"+1h-30m", 1800},
      {"+0m", 0},       {"+007m", 420}, {"+-1h", -3600},  {"+1h+0m", 3600},
  };
  for (const auto& c : cases) {
    auto r = parse_time_spec_at(c.spec, kNow);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.ok()) << c.spec << ": " << r.error();
    EXPECT_EQ(r.value(), kNow + c.offset) << c.spec;
  }
}

TEST(TimeSpec, ErrorTexts) {
  struct Case {
    const char* spec;
    std::string error;
  };
  // A leading plus selects the relative hint; anything else, even a blank before the plus, gets
  // the ISO one. The large numbers fail at different steps. 9223372036854775808 is one more than a
  // signed 64-bit integer holds, so it is no valid number; one less is read, but overflows when
  // turned into seconds. 2562047788015215 hours are 9223372036854774000 seconds, which fit until
  // the present is added. -153722867280912930 minutes fit even then and are still refused, so the
  // accepted range is narrower than the integer's.
  const Case cases[] = {
      {"bad", "unrecognized time spec 'bad" + kIsoHint},
      {"", "unrecognized time spec '" + kIsoHint},
      {" +30m", "unrecognized time spec ' +30m" + kIsoHint},
      {"2026-03-29 15:30:00", "unrecognized time spec '2026-03-29 15:30:00" + kIsoHint},
      {"2026-02-30T10:00:00", "unrecognized time spec '2026-02-30T10:00:00" + kIsoHint},
      {"2026-03-29T15:30:00.5", "unrecognized time spec '2026-03-29T15:30:00.5" + kIsoHint},
      {"2026-03-29t15:30:00", "unrecognized time spec '2026-03-29t15:30:00" + kIsoHint},
      {"+xyz", "unrecognized time spec '+xyz" + kRelHint},
      {"+", "unrecognized time spec '+" + kRelHint},
      {"+30M", "unrecognized time spec '+30M" + kRelHint},
      {"+30m ", "unrecognized time spec '+30m " + kRelHint},
      {"+30", "unrecognized time spec '+30" + kRelHint},
      {"+1h30", "unrecognized time spec '1h30" + kRelHint},  // no plus here
      {"+m", "invalid minutes in 'm'"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+1h 30m", "invalid minutes in '1h 30m'"},
      {"+- 5m", "invalid minutes in '- 5m'"},
      {"+xh", "invalid hours in 'xh'"},
      {"+h", "invalid hours in 'h'"},
      {"+1H", "unrecognized time spec '+1H" + kRelHint},
      {"+9223372036854775808m", "invalid minutes in '9223372036854775808m'"},
      {"+9223372036854775807m", "time out of range in '+9223372036854775807m'"},
      {"+2562047788015215h", "time out of range in '+2562047788015215h'"},
      {"+1h9223372036854775807m", "time out of range in '+1h9223372036854775807m'"},
      {"+-153722867280912930m", "time out of range in '+-153722867280912930m'"},
      {"+70000000h", "time out of range in '+70000000h'"},  // past year 9999
  };
  for (const auto& c : cases) {
    auto r = parse_time_spec_at(c.spec, kNow);
    ASSERT_FALSE(r.ok()) << "'" << c.spec << "' gave " << r.value();
    EXPECT_EQ(r.error(), c.error) << c.spec;
  }
}

TEST(TimeSpec, NowComesFromTheClock) {
  // The clock is read before and after the call, so the moment the parser used must lie between
  // the two, and the result between those values plus 1800.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = kez::new_alarm::parse_time_spec("+30m");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r.value(), before + 1800);
  EXPECT_LE(r.value(), after + 1800);
}

TEST(TimeSpec, AbsoluteFormsInPacificTime) {
  // Times without an offset are read in the local zone, so the zone is set for this test and does
  // not depend on the machine.
  testenv::GivenZone zone(testenv::pacific_zone());
  struct Case {
    const char* spec;
    std::int64_t epoch;
  };
  // The first row is 15:30 at seven hours behind UTC, or 22:30 UTC; the same clock time at +02:00
  // is 13:30 UTC, nine hours or 32400 seconds earlier. With an offset, a fraction is accepted and
  // cut off, not rounded, and a blank may replace the T; the local form refuses both.
  const Case cases[] = {
      {"2026-03-29T15:30:00", 1774823400},  // local, daylight time
      {"2026-01-15T12:00:00", 1768507200},  // local, standard time
      {"2026-03-29T15:30:00Z", 1774791000 + 7200},
      {"2026-03-29T15:30:00+02:00", 1774791000},
      {"2026-03-29 15:30:00+02:00", 1774791000},  // RFC 3339 allows a blank
      {"2026-03-29T15:30:00.999+02:00", 1774791000},
      {"1969-07-20T20:17:00Z", -14182980},  // before 1970 is accepted
  };
  for (const auto& c : cases) {
    auto r = parse_time_spec_at(c.spec, kNow);
    ASSERT_TRUE(r.ok()) << c.spec << ": " << r.error();
    EXPECT_EQ(r.value(), c.epoch) << c.spec;
  }
  // Skipped by the spring change, repeated by the autumn one.
  for (const char* spec : {"2026-03-08T02:30:00", "2026-11-01T01:30:00"}) {
    // On 8 March the clock jumps from 02:00 to 03:00, so 02:30 never occurs; on 1 November 01:30
    // occurs twice. Both get the same error, as neither names exactly one instant.
    auto r = parse_time_spec_at(spec, kNow);
    ASSERT_FALSE(r.ok()) << spec;
    EXPECT_EQ(r.error(), std::string("ambiguous local datetime '") + spec + "'");
  }
  // Just outside them there is exactly one instant.
  EXPECT_TRUE(parse_time_spec_at("2026-03-08T03:00:00", kNow).ok());
  EXPECT_TRUE(parse_time_spec_at("2026-11-01T02:00:00", kNow).ok());
}

// Passed where standard input must not be touched. A call marks the test as failed but lets it go
// on, which is why a value is still returned.
common::Result<std::string, std::error_code> no_stdin() {
  ADD_FAILURE() << "standard input was read";
  return std::string();
}

class Body : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  // Binary mode keeps \r\n as given on every platform. The stream is a temporary that closes at
  // the end of its statement, so the text is on disk before the path is returned.
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(Body, WordsWinOverFileAndStdin) {
  using kez::new_alarm::resolve_body;
  EXPECT_EQ(resolve_body({"hello", "world"}, std::nullopt, no_stdin).value(), "hello world");
  // The named file is not even opened.
  EXPECT_EQ(resolve_body({"hi"}, tmp_.path() / "missing", no_stdin).value(), "hi");
  // Words are joined with one blank and not trimmed: " padded " and an empty word give two blanks
  // at the end.
  EXPECT_EQ(resolve_body({" padded ", ""}, std::nullopt, no_stdin).value(), " padded  ");
}

TEST_F(Body, FileWhenWordsAreBlank) {
  using kez::new_alarm::resolve_body;
  // Line ends at the end of the file are removed in any mix of \r and \n, while those inside the
  // text stay.
  auto f = file("body.txt", "from file\n");
  EXPECT_EQ(resolve_body({}, f, no_stdin).value(), "from file");
  EXPECT_EQ(resolve_body({" ", "\t"}, f, no_stdin).value(), "from file");
  EXPECT_EQ(resolve_body({}, file("crlf.txt", "/slash cmd\r\n\n\r"), no_stdin).value(),
            "/slash cmd");
  // Only line ends are stripped, so two blanks from a file remain as a body, although words that
  // are all blank count as none.
  EXPECT_EQ(resolve_body({}, file("blank.txt", "  \n"), no_stdin).value(), "  ");
  EXPECT_EQ(resolve_body({}, file("inner.txt", "a\n\nb\n"), no_stdin).value(), "a\n\nb");
}

TEST_F(Body, StdinWhenNeitherWordsNorFile) {
  using kez::new_alarm::resolve_body;
  auto reader = [](std::string text) {
    // The text is captured by value because the reader is called after this lambda's parameter is
    // gone.
    return [text]() -> common::Result<std::string, std::error_code> { return text; };
  };
  EXPECT_EQ(resolve_body({}, std::nullopt, reader("piped\r\n")).value(), "piped");
  EXPECT_EQ(resolve_body({"  "}, std::nullopt, reader("x")).value(), "x");
}

TEST_F(Body, ErrorTexts) {
  using kez::new_alarm::resolve_body;
  const fs::path missing = tmp_.path() / "missing.txt";
  // Nothing but line ends, so the body is empty once they are stripped.
  const fs::path newlines = file("newlines.txt", "\n\r\n");
  // The byte E9 at the end is not valid UTF-8. The same text is refused as a word too, with a
  // message of its own.
  const fs::path latin1 = file("latin1.txt", "caf\xe9");
  auto failing = []() -> common::Result<std::string, std::error_code> {
    return common::err(std::make_error_code(std::errc::io_error));
  };
  auto empty = []() -> common::Result<std::string, std::error_code> { return std::string("\n"); };
  struct Case {
    // Each row sets the three sources of the body; those that must fail before standard input is
    // reached use no_stdin, which also reports a wrong read.
    std::vector<std::string> words;
    std::optional<fs::path> file;
    kez::new_alarm::StdinReader stdin_reader;
    std::string error;
  };
  const Case cases[] = {
      {{},
       missing,
       no_stdin,
       "NEW-ALARM-INVALID: cannot read message file " + platform::path_utf8(missing) +
           ": No such file or directory"},
      {{},
       latin1,
       no_stdin,
       "NEW-ALARM-INVALID: cannot read message file " + platform::path_utf8(latin1) + ": " +
           std::make_error_code(std::errc::illegal_byte_sequence).message()},
      {{},
       newlines,
       no_stdin,
       "NEW-ALARM-INVALID: message file " + platform::path_utf8(newlines) + " is empty"},
      {{},
       std::nullopt,
       failing,
       "NEW-ALARM-INVALID: stdin read failed: " +
           std::make_error_code(std::errc::io_error).message()},
      {{},
       std::nullopt,
       empty,
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
       "pipe on stdin."},
      {{"caf\xe9"}, std::nullopt, no_stdin, "NEW-ALARM-INVALID: message is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = resolve_body(c.words, c.file, c.stdin_reader);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MsysMangled, Table) {
  struct Case {
    const char* text;
    bool mangled;
  };
  // An MSYS shell such as Git Bash rewrites an argument that starts with a slash into a Windows
  // path, so "/vrd-plan-phase 19" can arrive as "C:/Program Files/Git/vrd-plan-phase 19". The rows
  // fix the limits: blanks in front are skipped, the drive must be a letter, a plain user path
  // passes, and "/usr" with nothing after it passes. Case is ignored for "vrd-" but not for
  // "Program Files/Git".
  const Case cases[] = {
      {"C:/Program Files/Git/vrd-plan-phase 19", true},
      {"D:/Program Files/Git/foo", true},
      {"C:/Users/me/vrd-audit-uat", true},
      {"C:/Users/me/VRD-Audit", true},
      {"C:/tmp/zut:live-foo", true},
      {"c:/x/Claude/y", true},
      {"  /usr/local/bin/foo", true},
      {"/usr/local/bin/foo", true},
      {"/mingw64/bin/bar", true},
      {"/mingw32/x", true},
      {"/c/Users/x", true},
      {"/d/x", true},
      {"Check if CI pipeline finished", false},
      {"Review PR #42 before EOD", false},
      {"/vrd-plan-phase 19 --research", false},
      {"//vrd-plan-phase 19", false},
      {"C:/", false},
      {"/usr", false},
      {"C:/program files/git/x", false},
      {"C:/Users/me/notes", false},
      {"1:/vrd-", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kez::new_alarm::is_msys_mangled(c.text), c.mangled) << c.text;
  }
}

// The command through the built binary.
class NewAlarmCommand : public testing::Test {
 protected:
  testenv::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path list_ = home_ / "pulses" / "alpha.json";

  testenv::RunResult kez(const std::vector<std::string>& args, const std::string& input = "") {
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_);
    // Fixes the zone of the child, since the due time it prints carries the local offset.
    options.env["TZ"] = "UTC0";
    options.input = input;
    std::vector<std::string> full{"new-alarm"};
    full.insert(full.end(), args.begin(), args.end());
    return testenv::run_kez(full, options);
  }
  // Reads the list file in this process, so what the binary wrote is checked through the library
  // that loads alarms.
  common::alarms::AlarmList stored() { return common::alarms::load_with_mtime(list_).alarms; }
};

TEST_F(NewAlarmCommand, SchedulesFromWordsFileAndStdinInOrder) {
  auto r = kez({"alpha", "2030-01-01T00:00:00Z", "check", "the", "build"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The confirmation goes to standard error, with the due time in the child's zone.
  EXPECT_NE(r.err.find("ALARM:alpha due 2030-01-01T00:00:00+00:00"), std::string::npos) << r.err;

  const fs::path body = tmp_.path() / "body.md";
  std::ofstream(body) << "/vrd-plan-phase 19\n";
  r = kez({"alpha", "2030-01-01T00:00:01Z", "--message-file", platform::path_utf8(body)});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kez({"alpha", "2030-01-01T00:00:02Z"}, "piped body\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // 1893456000 is midnight UTC at the start of 2030. The three requests are one second apart, and
  // the line ends of the file and of the piped text are gone.
  common::alarms::AlarmList expected{{1893456000, "check the build"},
                                     {1893456001, "/vrd-plan-phase 19"},
                                     {1893456002, "piped body"}};
#ifndef _WIN32
  // A file the user names may be a pipe, such as a shell's process substitution.
  r = kez({"alpha", "2030-01-01T00:00:03Z", "--message-file", "/dev/stdin"}, "/compact now\n");
  EXPECT_EQ(r.status, 0) << r.err;
  expected.push_back({1893456003, "/compact now"});
#endif

  EXPECT_EQ(stored(), expected);
}

TEST_F(NewAlarmCommand, RefusalsLeaveTheListUntouched) {
  // Puts one alarm in place first, so that there is a list a refused request could damage.
  ASSERT_EQ(kez({"alpha", "+5m", "keep"}).status, 0);
  const std::string before = testenv::read_text(list_);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The time spec, the body and the id are each refused in turn. The input of kMaxBodyLength + 1
  // bytes is just one over the limit. "C:/Program" and "Files/Git/vrd-plan" look like a rewritten
  // path only once they are joined, so the check has to see the whole message.
  const Case cases[] = {
      {{"alpha", "soon", "x"}, "", "NEW-ALARM-INVALID: unrecognized time spec 'soon" + kIsoHint},
      {{"alpha", "+1h30", "x"}, "", "NEW-ALARM-INVALID: unrecognized time spec '1h30" + kRelHint},
      {{"alpha", "+99999999999999999h", "x"},
       "",
       "NEW-ALARM-INVALID: time out of range in '+99999999999999999h'"},
      {{"alpha", "+5m"}, "", "NEW-ALARM-INVALID: no message body."},
      {{"alpha", "+5m"},
       std::string(common::frame::kMaxBodyLength + 1, 'x'),
       "NEW-ALARM-INVALID: message body is longer than " +
           std::to_string(common::frame::kMaxBodyLength) + " bytes"},
      {{"alpha", "+5m", "--message-file", "/nonexistent/body"},
       "",
       "NEW-ALARM-INVALID: cannot read message file /nonexistent/body: "},
      {{"alpha", "+5m", "C:/Program", "Files/Git/vrd-plan"}, "", "NEW-ALARM-INVALID: message"},
      {{"../alpha", "+5m", "x"}, "", "INVALID_ID:../alpha"},
      {{"", "+5m", "x"}, "", "INVALID_ID:"},
  };
  for (const auto& c : cases) {
    auto r = kez(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.error;
    // Only the start is compared, because some messages go on with further text, such as the
    // system's reason for a failed read.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testenv::read_text(list_), before);
  EXPECT_FALSE(fs::exists(home_ / "pulses" / "..alpha.json"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home_ / "pulses"))
    names.insert(platform::file_name_utf8(e.path()));
  // Comparing the whole folder also catches a list made under another name or a temporary file
  // left behind.
  EXPECT_EQ(names, (std::set<std::string>{"alpha.json", "alpha.json.lock"}));
}

TEST_F(NewAlarmCommand, KeepsAlarmsAlreadyInTheList) {
  fs::create_directories(list_.parent_path());
  std::ofstream(list_) << R"([{"epoch": 5, "message": "old"}])";
  // An offset of zero is accepted, so an alarm may be due at once.
  ASSERT_EQ(kez({"alpha", "+0m", "new"}).status, 0);
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  // The entry from the file is long past due, yet scheduling neither drops nor changes it; the new
  // alarm comes after it.
  EXPECT_EQ(list[0], (common::alarms::AlarmEntry{5, "old"}));
  EXPECT_EQ(list[1].message, "new");
}

}  // namespace
