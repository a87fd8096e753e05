/*
 * Compares what is read straight from a repository's files with what the git executable answers,
 * on real repositories built case by case in a temporary folder. One table holds the folders the
 * reading must answer by itself, the other those where it must give nothing. In both, the stamp
 * from stamp_at must equal the one built from git alone. The fixture's environment guards keep
 * outside configuration away, and guards made anew for each case contain what that case sets.
 */
#include "common/records/git_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/records/git.hpp"
#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace common::git_state {
// gtest finds these printers by the namespace of their argument, so they are declared there, ahead
// of the comparisons that use them. The bodies follow once show is defined.
void PrintTo(const HeadAnswers& a, std::ostream* os);
}  // namespace common::git_state
namespace common::git {
void PrintTo(const Stamp& s, std::ostream* os);
}  // namespace common::git

namespace {

namespace fs = std::filesystem;
namespace git = common::git;
using common::git_state::HeadAnswers;
using namespace std::chrono_literals;

// Bounds the git runs, so that a stuck git shows up as a failure and not as a test that never
// ends.
constexpr std::chrono::milliseconds kHang{testenv::kHangMs};

// The default value is a failure, which is also what a git that could not start or ran out of time
// gives.
struct GitRun {
  bool ok = false;
  std::string out;  // as git wrote it
};

// Keeps the exit status and the untouched output apart, since a failing query is an expected
// answer here. That is also why git's error text is discarded. The -C option has to stand before
// the subcommand.
GitRun git_raw(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnRequest request;
  request.program = "git";
  request.args = {"-C", platform::path_utf8(dir)};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stderr_mode = platform::OutputMode::Discard;
  request.time_limit = kHang;
  auto run = platform::run_captured(request);
  if (!run || run->timed_out) return {};
  return {run->status.success(), run->out};
}

// git's own line for a query: its output without the final line feed.
std::optional<std::string> git_line(const fs::path& dir, std::vector<std::string> args) {
  auto run = git_raw(dir, std::move(args));
  // No value means that git failed, which differs from a success with no text. Only one line feed
  // is taken off below, so other trailing blanks still count in the comparison.
  if (!run.ok) return std::nullopt;
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// Each answer comes from a run of its own, since they fail independently: on an unborn branch the
// top folder is known while the head is not, and in a bare repository it is the other way round.
HeadAnswers git_answers(const fs::path& dir) {
  HeadAnswers a;
  a.in_repository = git_raw(dir, {"rev-parse", "--git-dir"}).ok;
  a.top_level = git_line(dir, {"rev-parse", "--show-toplevel"});
  a.head = git_line(dir, {"rev-parse", "HEAD"});
  a.abbrev_ref = git_line(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  a.subject = git_line(dir, {"log", "-1", "--pretty=%s"});
  return a;
}

// Values are quoted and a missing one is not, so trailing blanks show and no text can pass for a
// failure.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(fails)"; }

std::string show(const HeadAnswers& a) {
  return "repo=" + std::to_string(a.in_repository) + " top=" + show(a.top_level) +
         " head=" + show(a.head) + " abbrev=" + show(a.abbrev_ref) + " subject=" + show(a.subject);
}

}  // namespace

namespace common::git_state {
void PrintTo(const HeadAnswers& a, std::ostream* os) { *os << show(a); }
}  // namespace common::git_state
namespace common::git {
void PrintTo(const Stamp& s, std::ostream* os) { *os << s.event_attrs(); }
}  // namespace common::git

namespace {

// Binary mode keeps the bytes as given, and a file already there is replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every fixture is made with the git executable in a folder of the test's
// own, with no configuration of the user's or the system's.
class GitStateTest : public ::testing::Test {
 protected:
  // Must stay the first member: the guards below take its path, and members are initialised in the
  // order of declaration.
  testenv::TempDir tmp;
  testenv::ScopedEnv home{"HOME", platform::path_utf8(tmp.path())};
  testenv::ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testenv::ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
  // Stops git's upward search at the temporary folder. Otherwise a repository somewhere above it
  // would answer for folders that are meant to have none.
  testenv::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", platform::path_utf8(tmp.path())};
  // This variable and the next would override the repository found from the folder, so both are
  // taken out.
  testenv::ScopedEnv git_dir{"GIT_DIR", std::nullopt};
  testenv::ScopedEnv work_tree{"GIT_WORK_TREE", std::nullopt};

  // The ASSERT ends only this helper, and the code that called it runs on. The test loops
  // therefore look for a fatal failure after building each case.
  void git_ok(const fs::path& dir, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    auto r = git::run_git(args, input.empty() ? std::nullopt : std::optional(input), kHang);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Returns a value and so cannot ASSERT; a failure is recorded and gives an empty string. Callers
  // splice the result into headers and paths, so it has to come without a final line feed.
  std::string git_out(const fs::path& dir, std::vector<std::string> args,
                      const std::string& input = "") {
    args.insert(args.begin(), {"-C", platform::path_utf8(dir)});
    auto r = git::run_git(args, input.empty() ? std::nullopt : std::optional(input), kHang);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : "";
  }

  // Makes one empty commit for each subject, the last one being the head; no subjects leave the
  // branch unborn. The branch name is given outright because craft_head writes to refs/heads/main.
  fs::path repo(const std::string& name, const std::vector<std::string>& subjects) {
    auto dir = tmp.path() / name;
    fs::create_directories(dir);
    git_ok(dir, {"init", "-q", "-b", "main"});
    for (const auto& s : subjects) git_ok(dir, {"commit", "-q", "--allow-empty", "-m", s});
    return dir;
  }

  // A repository whose head commit on main is one of exactly these headers
  // and message.
  fs::path crafted(const std::string& name, const std::string& extra_headers,
                   const std::string& message) {
    // The base commit is needed, as craft_head takes the current head as the parent.
    auto r = repo(name, {"base"});
    craft_head(r, extra_headers, message);
    return r;
  }

  // Puts a commit of exactly `text` (headers and message) on main.
  void craft_head(const fs::path& dir, const std::string& extra_headers,
                  const std::string& message) {
    // Given no entries, mktree writes the empty tree, so the commit below points at a tree that
    // exists.
    const std::string empty_tree = git_out(dir, {"mktree"});
    const std::string parent = git_out(dir, {"rev-parse", "HEAD"});
    // The extra headers must be empty or end with a line feed. The line feed after them then makes
    // the blank line that parts headers from message.
    const std::string text = "tree " + empty_tree + "\nparent " + parent +
                             "\nauthor A <a@example.invalid> 1700000000 +0000\n"
                             "committer A <a@example.invalid> 1700000000 +0000\n" +
                             extra_headers + "\n" + message;
    // A normal commit would tidy the message and choose the headers. This stores the bytes as they
    // are, and --literally skips the format check.
    const std::string id =
        git_out(dir, {"hash-object", "-t", "commit", "-w", "--literally", "--stdin"}, text);
    git_ok(dir, {"update-ref", "refs/heads/main", id});
  }

  // A repository whose head commit is packed as a delta against a commit of
  // another branch, its base given by offset or by id.
  fs::path deltified(const std::string& name, bool offsets) {
    auto r = repo(name, {});
    std::string body;
    // The long shared body makes a delta between the two commits worthwhile.
    for (int i = 0; i < 60; ++i)
      body += "A line of the body that repeats, number " + std::to_string(i) + ".\n";
    git_ok(r, {"commit", "-q", "--allow-empty", "-m", "short", "-m", body});
    git_ok(r, {"commit", "-q", "--allow-empty", "-m", "longer subject", "-m", body + "more\n"});
    // Git prefers the larger object as the base, so the longer commit should stay whole and the
    // shorter one become the delta. The branch keeps the longer one in the pack while main goes
    // back to the shorter.
    git_ok(r, {"branch", "keep"});
    git_ok(r, {"reset", "-q", "--hard", "HEAD~1"});
    // With true the delta names its base by offset, with false by id. The -f makes git work out
    // the deltas afresh.
    git_ok(r, {"-c", std::string("repack.useDeltaBaseOffset=") + (offsets ? "true" : "false"),
               "repack", "-a", "-d", "-f", "-q", "--depth=50", "--window=250"});
    // With no loose copies left, the commit can only be read from the pack.
    git_ok(r, {"prune-packed"});
    const std::string head = git_out(r, {"rev-parse", "HEAD"});
    std::string idx;
    for (const auto& e : fs::directory_iterator(r / ".git" / "objects" / "pack")) {
      if (e.path().extension() == ".idx") idx = platform::path_utf8(e.path());
    }
    const std::string listing = git_out(r, {"verify-pack", "-v", idx});
    // "<id> commit <size> <size in pack> <offset> <depth> <base>"
    const auto line = listing.find(head + " commit");
    EXPECT_NE(line, std::string::npos);
    // Deltas alone have a depth column, and 1 means one step to a whole base. If git chose
    // otherwise, the case would pass without testing a delta, so it fails here instead.
    EXPECT_NE(listing.substr(line, listing.find('\n', line) - line).find(" 1 "), std::string::npos)
        << "the head commit is not a delta:\n"
        << listing;
    return r;
  }

  // The first two digits of an id name the folder and the rest the file: ab12... lies at
  // objects/ab/12... This holds where .git is a folder, not a file.
  std::string loose_path(const fs::path& dir, const std::string& id) {
    return platform::path_utf8(dir / ".git" / "objects" / id.substr(0, 2) / id.substr(2));
  }
};

struct Case {
  std::string name;
  // Called inside the loop, once the guards for that case stand, and not while the table is built.
  std::function<fs::path()> make;  // the folder to ask about
  // Only the head commit is in doubt: the branch is still read from the files.
  bool branch_read = false;
};

// The answers read from the files are git's own, on every kind of
// repository; and so is every stamp built from them.
TEST_F(GitStateTest, AnswersAreGitsOwnOnEveryKindOfRepository) {
  const std::vector<Case> cases = {
      {"top folder of a work tree",
       [&] {
         return repo("plain", {"first", "feat: second"});
       }},
      {"subfolder of a work tree",
       [&] {
         auto r = repo("sub", {"first"});
         fs::create_directories(r / "a" / "b");
         return r / "a" / "b";
       }},
      {"detached head",
       [&] {
         auto r = repo("detached", {"one", "two"});
         // HEAD now holds an id and no branch name, so git's symbolic-ref fails and the branch
         // answer must be the empty one.
         git_ok(r, {"checkout", "-q", "--detach", "HEAD~1"});
         return r;
       }},
      {"unborn branch", [&] { return repo("unborn", {}); }},
      {"nested branch name",
       [&] {
         auto r = repo("nested", {"one"});
         git_ok(r, {"checkout", "-q", "-b", "feature/x/y"});
         return r;
       }},
      {"branch name a tag also has",
       [&] {
         auto r = repo("ambiguous", {"one"});
         git_ok(r, {"checkout", "-q", "-b", "v1"});
         // The short name v1 now fits two refs, so git answers heads/v1 to tell them apart.
         git_ok(r, {"tag", "v1"});
         return r;
       }},
      {"branch name a remote also has",
       [&] {
         auto origin = repo("origin-amb", {"one"});
         git_ok(tmp.path(), {"clone", "-q", platform::path_utf8(origin), "clone-amb"});
         auto r = tmp.path() / "clone-amb";
         // The clone has refs/remotes/origin/HEAD, which the short name origin also leads to, so
         // this branch name is ambiguous as well.
         git_ok(r, {"checkout", "-q", "-b", "origin"});
         return r;
       }},
      {"linked worktree",
       [&] {
         auto r = repo("main-wt", {"one"});
         // A linked worktree has a .git file in place of the folder, and a HEAD of its own, but
         // shares branches and objects with the main repository.
         git_ok(r, {"worktree", "add", "-q", "-b", "side",
                    platform::path_utf8(tmp.path() / "linked")});
         git_ok(tmp.path() / "linked", {"commit", "-q", "--allow-empty", "-m", "on the side"});
         return tmp.path() / "linked";
       }},
      {"inside a linked worktree's git folder",
       [&] {
         auto r = repo("main-wt2", {"one"});
         git_ok(r, {"worktree", "add", "-q", "-b", "side2",
                    platform::path_utf8(tmp.path() / "linked2")});
         // Git names this folder after the last part of the worktree's path.
         return r / ".git" / "worktrees" / "linked2";
       }},
      {"submodule",
       [&] {
         auto inner = repo("inner", {"inner commit"});
         auto outer = repo("outer", {"outer commit"});
         // By default git refuses to clone a submodule from a local path; the setting allows it
         // for this one run.
         git_ok(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                        platform::path_utf8(inner), "mod"});
         fs::create_directories(outer / "mod" / "deep");
         return outer / "mod" / "deep";
       }},
      {"submodule's git folder",
       [&] {
         auto inner = repo("inner2", {"inner commit"});
         auto outer = repo("outer2", {"outer commit"});
         git_ok(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                        platform::path_utf8(inner), "mod"});
         // The config in this folder points back to the submodule's work tree through
         // core.worktree.
         return outer / ".git" / "modules" / "mod";
       }},
      {"packed refs only",
       [&] {
         auto r = repo("packed-refs", {"one", "two"});
         // An annotated tag adds a line to packed-refs that starts with ^ and holds the commit
         // behind the tag, which is no ref of its own.
         git_ok(r, {"tag", "-a", "-m", "t", "rel"});
         git_ok(r, {"pack-refs", "--all", "--prune"});
         // Proves that the branch can now be found in packed-refs only.
         EXPECT_FALSE(fs::exists(r / ".git" / "refs" / "heads" / "main"));
         return r;
       }},
      {"packed commit",
       [&] {
         auto r = repo("packed", {"one", "two", "three"});
         git_ok(r, {"repack", "-a", "-d", "-q"});
         git_ok(r, {"prune-packed"});
         const std::string head = git_out(r, {"rev-parse", "HEAD"});
         EXPECT_FALSE(fs::exists(loose_path(r, head)));
         return r;
       }},
      {"deltified commit (offset deltas)", [&] { return deltified("ofs", true); }},
      {"deltified commit (reference deltas)", [&] { return deltified("refd", false); }},
      {"shallow clone",
       [&] {
         auto origin = repo("deep", {"one", "two", "three"});
         git_ok(tmp.path(), {"clone", "-q", "--depth", "1", "file://" + platform::path_utf8(origin),
                             "shallow"});
         return tmp.path() / "shallow";
       }},
      {"bare repository",
       [&] {
         auto origin = repo("for-bare", {"one", "bare head"});
         git_ok(tmp.path(), {"clone", "-q", "--bare", platform::path_utf8(origin), "bare.git"});
         return tmp.path() / "bare.git";
       }},
      {"inside a git folder",
       [&] {
         auto r = repo("gitfolder", {"one"});
         return r / ".git" / "refs";
       }},
      {"work tree with core.bare set",
       [&] {
         auto r = repo("said-bare", {"one"});
         git_ok(r, {"config", "core.bare", "true"});
         return r;
       }},
      {"a folder that is no repository",
       [&] {
         auto d = tmp.path() / "nothing" / "here";
         fs::create_directories(d);
         return d;
       }},
      {"a broken .git folder is passed over",
       [&] {
         auto r = repo("outer-of-broken", {"outer"});
         // An empty .git folder is no repository, so the search goes on upwards and finds the
         // outer one.
         fs::create_directories(r / "inner" / ".git");
         return r / "inner";
       }},
      {"below the ceiling",
       [&] {
         auto r = repo("ceiling", {"one"});
         fs::create_directories(r / "below");
         // With the repository itself as a ceiling, the search from below stops before reaching
         // it, and the answer is that there is no repository.
         platform::env::set("GIT_CEILING_DIRECTORIES",
                            platform::path_utf8(tmp.path()) + ":" + platform::path_utf8(r));
         return r / "below";
       }},
      {"a symbolic link to a subfolder",
       [&] {
         auto r = repo("linked-to", {"one"});
         fs::create_directories(r / "deep");
         // The search must climb from the link's target, since nothing above the link itself is a
         // repository.
         fs::create_directory_symlink(r / "deep", tmp.path() / "the-link");
         return tmp.path() / "the-link";
       }},
      {"multi-line subject",
       [&] {
         auto r = repo("multi", {"base"});
         // Verbatim keeps the trailing blanks. Git's subject is all lines up to the first blank
         // one, trimmed and joined: "first line second line".
         git_ok(r, {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m",
                    "first line  \nsecond line\n\nbody"});
         return r;
       }},
      {"CRLF subject",
       [&] {
         // Lines holding only blanks and a carriage return count as blank, so the subject starts
         // on the third line.
         return crafted("crlf", "", "\r\n  \r\nsubject one\r\nsubject two \t\r\n\r\nbody\r\n");
       }},
      {"non-UTF-8 subject", [&] { return crafted("latin", "", "caf\xe9 au lait\n"); }},
      {"encoding header naming UTF-8",
       [&] { return crafted("enc", "encoding utf-8\n", "na\xc3\xafve subject\n"); }},
      {"empty message", [&] { return crafted("empty-msg", "", ""); }},
      {"signed-looking header lines",
       [&] {
         // Lines that start with a space continue the header. One of them is a lone space, which
         // must not be taken for the blank line before the message.
         return crafted(
             "gpgsig",
             "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n",
             "signed subject\n");
       }},
      {"includes that set nothing the answers depend on",
       [&] {
         auto r = repo("includes", {"one"});
         write_file(tmp.path() / "ident.cfg", "[user]\n\temail = someone@example.invalid\n");
         // The relative path is looked up beside global.cfg, and git passes over an included file
         // that is missing.
         write_file(tmp.path() / "global.cfg", "[includeIf \"gitdir:" + platform::path_utf8(r) +
                                                   "/\"]\n\tpath = ident.cfg\n"
                                                   "[include]\n\tpath = missing.cfg\n");
         platform::env::set("GIT_CONFIG_GLOBAL", platform::path_utf8(tmp.path() / "global.cfg"));
         // Relative to the folder of the config file: from .git, two steps up lead to the
         // temporary folder and its ident.cfg.
         git_ok(r, {"config", "include.path", "../../ident.cfg"});
         return r;
       }},
      {"HEAD through two symbolic refs",
       [&] {
         auto r = repo("alias", {"one"});
         git_ok(r, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         // HEAD names alias and alias names main, so the id is reached only at the second step.
         git_ok(r, {"symbolic-ref", "HEAD", "refs/heads/alias"});
         return r;
       }},
      {"branch named like a file of the git folder",
       [&] {
         auto r = repo("config-branch", {"one"});
         // Git first tries a short name as a file directly in the git folder, and .git/config
         // exists without being a ref.
         git_ok(r, {"checkout", "-q", "-b", "config"});
         return r;
       }},
      {"branch and folder names beyond ASCII, with spaces",
       [&] {
         auto r = repo("caf\xc3\xa9 with space", {"one"});
         git_ok(r, {"checkout", "-q", "-b", "fonctionnalit\xc3\xa9"});
         return r;
       }},
      {"subfolder of a linked worktree",
       [&] {
         auto r = repo("main-wt3", {"one"});
         git_ok(r,
                {"worktree", "add", "-q", "--detach", platform::path_utf8(tmp.path() / "linked3")});
         fs::create_directories(tmp.path() / "linked3" / "in");
         return tmp.path() / "linked3" / "in";
       }},
      {"long subject cut in the stamp",
       [&] { return repo("long", {std::string(100, 'x') + " \xe2\x80\x94 tail"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv keep_ceiling("GIT_CEILING_DIRECTORIES", platform::path_utf8(tmp.path()));
    testenv::ScopedEnv keep_global("GIT_CONFIG_GLOBAL", "/dev/null");
    const fs::path dir = c.make();
    if (HasFatalFailure()) return;
    const auto read = common::git_state::read_head(dir);
    ASSERT_TRUE(read) << "fell back to git";
    const HeadAnswers expected = git_answers(dir);
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(git::stamp_at(dir, kHang), git::stamp_from_git(dir, kHang));

    // Two layers: the outer one says whether the files gave an answer, the inner one is empty
    // where git has no branch to name.
    const auto branch = common::git_state::read_symbolic_short(dir);
    ASSERT_TRUE(branch) << "branch fell back to git";
    EXPECT_EQ(*branch, git_line(dir, {"symbolic-ref", "--short", "-q", "HEAD"}));
  }
}

// Where the files leave any doubt the reading gives nothing, and the stamp
// is git's all the same.
TEST_F(GitStateTest, FallsBackToGitWhereTheFilesLeaveDoubt) {
  std::vector<Case> cases = {
      {"GIT_DIR in the environment",
       [&] {
         auto r = repo("env-dir", {"one"});
         platform::env::set("GIT_DIR", platform::path_utf8(r / ".git"));
         // The folder asked about is no repository; git finds one through the variable alone.
         return tmp.path();
       }},
      {"GIT_WORK_TREE in the environment",
       [&] {
         auto r = repo("env-wt", {"one"});
         platform::env::set("GIT_WORK_TREE", platform::path_utf8(tmp.path()));
         return r;
       }},
      {"sha256 objects",
       [&] {
         auto dir = tmp.path() / "sha256";
         fs::create_directories(dir);
         // Ids are 64 digits long here instead of 40. The format is fixed at init, so the repo
         // helper cannot be used.
         git_ok(dir, {"init", "-q", "-b", "main", "--object-format=sha256"});
         git_ok(dir, {"commit", "-q", "--allow-empty", "-m", "long ids"});
         return dir;
       }},
      {"reftable refs",
       [&] {
         auto r = repo("reftable", {"one"});
         // Raised before the extension is named, because extensions belong to format version 1.
         git_ok(r, {"config", "core.repositoryformatversion", "1"});
         git_ok(r, {"config", "extensions.refStorage", "reftable"});
         return r;
       }},
      {"an included file that sets what the answers depend on",
       [&] {
         auto r = repo("include", {"one"});
         // This key decides how git shortens ambiguous names, so it bears on the branch answer,
         // unlike the identity included in the previous test.
         write_file(tmp.path() / "more.cfg", "[core]\n\twarnAmbiguousRefs = false\n");
         git_ok(r, {"config", "include.path", platform::path_utf8(tmp.path() / "more.cfg")});
         return r;
       }},
      {"a .git file pointing nowhere",
       [&] {
         auto d = tmp.path() / "dangling";
         fs::create_directories(d);
         // Unlike an empty .git folder, a .git file that leads nowhere makes git stop with an
         // error instead of searching further up.
         write_file(d / ".git", "gitdir: " + platform::path_utf8(tmp.path() / "gone") + "\n");
         return d;
       }},
      {"a damaged head commit",
       [&] {
         auto r = repo("damaged", {"one", "two"});
         const std::string head = git_out(r, {"rev-parse", "HEAD"});
         // Git stores loose objects read-only, so the file has to be made writable before it is
         // overwritten.
         fs::permissions(loose_path(r, head), fs::perms::owner_all);
         write_file(loose_path(r, head), "not zlib at all");
         return r;
       },
       true},
      {"a missing parent commit",
       [&] {
         auto r = repo("orphaned", {"one", "two"});
         const std::string parent = git_out(r, {"rev-parse", "HEAD~1"});
         // The head commit itself stays readable; only the object it names as its parent is gone.
         fs::remove(loose_path(r, parent));
         return r;
       },
       true},
      {"a pack index of version 1",
       [&] {
         auto r = repo("idx-v1", {"one", "two"});
         git_ok(r, {"repack", "-a", "-d", "-q"});
         git_ok(r, {"prune-packed"});
         for (const auto& e : fs::directory_iterator(r / ".git" / "objects" / "pack")) {
           if (e.path().extension() != ".pack") continue;
           fs::path idx = e.path();
           idx.replace_extension(".idx");
           // Git writes version 2 by default, so the index is removed and rebuilt from the same
           // pack in the older form.
           fs::remove(idx);
           git_ok(r, {"index-pack", "--index-version=1", "-o", platform::path_utf8(idx),
                      platform::path_utf8(e.path())});
         }
         return r;
       },
       true},
      {"a tag object in place of the head commit",
       [&] {
         auto r = repo("tag-head", {"one"});
         git_ok(r, {"tag", "-a", "-m", "annotated", "t1"});
         // For an annotated tag rev-parse gives the id of the tag object, not of the commit. HEAD
         // is then detached, so the branch answer is plainly none.
         write_file(r / ".git" / "HEAD", git_out(r, {"rev-parse", "t1"}) + "\n");
         return r;
       },
       true},
      {"an encoding header git re-encodes",
       [&] { return crafted("latin1", "encoding ISO-8859-1\n", "caf\xe9\n"); }, true},
      {"replace refs",
       [&] {
         auto r = repo("replaced", {"one", "two"});
         // Git now shows the content of the first commit under the id of the second, which the
         // object's own bytes do not reveal.
         git_ok(r, {"replace", "HEAD", "HEAD~1"});
         return r;
       },
       true},
  };
  // Only root can give files away. The change of owner comes last in the case, as git by default
  // refuses to work in another user's repository.
  if (::geteuid() == 0) {
    cases.push_back({"a repository of another user", [&] {
                       auto r = repo("foreign", {"one"});
                       auto run = testenv::run("/bin/chown",
                                               {"-R", "65534:65534", platform::path_utf8(r)});
                       EXPECT_EQ(run.status, 0) << run.err;
                       return r;
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases above set these two variables, and a leftover would redirect the cases that follow.
    testenv::ScopedEnv keep_dir("GIT_DIR", std::nullopt);
    testenv::ScopedEnv keep_tree("GIT_WORK_TREE", std::nullopt);
    const fs::path dir = c.make();
    if (HasFatalFailure()) return;
    // The message is evaluated only when the check fails, which is when there is a value to show.
    EXPECT_FALSE(common::git_state::read_head(dir)) << show(*common::git_state::read_head(dir));
    const auto branch = common::git_state::read_symbolic_short(dir);
    if (c.branch_read) {
      ASSERT_TRUE(branch);
      EXPECT_EQ(*branch, git_line(dir, {"symbolic-ref", "--short", "-q", "HEAD"}));
    } else {
      EXPECT_FALSE(branch);
    }
    // Whoever asks for the stamp must not notice the fallback: the result is git's although the
    // files gave none.
    EXPECT_EQ(git::stamp_at(dir, kHang), git::stamp_from_git(dir, kHang));
  }
}

}  // namespace
