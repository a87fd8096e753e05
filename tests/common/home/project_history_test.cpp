/*
 * Checks how repository names are added to the project history in a perch's record and how that
 * history is searched. Each test writes record text into a temporary home, calls the append or
 * lookup function, and reads the file back. Appending returns true only when it wrote something,
 * so refusals are checked by both the return value and the unchanged bytes on disk. Histories come
 * in two forms, bare strings and entries with branch and dates, and lookups accept both while
 * appending turns the old form into the new.
 */
#include "common/home/project_history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/home/kezery.hpp"
#include "common/records/types.hpp"
#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace kz = common::kezery;

// Has seven keys and no history. Its last character is the closing brace, so tests cut one
// character and append a history to make variants.
const std::string kRecord =
    R"({"kez_id":"alpha","started":"s","mode":"listen","pid":1234,"session_id":"",)"
    R"("state":"listener","cwd":"/w/alpha"})";

// Gives each test its own home, with helpers that write a record and read it back as text, as
// JSON, or as the list of files beside it.
class ProjectHistory : public ::testing::Test {
 protected:
  // Declared before the environment guard because the guard's value is built from this path.
  // Destruction runs the other way round, so the variable is restored before the folder goes.
  testenv::TempDir tmp;
  testenv::ScopedEnv home{"ZUT_HOME", platform::path_utf8(tmp.path())};

  void write_record(const std::string& id, const std::string& text) {
    fs::create_directories(kz::perch_dir(id));
    // Binary mode keeps the bytes as given on every system, so a later comparison with the same
    // text is exact.
    std::ofstream(kz::info_file(id), std::ios::binary) << text;
  }
  std::string record_text(const std::string& id) {
    return common::text_file::read_record_file(kz::info_file(id)).value_or("<missing>");
  }
  json::Json history(const std::string& id) {
    return json::parse(record_text(id)).value()["project_history"];
  }
  // Shows whether a write left a helper file behind: after a finished append the folder should
  // hold the record alone.
  std::vector<std::string> perch_files(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kz::perch_dir(id))) {
      names.push_back(platform::file_name_utf8(e.path()));
    }
    return names;
  }
};

TEST_F(ProjectHistory, FirstRecordBecomesTheLastKeyAndARepeatWritesNothing) {
  write_record("alpha", kRecord);
  ASSERT_TRUE(common::project_history::append_project_history("alpha", {"alpha"}, "main"));
  const std::string written = record_text("alpha");
  auto record = json::parse(written).value();
  // Seven keys from the base record plus the new history.
  ASSERT_EQ(record.size(), 8u);
  EXPECT_EQ(std::prev(record.end()).key(), "project_history");
  // The other keys keep their order and values.
  EXPECT_EQ(written.substr(0, kRecord.size() - 1), kRecord.substr(0, kRecord.size() - 1));
  const auto& entry = record["project_history"].at(0);
  EXPECT_EQ(entry["name"], "alpha");
  EXPECT_EQ(entry["branch"], "main");
  EXPECT_TRUE(common::time::parse_rfc3339(entry["first_seen"].get<std::string>()));
  // A new entry is seen for the first and last time at once, so both dates are equal.
  EXPECT_EQ(entry["first_seen"], entry["last_seen"]);
  EXPECT_EQ(perch_files("alpha"), std::vector<std::string>{"info.json"});
  // The typed reader takes what was written.
  EXPECT_TRUE(common::types::InfoJson::from_json(written).ok());

  // Within the same second nothing changes (a later second may bump last_seen).
  const std::string first_seen = entry["first_seen"];
  // Only a call that reports no write can be held to identical text; the checks after it hold in
  // either case.
  if (!common::project_history::append_project_history("alpha", {"alpha"}, "main")) {
    EXPECT_EQ(record_text("alpha"), written);
  }
  // Whether or not the date moved, the repeat must not add a second entry or touch the first date.
  EXPECT_EQ(history("alpha").size(), 1u);
  EXPECT_EQ(history("alpha")[0]["first_seen"], first_seen);
}

TEST_F(ProjectHistory, BranchUpdatesOrderAndLegacyEntries) {
  write_record("alpha", kRecord);
  ASSERT_TRUE(common::project_history::append_project_history("alpha", {"foo", "bar"}, "main"));
  const std::string foo_first = history("alpha")[0]["first_seen"];
  // "bar" is known and given twice, "baz" is new. The known entry is updated in its place and the
  // repeat within the call is dropped, so the order is foo, bar, baz.
  ASSERT_TRUE(
      common::project_history::append_project_history("alpha", {"bar", "baz", "bar"}, "dev"));
  auto h = history("alpha");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["name"], "foo");
  // "foo" was not part of the second call, so its branch and first date stay.
  EXPECT_EQ(h[0]["branch"], "main");
  EXPECT_EQ(h[0]["first_seen"], foo_first);
  EXPECT_EQ(h[1]["name"], "bar");
  EXPECT_EQ(h[1]["branch"], "dev");
  EXPECT_EQ(h[2]["name"], "baz");

  // A legacy bare string becomes one record, even when the call adds nothing new.
  write_record("beta", kRecord.substr(0, kRecord.size() - 1) + R"(,"project_history":["alpha"]})");
  ASSERT_TRUE(common::project_history::append_project_history("beta", {"alpha"}, "main"));
  h = history("beta");
  ASSERT_EQ(h.size(), 1u);
  // Searching backwards from position 0 tests just the beginning of the text. It pins the order of
  // the keys and stops before the date, which differs from run to run.
  EXPECT_EQ(json::dump_compact(h[0]).rfind(R"({"name":"alpha","branch":"main","first_seen":)", 0),
            0u);
}

TEST_F(ProjectHistory, NothingIsWrittenForBadInput) {
  EXPECT_FALSE(common::project_history::append_project_history("ghost", {"alpha"}, "main"));
  // The refusal must not create the folder of an unknown perch on the way.
  EXPECT_FALSE(fs::exists(kz::perch_dir("ghost")));

  fs::create_directories(kz::perch_dir("empty"));
  EXPECT_FALSE(common::project_history::append_project_history("empty", {"alpha"}, "main"));
  EXPECT_TRUE(perch_files("empty").empty());

  // A good record, broken JSON, and valid JSON that is not an object; all three must come back
  // byte for byte.
  for (const std::string& text : {kRecord, std::string("{not valid json"), std::string("[1,2]")}) {
    write_record("alpha", text);
    // The good record gets an empty list of names, so the list causes its refusal. The other two
    // get a real name, so the record must be the cause.
    const std::vector<std::string> names =
        text == kRecord ? std::vector<std::string>{} : std::vector<std::string>{"alpha"};
    EXPECT_FALSE(common::project_history::append_project_history("alpha", names, "main")) << text;
    EXPECT_EQ(record_text("alpha"), text);
    EXPECT_EQ(perch_files("alpha"), std::vector<std::string>{"info.json"});
  }
}

TEST_F(ProjectHistory, HistoryLookupFindsBareStringsAndRecordEntries) {
  write_record("legacy", kRecord.substr(0, kRecord.size() - 1) +
                             R"(,"project_history":["repo-a","repo-b"]})");
  write_record("modern", kRecord);
  // An empty branch is accepted, and the entries are found by name all the same.
  ASSERT_TRUE(common::project_history::append_project_history("modern", {"repo-a", "repo-b"}, ""));
  // A number, a name that is not text, and an object without a name: elements that cannot be read
  // as a repository are passed over without a match or a failure.
  write_record("odd", kRecord.substr(0, kRecord.size() - 1) +
                          R"(,"project_history":[7,{"name":3},{"title":"repo-a"}]})");
  write_record("broken", "{not json");

  for (const char* perch : {"legacy", "modern"}) {
    EXPECT_TRUE(common::project_history::perch_has_repo_history(perch, "repo-a")) << perch;
    EXPECT_TRUE(common::project_history::perch_has_repo_history(perch, "repo-b")) << perch;
    EXPECT_FALSE(common::project_history::perch_has_repo_history(perch, "Repo-a")) << perch;
    EXPECT_TRUE(common::project_history::perch_has_any_repo_history(perch, {"miss", "repo-b"}))
        << perch;
    EXPECT_FALSE(common::project_history::perch_has_any_repo_history(perch, {"miss", "also-miss"}))
        << perch;
    EXPECT_FALSE(common::project_history::perch_has_any_repo_history(perch, {})) << perch;
  }
  // A record with odd elements, a broken record and a perch that does not exist all answer no in
  // the same way.
  for (const char* perch : {"odd", "broken", "ghost"}) {
    EXPECT_FALSE(common::project_history::perch_has_repo_history(perch, "repo-a")) << perch;
  }
}

TEST_F(ProjectHistory, ListingTestOnARecordAlreadyRead) {
  // The second entry has no branch, so this also shows that the typed reader accepts entries
  // without one.
  write_record(
      "alpha",
      kRecord.substr(0, kRecord.size() - 1) +
          R"(,"project_history":["here-proj",{"name":"other","first_seen":"a","last_seen":"b"}]})");
  auto info = common::types::InfoJson::from_json(record_text("alpha"));
  ASSERT_TRUE(info.ok()) << info.error();
  // A single hit is enough, here on the entry form; the next check does the same for the bare
  // name.
  EXPECT_TRUE(common::project_history::info_has_any_repo_history(*info, {"x", "other"}));
  EXPECT_TRUE(common::project_history::info_has_any_repo_history(*info, {"here-proj"}));
  EXPECT_FALSE(common::project_history::info_has_any_repo_history(*info, {"x"}));
  EXPECT_FALSE(common::project_history::info_has_any_repo_history(*info, {}));

  // Outside any repository the current folder's own name is the project.
  fs::create_directories(tmp.path() / "work" / "here-proj");
  fs::create_directories(tmp.path() / "work" / "elsewhere");
  {
    // Changes the working directory of the whole process for this block. The folder's name equals
    // a history entry, so the record matches.
    testenv::ScopedCwd cwd(tmp.path() / "work" / "here-proj");
    EXPECT_TRUE(common::project_history::perch_matches_cwd_repo(*info));
  }
  {
    // The record is the same and only the folder's name differs, so the answer depends on the
    // working directory at the time of the call.
    testenv::ScopedCwd cwd(tmp.path() / "work" / "elsewhere");
    EXPECT_FALSE(common::project_history::perch_matches_cwd_repo(*info));
  }
}

}  // namespace
