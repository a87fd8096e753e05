// The stand-in's steps, each run as the tests run their fakes: the program
// copied under a name, its answer beside it, started with arguments, input
// and environment of the test's choosing.

#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/path_text.hpp"
#include "support/perch_home.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::read_text;

// One row of the table below: the answer file to install, what the run is given, and what it must
// leave behind. Rows are filled by position, so a field added or moved here shifts the values of
// each row. out, err and status are compared exactly, while files names just the files worth
// checking; others left in the folder are ignored.
struct Case {
  const char* name;
  std::string answer;
  std::vector<std::string> args;
  std::string input;
  int runs;  // how many times it is run; the last run's results are checked
  std::string out;
  std::string err;
  int status;
  std::map<std::string, std::string> files;  // in the stand-in's folder; "-": none there
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing row is then shown by its name rather than as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Holds no state of its own: the test body makes a new folder for each row, so no row sees
// another's files.
class StandIn : public testing::TestWithParam<Case> {};

// The folder outlives the runs of one row, and that is what lets "count" and "once" be tested:
// with runs at 2, the first run writes 1 to the counter and the second reads it back and writes 2.
TEST_P(StandIn, DoesWhatItsAnswerSays) {
  const auto& c = GetParam();
  testenv::TempDir tmp;
  const auto exe = testenv::install_fake(tmp.path(), "fake", c.answer);
  testenv::write_file(tmp.path() / "present", "");
  testenv::write_file(tmp.path() / "status-7", "7\n");
  // No line feed at the end, so a step that added or dropped one while copying bytes would show.
  testenv::write_file(tmp.path() / "reply", "kept\nreply");
  // Status 3 differs from the 0 that {status} starts with, so "after 3" proves the child's status
  // came back. Each start overwrites child-args and child-stdin, so a row that runs the child
  // twice sees the second start's records.
  testenv::install_fake(tmp.path(), "child",
                        "record-args child-args\nrecord-stdin child-stdin\nout child out\n"
                        "exit 3\n");
  testenv::RunOptions o;
  o.input = c.input;
  o.env["KEZ_T_WORD"] = "from-env";
  testenv::RunResult r;
  // Each run gets the same arguments and input, and r keeps the last result alone. In the
  // Conditions row "once flag" holds in the first run, which is not looked at, so "once" is
  // missing from the expected output.
  for (int i = 0; i < c.runs; ++i) r = testenv::run(exe, c.args, o);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  for (const auto& [name, text] : c.files) {
    const auto file = tmp.path() / platform::path_from_utf8(name);
    // The mark is compared as text, so a row cannot expect a file whose whole content is "-".
    if (text == "-") {
      EXPECT_FALSE(fs::exists(file)) << name;
    } else {
      EXPECT_EQ(read_text(file), text) << name;
    }
  }
}

#ifdef _WIN32
// The exit code that end_as_killed hands to TerminateProcess.
constexpr int kKilled = 1;
#else
// A death by SIGKILL, signal 9, is expected in the shell's form, 128 + 9 = 137.
constexpr int kKilled = 128 + 9;
#endif

// The function at the end turns each name into part of a test name, so names must be unique and
// made of letters, digits or underscores. In ItsArgumentsHandedOn, {args} as a whole word gives
// the child three separate arguments, the empty one being the blank line in child-args; inside
// "out {args}." the same three are joined by spaces, which leaves a space before the full stop.
INSTANTIATE_TEST_SUITE_P(
    Steps, StandIn,
    testing::Values(
        Case{"OutputsAndStatus",
             "out a\\tb\\x21\nerr {env:KEZ_T_WORD} {x}\nexit 4\nout never\n",
             {},
             "",
             1,
             "a\tb!\n",
             "from-env {x}\n",
             4,
             {}},
        Case{"RunsAreNumberedAndRecorded",
             "count runs\nrecord-args args.{n}\nrecord-stdin stdin.{n}\n"
             "append log run {n}\nwrite last {n}\n",
             {"one", "two words"},
             "in\n",
             2,
             "",
             "",
             0,
             {{"runs", "2\n"},
              {"args.2", "one\ntwo words\n"},
              {"stdin.1", "in\n"},
              {"log", "run 1\nrun 2\n"},
              {"last", "2\n"}}},
        Case{"Conditions",
             "if-exists present out exists\nif-missing present out missing\n"
             "if-arg --yes out arg\nif-arg --no out no-arg\nif-input MSG- out input\n"
             "if-input NONE out no-input\nonce flag out once\ncount runs\n"
             "if-run 2 out second\nif-arg --yes if-missing absent out both\n",
             {"--yes"},
             "a MSG-x b",
             2,
             "exists\narg\ninput\nsecond\nboth\n",
             "",
             0,
             {{"flag", ""}}},
        Case{"WordsOfTheInput",
             "find-word MSG-\nout got {word}\nfind-word NOPE\nout {word}\n",
             {},
             "x MSG-ab12, MSG-c",
             1,
             "got MSG-ab12\nnone\n",
             "",
             0,
             {}},
        Case{"FilesAsOutputAndStatus",
             "out-file reply\nout-file absent\nerr-file reply\nexit-file status-7\n",
             {},
             "",
             1,
             "kept\nreply",
             "kept\nreply",
             7,
             {}},
        Case{"NoStatusFileIsSuccess", "exit-file absent\nexit 9\n", {}, "", 1, "", "", 0, {}},
        Case{"KilledByItsStatusFile",
             "write status killed\nexit-file status\nexit 0\n",
             {},
             "",
             1,
             "",
             "",
             kKilled,
             {}},
        Case{"FilesMadeAndRemoved",
             "touch made\nwrite gone x\nremove gone\nremove absent\ncopy reply copied\n"
             "wait-for present\n",
             {},
             "",
             1,
             "",
             "",
             0,
             {{"made", ""}, {"gone", "-"}, {"copied", "kept\nreply"}}},
        Case{"AnotherProgramRunsWithItsStreams",
             "write fed for the child\nrun child a b\nrun-fed fed child c\nout after {status}\n",
             {},
             "",
             1,
             "child out\nchild out\nafter 3\n",
             "",
             0,
             {{"child-args", "c\n"}, {"child-stdin", "for the child\n"}}},
        // Its own input left alone: the program reads the file itself.
        Case{"AnotherProgramReadsAFileAsItsInput",
             "run-from reply child d\nout after {status}\nrun-from absent child e\n",
             {},
             "its own",
             1,
             "child out\nafter 3\n",
             "stand-in: cannot open absent\n",
             125,
             {{"child-args", "d\n"}, {"child-stdin", "kept\nreply"}}},
        // A fake that hands its run on keeps every argument whole.
        Case{"ItsArgumentsHandedOn",
             "write fed passed\nrun-fed fed child first {args} last\nout {args}.\n"
             "exit {status}\n",
             {"-m", "two words", ""},
             "",
             1,
             "child out\n-m two words .\n",
             "",
             3,
             {{"child-args", "first\n-m\ntwo words\n\nlast\n"}, {"child-stdin", "passed\n"}}},
        Case{"AnUnknownStepEndsIt",
             "out before\nshout x\nout after\n",
             {},
             "",
             1,
             "before\n",
             "stand-in: unknown step: shout x\n",
             125,
             {}}),
    [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

// The run's folder and process id as the tests read them back.
TEST(StandInRecords, FolderAndProcess) {
  testenv::TempDir tmp;
  const auto exe =
      testenv::install_fake(tmp.path(), "fake", "record-cwd cwd\nrecord-pid pid\nout {pid}\n");
  testenv::RunOptions o;
  // Set apart from the default so that record-cwd has a known folder to report.
  o.cwd = tmp.path();
  auto r = testenv::run(exe, {}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // The temporary folder may be reached through a symbolic link, while the system reports the
  // current folder resolved; canonical brings both to one form.
  EXPECT_EQ(read_text(tmp.path() / "cwd"), platform::path_utf8(fs::canonical(tmp.path())) + "\n");
  // Both sides come from the same process and end in one line feed, so they compare without
  // trimming.
  EXPECT_EQ(read_text(tmp.path() / "pid"), r.out);
}

// A path written into an answer names the same file, its blanks and (on
// Windows) its backslashes read back as they stand.
TEST(StandInRecords, APathAsAWordOfTheAnswer) {
  testenv::TempDir tmp;
  // "a folder" is not made here: the write step creates the missing parent itself.
  const auto file = tmp.path() / "a folder" / "the file";
  // The write step cuts its line at the first space. Unescaped, the file's name would end at "a"
  // and "folder" would begin the text; as "a\x20folder" the path stays one word until it is
  // unescaped.
  const auto exe = testenv::install_fake(
      tmp.path(), "fake", "write " + testenv::answer_word(platform::path_utf8(file)) + " x\n");
  auto r = testenv::run(exe, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(file), "x\n");
}

}  // namespace
