// The doctor: each perch check on a home of fixture perches, the tracked
// store's rows from a real store and from reports with failed queries, the
// registry check, and `kez doctor` run as the built binary.

#include "kez/doctor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/home/kezery.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"
#include "support/kez_home.hpp"
#include "support/stand_in.hpp"
#include "support/tracked_home.hpp"

namespace kez::doctor {

// Rows as gtest shows them in a failed comparison.
void PrintTo(const DiagResult& r, std::ostream* os);
// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// DiagResult; from the unnamed namespace below it would not be picked up.
void PrintTo(const DiagResult& r, std::ostream* os) {
  *os << "{" << r.name << " | " << r.detail << " | " << status_name(r.status) << "}";
}

}  // namespace kez::doctor

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace dr = kez::doctor;
namespace ts = common::tracked_status;
using dr::DiagResult;
using dr::DiagStatus;
using testenv::kDeadPid;
using Rows = std::vector<DiagResult>;

constexpr DiagStatus kPass = DiagStatus::Pass;
constexpr DiagStatus kWarn = DiagStatus::Warn;
constexpr DiagStatus kFail = DiagStatus::Fail;

// Orders rows by name, then by detail, so a comparison does not depend on the order in which a
// check visits the perch folders. The status is no sort key: two rows that differ in it alone have
// no fixed order.
Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end(), [](const DiagResult& a, const DiagResult& b) {
    return a.name < b.name || (a.name == b.name && a.detail < b.detail);
  });
  return rows;
}

// The text shared by the duplicate rows. The tests append the ending that tells what was decided,
// and a live duplicate under --fix has this text with no ending.
const std::string kStale = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

class DoctorPerches : public testenv::KezHome {};

// The pid argument of perch_as is JSON text put into the record as it stands, so "BUSY" carries
// its own quotes while a number does not. The last argument says whether the perch gets its
// `ready` marker.
TEST_F(DoctorPerches, OfflinePerchesOfSelvesAndPsychesOnly) {
  // An empty home gives no row here, not even a Pass row, unlike the other perch checks.
  EXPECT_EQ(dr::check_offline_perches(), Rows{});
  perch_as("wren", "listener", R"("BUSY")", false);
  // The marker is there but the numeric pid is dead, and the perch is still expected as offline:
  // with a number, the process decides and not the marker.
  perch_as("kite", "live", kDeadPid, true);
  // The row for this perch is named after the last folder alone, perch:wren-psyche, without the
  // nested path.
  perch_as("wren/nested/wren-psyche", "psyche", R"("BUSY")", false);
  // Online: a text pid with `ready`, and a live process.
  perch_as("up", "listener", R"("BUSY")", true);
  perch_as("here", "live", testenv::live_pid(), true);
  // Offline, but no row: other roles and workers, nested or flat.
  for (const auto* state : {"capsule", "spine", "touch", "working"})
    perch_as(state, state, kDeadPid, false);
  perch_as("wren/nested/wren-w2", "working", "0", false);
  // Its state is listener, the same as that of wren, which does get a row. Only the worker form of
  // the name keeps this one out.
  perch_as("wren-w3", "listener", kDeadPid, false);
  // A nested perch hides the flat one of its name: only the nested one counts.
  perch_as("kite/nested/hidden", "psyche", R"("BUSY")", true);
  perch_as("hidden", "listener", kDeadPid, false);
  // A record that does not parse gives no role to report, so this perch is left out of the rows
  // and does not stop the check.
  perch("broken", "{not json", false);

  EXPECT_EQ(sorted(dr::check_offline_perches()),
            (Rows{{"perch:kite", "OFFLINE self perch (persists per D-05)", kWarn},
                  {"perch:wren", "OFFLINE self perch (persists per D-05)", kWarn},
                  {"perch:wren-psyche", "OFFLINE psyche perch (persists per D-05)", kWarn}}));
}

TEST_F(DoctorPerches, OrphanPsyches) {
  const Rows all_present = {
      {"orphan psyches", "all psyche perches have a present parent Self", kPass}};
  // With no psyche at all the check still answers with its one Pass row.
  EXPECT_EQ(dr::check_orphan_psyches(), all_present);
  // The folder wren now exists because of its nested psyche, but holds no record of its own. The
  // parent counts as missing until the record is written further down.
  perch_as("wren/nested/wren-psyche", "psyche", R"("BUSY")", true);
  // A parent record that does not parse is a present parent.
  perch("kite", "{not json", false);
  perch_as("kite/nested/kite-psyche", "psyche", R"("BUSY")", true);
  EXPECT_EQ(
      dr::check_orphan_psyches(),
      (Rows{{"perch:wren-psyche", "orphan psyche wren-psyche under missing parent wren", kWarn}}));
  // Writing the parent's record is enough to clear the warning; the psyche itself is unchanged.
  perch_as("wren", "live", R"("BUSY")", true);
  EXPECT_EQ(dr::check_orphan_psyches(), all_present);
}

TEST_F(DoctorPerches, OrphanWorkers) {
  // This check returns a single row with a count, not a list, so the comparisons need no sorting.
  EXPECT_EQ(dr::check_orphan_workers(),
            (DiagResult{"orphan workers", "no orphan worker perches detected", kPass}));
  perch_as("wren", "live", R"("BUSY")", true);
  perch_as("wren/nested/wren-w1", "working", testenv::live_pid(), true);
  // An offline psyche beside the workers must not raise the count, since only workers are counted
  // here.
  perch_as("wren/nested/wren-psyche", "psyche", R"("BUSY")", false);
  // A sub-agent's worker records no pid of its own: it lives while the Claude
  // Code process that owns it does.
  perch_as("wren/nested/wren-w5", "working", "0", true,
           R"(,"parent_pid":)" + std::string(testenv::live_pid()));
  // wren-w1 passes by its own live pid and wren-w5 by its live parent_pid, although its own pid is
  // 0.
  EXPECT_EQ(dr::check_orphan_workers().status, kPass);
  // Also pid 0, but with no parent_pid to keep it alive, so it is the first orphan.
  perch_as("wren/nested/wren-w2", "working", "0", false);
  // A worker folder without a record is offline too; so is a flat one.
  perch("wren/nested/wren-w4", "", true);
  perch_as("wren-w3", "working", kDeadPid, true);
  // The three are wren-w2, wren-w4 and wren-w3. The last two have a `ready` marker, which does not
  // save a worker without a record or with a dead pid. The live wren-w1 and wren-w5 stay out of
  // the count.
  EXPECT_EQ(dr::check_orphan_workers(),
            (DiagResult{"orphan workers",
                        "3 orphan worker perches detected (cleaned at next $LIVE start or signoff)",
                        kWarn}));
}

TEST_F(DoctorPerches, FlatDuplicatesOfNestedPerches) {
  const Rows none = {{"duplicate perches", "no flat+nested duplicates detected", kPass}};
  perch_as("wren", "live", R"("BUSY")", true);
  // A Psyche's two halves are no duplicate: the flat one keeps its spool.
  perch_as("wren/nested/wren-psyche", "psyche", R"("BUSY")", true);
  // The path is kept to show at the end that no run with fix removed this folder, though it is
  // offline and has a nested perch of the same name.
  const auto psyche_flat = perch_as("wren-psyche", "psyche", R"("BUSY")", false);
  EXPECT_EQ(dr::check_flat_nested_duplicates(false), none);
  EXPECT_EQ(dr::check_flat_nested_duplicates(true), none);
  EXPECT_TRUE(fs::exists(psyche_flat));

  // From here four flat perches each get a nested twin and differ in what may be done with them:
  // dead and torn may be removed, alive is in use, and holding is offline but has mail.
  perch_as("wren/nested/dead", "working", "0", true);
  const auto dead = perch_as("dead", "listener", kDeadPid, true);
  perch_as("wren/nested/alive", "working", "0", true);
  const auto alive = perch_as("alive", "listener", R"("BUSY")", true);
  // A record that does not parse still makes a flat duplicate, and an offline one.
  perch_as("wren/nested/torn", "working", "0", true);
  const auto torn = perch("torn", "{not json", true);
  perch_as("wren/nested/holding", "working", "0", true);
  const auto holding = perch_as("holding", "listener", kDeadPid, false);
  // The undelivered message is the one thing that keeps this folder: its pid is as dead as that of
  // `dead`, so without the message --fix would remove it.
  ASSERT_TRUE(common::spool::spool_message("holding", "x", "undelivered", kezery_));

  // The row of a perch with undelivered messages reads the same with and without fix, because the
  // folder is left in place either way.
  const std::string held = kStale + " (holds undelivered messages \u2014 left in place)";
  const std::string gone = kStale + " (pid dead \u2014 pass --fix to auto-clean)";
  EXPECT_EQ(
      sorted(dr::check_flat_nested_duplicates(false)),
      (Rows{{"perch:alive", kStale + " (pid alive \u2014 manual cleanup pending death)", kWarn},
            {"perch:dead", gone, kWarn},
            {"perch:holding", held, kWarn},
            {"perch:torn", gone, kWarn}}));
  // Without fix the check only reports, so the four folders must still be there, even those it
  // calls cleanable.
  for (const auto& flat : {dead, alive, torn, holding}) EXPECT_TRUE(fs::exists(flat)) << flat;

  // The rows stay Warn after a successful cleaning; only the ending changes.
  EXPECT_EQ(sorted(dr::check_flat_nested_duplicates(true)),
            (Rows{{"perch:alive", kStale, kWarn},
                  {"perch:dead", kStale + " (auto-cleaned)", kWarn},
                  {"perch:holding", held, kWarn},
                  {"perch:torn", kStale + " (auto-cleaned)", kWarn}}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(torn));
  // Looks at a file inside the folder and not just at the folder, so a removal that emptied it and
  // left the shell would be noticed.
  EXPECT_TRUE(fs::exists(alive / "ready"));
  EXPECT_TRUE(fs::exists(holding / "spool.db"));
  // Only the flat half goes. Removing the nested record of the same name would lose the perch that
  // counts.
  EXPECT_TRUE(fs::exists(kezery_ / "wren" / "nested" / "dead" / "info.json"));
  EXPECT_TRUE(fs::exists(psyche_flat));
}

TEST_F(DoctorPerches, RegistryRowsOfListenersThatAreGone) {
  const Rows clean = {{"registry", "no rows of listeners that are gone", kPass}};
  // Run with fix on a home that has no registry: the answer is clean, and the next line shows that
  // asking did not create the file.
  EXPECT_EQ(dr::check_registry(true), clean);
  EXPECT_FALSE(fs::exists(kezery_ / ".registry")) << "the check made a registry";

  // A stranger's process whose id a row names.
  testenv::Background stranger(
      testenv::install_fake(tmp_.path() / "bin", "stranger", "sleep-ms 600000\n"), {});
  const auto stranger_pid = static_cast<std::uint32_t>(stranger.pid());
  // The largest 32-bit value serves as the pid of a process that does not exist.
  ASSERT_TRUE(common::registry::register_address("dead", "127.0.0.1:1", 4294967295u, kezery_));
  // This pid is alive but belongs to a program that is not the tool, as when the system gives a
  // dead listener's pid to something else. Liveness alone would keep the row for as long as that
  // program runs.
  ASSERT_TRUE(common::registry::register_address("stranger", "127.0.0.1:2", stranger_pid, kezery_));
  // This process runs the tool's code, as a listener does.
  ASSERT_TRUE(
      common::registry::register_address("alive", "127.0.0.1:3", platform::current_pid(), kezery_));

  // The pid differs from run to run, so the expected text is built from it.
  const std::string stranger_row =
      "row of a listener that is gone (pid " + std::to_string(stranger_pid) + ")";
  // Three rows are registered and two reported: the live listener is not mentioned. The rows are
  // compared without sorting, so their order is part of what is expected.
  EXPECT_EQ(dr::check_registry(false),
            (Rows{{"registry:dead",
                   "row of a listener that is gone (pid 4294967295) (pass --fix to remove)", kWarn},
                  {"registry:stranger", stranger_row + " (pass --fix to remove)", kWarn}}));
  EXPECT_EQ(
      dr::check_registry(true),
      (Rows{{"registry:dead", "row of a listener that is gone (pid 4294967295) (removed)", kWarn},
            {"registry:stranger", stranger_row + " (removed)", kWarn}}));
  // The lookups ask the registry itself, since the "(removed)" text alone would not prove that the
  // rows went and that the live one stayed.
  EXPECT_EQ(common::registry::lookup_pid("dead", kezery_), std::nullopt);
  EXPECT_EQ(common::registry::lookup_pid("stranger", kezery_), std::nullopt);
  EXPECT_EQ(common::registry::lookup_pid("alive", kezery_), platform::current_pid());
  EXPECT_EQ(dr::check_registry(false), clean);
  // The fix removes the row and leaves the process it names alone.
  EXPECT_TRUE(platform::is_process_alive(stranger_pid));
}

// A detail that begins with two spaces marks a sub-row. The report moves these spaces in front of
// the status, so "  path=..." becomes an indented line and the detail itself starts at "path=".
TEST(DoctorReport, OneLinePerRowSubRowsIndented) {
  const Rows rows = {{"perch:wren", "OFFLINE self perch (persists per D-05)", kWarn},
                     {"tracked:agent:wren", "wren \u2192 a-wren \u2192 clean", kPass},
                     {"tracked", "  path=/h/agents/wren/info.json", kPass},
                     {"tracked", "git missing", kFail}};
  EXPECT_EQ(dr::format_report(rows),
            "[Warn] perch:wren: OFFLINE self perch (persists per D-05)\n"
            "[Pass] tracked:agent:wren: wren \u2192 a-wren \u2192 clean\n"
            "  [Pass] tracked: path=/h/agents/wren/info.json\n"
            "[Fail] tracked: git missing\n");
  EXPECT_EQ(dr::format_report({}), "");
}

// Rows of reports as the store's status gives them, failed queries included.
TEST(DoctorTrackedRows, FromTheStatusReport) {
  // The seed row prints the full path, which depends on the home in use, so it is taken from the
  // same function and not written out.
  const std::string seed = platform::path_utf8(kz::seed_path());
  ts::TrackedStatus missing;
  missing.git_missing = true;
  // Missing git gives one Fail row and nothing else.
  EXPECT_EQ(dr::tracked_rows(missing, true),
            (Rows{{"tracked",
                   "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                   kFail}}));
  EXPECT_EQ(
      dr::tracked_rows(ts::TrackedStatus{}, true),
      (Rows{{"tracked", "not yet initialized (will auto-init on first commune/signoff)", kPass}}));

  // The report is filled in by hand, so states that are hard to bring about with a real git, such
  // as a query that timed out, can be given directly.
  ts::TrackedStatus status;
  status.seed_initialized = true;
  using common::tracked::Scope;
  status.worktrees = {
      {Scope::Bare, "", "", ts::WorktreeState::clean()},
      {Scope::Project, "heron", "p-heron", ts::WorktreeState::local_only(3)},
      {Scope::Project, "finch", "p-finch", ts::WorktreeState::dirty(2)},
      {Scope::Agent, "../x", "a-../x", ts::WorktreeState::clean()},
      {Scope::Project, "owl", "p-owl", ts::WorktreeState::query_failed("status: git: timed out")}};
  status.failures = {"worktree prune: git: timed out"};
  // Five worktrees give four rows, since the bare one has none of its own. Local commits pass (3
  // local), while changed files and a failed query warn. The rows keep the report's order, and the
  // failure of the store as a whole comes last.
  EXPECT_EQ(
      dr::tracked_rows(status, true),
      (Rows{
          {"tracked", "seed initialized at " + seed, kPass},
          {"tracked:project:heron", "heron \u2192 p-heron \u2192 3 local", kPass},
          {"tracked:project:finch", "finch \u2192 p-finch \u2192 dirty (2 modified)", kWarn},
          {"tracked:agent:../x", "../x \u2192 a-../x \u2192 clean", kPass},
          {"tracked:project:owl", "owl \u2192 p-owl \u2192 unknown (status: git: timed out)",
           kWarn},
          {"tracked",
           "query failed: worktree prune: git: timed out (this part of the store was not checked)",
           kWarn}}));
}

class DoctorTracked : public testenv::TrackedHome {
 protected:
  // Handed to each check of the real store as its time limit.
  static constexpr std::chrono::milliseconds kLimit{testenv::kHangMs};
  Rows check(bool fix = false) { return dr::check_tracked_layout(fix, kLimit); }
  // The rows that follow the row named `name`, up to the next row that is no sub-row.
  Rows sub_rows_of(const Rows& rows, const std::string& name) {
    Rows out;
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const DiagResult& r) { return r.name == name; });
    // EXPECT_NE does not end the function, so the return below is needed as well: stepping past
    // end() would be undefined.
    EXPECT_NE(it, rows.end()) << name;
    if (it == rows.end()) return out;
    // The first step skips the named row itself. Collecting stops at the first detail without the
    // two leading spaces, which belongs to the next worktree.
    for (++it; it != rows.end() && it->detail.starts_with("  "); ++it) out.push_back(*it);
    return out;
  }
};

TEST_F(DoctorTracked, FreshHomeAndNoGit) {
  EXPECT_EQ(
      check(),
      (Rows{{"tracked", "not yet initialized (will auto-init on first commune/signoff)", kPass}}));
  // The check only looks: asking about a store that is not there must not create it.
  EXPECT_FALSE(fs::exists(seed()));
  auto path = no_git();
  // Asked with fix, the answer is still Fail, since a missing git is nothing the check can repair.
  EXPECT_EQ(check(true),
            (Rows{{"tracked",
                   "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                   kFail}}));
}

// A folder of the store that is no worktree of it (a project's slices
// written while git was missing) is named: nothing written there is
// committed.
TEST_F(DoctorTracked, APlainFolderInTheStoreIsNamed) {
  // Creates the store with one real worktree, so that the plain folder can be told from a proper
  // neighbour in the same `projects` folder.
  ASSERT_TRUE(common::tracked::ensure_project_worktree("heron"));
  write(kz::psyche_dir() / "projects" / "plain" / "alpha.md", "slice\n");
  const auto rows = check();
  const DiagResult plain{"tracked:projects/plain",
                         "plain folder, no worktree of the store: what is written there is not "
                         "committed",
                         kWarn};
  // Counts instead of searching, so a folder reported twice would fail too.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), plain), 1) << dr::format_report(rows);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const DiagResult& r) { return r.name == "tracked:projects/heron"; }),
            0);
}

TEST_F(DoctorTracked, WorktreesTheirActivityAndOrphans) {
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("wren"));
  ASSERT_TRUE(common::tracked::ensure_project_worktree("heron"));
  auto rows = check();
  // At least the seed row and one row for each of the two worktrees; the index and searches below
  // rely on the list not being empty.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            (DiagResult{"tracked", "seed initialized at " + platform::path_utf8(seed()), kPass}));
  EXPECT_TRUE(
      rows[0].detail.ends_with(platform::path_utf8(fs::path("psyches") / "tracked" / "seed")))
      << rows[0].detail;
  auto wren = std::find_if(rows.begin(), rows.end(),
                           [](const DiagResult& r) { return r.name == "tracked:agent:wren"; });
  ASSERT_NE(wren, rows.end());
  EXPECT_EQ(*wren, (DiagResult{"tracked:agent:wren", "wren \u2192 a-wren \u2192 clean", kPass}));
  // Neither worktree has a record of activity yet, so neither has sub-rows.
  EXPECT_EQ(sub_rows_of(rows, "tracked:agent:wren"), Rows{});
  EXPECT_EQ(sub_rows_of(rows, "tracked:project:heron"), Rows{});

  // The older perch record gives the agent's activity.
  write(kz::kezery_dir() / "wren" / "info.json",
        R"({"started":"2026-01-01 00:00:00 PST","project_history":["heron"]})");
  // The record was written under the perch folder, yet the path row names the tracked info file.
  // The machine is this one, as the record names none, and the project comes from its history,
  // whose single entry is heron.
  EXPECT_EQ(sub_rows_of(check(), "tracked:agent:wren"),
            (Rows{{"tracked",
                   "  last_started=2026-01-01 00:00:00 PST, last_machine=" + machine_ +
                       ", last_project=heron",
                   kPass},
                  {"tracked", "  path=" + platform::path_utf8(kz::tracked_agent_info_path("wren")),
                   kPass}}));

  // A new file that git does not track yet is enough to make the worktree dirty, with a count of
  // 1.
  write(kz::agent_worktree_path("wren") / "new.md", "x\n");
  // Assigning to `rows` invalidates the iterator found earlier, so the row has to be looked up
  // again.
  rows = check();
  wren = std::find_if(rows.begin(), rows.end(),
                      [](const DiagResult& r) { return r.name == "tracked:agent:wren"; });
  ASSERT_NE(wren, rows.end());
  EXPECT_EQ(*wren, (DiagResult{"tracked:agent:wren", "wren \u2192 a-wren \u2192 dirty (1 modified)",
                               kWarn}));

  // Deleting the folder by hand leaves git's own entry under seed/worktrees behind, and that entry
  // is what the check calls an orphan.
  fs::remove_all(kz::project_worktree_path("heron"));
  const DiagResult orphan{"tracked", "orphan worktree at seed/worktrees/heron (run --fix to prune)",
                          kWarn};
  rows = check();
  EXPECT_NE(std::find(rows.begin(), rows.end(), orphan), rows.end());
  EXPECT_TRUE(fs::exists(seed() / "worktrees" / "heron"));
  // With fix the warning is still listed, its hint included, and the Pass row about the pruning
  // comes directly after it.
  rows = check(true);
  auto at = std::find(rows.begin(), rows.end(), orphan);
  ASSERT_NE(at, rows.end());
  ASSERT_NE(at + 1, rows.end());
  EXPECT_EQ(*(at + 1), (DiagResult{"tracked", "pruned 1 orphan worktree(s)", kPass}));
  // A further run shows that the pruning lasted: both the warning and git's entry are gone.
  rows = check();
  EXPECT_EQ(std::find(rows.begin(), rows.end(), orphan), rows.end());
  EXPECT_FALSE(fs::exists(seed() / "worktrees" / "heron"));
}

class DoctorCommand : public testenv::KezHome {
 protected:
  // Runs `kez doctor` as a child process. A given `path` replaces PATH for that child alone;
  // without one the fixture's own environment is used.
  testenv::RunResult doctor(const std::vector<std::string>& args,
                            std::optional<std::string> path = std::nullopt) {
    auto o = options();
    if (path) o.env["PATH"] = *path;
    std::vector<std::string> argv = {"doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::run_kez(argv, o);
  }
};

TEST_F(DoctorCommand, ReportAndStatus) {
  perch_as("wren", "listener", R"("BUSY")", false);
  perch_as("kite", "live", R"("BUSY")", true);
  // This nested perch hides the flat `old` from the offline check, so `old` shows up below only as
  // a duplicate.
  perch_as("kite/nested/old", "listener", R"("BUSY")", true);
  const auto flat = perch_as("old", "listener", kDeadPid, false);
  const std::string tail =
      "[Pass] orphan psyches: all psyche perches have a present parent Self\n"
      "[Pass] orphan workers: no orphan worker perches detected\n";
  const std::string store_and_registry =
      "[Pass] tracked: not yet initialized (will auto-init on first commune/signoff)\n"
      "[Pass] registry: no rows of listeners that are gone\n";

  // Warnings alone leave the exit status at 0; only a Fail row makes it 1.
  auto r = doctor({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so the order of the checks is fixed too: offline perches,
  // psyches, workers, duplicates, the store, the registry.
  EXPECT_EQ(r.out, "[Warn] perch:wren: OFFLINE self perch (persists per D-05)\n" + tail +
                       "[Warn] perch:old: " + kStale +
                       " (pid dead \u2014 pass --fix to auto-clean)\n" + store_and_registry);
  EXPECT_TRUE(fs::exists(flat));

  r = doctor({"--fix"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[Warn] perch:wren: OFFLINE self perch (persists per D-05)\n" + tail +
                       "[Warn] perch:old: " + kStale + " (auto-cleaned)\n" + store_and_registry);
  EXPECT_FALSE(fs::exists(flat));

  // Without git the store's check is the one Fail row, and the status 1.
  const fs::path empty_bin = tmp_.path() / "emptybin";
  fs::create_directories(empty_bin);
  // PATH names an existing but empty folder, so the child finds no git there.
  r = doctor({}, platform::path_utf8(empty_bin));
  EXPECT_EQ(r.status, 1) << r.err;
  // The duplicate was removed by the --fix run before, so that check now passes, and the registry
  // is still checked after the store's failure.
  EXPECT_EQ(r.out, "[Warn] perch:wren: OFFLINE self perch (persists per D-05)\n" + tail +
                       "[Pass] duplicate perches: no flat+nested duplicates detected\n"
                       "[Fail] tracked: git missing -- tracked-dir not versioned (commune/signoff "
                       "still functional)\n"
                       "[Pass] registry: no rows of listeners that are gone\n");
}

}  // namespace
