/*
 * Tests of live::context, run against plain strings and real files in a temporary home. Front
 * matter parsing, pulse log stripping and marker name encoding are checked through tables of input
 * and expected output. The other tests use fixtures built on testenv::LiveHome: they store a
 * context, a project slice or a drop file on disk, call the library, then look at both the
 * returned value and the files left behind. The files carry state between calls, so a pending
 * section stored by one call is part of the body the next call shows. Payload checks allow for
 * timed git queries by composing again when fields are absent.
 */
#include "live/context/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctx = live::context;
using common::git::Stamp;
using testenv::count_of;
using testenv::read_text;
using testenv::ScopedEnv;

// An absent stamp field, which differs from a field that is present but empty: in the table below
// a bare `branch: ` line reads as "", while no branch line at all reads as kNone.
const std::optional<std::string> kNone;

// ---- front matter ----

TEST(FrontMatter, ReadTable) {
  // One row: nullopt in `expected` means the text is not accepted as a stamp block at all, not
  // that some of its fields are unset.
  struct Case {
    std::string text;
    std::optional<Stamp> expected;
  };
  // The two texts bracket the limit on lines between the fences. The keys machine, project and a
  // to h make ten lines, which still parse; adding i makes eleven and the whole block is refused.
  const std::string ten_lines =
      "---\nmachine: m\nproject: p\na: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\nh: 8\n---\nbody\n";
  const std::string eleven_lines =
      "---\nmachine: m\nproject: p\na: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\nh: 8\ni: "
      "9\n---\nbody\n";
  const std::vector<Case> cases = {
      {"---\nmachine: hostA\nproject: proj\nbranch: main\nhead_sha: abcdef1234\nhead_subject: a "
       "subject\n---\nbody\n",
       Stamp{"hostA", "proj", "main", "abcdef1234", "a subject"}},
      {"---\nmachine: m\nproject: p\n---\nbody\n", Stamp{"m", "p", kNone, kNone, kNone}},
      {"---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\nbody\n",
       Stamp{"m", "p", kNone, kNone, "feat: refactor"}},
      {ten_lines, Stamp{"m", "p", kNone, kNone, kNone}},
      {eleven_lines, std::nullopt},
      {"---\nmachine: m\nrandom prose text\nproject: p\n---\nbody\n", std::nullopt},
      {"---\nmachine: m\nproject: p\nno-closing-fence\n", std::nullopt},
      {"# Heading\nbody\n", std::nullopt},
      {"---\nmachine:m\nproject: p\n---\n", std::nullopt},
      {"---\nMachine: m\nproject: p\n---\n", std::nullopt},
      {"---\nhead-sha: x\nmachine: m\nproject: p\n---\n", std::nullopt},
      {"---\nsha1: x\nmachine: m\nproject: p\n---\n", std::nullopt},
      {"---\nmachine: m\n---\n", std::nullopt},
      // Unknown keys are dropped, the later of two lines wins, a value is not
      // trimmed.
      {"---\nother: x\nmachine: a\nmachine: b\nproject:  p\n---\n",
       Stamp{"b", " p", kNone, kNone, kNone}},
      {"---\nmachine: \nproject: p\nbranch: \n---\n", Stamp{"", "p", "", kNone, kNone}},
      {"---\nmachine: m\nproject: p\nhead_subject: \"say \\\"hi\\\" c:\\\\d\"\n---\n",
       Stamp{"m", "p", kNone, kNone, "say \"hi\" c:\\d"}},
      {"---\nmachine: a\\nb\nproject: \"x\\ny:\"\n---\n",
       Stamp{"a\\nb", "x\\ny:", kNone, kNone, kNone}},
      {"---\nmachine: \"\nproject: p\n---\n", Stamp{"\"", "p", kNone, kNone, kNone}},
      // Blank lines are skipped but counted; "---\n---\n" alone is no block.
      {"---\n\nmachine: m\n\nproject: p\n---\n", Stamp{"m", "p", kNone, kNone, kNone}},
      {"---\n---\n", std::nullopt},
      {"---\r\nmachine: m\r\nproject: p\r\n---\r\nbody\r\n", std::nullopt},
      {" ---\nmachine: m\nproject: p\n---\n", std::nullopt},
      {"---\nmachine: m\nproject: p\r\n---\n", Stamp{"m", "p\r", kNone, kNone, kNone}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx::parse_yaml_frontmatter_text(c.text), c.expected) << c.text;
  }
}

// Ties the writer in common::git to the reader here: whatever the writer quotes or escapes, the
// reader must undo exactly. A change to either side's quoting has to keep this test passing.
TEST(FrontMatter, RoundTripOfWrittenStamps) {
  // The values are ones that plain `key: value` text could garble: colons, a leading hash, quotes,
  // trailing backslashes, outer spaces, a tab and non-ASCII text. The row of unset fields and the
  // row of empty strings must come back different from each other.
  const std::vector<Stamp> stamps = {
      {"host", "proj", "main", "0123abcd", "fix: the build"},
      {"host", "proj", kNone, kNone, kNone},
      {"h:1", "#tag", "feature/x", "", "say \"hi\""},
      {"back\\slash", "\\\"", "ends\\", "\"", "\\\\"},
      {" lead", "trail ", " both ", "a # b", "x: y: z"},
      {"", "", "", "", ""},
      {"caf\u00e9", "\u65e5\u672c", "tab\there", "--output=x", "\u2026"},
  };
  for (const auto& stamp : stamps) {
    const std::string text = common::git::yaml_frontmatter(stamp) + "body\n";
    EXPECT_EQ(ctx::parse_yaml_frontmatter_text(text), stamp) << text;
    // Getting back exactly "body\n" shows that stripping ends right after the newline of the
    // closing fence, neither leaving a blank line nor eating into the body.
    EXPECT_EQ(ctx::strip_frontmatter(text), "body\n") << text;
  }
}

// Stripping is looser than parsing: it asks for an opening and a closing fence but does not judge
// the lines between them. Without a closing fence, or with CRLF fences, the text comes back
// unchanged.
TEST(FrontMatter, StripAndFile) {
  EXPECT_EQ(ctx::strip_frontmatter("# heading\nbody"), "# heading\nbody");
  EXPECT_EQ(ctx::strip_frontmatter("---\nm: a\nno fence"), "---\nm: a\nno fence");
  EXPECT_EQ(ctx::strip_frontmatter("---\nm: a\nb: c\n---\nbody\n"), "body\n");
  // A horizontal rule pair is taken for a block all the same.
  EXPECT_EQ(ctx::strip_frontmatter("---\nsome prose\n---\nrest"), "rest");
  EXPECT_EQ(ctx::strip_frontmatter("---\r\nx: y\r\n---\r\n"), "---\r\nx: y\r\n---\r\n");

  testenv::TempDir tmp;
  // The marker comment stands after the closing fence, so it belongs to the body: stripping the
  // front matter leaves it as the first line. Removing it is left to the payload, as
  // AllBlocksInOrder checks.
  const std::string marked =
      "---\nmachine: hostA\nproject: proj\nbranch: main\nhead_sha: abc123\n---\n"
      "<!-- zut:source=direct zut:routed_at=2026-05-22T18:30:00+00:00 -->\nbody\n";
  testenv::write_file(tmp.path() / "marked.md", marked);
  auto stamp = ctx::parse_yaml_frontmatter(tmp.path() / "marked.md");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->machine, "hostA");
  EXPECT_EQ(stamp->project, "proj");
  EXPECT_TRUE(ctx::strip_frontmatter(marked).starts_with("<!-- zut:source=direct"));
  // For the file reader a missing file is the same as a file without a stamp: nullopt, with no
  // error to handle.
  EXPECT_EQ(ctx::parse_yaml_frontmatter(tmp.path() / "missing.md"), std::nullopt);
  // The byte E9 followed by a newline is not valid UTF-8, so the file has no stamp even though its
  // fences and keys are well formed.
  testenv::write_file(tmp.path() / "latin1.md", "---\nmachine: caf\xe9\nproject: p\n---\n");
  EXPECT_EQ(ctx::parse_yaml_frontmatter(tmp.path() / "latin1.md"), std::nullopt);
}

// ---- pulse log ----

TEST(PulseLog, StripTable) {
  const std::string pending = "## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n";
  // Blank lines before a log that ends the text go with it: "running\n\n## Pulse Log..." becomes
  // "running\n". A text that is nothing but a log therefore shrinks to a single newline, not to
  // the empty string. When another section follows, the blank line before the log is kept and now
  // separates the neighbours, as in the Post-Signoff row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"\n" + pending + "## Pulse Log (gen 5)\nlog content\n", "\n" + pending},
      {"## Pulse Log (gen 5)\nlog content\n", "\n"},
      // Only its own section goes: what follows it stays.
      {"## Pulse Log (gen 5)\nlog content\n" + pending, pending},
      {"## Status\nok\n\n## Pulse Log (gen2)\np1\n\n## Post-Signoff Amendment (t)\n---\nmachine: "
       "m\n"
       "---\nnote\n",
       "## Status\nok\n\n## Post-Signoff Amendment (t)\n---\nmachine: m\n---\nnote\n"},
      {"a\n## Pulse Log (gen1)\nx\n## Pulse Log (gen2)\ny\n## Next\nz\n## Pulse Log (gen3)\nw\n",
       "a\n## Next\nz\n"},
      // Only a heading at the first byte of a line counts.
      {"a ## Pulse Log (gen1)\n  ## Pulse Log (gen2)\n## pulse log (gen3)\n",
       "a ## Pulse Log (gen1)\n  ## Pulse Log (gen2)\n## pulse log (gen3)\n"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ctx::strip_pulse_log(text), expected) << text;
  }
}

TEST(DriftDirective, FixedText) {
  // The size in bytes and the number of lines pin the directive's text, so an edit to the wording
  // has to be matched here on purpose.
  EXPECT_EQ(ctx::DRIFT_DIRECTIVE.size(), 472u);
  EXPECT_EQ(count_of(std::string(ctx::DRIFT_DIRECTIVE), "\n"), 12u);
  EXPECT_TRUE(ctx::DRIFT_DIRECTIVE.ends_with("-->\n"));
  // The same prefix opens the error that an amendment returns when there is no stored context; see
  // Amendment.Refusals.
  EXPECT_EQ(ctx::NO_CONTEXT_PREFIX, "NO-CONTEXT:");
}

// ---- payload ----

class Payload : public testenv::LiveHome {
 protected:
  // The payload, which must not be refused. The stamp's git queries have a
  // 500 ms limit that a loaded machine can trip, leaving fields out; such a
  // payload is taken again (`settle`: inside this repository, where every
  // field is known).
  std::optional<std::string> payload(const std::string& id = "alpha", bool settle = true) {
    return settled(&ctx::download_payload, id, settle);
  }
  // The same as payload(), but composed for injection, the variant that leaves out the pulse log.
  // It waits for a complete stamp each time, so it suits tests that run inside the repository.
  std::optional<std::string> injected(const std::string& id = "alpha") {
    return settled(&ctx::download_payload_for_injection, id, true);
  }
  // Composes up to ten times, until the current stamp shows branch, head and subject. The last
  // payload is returned even if it never became complete, so the caller's own check fails with the
  // text at hand. A refusal records a failure and gives nullopt; nothing stored ends the loop at
  // once, since there is no stamp to wait for.
  template <class F>
  std::optional<std::string> settled(F compose, const std::string& id, bool settle) {
    // Matches three attributes in the order they are written, with `main` fixed. The subject's
    // value is left open because tests add commits with other subjects.
    const std::string complete = " branch=\"main\" head_sha=\"" + head() + "\" head_subject=\"";
    std::optional<std::string> last;
    for (int attempt = 0; attempt < 10; ++attempt) {
      // The result has two layers: the outer one tells a refusal from success, the inner one tells
      // a payload from nothing stored.
      auto p = compose(id);
      EXPECT_TRUE(p) << (p ? "" : p.error());
      if (!p) return std::nullopt;
      last = *p;
      if (!settle || !last) break;
      // The search is held to the line of the current stamp. The stored stamp's own tag carries
      // the same attributes and would otherwise make an incomplete payload look finished.
      auto at = last->find("<current ");
      if (at != std::string::npos &&
          last->substr(at, last->find('\n', at) - at).find(complete) != std::string::npos) {
        break;
      }
    }
    return last;
  }
  // The stamp of this repository as the payload sees it.
  Stamp here() { return Stamp{machine_, project_, "main", head(), "first"}; }
  // Where the store keeps the project's slice of `id` (under the project's
  // store name).
  fs::path project_slice(const std::string& project, const std::string& id) {
    return common::kezery::project_worktree_path(project) / (id + ".md");
  }
};

// An agent with nothing stored is a success without a payload, not an error; the helpers would
// record a failure for an error.
TEST_F(Payload, NothingStoredGivesNone) {
  EXPECT_EQ(payload(), std::nullopt);
  EXPECT_EQ(injected(), std::nullopt);
}

// A memory format file is enough for a payload without any stored context. There is no
// psyche-stamp then, because that tag comes from the front matter of the stored context.
TEST_F(Payload, MemoryFormatAlone) {
  write(worktree("alpha") / "memformat.xml", "<fmt/>");
  auto p = payload();
  ASSERT_TRUE(p);
  // The closing tag follows the file's last byte directly; no newline is put in when the file
  // lacks one.
  EXPECT_TRUE(p->starts_with("<memformat>\n<fmt/></memformat>\n\n<current ")) << *p;
  EXPECT_EQ(p->find("<psyche-stamp"), std::string::npos);
  EXPECT_TRUE(p->ends_with("/>\n")) << *p;

  // An empty format file still yields a payload rather than none.
  write(worktree("beta") / "memformat.xml", "");
  EXPECT_TRUE(payload("beta"));
}

// With no front matter in the stored text there is no stored stamp to compare, so the payload
// opens with the current stamp, both counts read 0, and the body follows on the next line.
TEST_F(Payload, LiveContextWithoutFrontMatter) {
  store_context("alpha", "## Status\nrunning\n");
  auto p = payload();
  ASSERT_TRUE(p);
  EXPECT_TRUE(
      p->starts_with("<current machine=\"" + machine_ + "\" project=\"proj\" branch=\"main\""))
      << *p;
  EXPECT_TRUE(p->ends_with("commits_since=\"0\" commits_unpulled=\"0\"/>\n## Status\nrunning\n"))
      << *p;

  // An empty context file still counts as stored: the payload is then the current stamp alone.
  store_context("beta", "");
  auto empty = payload("beta");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->starts_with("<current ") && empty->ends_with("/>\n")) << *empty;
}

TEST_F(Payload, AllBlocksInOrder) {
  // The stored branch differs from the current one while the project stays the same, which brings
  // the drift directive into the payload so its place can be checked too.
  Stamp stored = here();
  stored.branch = "old-branch";
  write(worktree("alpha") / "memformat.xml", "FORMAT\n");
  store_context("alpha", common::git::yaml_frontmatter(stored) +
                             "<!-- zut:source=direct zut:routed_at=2026-05-22T18:30:00+00:00 -->\n"
                             "<live-context>body marker text</live-context>\n");
  // The slice has front matter of its own, which is shown as it stands, unlike that of the live
  // context.
  write(project_slice("proj", "alpha"), "---\nmachine: x\nproject: y\n---\nslice body\n");
  write(drop_file("alpha", "commune"), "pending body\n");

  // Taken once: a second call shows the drop file inside the stored body.
  auto p = payload("alpha", false);
  ASSERT_TRUE(p);
  const std::vector<std::string> order = {
      "FORMAT\n</memformat>",
      "<psyche-stamp machine=\"" + machine_ + "\"",
      "<current ",
      "<!-- ATTENTION SELF",
      "<live-context>body marker text</live-context>\n",
      "<project-context-resolved name=\"proj\"/>\n---\nmachine: x\n",
      "slice body\n",
      "\n## Pending Commune (written ",
      "pending body\n"};
  // Each search starts behind the previous match, so the loop proves the order of the blocks and
  // not just their presence.
  std::size_t at = 0;
  for (const auto& block : order) {
    auto found = p->find(block, at);
    ASSERT_NE(found, std::string::npos) << block << "\n---\n" << *p;
    at = found + block.size();
  }
  // The stored front matter and the marker comment are taken out of the body. The old branch
  // survives only as an attribute of the stamp tag, which the last of these three checks looks
  // for.
  EXPECT_EQ(p->find("zut:source"), std::string::npos);
  EXPECT_EQ(p->find("branch: old-branch"), std::string::npos);
  EXPECT_NE(p->find("branch=\"old-branch\""), std::string::npos);
  // Showing the pending section does not use up the drop file.
  EXPECT_TRUE(fs::exists(drop_file("alpha", "commune")));
}

// The directive appears when the stored project is the current one and the machine, branch or head
// differs, unless the pair of agent and project is suppressed. The two stamp tags are shown either
// way.
TEST_F(Payload, DriftDirectiveRule) {
  struct Case {
    std::string name;
    Stamp stored;
    bool suppressed;
    bool directive;
  };
  Stamp same = here();
  // The branch is changed as well, to show that a different project settles the matter: no
  // directive appears although the branch differs too.
  Stamp other_project = same;
  other_project.project = "elsewhere";
  other_project.branch = "x";
  Stamp new_subject = same;
  new_subject.head_subject = "something else";
  Stamp moved = same;
  moved.branch = "old-branch";
  moved.head_sha = "0000000000";
  Stamp other_machine = same;
  other_machine.machine = "laptop";
  // A head missing on one side counts as different from a head present on the other, so this row
  // expects the directive.
  Stamp no_sha = same;
  no_sha.head_sha.reset();
  const std::vector<Case> cases = {
      {"same", same, false, false},
      {"subject only", new_subject, false, false},
      {"other project", other_project, false, false},
      {"moved", moved, false, true},
      {"moved, suppressed", moved, true, false},
      {"other machine", other_machine, false, true},
      {"stored without head", no_sha, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row, agent0 onwards, keeps a marker or context stored by one row from
    // reaching the next.
    const std::string id = "agent" + std::to_string(n++);
    store_context(id, common::git::yaml_frontmatter(c.stored) + "body\n");
    if (c.suppressed) {
      // The marker must exist before the payload is composed, since the decision is taken while
      // composing.
      ASSERT_TRUE(ctx::suppress_drift_result(id, project_));
    }
    auto p = payload(id);
    ASSERT_TRUE(p) << c.name;
    EXPECT_NE(p->find("<psyche-stamp"), std::string::npos) << c.name;
    EXPECT_NE(p->find("<current "), std::string::npos) << c.name;
    // Comparing the two truth values checks both directions: the directive is present where
    // expected and absent where not.
    EXPECT_EQ(p->find("<!-- ATTENTION SELF") != std::string::npos, c.directive) << c.name << "\n"
                                                                                << *p;
    if (c.directive) {
      EXPECT_NE(p->find(std::string(ctx::DRIFT_DIRECTIVE)), std::string::npos);
      EXPECT_NE(p->find("    - \"Don't ask again\"\n"), std::string::npos);
      EXPECT_EQ(p->find("    - \"Peek at peer contexts\""), std::string::npos);
    }
  }
}

// commits_since counts the commits between the stored head and the current one; commits_unpulled
// counts those the upstream has and the local branch lacks.
TEST_F(Payload, CommitCounts) {
  // Taken before the two commits below, so a stamp with this head is two commits behind, giving
  // commits_since="2".
  const std::string base = head();
  commit("second");
  commit("third");
  // A local branch one commit ahead serves as the upstream.
  ASSERT_TRUE(git_ok(repo_, {"branch", "ahead"}));
  ASSERT_TRUE(git_ok(repo_, {"checkout", "-q", "ahead"}));
  commit("upstream only");
  // Back to main before anything is composed: the upstream then holds one commit that main lacks,
  // giving commits_unpulled="1".
  ASSERT_TRUE(git_ok(repo_, {"checkout", "-q", "main"}));
  ASSERT_TRUE(git_ok(repo_, {"branch", "-q", "--set-upstream-to=ahead"}));

  // HEAD~1 would count 1 if git resolved it, so reading 0 shows that it was not passed on. The
  // last row is well-formed hexadecimal that names no commit of this repository, and it reads 0 as
  // well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, "commits_since=\"2\" commits_unpulled=\"1\""},
      // Only a hexadecimal id reaches git: a revision expression or an
      // option counts as no commit at all.
      {"HEAD~1", "commits_since=\"0\""},
      {"--all", "commits_since=\"0\""},
      {"-n1", "commits_since=\"0\""},
      {"0123456789abcdef0123456789abcdef01234567", "commits_since=\"0\""},
  };
  int n = 0;
  for (const auto& [sha, expected] : cases) {
    const std::string id = "agent" + std::to_string(n++);
    // Starts from the present stamp and swaps the head alone, so the count depends on nothing but
    // that value.
    Stamp stored = here();
    stored.head_sha = sha;
    store_context(id, common::git::yaml_frontmatter(stored) + "body\n");
    // A count whose query ran out of time reads 0; such a payload is taken
    // again.
    auto p = payload(id);
    // Trying again cannot hide a wrong count: after ten more tries the check below still demands
    // the expected text.
    for (int attempt = 0; p && p->find(expected) == std::string::npos && attempt < 10; ++attempt) {
      p = payload(id);
    }
    ASSERT_TRUE(p);
    EXPECT_NE(p->find(expected), std::string::npos) << sha << "\n" << *p;
  }
}

TEST_F(Payload, OutsideARepository) {
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  // The current stamp is taken from the working folder, so moving there is what puts the payload
  // outside the repository. The folder's name becomes the project.
  testenv::ScopedCwd in_plain(plain);
  Stamp stored{machine_, "plain", "main", "abc", "s"};
  store_context("alpha", common::git::yaml_frontmatter(stored) + "body\n");
  // No settling here: branch and head are never known in this folder, and waiting for them would
  // just use up the ten attempts.
  auto p = payload("alpha", false);
  ASSERT_TRUE(p);
  // The tag is matched whole, which shows that unknown fields are left out rather than written as
  // empty attributes, while the counts are still given as 0.
  EXPECT_NE(p->find("<current machine=\"" + machine_ +
                    "\" project=\"plain\" commits_since=\"0\" "
                    "commits_unpulled=\"0\"/>\n"),
            std::string::npos)
      << *p;
  // Same project, no branch or head here: that is drift.
  EXPECT_NE(p->find("<!-- ATTENTION SELF"), std::string::npos);
}

// One batch shows several agents, each with its own stored stamp, body and
// drop file, over the current folder's state taken once: every agent's
// payload still holds its own counts, drift decision and sections.
TEST_F(Payload, BatchKeepsEachAgentsOwnPayload) {
  const std::string base = head();
  commit("second");
  // This agent's stored head is one commit behind the current one, so its count is 1 and the
  // differing head calls for the directive.
  Stamp at_base = here();
  at_base.head_sha = base;
  // Its head is the current one, so the count is 0; the other project name rules out the
  // directive.
  Stamp elsewhere = here();
  elsewhere.project = "elsewhere";
  const Stamp current = here();
  store_context("near", common::git::yaml_frontmatter(at_base) + "body of near\n");
  store_context("far", common::git::yaml_frontmatter(elsewhere) + "body of far\n");
  store_context("level", common::git::yaml_frontmatter(current) + "body of level\n");
  write(drop_file("far", "commune"), "far's commune\n");
  struct Expect {
    std::string id, since, body;
    bool directive, pending;
  };
  const std::vector<Expect> expected = {
      {"near", "commits_since=\"1\"", "body of near\n", true, false},
      {"far", "commits_since=\"0\"", "body of far\n", false, true},
      {"level", "commits_since=\"0\"", "body of level\n", false, false},
  };
  const std::string complete = " head_sha=\"" + head() + "\" head_subject=\"second\"";
  std::vector<std::string> payloads;
  // A stamp query that ran out of time on a loaded machine leaves fields
  // out of the whole batch; such a batch is taken again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A new batch for each attempt, because a batch keeps the state it took of the folder; asking
    // the same batch again would repeat an incomplete stamp.
    ctx::PayloadBatch batch;
    payloads.clear();
    for (const auto& e : expected) {
      auto p = batch.download_payload_for_injection(e.id);
      ASSERT_TRUE(p && *p) << e.id;
      payloads.push_back(**p);
    }
    // The current stamp is shared by the batch, so the first payload stands for all of them. Its
    // count is checked too, since `near` is the one agent that expects other than 0.
    if (payloads.front().find(complete) != std::string::npos &&
        payloads.front().find(expected.front().since) != std::string::npos) {
      break;
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const std::string& p = payloads[i];
    EXPECT_NE(p.find(complete), std::string::npos) << e.id << "\n" << p;
    EXPECT_NE(p.find(e.since), std::string::npos) << e.id << "\n" << p;
    EXPECT_NE(p.find(e.body), std::string::npos) << e.id << "\n" << p;
    EXPECT_EQ(p.find("<!-- ATTENTION SELF") != std::string::npos, e.directive) << e.id << "\n" << p;
    EXPECT_EQ(p.find("far's commune") != std::string::npos, e.pending) << e.id << "\n" << p;
    // No payload may hold another agent's body, which would show state leaking from one call on
    // the batch to the next.
    for (const auto& other : expected) {
      if (other.id != e.id) {
        EXPECT_EQ(p.find(other.body), std::string::npos) << e.id << "\n" << p;
      }
    }
  }
}

// Outside a repository the batch's stamp names the folder and both counts
// are 0, as for a payload alone.
TEST_F(Payload, BatchOutsideARepository) {
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  testenv::ScopedCwd in_plain(plain);
  store_context(
      "alpha",
      common::git::yaml_frontmatter(Stamp{machine_, "plain", "main", "abc", "s"}) + "body\n");
  ctx::PayloadBatch batch;
  auto p = batch.download_payload_for_injection("alpha");
  ASSERT_TRUE(p && *p);
  auto alone = ctx::download_payload_for_injection("alpha");
  ASSERT_TRUE(alone && *alone);
  // Byte for byte equality: sharing the folder's state must not change what a single agent is
  // shown.
  EXPECT_EQ(**p, **alone);
  EXPECT_NE(p->value().find("<current machine=\"" + machine_ +
                            "\" project=\"plain\" commits_since=\"0\" commits_unpulled=\"0\"/>\n"),
            std::string::npos)
      << **p;
}

TEST_F(Payload, ProjectNameIsEscapedAsAnAttribute) {
  // The folder name becomes the project name, and holds a quote and an angle bracket that would
  // break out of a quoted attribute if written raw.
  use_repo("we\"ird>proj");
  store_context("alpha", "live\n");
  write(project_slice(project_, "alpha"), "slice\n");
  auto p = payload();
  ASSERT_TRUE(p);
  // In the attribute the quote becomes &quot; and the angle bracket &gt;. The current stamp's
  // project attribute, checked next, is escaped the same way.
  EXPECT_NE(p->find("live\n<project-context-resolved name=\"we&quot;ird&gt;proj\"/>\nslice\n"),
            std::string::npos)
      << *p;
  EXPECT_NE(p->find("project=\"we&quot;ird&gt;proj\""), std::string::npos);
}

// The injected payload differs from the full one by the pulse log; the sections around it, the
// memory format and the project slice stay.
TEST_F(Payload, InjectionDropsOnlyThePulseLog) {
  write(worktree("alpha") / "memformat.xml", "FMT\n");
  store_context(
      "alpha",
      "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n\n"
      "## Post-Signoff Amendment (2026-01-01T00:00:00+00:00)\n---\nmachine: m\nproject: p\n"
      "---\nlate note\n");
  write(project_slice("proj", "alpha"), "slice body\n");
  // The full payload is taken as the contrast: it must still hold the pulses, or their absence
  // below would prove nothing.
  auto full = payload();
  auto p = injected();
  ASSERT_TRUE(full && p);
  EXPECT_NE(full->find("pulse one"), std::string::npos);
  for (const char* kept :
       {"<memformat>", "## Status\nrunning\n\n## Post-Signoff Amendment", "late note\n",
        "<project-context-resolved name=\"proj\"/>\nslice body\n"}) {
    EXPECT_NE(p->find(kept), std::string::npos) << kept << "\n" << *p;
  }
  for (const char* gone : {"Pulse Log", "pulse one", "pulse two"}) {
    EXPECT_EQ(p->find(gone), std::string::npos) << gone;
  }

  // The block wraps the injected payload in a tag that carries the id. The payload's final newline
  // is dropped, so the closing tag follows "slice body" directly. An agent with nothing stored has
  // no block rather than an empty one.
  auto block = ctx::psyche_context_block("alpha");
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->starts_with("<psyche-context id=\"alpha\">\n<memformat>\n")) << *block;
  EXPECT_TRUE(block->ends_with("slice body</psyche-context>\n")) << *block;
  EXPECT_EQ(ctx::psyche_context_block("nobody"), std::nullopt);
}

// The first call writes both sections into the stored context. Later calls show them as part of
// the body and must recognise the unchanged drop files, or each call would add another copy.
TEST_F(Payload, PendingSectionShownAndStoredOnceAcrossCalls) {
  const fs::path context = store_context("alpha", "## Status\nrunning\n");
  write(drop_file("alpha", "commune"), "commune body\n");
  write(drop_file("alpha", "signoff"), "signoff body\n");
  for (int call = 0; call < 3; ++call) {
    auto p = payload();
    ASSERT_TRUE(p);
    EXPECT_EQ(count_of(*p, "## Pending Commune (written "), 1u) << "call " << call << "\n" << *p;
    EXPECT_EQ(count_of(*p, "## Pending Signoff (written "), 1u) << "call " << call;
    EXPECT_EQ(count_of(read_text(context), "## Pending Commune (written "), 1u) << "call " << call;
    EXPECT_EQ(count_of(read_text(context), "## Pending Signoff (written "), 1u) << "call " << call;
  }
  // A drop file written anew is a new section.
  write(drop_file("alpha", "commune"), "second thoughts\n");
  // The rewritten drop file makes a second commune section, and the earlier one stays because it
  // is already part of the stored context.
  auto p = payload();
  ASSERT_TRUE(p);
  EXPECT_EQ(count_of(*p, "## Pending Commune (written "), 2u);
  EXPECT_EQ(count_of(read_text(context), "second thoughts\n"), 1u);
  EXPECT_TRUE(fs::exists(drop_file("alpha", "commune")));
}

// The section's stamp is local time: a session in another zone, or the same
// one after a change of its offset, reads the same drop with another stamp
// text, and must still find it stored.
TEST_F(Payload, PendingSectionStoredOnceAcrossZones) {
  const fs::path context = store_context("alpha", "## Status\nrunning\n");
  write(drop_file("alpha", "commune"), "commune body\n");
  // The zones use the POSIX form, where the sign counts westward, so IST-5:30 lies east of UTC.
  // One file time thus gets a different heading in each zone. Returning to UTC0 at the end checks
  // that the first form is still found.
  for (const char* zone : {"UTC0", "PST8PDT", "IST-5:30", "UTC0"}) {
    testenv::ScopedEnv tz("TZ", zone);
    auto p = payload();
    ASSERT_TRUE(p) << zone;
    EXPECT_EQ(count_of(*p, "## Pending Commune (written "), 1u) << zone << "\n" << *p;
    EXPECT_EQ(count_of(read_text(context), "commune body\n"), 1u) << zone << "\n"
                                                                  << read_text(context);
  }
}

TEST_F(Payload, RefusesAnInvalidId) {
  // The error repeats the id after its prefix, so the empty id gives just "INVALID_ID:". An id of
  // 65 characters is one too long; 64 is accepted below.
  for (const std::string& id :
       std::vector<std::string>{"", "../../x", "a/b", "a b", std::string(65, 'a')}) {
    auto p = ctx::download_payload(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error(), "INVALID_ID:" + id);
    EXPECT_FALSE(ctx::download_payload_for_injection(id));
  }
  // An id is refused before anything is created, so not even the parent folder for agents appears.
  EXPECT_FALSE(fs::exists(root() / "agents"));
  EXPECT_TRUE(ctx::download_payload(std::string(64, 'a')));
}

// ---- pending drop-file sections ----

class Pending : public testenv::LiveHome {
 protected:
  // The worktree of alpha has to exist, because sections are not stored in a plain folder. The
  // base set-up comes first, since worktree() works on the home it prepares.
  void SetUp() override {
    LiveHome::SetUp();
    worktree("alpha");
  }
  fs::path context() { return root() / "agents" / "alpha" / "live_context.md"; }
  // True means that `out` gained a section, which says nothing about the store: a section stored
  // earlier but missing from `out` also gives true. A refusal is recorded as a failure and
  // returned as false.
  bool append(std::string& out) {
    auto added = ctx::append_pending_sections(out, repo_, "alpha");
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added && *added;
  }
};

TEST_F(Pending, SignoffOnly) {
  write(drop_file("alpha", "signoff"), "signoff only\n");
  std::string out;
  EXPECT_TRUE(append(out));
  EXPECT_NE(out.find("## Pending Signoff (written "), std::string::npos);
  EXPECT_NE(out.find("signoff only\n"), std::string::npos);
  EXPECT_EQ(out.find("Pending Commune"), std::string::npos);
  EXPECT_TRUE(fs::exists(drop_file("alpha", "signoff")));
  const std::string stored = read_text(context());
  EXPECT_NE(stored.find("## Pending Signoff (written "), std::string::npos);
  EXPECT_EQ(stored.find("Pending Commune"), std::string::npos);
}

// Without a drop file the call is a success that adds nothing, and it does not create an empty
// context file.
TEST_F(Pending, NoDropFileChangesNothing) {
  std::string out = "one line\n";
  EXPECT_FALSE(append(out));
  EXPECT_EQ(out, "one line\n");
  EXPECT_FALSE(fs::exists(context()));
}

TEST_F(Pending, SectionLayout) {
  // The heading gives the time in the local zone, so the zone is fixed to make the expected text
  // exact.
  ScopedEnv utc{"TZ", "UTC"};
  write(drop_file("alpha", "commune"), "hello world");
  const auto when = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds{std::chrono::seconds{1778832000}});  // 2026-05-15T08:00:00Z
  // The heading's time is the drop file's modification time, not the time of the call. Setting it
  // here is what makes the section predictable.
  fs::last_write_time(drop_file("alpha", "commune"), when);
  std::string out;
  EXPECT_TRUE(append(out));
  // A section is a blank line, the heading and the body, which is given a final newline if it has
  // none.
  const std::string section =
      "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello world\n";
  EXPECT_EQ(out, section);
  EXPECT_EQ(read_text(context()), section);

  struct Case {
    std::string out;
    std::string body;
    std::string expected;
  };
  // Text without a final newline gets one before the blank line, so "text" and "text\n" lead to
  // the same result. The blank line is added even after text that already ends in one, and to an
  // empty `out`. An empty body still makes a section.
  const std::vector<Case> cases = {
      {"text\n", "b\n", "text\n\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nb\n"},
      {"text", "b\n", "text\n\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nb\n"},
      {"</memformat>\n\n", "body\n",
       "</memformat>\n\n\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nbody\n"},
      {"", "", "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n\n"},
  };
  for (const auto& c : cases) {
    write(drop_file("alpha", "commune"), c.body);
    // Writing the body renews the file's time, so it has to be set back after each write, not once
    // before the loop.
    fs::last_write_time(drop_file("alpha", "commune"), when);
    std::string o = c.out;
    EXPECT_TRUE(append(o)) << c.body;
    EXPECT_EQ(o, c.expected);
  }
}

TEST_F(Pending, BothKindsInOrderAfterWhatIsStored) {
  write(context(), "# baseline\nprior state\n");
  write(drop_file("alpha", "commune"), "commune body\n");
  write(drop_file("alpha", "signoff"), "signoff body\n");
  std::string out;
  EXPECT_TRUE(append(out));
  const std::string stored = read_text(context());
  // Sections are appended behind what is stored, with the earlier text left unchanged.
  EXPECT_TRUE(stored.starts_with("# baseline\nprior state\n\n## Pending Commune (written "))
      << stored;
  // Commune comes before signoff in both places, with one blank line between the two sections.
  for (const std::string& text : {out, stored}) {
    auto commune = text.find("## Pending Commune");
    auto signoff = text.find("## Pending Signoff");
    ASSERT_NE(commune, std::string::npos);
    ASSERT_NE(signoff, std::string::npos);
    EXPECT_LT(commune, signoff);
    EXPECT_NE(text.find("commune body\n\n## Pending Signoff"), std::string::npos) << text;
  }
  EXPECT_TRUE(fs::exists(drop_file("alpha", "commune")));
  EXPECT_TRUE(fs::exists(drop_file("alpha", "signoff")));

  // Again with the same drop files: nothing more is stored, and an `out`
  // that shows the sections already gets nothing twice.
  std::string again = out;
  EXPECT_FALSE(append(again));
  EXPECT_EQ(again, out);
  EXPECT_EQ(read_text(context()), stored);
  std::string fresh;
  // The sections are already stored, but this empty `out` has not shown them: they are added to it
  // in the same form while the file stays as it was.
  EXPECT_TRUE(append(fresh));
  EXPECT_EQ(fresh, out);
  EXPECT_EQ(read_text(context()), stored);
}

// A failed write is a warning on stderr and a result of false, not an error. `out` stays unchanged
// as well, so a section is not shown unless it is stored, and the drop file remains for another
// attempt.
TEST_F(Pending, FailuresKeepTheDropFile) {
  fs::create_directories(context());  // a folder where the file should be
  write(drop_file("alpha", "commune"), "body\n");
  testing::internal::CaptureStderr();
  std::string out = "x\n";
  EXPECT_FALSE(append(out));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "x\n");
  EXPECT_TRUE(
      err.starts_with("\u26a0 psyche-download: failed to append pending commune for alpha to " +
                      common::kezery::to_forward_slash(context()) + ": "))
      << err;
  EXPECT_TRUE(err.ends_with(" (drop file retained for retry)\n")) << err;
  EXPECT_TRUE(fs::exists(drop_file("alpha", "commune")));
}

// The folder has a writable context file but is no git worktree, so the append is declined like a
// failed write: the old text stays, `out` gains nothing and the drop file is named as retained.
TEST_F(Pending, NothingGoesIntoAFolderThatIsNoWorktree) {
  const fs::path plain = root() / "agents" / "beta";
  write(plain / "live_context.md", "old\n");
  write(drop_file("beta", "commune"), "body\n");
  testing::internal::CaptureStderr();
  std::string out;
  auto added = ctx::append_pending_sections(out, repo_, "beta");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_text(plain / "live_context.md"), "old\n");
  EXPECT_NE(
      err.find("failed to append pending commune for beta to " +
               common::kezery::to_forward_slash(root() / "agents" / "beta" / "live_context.md") +
               ": "),
      std::string::npos)
      << err;
  // Git's own multi-line text is folded into the one line.
  const auto start = err.find("\u26a0 psyche-download");
  const auto end = err.find("(drop file retained for retry)\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(err.substr(start, end - start).find('\n'), std::string::npos) << err;
}

TEST_F(Pending, RefusesAnInvalidId) {
  std::string out;
  // A drop file is put in place for this id, so that the refusal comes from the id and not from a
  // lack of anything to append.
  write(drop_file("../../x", "commune"), "body\n");
  auto added = ctx::append_pending_sections(out, repo_, "../../x");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "INVALID_ID:../../x");
  EXPECT_FALSE(fs::exists(root() / ".." / "x"));
}

// ---- drift suppression ----

TEST(MarkerName, EncodesTheProjectPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"myproject", "myproject"},        {"My_Repo-2", "My_Repo-2"}, {"site.io", "site%2Eio"},
      {"my project", "my%20project"},    {"a%20b", "a%2520b"},       {"../etc", "%2E%2E%2Fetc"},
      {"a\\b:c", "a%5Cb%3Ac"},           {"caf\u00e9", "caf\u00e9"}, {"caf\xe9", "caf%E9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  // Collects the results to show that no two projects in the table share a name. Encoding the
  // percent sign itself makes this work: "a b" gives a%20b, while a project really called a%20b
  // gives a%2520b.
  std::set<std::string> encoded;
  for (const auto& [project, expected] : cases) {
    EXPECT_EQ(ctx::encode_marker_project(project), expected) << project;
    encoded.insert(ctx::encode_marker_project(project));
  }
  EXPECT_EQ(encoded.size(), cases.size());
  EXPECT_NE(ctx::encode_marker_project("a b"), ctx::encode_marker_project("a%20b"));
}

class Suppression : public testenv::LiveHome {
 protected:
  fs::path dir() { return home_path_ / "suppressions"; }
  // Accepts both outcomes, because a refusal may come before or after the folder is made; what
  // counts is that no marker is left.
  bool dir_empty_or_missing() { return !fs::exists(dir()) || fs::is_empty(dir()); }
};

TEST_F(Suppression, WritesAnEmptyMarker) {
  EXPECT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(ctx::suppress_drift_result("alpha", "myproject"));
  const fs::path marker = dir() / "alpha__myproject.marker";
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(ctx::is_suppressed("alpha", "myproject"));
  // Suppressing twice is allowed and leaves the marker empty, since its existence is the whole
  // message.
  ASSERT_TRUE(ctx::suppress_drift_result("alpha", "myproject"));
  EXPECT_EQ(fs::file_size(marker), 0u);
  // Agent id and encoded project are joined by two underscores in front of the extension.
  EXPECT_EQ(platform::file_name_utf8(ctx::suppression_marker_path("a", "p")), "a__p.marker");
}

// A project may hold characters that an agent id may not, because it is encoded rather than
// refused.
TEST_F(Suppression, ProjectsOutsideTheIdRule) {
  for (const std::string project : {"site.io", "my project", "..", "a/b"}) {
    ASSERT_TRUE(ctx::suppress_drift_result("alpha", project)) << project;
    EXPECT_TRUE(ctx::is_suppressed("alpha", project)) << project;
  }
  // Near matches must stay apart: a dot is not folded into a hyphen, and the encoded form of a
  // stored project is not itself that project.
  EXPECT_FALSE(ctx::is_suppressed("alpha", "site-io"));
  EXPECT_FALSE(ctx::is_suppressed("alpha", "my%20project"));
  // Every marker stands in the folder itself.
  for (const auto& entry : fs::directory_iterator(dir())) EXPECT_TRUE(entry.is_regular_file());
  // One file for each of the four projects, so neither ".." nor "a/b" led to a subfolder or a
  // shared marker.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 4);
}

TEST_F(Suppression, QueryIsPerPair) {
  EXPECT_FALSE(ctx::is_suppressed("a", "p"));
  // The marker is made by hand to show that the query depends on the file name alone, with nothing
  // to read inside.
  write(dir() / "a__p.marker", "");
  EXPECT_TRUE(ctx::is_suppressed("a", "p"));
  EXPECT_FALSE(ctx::is_suppressed("a", "q"));
  EXPECT_FALSE(ctx::is_suppressed("b", "p"));
}

// An empty project is refused like a bad id, with nothing after the prefix. The length limit for
// the id is again 64 characters.
TEST_F(Suppression, Refusals) {
  for (const auto& [id, project, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "p", "INVALID_ID:"},
           {"alpha", "", "INVALID_ID:"},
           {"../etc", "myproject", "INVALID_ID:../etc"},
           {"a b", "myproject", "INVALID_ID:a b"},
           {std::string(65, 'a'), "p", "INVALID_ID:" + std::string(65, 'a')},
       }) {
    auto done = ctx::suppress_drift_result(id, project);
    ASSERT_FALSE(done) << id << " " << project;
    EXPECT_EQ(done.error(), error);
    EXPECT_TRUE(dir_empty_or_missing());
  }
  EXPECT_TRUE(ctx::suppress_drift_result(std::string(64, 'a'), "p"));
}

TEST_F(Suppression, FileSystemErrors) {
  // Creating a file below the marker's path turns that path into a folder, so the folder for
  // markers is fine and the write itself is what fails.
  write(dir() / "alpha__p.marker" / "inside", "");  // a folder at the marker's path
  auto done = ctx::suppress_drift_result("alpha", "p");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("failed to write suppression marker: ")) << done.error();

  // The earlier folder must go first, as a plain file is now to stand in its place; this makes
  // creating the folder fail, which has its own error text.
  fs::remove_all(dir());
  write(dir(), "a file where the folder should be");
  done = ctx::suppress_drift_result("alpha", "p");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("failed to create suppression dir: ")) << done.error();
  // A query that cannot find a marker answers false instead of failing, so a damaged folder leaves
  // the drift directive showing.
  EXPECT_FALSE(ctx::is_suppressed("alpha", "p"));
}

// ---- post-signoff amendment ----

class Amendment : public testenv::LiveHome {
 protected:
  fs::path context(const std::string& id = "alpha") {
    return root() / "agents" / id / "live_context.md";
  }
  // Amends and expects success, then returns what was written to stderr, because a failed commit
  // is reported there as a warning and not in the result.
  std::string amend_ok(const std::string& message, const std::string& id = "alpha") {
    testing::internal::CaptureStderr();
    auto done = ctx::amend_signoff_result(id, message);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done) << (done ? "" : done.error());
    if (done) {
      EXPECT_TRUE(done->amended);
    }
    return err;
  }
  // Amends and expects a refusal. An unexpected success is recorded as a failure and returns "",
  // so the caller's comparison of the text fails as well.
  std::string amend_error(const std::string& message, const std::string& id = "alpha") {
    auto done = ctx::amend_signoff_result(id, message);
    EXPECT_FALSE(done);
    return done ? "" : done.error();
  }
  // The lines of `text`.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    // Keeps a last line that has no newline; a text ending in a newline gives no extra empty line.
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
  }
};

TEST_F(Amendment, AppendsStampedSections) {
  // The stored stamp names another machine, to show that the amendment carries a stamp of its own
  // and leaves the one at the top as it was.
  const std::string head_text =
      common::git::yaml_frontmatter(Stamp{"hostA", "proj", "main", "abc", "s"});
  store_context("alpha", head_text + "initial body\n");
  amend_ok("amendment body");
  std::string text = read_text(context());
  EXPECT_TRUE(text.starts_with(head_text + "initial body\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_EQ(count_of(text, "## Post-Signoff Amendment ("), 1u);
  auto ls = lines(text);
  std::size_t heading = 0;
  while (heading < ls.size() && !ls[heading].starts_with("## Post-Signoff Amendment (")) ++heading;
  // Makes sure that the heading was found and that the three lines after it exist before they are
  // indexed.
  ASSERT_LT(heading + 3, ls.size());
  EXPECT_EQ(ls[heading + 1], "---");
  EXPECT_EQ(ls[heading + 2], "machine: " + machine_);
  EXPECT_EQ(ls[heading + 3], "project: proj");
  EXPECT_TRUE(text.ends_with("\n---\namendment body\n")) << text;
  // The time is local RFC 3339 with its offset.
  const std::string when = ls[heading].substr(27, ls[heading].size() - 28);
  // The heading up to and including its opening parenthesis is 27 characters, and one more is the
  // closing parenthesis; cutting 28 from the length therefore leaves the bare time.
  EXPECT_TRUE(common::time::parse_rfc3339(when)) << when;
  EXPECT_EQ(ls[heading].back(), ')');

  amend_ok("second amendment");
  text = read_text(context());
  EXPECT_EQ(count_of(text, "## Post-Signoff Amendment ("), 2u);
  EXPECT_NE(text.find("\namendment body\n\n## Post-Signoff Amendment ("), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n---\nsecond amendment\n"));
  EXPECT_EQ(count_of(text, ")\n---\nmachine: "), 2u);
}

// White space at the end of the stored text is cut back, so exactly one blank line precedes the
// heading. The message is trimmed at both ends, which takes the indent of its first line, while
// the indent of the second line is kept.
TEST_F(Amendment, WhiteSpaceAtTheSeams) {
  store_context("alpha", "# baseline\n\n \t\n\n");
  amend_ok("\n\n  first line\n  second line  \n\n");
  std::string text = read_text(context());
  EXPECT_TRUE(text.starts_with("# baseline\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with("---\nfirst line\n  second line\n")) << text;

  store_context("beta", "");
  amend_ok("note", "beta");
  // The separator is written even when the stored text is empty, so the file then starts with two
  // newlines.
  EXPECT_TRUE(read_text(context("beta")).starts_with("\n\n## Post-Signoff Amendment ("))
      << read_text(context("beta"));
}

TEST_F(Amendment, MovesTheCursorAndCommits) {
  // The perch folder is made beforehand, so that the cursor file read below has a place to be
  // written.
  fs::create_directories(common::kezery::perch_dir("alpha"));
  store_context("alpha", "# baseline context\nprior state\n");
  // Sixty characters, so the commit subject must cut the message: it takes 50 and adds an
  // ellipsis, and the second line of the message does not appear in it.
  const std::string long_line(60, 'x');
  const std::string err = amend_ok(long_line + "\nmore");
  EXPECT_EQ(err.find("WARNING: tracked commit failed"), std::string::npos) << err;
  const std::string cursor = read_text(common::kezery::last_commune_epoch_path("alpha"));
  EXPECT_GT(std::stoll(cursor), 0) << cursor;
  const fs::path wt = root() / "agents" / "alpha";
  EXPECT_EQ(last_subject(wt),
            "amend-signoff: alpha live_context \u2014 " + std::string(50, 'x') + "\u2026");
  EXPECT_NE(git(wt, {"log", "-1", "--format=%B"}).find("Machine: " + machine_), std::string::npos);
  // The commit holds the amended file and the agent record as they are now.
  EXPECT_EQ(git(wt, {"status", "--porcelain", "--", "live_context.md", "info.json"}), "");
  // A newline is added back because the git helper's text comes without the final one that the
  // file has.
  EXPECT_EQ(git(wt, {"show", "HEAD:live_context.md"}) + "\n", read_text(context()));
  EXPECT_NE(git(wt, {"show", "HEAD:live_context.md"}).find("---\n" + long_line + "\nmore"),
            std::string::npos);
  // The commit changes just these two files, so amending does not sweep other work in the worktree
  // into it.
  EXPECT_EQ(git(wt, {"diff", "--name-only", "HEAD~1", "HEAD"}), "info.json\nlive_context.md");
}

// The commit is a write of the store that holds up no hook: a git slower
// than a quick query still commits the amendment.
TEST_F(Amendment, ASlowGitStillCommits) {
  store_context("alpha", "# stored\n");
  // The delay of 1000 ms is twice the 500 ms limit of the stamp queries, so a commit held to that
  // limit would not get through.
  auto path = fake_git("if-arg commit sleep-ms 1000\n" + testenv::hand_over());
  const std::string err = amend_ok("late note");
  EXPECT_EQ(err.find("WARNING: tracked commit failed"), std::string::npos) << err;
  const fs::path wt = root() / "agents" / "alpha";
  EXPECT_TRUE(last_subject(wt).starts_with("amend-signoff: alpha live_context"))
      << last_subject(wt);
  EXPECT_NE(git(wt, {"show", "HEAD:live_context.md"}).find("late note"), std::string::npos);
}

TEST_F(Amendment, Refusals) {
  // A message of white space alone is as empty as "", since trimming leaves nothing to store.
  EXPECT_EQ(amend_error("  \n\t "), "empty amendment body");
  EXPECT_EQ(amend_error(""), "empty amendment body");
  for (const std::string& id :
       std::vector<std::string>{"", "a/b", "a b", "../../x", std::string(65, 'a')}) {
    EXPECT_EQ(amend_error("note", id), "INVALID_ID:" + id);
  }
  // None of the refusals above has created a folder for an agent.
  EXPECT_FALSE(fs::exists(root() / "agents"));

  worktree("alpha");
  // A worktree without a context file is refused: an amendment extends a stored context and does
  // not start one.
  EXPECT_EQ(amend_error("note"), "NO-CONTEXT:alpha (nothing to amend \u2014 no stored context)");

  // The stored text is not valid UTF-8, so it cannot be read as text; the amendment stops there
  // and the bytes stay as they were.
  write(context(), "caf\xe9\n");
  EXPECT_TRUE(amend_error("note").starts_with("failed to read context file: "));
  EXPECT_EQ(read_text(context()), "caf\xe9\n");
}

TEST_F(Amendment, WithoutGit) {
  // A worktree made while git was there takes the amendment; the commit
  // waits for a later one, and the failure is told once per process.
  store_context("alpha", "# stored\n");
  // Git is taken away after the worktree has been made, which needs it. The amendments below can
  // then write the file but not commit it.
  auto path = no_git();
  // The stderr text of both calls is joined, so the count below shows that the second failure was
  // silent.
  std::string err = amend_ok("first note");
  err += amend_ok("second note");
  EXPECT_EQ(
      count_of(err,
               "WARNING: tracked commit failed for alpha: git unavailable \u2014 tracked-dir not "
               "versioned (payload still on disk; further failures silenced)\n"),
      1u)
      << err;
  EXPECT_EQ(count_of(err, "WARNING: tracked commit failed"), 1u) << err;
  const std::string text = read_text(context());
  EXPECT_NE(text.find("---\nfirst note\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---\nsecond note\n"));

  // Without a worktree nothing is written anywhere: a plain folder would
  // stand in the worktree's way for good.
  testing::internal::CaptureStderr();
  const std::string error = amend_error("note", "beta");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      error,
      "tracked worktree unavailable for beta: git unavailable \u2014 tracked-dir not versioned "
      "(nothing amended)");
  EXPECT_FALSE(fs::exists(root() / "agents" / "beta"));
}

// Amending is stricter than appending pending sections: where that gives a warning and false, this
// returns an error saying that nothing was amended.
TEST_F(Amendment, NothingGoesIntoAFolderThatIsNoWorktree) {
  patient_seed();
  write(context("beta"), "# stored by hand\n");
  const std::string error = amend_error("note", "beta");
  // "worktree add failed: ...", or a time-out on a loaded machine.
  EXPECT_TRUE(error.starts_with("tracked worktree unavailable for beta: ")) << error;
  EXPECT_TRUE(error.ends_with(" (nothing amended)")) << error;
  // The reason may come from git with several lines, yet the error has to stay on one.
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(read_text(context("beta")), "# stored by hand\n");
}

// ---- psyche status ----

class StatusFile : public testenv::LiveHome {
 protected:
  fs::path file() { return home_path_ / "status" / "alpha.json"; }
};

TEST_F(StatusFile, WriteAndRead) {
  // No status file is an ordinary state and reads as nullopt.
  EXPECT_EQ(ctx::read_psyche_status("alpha"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home_path_ / "status"));
  EXPECT_EQ(ctx::psyche_status_path("alpha"), file());

  const common::types::PsycheStatus second{2, "alpha-psyche-2", "2026-05-20T08:00:00-07:00"};
  ctx::write_psyche_status("alpha", second);
  EXPECT_EQ(ctx::read_psyche_status("alpha"), second);
  // Writing again replaces the whole record; the file does not keep earlier generations.
  ctx::write_psyche_status("alpha", {3, "alpha-psyche-3", "2026-05-21T08:00:00-07:00"});
  EXPECT_EQ(ctx::read_psyche_status("alpha")->generation, 3u);
  // Pins the file's exact form: keys in this order, an indent of two spaces and no newline at the
  // end.
  EXPECT_EQ(read_text(file()),
            "{\n  \"generation\": 3,\n  \"session_name\": \"alpha-psyche-3\",\n"
            "  \"last_started\": \"2026-05-21T08:00:00-07:00\"\n}");
  // One entry after two writes shows that no temporary file is left next to the status file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_path_ / "status"), fs::directory_iterator()),
            1);
}

TEST_F(StatusFile, StrictRead) {
  // The end shared by most rows, closing brace included, so that each row varies the part in front
  // of it or what follows.
  const std::string good_tail = R"("session_name":"s","last_started":"t"})";
  // The generation must be an unsigned 32-bit number: 4294967295 is the largest that fits, and
  // 4294967296 is refused rather than wrapped to 0. Unknown keys and white space at the end are
  // accepted. A repeated key, a missing field, text after the object, an empty file and invalid
  // UTF-8 each make the status unreadable.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"generation":4,"extra":{"a":[1]},)" + good_tail, true},
      {R"({"generation":4,)" + good_tail + "\n\n\r\n", true},
      {R"({"generation":4294967295,)" + good_tail, true},
      {R"({"generation":4294967296,)" + good_tail, false},
      {R"({"generation":-1,)" + good_tail, false},
      {R"({"generation":"4",)" + good_tail, false},
      {R"({"generation":4,"generation":4,)" + good_tail, false},
      {R"({"generation":4,"session_name":"s"})", false},
      {R"({"generation":4,)" + good_tail + " x", false},
      {"", false},
      {"caf\xe9", false},
  };
  for (const auto& [text, readable] : cases) {
    write(file(), text);
    EXPECT_EQ(ctx::read_psyche_status("alpha").has_value(), readable) << text;
  }
}

TEST_F(StatusFile, InvalidIdTouchesNothing) {
  // The write returns nothing, so a bad id is dropped without a result to check. Unchecked, this
  // id would lead out of the status folder to escape.json in the home, which is the path looked at
  // next.
  ctx::write_psyche_status("../escape", {1, "s", "t"});
  EXPECT_FALSE(fs::exists(home_path_ / "escape.json"));
  EXPECT_EQ(ctx::read_psyche_status("../escape"), std::nullopt);
}

}  // namespace
