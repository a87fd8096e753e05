/*
 * Checks how the path of the tool is written to a shell file of export lines, read back and
 * replaced. The written line is judged twice: a real bash sources it and prints the variable, and
 * the parser reads the same text. Both must give back the original value, so quoting and parsing
 * cannot drift apart. Values that one line cannot hold are refused with nullopt.
 */
#include "kez/env_file.hpp"

#include <gtest/gtest.h>

#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace ef = kez::env_file;

// What a shell makes of the line: the value it exports, and whether anything
// else ran.
std::string sourced(const std::string& line, const std::filesystem::path& dir) {
  testenv::write_file(dir / "env.sh", line);
  testenv::RunOptions options;
  options.cwd = dir;
  // The `&&` keeps printf from hiding a failed source, and '%s' adds no newline, so the output is
  // exactly the value.
  auto r = testenv::run("/bin/bash", {"-c", ". ./env.sh && printf '%s' \"$KEZ\""}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(EnvFile, EveryValueIsExportedAsItStandsAndNothingRuns) {
  testenv::TempDir tmp;
  const std::vector<std::string> values = {
      "/opt/zut/1.11.6/kez",          "/opt/my plug-ins/kez",
      "/tmp/$(touch pwned)/kez",      "/tmp/`touch pwned`/kez",
      "/tmp/\"; touch pwned; \"/kez", "/tmp/a\\\"b/kez",
      "/tmp/${HOME}/'x'/kez!",        "/tmp/a\\",
  };
  for (const auto& value : values) {
    auto line = ef::export_line("KEZ", value);
    ASSERT_TRUE(line) << value;
    EXPECT_EQ(sourced(*line, tmp.path()), value);
    // A command that ran would have made `pwned` here, since the shell's working directory is this
    // folder.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pwned")) << value;
    // The reader takes back exactly what was written.
    EXPECT_EQ(ef::parse_kez_from_env_file(*line), value);
  }
  EXPECT_EQ(ef::export_line("KEZ", "/opt/zut/kez"), "export KEZ=\"/opt/zut/kez\"\n");
  // The length 3 is needed: without it the string would end at the zero byte and be a plain "a".
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(ef::export_line("KEZ", bad), std::nullopt);
  }
}

TEST(EnvFile, TheLastKezLineWithAClosingQuoteCounts) {
  struct Case {
    std::string contents;
    std::optional<std::string> kez;
  };
  // The unclosed line is passed over in favour of the earlier one, and an empty value counts as
  // found, which is not the same as nullopt.
  const std::vector<Case> cases = {
      {"export KEZ=\"/old/path/kez\"\nexport LIVE=\"/old/path/kez live\"\nexport "
       "KEZ=\"/new/path/kez\"\n",
       "/new/path/kez"},
      {"export KEZ_SESSION_ID=\"abc\"\n", std::nullopt},
      {"export KEZ=\"/a/kez\"\r\nexport KEZ=\"/unclosed\n", "/a/kez"},
      {"export KEZ=\"\"\n", ""},
      {"  export KEZ=\"/indented\"\nexport KEZ=/bare\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ef::parse_kez_from_env_file(c.contents), c.kez) << c.contents;
}

TEST(EnvFile, RewriteReplacesTheKezAndLiveLinesOnly) {
  // CRLF endings become LF, and the last line gains the newline it lacked.
  EXPECT_EQ(ef::rewrite_exports("export KEZ=\"/o/kez\"\r\nexport LIVE=\"/o/kez live\"\r\n"
                                "export KEZ_SESSION_ID=\"s\"\r\nexport OTHER=1",
                                "/n/kez"),
            "export KEZ=\"/n/kez\"\nexport LIVE=\"/n/kez live\"\nexport KEZ_SESSION_ID=\"s\"\n"
            "export OTHER=1\n");
  EXPECT_EQ(ef::rewrite_exports("", "/n/kez"), "\n");
  // A line without quotes is replaced too, though the parser would not read it, and no LIVE line
  // is added where there was none.
  EXPECT_EQ(ef::rewrite_exports("export KEZ=x\n", "/n/$x"), "export KEZ=\"/n/\\$x\"\n");
  EXPECT_EQ(ef::rewrite_exports("export KEZ=x\n", "/n/\nx"), std::nullopt);
}

}  // namespace
