#include "common/records/git.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/path_text.hpp"
#include "support/fake_git.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace git = common::git;
using namespace std::chrono_literals;
using git::GitError;
using git::Stamp;
using git::TrailerScope;
using Clock = std::chrono::steady_clock;

// The queries' own 500 ms is for callers that someone waits on; a real git in
// these tests gets as long as it needs, so that only a hang can fail them.
constexpr std::chrono::milliseconds kHang{testenv::kHangMs};

// Keeps the user's and the system's git configuration out of the tests.
class GitTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in the order they are declared, and the
  // HOME override below already asks for this folder's path.
  testenv::TempDir tmp;
  testenv::ScopedEnv home{"HOME", platform::path_utf8(tmp.path())};
  testenv::ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testenv::ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
  // With the user's configuration shut out, git has no name or address to commit under, so the
  // four identity variables supply them for make_repo.
  testenv::ScopedEnv author{"GIT_AUTHOR_NAME", "Test"};
  testenv::ScopedEnv author_mail{"GIT_AUTHOR_EMAIL", "test@example.invalid"};
  testenv::ScopedEnv committer{"GIT_COMMITTER_NAME", "Test"};
  testenv::ScopedEnv committer_mail{"GIT_COMMITTER_EMAIL", "test@example.invalid"};

  // The arguments are taken by value because "-C" and the folder are put in front of them. A
  // failing command marks the test as failed but does not stop it: the caller gets an empty string
  // and goes on.
  std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    auto r = git::run_git(args, std::nullopt, 20s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : "";
  }

  // A repository on branch main with the given commit subjects.
  fs::path make_repo(const std::string& name, const std::vector<std::string>& subjects) {
    auto dir = tmp.path() / name;
    fs::create_directories(dir);
    git_ok(dir, {"init", "-q", "-b", "main"});
    // The commits change no files, hence --allow-empty. An empty subject list leaves a repository
    // whose main has no commit yet, which the warning test relies on.
    for (const auto& subject : subjects) git_ok(dir, {"commit", "-q", "--allow-empty", "-m", subject});
    return dir;
  }

  // Puts a git that answers `answer` (stand_in.hpp) first on the search path.
  std::unique_ptr<testenv::ScopedEnv> fake_git(const std::string& answer) {
    // The caller keeps the returned object in a local for as long as the fake has to answer;
    // dropping it at once would end the override before the run under test.
    return testenv::fake_git_in(tmp.path() / "fakebin", answer);
  }
};

TEST(GitErrorTest, DisplayTexts) {
  EXPECT_EQ(GitError::spawn_failed().message(), "git: spawn failed (binary missing?)");
  EXPECT_EQ(GitError::timed_out().message(), "git: timed out");
  // The text is trimmed at both ends for display: the two leading spaces and the newline both
  // disappear from the message.
  EXPECT_EQ(GitError::non_zero_exit("  fatal: bad\n").message(), "git: nonzero exit: fatal: bad");
  EXPECT_EQ(GitError::io(std::make_error_code(std::errc::broken_pipe)).message(),
            "git: io error: Broken pipe");
}

TEST_F(GitTest, RunGitGivesTrimmedOutputOrGitsErrorText) {
  auto version = git::run_git({"--version"}, std::nullopt, 20s);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->starts_with("git version ")) << *version;
  EXPECT_NE(version->back(), '\n');

  // Git looks for a repository in the parent folders too, so this case holds as long as the
  // temporary folder does not itself lie inside one.
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto failed =
      git::run_git({"-C", platform::path_utf8(plain), "rev-parse", "HEAD"}, std::nullopt, 20s);
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind, GitError::Kind::NonZeroExit);
  EXPECT_TRUE(failed.error().stderr_text.starts_with("fatal: not a git repository"));
  EXPECT_EQ(failed.error().stderr_text.back(), '\n');  // as git wrote it
  // The error keeps the raw text and only its message is trimmed, so the two differ by exactly the
  // final newline, which the substr takes off.
  EXPECT_EQ(failed.error().message(),
            "git: nonzero exit: " + failed.error().stderr_text.substr(
                                        0, failed.error().stderr_text.size() - 1));
}

TEST_F(GitTest, RunGitFeedsStandardInputOrNothing) {
  auto hashed = git::run_git({"hash-object", "--stdin"}, std::string("hello\n"), 20s);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, "ce013625030ba8dba906f756967f9e9ca394464a");
  // Without input git must see the end of its standard input at once. Were the test's own input
  // passed on instead, hash-object could wait on it or hash something else.
  auto empty = git::run_git({"hash-object", "--stdin"}, std::nullopt, 20s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");  // the empty blob
}

TEST_F(GitTest, WithoutGitEveryRunnerFailsQuietly) {
  auto empty_bin = tmp.path() / "nobin";
  fs::create_directories(empty_bin);
  // The repository and its head id are prepared while the real git can still be found; after the
  // PATH override below, git_ok would fail.
  auto repo = make_repo("proj", {"first"});
  const std::string head = git_ok(repo, {"rev-parse", "HEAD"});
  testenv::ScopedEnv path("PATH", platform::path_utf8(empty_bin));

  auto r = git::run_git({"status"}, std::nullopt, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitError::Kind::SpawnFailed);
  // git_in folds the failure into nullopt, where run_git above tells the caller its kind.
  EXPECT_EQ(git::git_in(repo, {"rev-parse", "HEAD"}), std::nullopt);
  // The branch and the stamp are read from the repository's own files,
  // which needs no git.
  EXPECT_EQ(git::head_branch_or_empty(repo), "main");
  auto s = git::stamp_at(repo);
  EXPECT_FALSE(s.machine.empty());
  EXPECT_EQ(s.project, "proj");
  EXPECT_EQ(s.head_sha, head);
  EXPECT_EQ(s.head_subject, "first");
  // Where the files leave doubt, the stamp falls back to git, which is not
  // there: machine and project only.
  auto fallback = git::stamp_from_git(repo);
  EXPECT_EQ(fallback.project, "proj");
  EXPECT_EQ(fallback.head_sha, std::nullopt);
}

// The fake gits sleep past the hang guard, so a run that waits for them
// fails it.
TEST_F(GitTest, TimedOutRunLeavesNoProcessBehind) {
  // The sleeping process is started by the fake git and not by the test, so this file is how the
  // test learns its process id.
  auto pid_file = tmp.path() / "grandchild";
  // A git that starts a long sleep and waits for it.
  testenv::install_fake(
      tmp.path() / "fakebin", "grandchild",
      "record-pid " + testenv::answer_word(platform::path_utf8(pid_file)) + "\nsleep-ms 120000\n");
  auto path = fake_git("run grandchild\n");

  // The limit has to leave the grandchild time to write its id, or the check for an empty pid file
  // fails; the hang guard is the upper bound for the whole run.
  const std::chrono::milliseconds limit(testenv::kLimitToReachMs);
  const std::chrono::milliseconds hang(testenv::kHangMs);
  auto start = Clock::now();
  auto r = git::run_git({"status"}, std::nullopt, limit);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GitError::timed_out());
  // The lower bound shows that the run lasted until its limit and did not end early for another
  // reason. The 50 ms allow for imprecise timing.
  EXPECT_GE(took, limit - 50ms);
  EXPECT_LT(took, hang);

  const std::string pid_text = testenv::read_text(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "ended before it started its sleep";
  auto grandchild = static_cast<platform::Pid>(std::stoul(pid_text));
  // Ending git alone would leave its child asleep for the rest of the 120 seconds, so the time
  // limit has to take the whole process tree down.
  EXPECT_TRUE(testenv::ends_soon(grandchild));

  // The quiet query is cut off at its own fixed limit.
  start = Clock::now();
  // The fake is still first on the search path here, so this query meets the same hanging git.
  EXPECT_EQ(git::git_in(tmp.path(), {"status"}), std::nullopt);
  EXPECT_LT(Clock::now() - start, hang);
}

TEST_F(GitTest, LargeInputIgnoredByGitDoesNotHoldUpTheCaller) {
  // 16 << 20 is 16,777,216 bytes, far more than a pipe holds. A plain blocking write would
  // therefore stall as soon as git stopped reading.
  const std::string input(16 << 20, 'x');
  {
    auto path = fake_git("sleep-ms 120000\n");
    auto start = Clock::now();
    auto r = git::run_git({"hash-object", "--stdin"}, input, 300ms);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(testenv::kHangMs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitError::timed_out());
  }
  {
    // This git answers and exits without reading its input, so the write breaks off midway. That
    // must not count as an error: the output and the exit status decide the result.
    auto path = fake_git("out done\n");
    auto r = git::run_git({"hash-object", "--stdin"}, input, 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "done");
  }
}

TEST_F(GitTest, StampInsideARepository) {
  auto repo = make_repo("alpha", {"first", "feat: second"});
  fs::create_directories(repo / "sub" / "deeper");
  // Asked from two levels down, the stamp must still name the repository's top folder, "alpha",
  // and not "deeper".
  auto s = git::stamp_at(repo / "sub" / "deeper", kHang);
  EXPECT_FALSE(s.machine.empty());
  EXPECT_EQ(s.project, "alpha");
  EXPECT_EQ(s.branch, "main");
  ASSERT_TRUE(s.head_sha);
  EXPECT_EQ(s.head_sha->size(), 40u);
  EXPECT_EQ(s.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.head_subject, "feat: second");
  EXPECT_EQ(*s.head_sha, git_ok(repo, {"rev-parse", "HEAD"}));

  {
    testenv::ScopedCwd cwd(repo / "sub");
    EXPECT_EQ(git::stamp(kHang), s);
  }

  git_ok(repo, {"checkout", "-q", "--detach"});
  // A detached head is stamped with the branch name "HEAD", whereas head_branch_or_empty gives an
  // empty string for the same state.
  EXPECT_EQ(git::stamp_at(repo, kHang).branch, "HEAD");

  // A bare repository has a head but no work tree: the head is still named.
  const fs::path bare = tmp.path() / "alpha.git";
  git_ok(tmp.path(),
         {"clone", "-q", "--bare", platform::path_utf8(repo), platform::path_utf8(bare)});
  auto b = git::stamp_at(bare, kHang);
  EXPECT_EQ(b.project, "alpha.git");
  EXPECT_EQ(b.head_sha, s.head_sha);
  EXPECT_EQ(b.head_subject, "feat: second");
}

// Puts a backslash before characters special to regular expressions, so that a warning matches
// literally: "(>500ms)" becomes "\(>500ms\)" and "machine+project" becomes "machine\+project".
// Unquoted, the parentheses would form a group and the plus would be a repeat.
std::string regex_quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The warning comes once per process (so each case is watched in a fresh
// one), when git could not be started or was cut off; a folder that is no
// repository, or has no commit yet, is no fault of git's and gets none.
TEST_F(GitTest, AStampWithoutAHeadWarnsOnlyWhenGitDidNotAnswer) {
  // In this style the child process starts the test program anew and runs this test up to the case
  // being watched, so a warning already given elsewhere cannot use up the one per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto empty_repo = make_repo("fresh", {});
  auto no_git = tmp.path() / "nobin";
  fs::create_directories(no_git);
  auto hung = tmp.path() / "hungbin";
  fs::create_directories(hung);
  testenv::install_fake(hung, "git", "sleep-ms 120000\n");
  struct Case {
    const char* name;
    std::optional<fs::path> path;  // the search path, when not the usual one
    bool doubt;                    // an environment that sends every question to git
    // The limit also appears in the warning text, so a case's limit and its expected warning must
    // be changed together.
    std::chrono::milliseconds limit;
    std::string warning;
  };
  const Case cases[] = {
      {"no repository", std::nullopt, false, kHang, ""},
      {"no repository, asked of git", std::nullopt, true, kHang, ""},
      // The folders' own files settle it: no git is needed to say so.
      {"git not on the search path, files settle it", no_git, false, kHang, ""},
      {"git not on the search path", no_git, true, 500ms,
       "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n"},
      {"git cut off by the limit", hung, true, 300ms,
       "WARNING: git unavailable / timed out (>300ms); stamping machine+project only\n"},
  };
  for (const auto& c : cases) {
    // The block runs in the child, so its overrides never touch the parent. The anchors make the
    // pattern cover the whole error output: an empty warning demands silence, and a warning
    // printed twice would not match.
    EXPECT_EXIT(
        {
          std::optional<testenv::ScopedEnv> path;
          if (c.path) path.emplace("PATH", platform::path_utf8(*c.path));
          std::optional<testenv::ScopedEnv> doubt;
          if (c.doubt) doubt.emplace("GIT_NAMESPACE", "elsewhere");
          for (const auto& dir : {plain, empty_repo, plain}) {
            // Three stamps are taken in one process, the plain folder twice, to show that repeated
            // failures still give a single warning.
            auto s = git::stamp_at(dir, c.limit);
            // Whatever the reason for the missing head, machine and project must be filled in and
            // the other three fields absent; otherwise exit code 1 fails the case.
            if (s.machine.empty() || s.project != platform::file_name_utf8(dir) || s.branch ||
                s.head_sha || s.head_subject) {
              std::exit(1);
            }
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + regex_quote(c.warning) + "$")
        << c.name;
  }
}

TEST_F(GitTest, HeadBranchOrEmpty) {
  auto repo = make_repo("proj", {"first"});
  // The slash checks that the whole branch name comes back and not just its last part, "x".
  git_ok(repo, {"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(git::head_branch_or_empty(repo), "feature/x");
  EXPECT_EQ(git::head_branch_or_empty(tmp.path()), "");
  EXPECT_EQ(git::head_branch_or_empty(tmp.path() / "missing"), "");
  {
    // An empty folder path must not answer for the current folder.
    testenv::ScopedCwd cwd(repo);
    EXPECT_EQ(git::head_branch_or_empty(""), "");
  }
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git::head_branch_or_empty(repo), "");
}

TEST_F(GitTest, CommitCounts) {
  auto origin = make_repo("origin", {"one", "two", "three"});
  // The root commit is the one without parents. With three commits in a line, two come after it,
  // so both its full id and its first 12 digits must give 2.
  auto first = git_ok(origin, {"rev-list", "--max-parents=0", "HEAD"});
  EXPECT_EQ(git::commits_since(origin, first, kHang), 2u);
  EXPECT_EQ(git::commits_since(origin, first.substr(0, 12), kHang), 2u);
  // A stored value that is not a commit id never reaches git.
  for (const char* base : {"", "--all", "main", "HEAD~2", "abc 123"}) {
    EXPECT_EQ(git::commits_since(origin, base, kHang), std::nullopt) << base;
  }
  EXPECT_EQ(git::commits_since(tmp.path(), std::string(40, '0'), kHang), std::nullopt);
  EXPECT_EQ(git::commits_unpulled(origin, kHang), std::nullopt);  // no upstream
  EXPECT_EQ(git::commits_unpulled(tmp.path(), kHang), std::nullopt);

  git_ok(tmp.path(), {"clone", "-q", platform::path_utf8(origin), "clone"});
  auto clone = tmp.path() / "clone";
  // The clone was made at "three". The fetch then moves its remote-tracking branch to "four" while
  // its own main stays behind, which leaves one commit to pull.
  git_ok(origin, {"commit", "-q", "--allow-empty", "-m", "four"});
  git_ok(clone, {"fetch", "-q"});
  EXPECT_EQ(git::commits_unpulled(clone, kHang), 1u);
  testenv::ScopedCwd cwd(clone);
  EXPECT_EQ(git::commits_unpulled_cwd(kHang), 1u);
  // The count runs to the clone's own head, which is still at "three", so it stays 2; counted to
  // the fetched branch it would be 3.
  EXPECT_EQ(git::commits_since_cwd(first, kHang), 2u);
}

TEST(StampRender, EventAttributes) {
  // Fields are given in the order machine, project, branch, head id, subject. The last three may
  // be absent and are then left out of the output, while an empty machine or project is still
  // written as an empty value. The result starts with a space so that it can follow a tag name
  // directly.
  Stamp full{"m", "p", "b", "abc", "s"};
  EXPECT_EQ(full.event_attrs(), R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
  EXPECT_EQ((Stamp{"m", "p", {}, {}, {}}).event_attrs(), R"( machine="m" project="p")");
  EXPECT_EQ((Stamp{"", "", {}, {}, {}}).event_attrs(), R"( machine="" project="")");
  // The ampersand has to be escaped before, or together with, the other characters; done
  // afterwards it would turn "&lt;" into "&amp;lt;".
  Stamp tricky{"m", "p", {}, {}, "feat: <script> \"x\" & y"};
  EXPECT_EQ(tricky.event_attrs(),
            R"( machine="m" project="p" head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")");
}

TEST(StampRender, CommitTrailers) {
  Stamp s{"host1", "alpha", "main", "abc123", "feat: stuff"};
  EXPECT_EQ(git::commit_trailers(s, TrailerScope::Agent),
            "Machine: host1\nProject: alpha\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
  // Project scope drops the Project line and leaves the others in their order.
  EXPECT_EQ(git::commit_trailers(s, TrailerScope::Project),
            "Machine: host1\nBranch: main\nHead-SHA: abc123\nHead-Subject: feat: stuff");
  EXPECT_EQ(git::commit_trailers(Stamp{"host1", "alpha", {}, {}, {}}, TrailerScope::Agent),
            "Machine: host1\nProject: alpha");
  EXPECT_EQ(git::commit_trailers(Stamp{"host1", "alpha", {}, {}, {}}, TrailerScope::Project),
            "Machine: host1");
  // A trailer takes one line, so only the subject's first line is used and the stray carriage
  // return after "main" is cut; the absent head id gives no line at all.
  Stamp multi{"h", "p", "main\r", {}, "first\nsecond\nthird"};
  EXPECT_EQ(git::commit_trailers(multi, TrailerScope::Agent),
            "Machine: h\nProject: p\nBranch: main\nHead-Subject: first");
  // Only trailing white space is cut. The machine line thus has three spaces after its colon: the
  // separator and the two that belong to the value.
  Stamp spaced{"  h  ", "p", {}, {}, "  lead kept, trail cut \t\r\nrest"};
  EXPECT_EQ(git::commit_trailers(spaced, TrailerScope::Project),
            "Machine:   h\nHead-Subject:   lead kept, trail cut");
}

TEST(StampRender, FrontMatter) {
  EXPECT_EQ(git::yaml_frontmatter(Stamp{"m", "p", "b", "abc", "s"}),
            "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  EXPECT_EQ(git::yaml_frontmatter(Stamp{"m", "p", {}, {}, {}}), "---\nmachine: m\nproject: p\n---\n");
  // An empty machine keeps its key and the space after the colon, unlike an absent optional field,
  // whose line is missing.
  EXPECT_EQ(git::yaml_frontmatter(Stamp{"", "p", {}, {}, {}}), "---\nmachine: \nproject: p\n---\n");

  struct Case {
    std::string subject;
    std::string line;
  };
  // A subject is quoted when plain YAML would misread it: a colon, a leading "#", quotes, or
  // spaces at either end. A backslash alone is harmless in a plain value, so back\slash stays as
  // it is; in c:\dir the colon forces quotes, and inside them the backslash must be doubled.
  const Case cases[] = {
      {"feat: refactor", R"(head_subject: "feat: refactor")"},
      {"#comment", R"(head_subject: "#comment")"},
      {"a \"quoted\" thing", R"(head_subject: "a \"quoted\" thing")"},
      {" leading", R"(head_subject: " leading")"},
      {"trailing ", R"(head_subject: "trailing ")"},
      {R"(back\slash)", R"(head_subject: back\slash)"},
      {R"(c:\dir)", R"(head_subject: "c:\\dir")"},
  };
  for (const auto& c : cases) {
    auto text = git::yaml_frontmatter(Stamp{"m", "p", {}, {}, c.subject});
    // The newlines on both sides make the whole line match, so missing quotes or extra text after
    // the value would be noticed.
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.subject << "\n" << text;
  }
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The ellipsis
// is the bytes E2 80 A6: the first is counted and the other two are not, giving 1.
std::size_t count_chars(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(StampRender, CapSubject72) {
  // The limit counts the text without the ellipsis: 73 letters become 72 and the mark, 73
  // characters in all, while exactly 72 stay untouched.
  EXPECT_EQ(git::cap_subject_72(std::string(73, 'a')), std::string(72, 'a') + "\u2026");
  EXPECT_EQ(git::cap_subject_72(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(git::cap_subject_72("first line\nsecond line"), "first line");
  // U+3000 is a wide space of three bytes, so trimming must know Unicode white space and not just
  // the ASCII kind.
  EXPECT_EQ(git::cap_subject_72("  padded \u3000\r\nnext"), "padded");
  EXPECT_EQ(git::cap_subject_72(""), "");

  // The opening words are 23 characters, so with 80 emojis the subject has 103. The cut after 72
  // keeps 49 emojis, and the ellipsis makes 73. Since an emoji takes four bytes, a limit counted
  // in bytes would give a different length.
  std::string emoji = "feat: \u2728 add 100 emojis ";
  for (int i = 0; i < 80; ++i) emoji += "\U0001F600";
  auto capped = git::cap_subject_72(emoji);
  EXPECT_EQ(count_chars(capped), 73u);
  EXPECT_TRUE(capped.ends_with("\U0001F600\u2026")) << capped;  // no character cut in half
  // The ellipsis is three bytes long; without it, what remains must be an unchanged beginning of
  // the subject.
  EXPECT_TRUE(emoji.starts_with(capped.substr(0, capped.size() - 3)));
}

// The system's host name, whatever the environment says: COMPUTERNAME is a
// Windows fact that only a Windows layer reads.
TEST(Hostname, IsTheSystemsHostName) {
  // The kernel's file ends with a newline that is not part of the name, so it is stripped before
  // comparing.
  std::string system_name = testenv::read_text("/proc/sys/kernel/hostname");
  while (!system_name.empty() && system_name.back() == '\n') system_name.pop_back();
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("box-1")}) {
    // The override is made anew in each round and ends with it, so one value cannot leak into the
    // next.
    testenv::ScopedEnv name("COMPUTERNAME", value);
    EXPECT_EQ(git::hostname(), system_name);
  }
}

}  // namespace
