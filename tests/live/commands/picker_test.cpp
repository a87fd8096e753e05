// The live picker's specs: the four kinds of the picker spec in a folder
// named "repo" with a controlled agent-id list (exact JSON text), the
// repository prefix of the suggested ids, and the resolve spec of a typed
// name against flat, nested and worker perches and recorded folders.

#include "live/commands/picker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/commands/startable_id.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ids = live::agent_ids;
using live::picker::build_spec;
using live::picker::sanitize_repo_prefix;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Each test runs inside its own folder, because both the id list and the suggested prefix depend
// on the current folder. Perches are found through the home that PerchHome provides.
class PickSpec : public testenv::PerchHome {
 protected:
  // The last part of the path matters: the expected starter ids begin with "repo-". It is declared
  // before `cwd_` because members are initialised in that order and the folder must exist before
  // it is entered.
  fs::path repo_ = make_dir(tmp_.path() / "work" / "repo");
  std::unique_ptr<testenv::ScopedCwd> cwd_ = std::make_unique<testenv::ScopedCwd>(repo_);
  // Read once, so that all entries of a list are dated from the same moment and their ages differ
  // by exactly the given seconds.
  std::int64_t now_ = common::time::now_unix();

  static fs::path make_dir(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  void in_folder(const fs::path& dir) {
    make_dir(dir);
    // The old guard is ended before the new one is made. In a plain assignment its destructor
    // would run last and could undo the change of folder.
    cwd_.reset();
    cwd_ = std::make_unique<testenv::ScopedCwd>(dir);
  }
  // The current folder's list: each id last active `age` seconds ago.
  void list(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    // The state starts empty on every call, so entries of an earlier list are not carried into it.
    ids::AgentIdsState state;
    for (const auto& [id, age] : entries) {
      state.ids.push_back({id, common::time::format_iso_utc(now_ - age)});
    }
    // In a helper, a failed ASSERT only leaves the helper; the test itself goes on.
    ASSERT_TRUE(ids::write_to(fs::current_path() / ids::AGENT_IDS_PATH, state));
  }
  // An online perch at `rel` whose record names `kez_id` and, unless empty, `cwd`.
  void running(const fs::path& rel, const std::string& kez_id, const std::string& cwd = "",
               bool ready = true) {
    // As JSON text: a Windows path's backslashes are escaped there.
    const std::string extra =
        cwd.empty() ? "" : R"(,"cwd":)" + common::json::dump_compact(common::json::Json(cwd));
    // The folder and the id in the record are given separately, since several tests need them to
    // differ, such as folder alpha-2 with a record that names alpha.
    perch(rel, testenv::perch_record(kez_id, "live", testenv::live_pid(), extra), ready);
  }
  // With no value the picker chooses the kind itself; with a name it builds the resolve spec.
  // Comparing the dumped text also fixes the order of the keys.
  static std::string text(const std::optional<std::string>& resolve) {
    return common::json::dump_compact(build_spec(resolve));
  }
};

// The options hold the first three starters and the addendum all ten. In these raw strings \n is
// the two-character JSON escape, and the last piece needs the delimiter j because its text
// contains a parenthesis followed by a quote.
TEST_F(PickSpec, PromptNewWithoutAList) {
  EXPECT_EQ(
      text(std::nullopt),
      R"({"kind":"prompt-new","header":"Agent","question":"No agents in this repo's history yet. Pick a starter or type your own.",)"
      R"("options":[{"label":"repo-bug-handler","description":"starter: bug investigation specialist"},)"
      R"({"label":"repo-executor","description":"starter: task execution"},)"
      R"({"label":"repo-planner","description":"starter: planning and design"}],)"
      R"("body_addendum":"No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\nFull starter pool:\n)"
      R"(- repo-bug-handler — starter: bug investigation specialist\n- repo-executor — starter: task execution\n)"
      R"(- repo-planner — starter: planning and design\n- repo-reviewer — starter: code review\n)"
      R"(- repo-architect — starter: system architecture\n- repo-debugger — starter: debugging deep-dives\n)"
      R"(- repo-scout — starter: codebase exploration\n- repo-mapper — starter: dependency/structure mapping\n)"
      R"(- repo-tester — starter: test authoring\n- repo-runner — starter: build/CI runs\n\n)"
      R"j((Or type any other ID — must match [A-Za-z0-9_-]{1,57}.)"})j");
}

// The four entries fail in turn for a path, an empty id, 65 characters, and 58, which is a valid
// agent id but one too long to start. With none left, the result is the same kind as without a
// list.
TEST_F(PickSpec, EntriesThatNameNoPerchAreDropped) {
  // ... and those that name no agent that could be started.
  list(
      {{"../x", kHour}, {"", kHour}, {std::string(65, 'a'), kHour}, {std::string(58, 'a'), kHour}});
  EXPECT_EQ(build_spec(std::nullopt)["kind"], "prompt-new");
}

TEST_F(PickSpec, AutoForTheOneOfflineAgent) {
  list({{"alpha", kHour}});
  EXPECT_EQ(text(std::nullopt), R"({"kind":"auto","id":"alpha"})");
  // Online agents beside it do not count.
  list({{"on1", 60}, {"alpha", kHour}, {"on2", 60}});
  // With on1 and on2 online, alpha is the one offline agent of the three, so there is still
  // nothing to ask.
  running("on1", "on1");
  running("on2", "on2");
  EXPECT_EQ(text(std::nullopt), R"({"kind":"auto","id":"alpha"})");
}

TEST_F(PickSpec, PickOrdersByLastActive) {
  // Listed out of order on purpose. Ages are rounded down to whole units, so 3 hours and 30
  // seconds reads "3h ago" and 5 days and 30 seconds "5d ago".
  list({{"five", 5 * kDay + 30}, {"three", 3 * kHour + 30}, {"one", kDay + 30}});
  EXPECT_EQ(
      text(std::nullopt),
      R"({"kind":"pick","header":"Agent","question":"Which agent to launch?",)"
      R"("options":[{"label":"three","description":"3h ago"},{"label":"one","description":"1d ago"},)"
      R"({"label":"five","description":"5d ago"}],)"
      R"("body_addendum":"All known agents in this repo:\n- three — 3h ago\n- one — 1d ago\n)"
      R"j(- five — 5d ago\n\n(Or type a different name as 'Other'.)"})j");
}

TEST_F(PickSpec, PickShowsThreeButListsAll) {
  list({{"a1", 100}, {"a2", 200}, {"a3", 300}, {"a4", 400}});
  const auto spec = build_spec(std::nullopt);
  ASSERT_EQ(spec["options"].size(), 3u);
  // The third newest closes the options; a4, the oldest, appears only in the addendum.
  EXPECT_EQ(spec["options"][2]["label"], "a3");
  const std::string addendum = spec["body_addendum"];
  EXPECT_NE(addendum.find("\n- a4 — "), std::string::npos) << addendum;
}

TEST_F(PickSpec, EqualTimesByIdBytes) {
  // Capitals come before small letters in byte order, so "Beta" leads, and "alph" precedes "alpha"
  // because it is a prefix of it. The list itself has another order.
  list({{"alpha", kHour}, {"Beta", kHour}, {"alph", kHour}});
  const auto spec = build_spec(std::nullopt);
  EXPECT_EQ(spec["options"][0]["label"], "Beta");
  EXPECT_EQ(spec["options"][1]["label"], "alph");
  EXPECT_EQ(spec["options"][2]["label"], "alpha");
}

TEST_F(PickSpec, AllLiveOne) {
  list({{"alpha", 3 * kHour + 30}});
  // The record names no folder; an agent from this folder's list then counts as being in this
  // repository.
  running("alpha", "alpha");
  EXPECT_EQ(
      text(std::nullopt),
      R"({"kind":"all-live","header":"Agent","question":"All known agents in this repo are currently live. Fork one or type a fresh name in Other.",)"
      R"j("options":[{"label":"Fork alpha","description":"live (3h ago, this repo)"}]})j");
}

TEST_F(PickSpec, AllLiveThreeMostRecentAndWhere) {
  const fs::path sibling = make_dir(tmp_.path() / "work" / "other-repo");
  // The three newest are here, slash and there, at one, two and three minutes; gone and old are
  // online too but fall outside the options.
  list({{"old", 5 * kHour}, {"here", 60}, {"slash", 120}, {"there", 180}, {"gone", 240}});
  running("old", "old");
  running("here", "here", platform::path_utf8(repo_));
  // Trailing slashes in a recorded folder do not make it another repository.
  running("slash", "slash", platform::path_utf8(repo_) + "//");
  running("there", "there", platform::path_utf8(sibling));
  running("gone", "gone", platform::path_utf8(tmp_.path() / "no-such-folder"));
  const auto spec = build_spec(std::nullopt);
  ASSERT_EQ(spec["kind"], "all-live");
  ASSERT_EQ(spec["options"].size(), 3u);
  EXPECT_EQ(spec["options"][0]["description"], "live (1m ago, this repo)");
  EXPECT_EQ(spec["options"][1]["description"], "live (2m ago, this repo)");
  EXPECT_EQ(spec["options"][2]["description"], "live (3m ago, other repo)");
  EXPECT_FALSE(spec.contains("body_addendum"));

  // A recorded folder that no longer exists is another repository.
  list({{"gone", 60}});
  EXPECT_EQ(build_spec(std::nullopt)["options"][0]["description"], "live (1m ago, other repo)");
}

TEST_F(PickSpec, RepoPrefixOfFolderNames) {
  struct Case {
    std::string folder;
    std::optional<std::string> prefix;
  };
  // Bytes outside letters, digits, "_" and "-" are dropped, not replaced, so both bytes of an
  // accented letter go. If nothing is left there is no prefix. The cut at 45 fits the longest
  // starter: 45, a dash and the 11 characters of "bug-handler" make 57.
  const std::vector<Case> cases = {
      {"my.project", "myproject"},
      {"foo bar", "foobar"},
      {"repo(1)", "repo1"},
      {"...", std::nullopt},
      {"a_b-c", "a_b-c"},
      {"caf\xc3\xa9", "caf"},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
      {std::string(45, 'x'), std::string(45, 'x')},
      {std::string(46, 'x'), std::string(45, 'x')},
      {std::string(60, 'x'), std::string(45, 'x')},
  };
  for (const auto& c : cases) {
    in_folder(tmp_.path() / "names" / c.folder);
    const auto spec = build_spec(std::nullopt);
    const std::string expected = c.prefix ? *c.prefix + "-bug-handler" : "bug-handler";
    EXPECT_EQ(spec["options"][0]["label"], expected) << c.folder;
    // Every suggested id can be started, the longest with a prefix of 45.
    for (const auto& option : spec["options"]) {
      EXPECT_TRUE(live::startable_id::check(option["label"].get<std::string>())) << option["label"];
    }
    const std::string addendum = spec["body_addendum"];
    // Walks the addendum's list items. The marker has three characters, so the id starts at `at +
    // 3` and runs to the next space; the search then goes on behind the marker just found.
    for (auto at = addendum.find("\n- "); at != std::string::npos;
         at = addendum.find("\n- ", at + 1)) {
      const auto label = addendum.substr(at + 3, addendum.find(' ', at + 3) - at - 3);
      EXPECT_TRUE(live::startable_id::check(label)) << label;
    }
    EXPECT_EQ(sanitize_repo_prefix(c.folder), c.prefix) << c.folder;
  }
  // These two cannot be made as folders of their own, so the function is called directly.
  EXPECT_EQ(sanitize_repo_prefix(""), std::nullopt);
  EXPECT_EQ(sanitize_repo_prefix("."), std::nullopt);
}

TEST_F(PickSpec, ResolveInvalidName) {
  // A bad name still gives a whole resolve spec, with `error` added and the other fields at false
  // or empty.
  EXPECT_EQ(text("../etc/passwd"),
            R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: ../etc/passwd",)"
            R"("in_this_repo_history":false,"live":false,"other_repos":[]})");
  EXPECT_EQ(build_spec("")["error"], "invalid id: ");
  // An agent id that `live start` would refuse.
  const std::string too_long(58, 'a');
  // "-psyche" has 7 characters, so 58 would give a Psyche id of 65, past the limit of 64, while 57
  // gives exactly 64. The good name has no `error` key at all, rather than an empty one.
  EXPECT_EQ(build_spec(too_long)["error"],
            "invalid id: " + too_long +
                " has 58 characters; a live agent's id has at most 57, its Psyche's id adding "
                "\"-psyche\"");
  EXPECT_EQ(build_spec(std::string(57, 'a')).count("error"), 0u);
}

TEST_F(PickSpec, ResolveHereAndElsewhere) {
  const fs::path sibling = make_dir(tmp_.path() / "work" / "other-repo");
  list({{"alpha", 60}});
  EXPECT_EQ(
      text("alpha"),
      R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":false,"other_repos":[]})");

  // Only `live` changes: the perch's folder is this repository despite the slash at its end, so it
  // is not among the others.
  running("alpha", "alpha", platform::path_utf8(repo_) + "/");
  EXPECT_EQ(
      text("alpha"),
      R"({"kind":"resolve","name":"alpha","in_this_repo_history":true,"live":true,"other_repos":[]})");

  // The history comes from the list alone, so removing the file clears it. An agent online in
  // another folder still counts as live.
  fs::remove(fs::current_path() / ids::AGENT_IDS_PATH);
  running("alpha", "alpha", platform::path_utf8(sibling));
  EXPECT_EQ(
      text("alpha"),
      R"({"kind":"resolve","name":"alpha","in_this_repo_history":false,"live":true,"other_repos":["other-repo"]})");
  // Taking the marker away ends `live`, but the record stays and still names the other repository.
  fs::remove(kezery_ / "alpha" / "ready");
  EXPECT_EQ(
      text("alpha"),
      R"({"kind":"resolve","name":"alpha","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})");
}

TEST_F(PickSpec, ResolveCollectsOtherRepos) {
  const fs::path sibling = make_dir(tmp_.path() / "work" / "other-repo");
  // Perches of the name in other folders: twice the same one, one that no
  // longer exists, two without a folder; one nested; a worker never counts.
  running("alpha", "alpha", platform::path_utf8(sibling));
  // Differs from the first folder only by the slash, so both give a single "other-repo". Perches
  // are found below the top level and when not ready.
  running(fs::path("host") / "nested" / "alpha-2", "alpha", platform::path_utf8(sibling) + "/",
          false);
  // A folder that is gone is still reported by the last part of its path.
  running("alpha-3", "alpha", platform::path_utf8(tmp_.path() / "gone" / "deleted-repo"), false);
  running("alpha-4", "alpha", "", false);
  running("alpha-5", "alpha", "", false);
  // The record names alpha, but the perch's own folder name marks it as a worker, so worker-repo
  // must not appear.
  running("alpha-w1", "alpha", platform::path_utf8(tmp_.path() / "worker-repo"));
  auto spec = build_spec("alpha");
  EXPECT_EQ(spec["live"], true);
  std::vector<std::string> others = spec["other_repos"];
  // Sorted because the order of the repositories is not part of what is checked; "<" comes before
  // the letters. The two perches without a folder share one "<unknown>".
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"<unknown>", "deleted-repo", "other-repo"}));

  // Known here, a perch without a folder is taken to be this repository's.
  list({{"alpha", 60}});
  others = build_spec("alpha")["other_repos"].get<std::vector<std::string>>();
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"deleted-repo", "other-repo"}));
}

TEST_F(PickSpec, ResolveWorkerFoldersNeverMatch) {
  // Online and named exactly as asked, yet neither live nor counted as another repository. The
  // history is still true below, as it comes from the list and not from perches.
  running("alpha-w1", "alpha-w1", platform::path_utf8(tmp_.path() / "elsewhere"));
  // A nested worker without a folder does not add "<unknown>" either.
  running(fs::path("alpha") / "nested" / "alpha-w2", "alpha-w2", "");
  list({{"alpha-w1", 60}});
  EXPECT_EQ(
      text("alpha-w1"),
      R"({"kind":"resolve","name":"alpha-w1","in_this_repo_history":true,"live":false,"other_repos":[]})");
  EXPECT_EQ(
      text("alpha-w2"),
      R"({"kind":"resolve","name":"alpha-w2","in_this_repo_history":false,"live":false,"other_repos":[]})");
}

TEST_F(PickSpec, CommandLinePrintsCompactJson) {
  testenv::RunOptions options;
  // The child process gets its folder and home from these options. The list below is written
  // through the test's own current folder, which is the same one.
  options.cwd = repo_;
  options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
  list({{"alpha", 60}});
  auto picked = testenv::run_kez({"live", "pick-spec"}, options);
  EXPECT_EQ(picked.status, 0) << picked.err;
  EXPECT_EQ(picked.out, "{\"kind\":\"auto\",\"id\":\"alpha\"}\n");
  // An invalid name is an answer and not a failure: the status stays 0 and the error is carried in
  // the JSON, so a caller has to look there.
  auto resolved = testenv::run_kez({"live", "pick-spec", "--resolve", "bad id"}, options);
  EXPECT_EQ(resolved.status, 0);
  EXPECT_EQ(
      resolved.out,
      R"({"kind":"resolve","name":"bad id","error":"invalid id: bad id","in_this_repo_history":false,"live":false,"other_repos":[]})"
      "\n");
}

}  // namespace
