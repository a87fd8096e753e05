/*
 * Pins down the JSON forms of the perch, tracked agent, history entry and psyche status records:
 * the exact bytes they write, the forms they read and the texts they refuse. Most tests take a
 * table of texts, read each with from_json, then compare the record or write it again and compare
 * the text. Perch cases are largely built by info_with, which swaps, drops or adds one member of a
 * complete record. The last test goes through real info.json files to check the two functions that
 * read a process id from a directory.
 */
#include "common/records/types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_env.hpp"

using common::types::InfoJson;
using common::types::MachineHistoryEntry;
using common::types::PerchState;
using common::types::PidValue;
using common::types::ProjectHistoryEntry;
using common::types::PsycheStatus;
using common::types::TrackedAgentInfo;
namespace json = common::json;

namespace {

// A perch record text whose member `key` holds `value` (or which has no such
// member when `value` is empty).
std::string info_with(const std::string& key, const std::string& value) {
  // The six members a perch record cannot do without. Values are raw JSON, so a string carries its
  // own quotes, and "started" holds "s", the date that later tests expect on converted bare names.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"kez_id", R"("alpha")"}, {"started", R"("s")"},    {"mode", R"("listen")"},
      {"pid", "1234"},          {"session_id", R"("")"}, {"state", R"("listener")"},
  };
  std::string text = "{";
  bool replaced = false;
  for (const auto& [k, v] : base) {
    const std::string& use = k == key ? value : v;
    // Remembers a match even when the member is then dropped, so that a removed key is not added
    // again after the loop.
    replaced = replaced || k == key;
    // Dropping a base member is how the missing-field cases are made: key "pid" with no value
    // leaves the other five. With an empty key as well, nothing matches and all six stay.
    if (use.empty()) continue;
    // A length above 1 means something follows the opening brace. Testing the text and not the
    // loop position keeps the commas right when the first member is the one dropped.
    if (text.size() > 1) text += ",";
    text += "\"" + k + "\":" + use;
  }
  // Reached with a key outside the base six, so all six are already written and the leading comma
  // is correct. Key and value go in unescaped, which lets a test plant broken bytes such as 0xFF
  // in a key.
  if (!replaced && !value.empty()) text += ",\"" + key + "\":" + value;
  return text + "}";
}

// Holds the optional parent_pid and cwd but no parent_id, agent_id or project_history. Spacing and
// key order matter, because it is compared byte for byte with what the record writes.
const std::string kExampleInfo =
    R"({"kez_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
    R"("session_id":"sid-x","state":"live","parent_pid":5678,"cwd":"/repo/foo"})";

// The tracked agent record with all members filled. A machine entry has three keys, while a
// project entry has a branch between name and first_seen.
const std::string kExampleTracked =
    R"({"agent_id":"agent-x","last_started":"2026-05-20T08:00:00Z","last_machine_name":"host1",)"
    R"("last_project_name":"proj1","machine_history":[{"name":"host1","first_seen":)"
    R"("2026-05-20T08:00:00Z","last_seen":"2026-05-20T08:00:00Z"}],"project_history":[{"name":)"
    R"("proj1","branch":"main","first_seen":"2026-05-20T08:00:00Z","last_seen":)"
    R"("2026-05-20T08:00:00Z"}]})";

// ---- perch record ----

TEST(InfoJson, CreateWritesTheListenerRecordExactly) {
  // Goes both ways: create must write the example exactly, and reading the example must give an
  // equal record. Optionals that are not set and an empty history leave no key behind, which is
  // why the example names none of them.
  const InfoJson info = InfoJson::create("alpha", "listen", 1234, "sid-x", PerchState::Live, 5678u,
                                         "/repo/foo", "2026-01-01 00:00:00 PST");
  EXPECT_EQ(info.to_json(), kExampleInfo);
  EXPECT_FALSE(info.parent_id || info.agent_id);
  EXPECT_TRUE(info.project_history.empty());
  auto back = InfoJson::from_json(kExampleInfo);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), info);
}

TEST(InfoJson, WrittenTextsReadBackAndWriteTheSameBytes) {
  // Each text must already be in the writer's own form, with fixed key order, no spaces and no
  // needless escapes, since reading and writing it has to return the same bytes. A parent_pid of 0
  // is kept as a value and not taken for absent, and a pid given as "1234" stays quoted. In the
  // last text the accented letter stays as raw UTF-8 while the line break and the control
  // character are escaped.
  const std::vector<std::string> texts = {
      kExampleInfo,
      // Neither parent pid nor cwd: exactly the six keys.
      R"({"kez_id":"alpha","started":"s","mode":"listen","pid":"BUSY","session_id":"","state":"capsule"})",
      // A worker perch.
      R"({"kez_id":"alpha-w1","started":"2026-01-01T00:00:00-08:00","mode":"working","pid":0,)"
      R"("session_id":"","state":"working","parent_id":"alpha","agent_id":"sub-1"})",
      R"({"kez_id":"a","started":"s","mode":"listen","pid":4294967295,"session_id":"x","state":"psyche",)"
      R"("parent_pid":0,"parent_id":"p","agent_id":"g","cwd":"C:/w","project_history":[{"name":"proj1",)"
      R"("branch":"main","first_seen":"T1","last_seen":"T2"},{"name":"proj2","branch":"","first_seen":)"
      R"("T3","last_seen":"T3"}]})",
      // Texts that need escaping, and some that do not.
      "{\"kez_id\":\"a\",\"started\":\"s\",\"mode\":\"m\",\"pid\":\"1234\",\"session_id\":\"q\\\"b\\\\\","
      "\"state\":\"spine\",\"cwd\":\"/x/caf\xC3\xA9\\n\\u0001\"}",
  };
  for (const auto& text : texts) {
    auto r = InfoJson::from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r.value().to_json(), text);
  }
  // Refers to the six-key text by its position, so a text inserted ahead of it would shift this
  // check to another record.
  EXPECT_EQ(InfoJson::from_json(texts[1]).value().to_json().find("cwd"), std::string::npos);
}

TEST(InfoJson, PidIsANumberOrAText) {
  struct Case {
    const char* value;
    bool ok;
    PidValue expected;
  };
  // A number must be a plain integer from 0 to 4294967295, the largest unsigned 32-bit value; one
  // more is refused. 1e3 is refused too, although its value is whole, because the written form
  // counts. Quoted digits stay text.
  const std::vector<Case> cases = {
      {R"("BUSY")", true, PidValue::text("BUSY")},
      {R"("1234")", true, PidValue::text("1234")},
      {R"("")", true, PidValue::text("")},
      {"0", true, PidValue::number(0)},
      {"4294967295", true, PidValue::number(4294967295u)},
      {"4294967296", false, {}},
      {"-1", false, {}},
      {"1.5", false, {}},
      {"1e3", false, {}},
      {"null", false, {}},
      {"true", false, {}},
      {"[1]", false, {}},
      {R"({"n":1})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = InfoJson::from_json(info_with("pid", c.value));
    // Stops the test on a mismatch, so value() below is not reached for a text that failed to
    // read.
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    // Refused rows carry a default PidValue just to fill the field; it is not compared.
    if (c.ok) {
      EXPECT_EQ(r.value().pid, c.expected) << c.value;
    }
  }
  // Each accessor answers for its own kind and gives nothing for the other. The text "7" is not
  // converted to a number, so a caller has to be ready for either form.
  EXPECT_EQ(PidValue::number(7).as_number(), 7u);
  EXPECT_EQ(PidValue::number(7).as_text(), nullptr);
  EXPECT_EQ(*PidValue::text("BUSY").as_text(), "BUSY");
  EXPECT_FALSE(PidValue::text("7").as_number());
}

TEST(InfoJson, ParentPidIsNullOrAnUnsigned32BitInteger) {
  // Null reads as no parent at all, whereas the required pid refuses null.
  EXPECT_FALSE(InfoJson::from_json(info_with("parent_pid", "null")).value().parent_pid);
  EXPECT_EQ(InfoJson::from_json(info_with("parent_pid", "4294967295")).value().parent_pid, 4294967295u);
  // Quoted digits are refused here, unlike for pid: a parent is a number or absent, with no text
  // form such as "BUSY".
  for (const char* bad : {"-1", "4294967296", R"("12")", "1.5", "true"}) {
    EXPECT_FALSE(InfoJson::from_json(info_with("parent_pid", bad)).ok()) << bad;
  }
}

TEST(InfoJson, StateIsOneOfTheSevenLowerCaseNames) {
  // The last row is the object form of a state: one key naming the state, with null as its value.
  const std::vector<std::pair<const char*, PerchState>> good = {
      {R"("listener")", PerchState::Listener}, {R"("capsule")", PerchState::Capsule},
      {R"("live")", PerchState::Live},         {R"("psyche")", PerchState::Psyche},
      {R"("spine")", PerchState::Spine},       {R"("touch")", PerchState::Touch},
      {R"("working")", PerchState::Working},   {R"({"live":null})", PerchState::Live},
  };
  for (const auto& [value, state] : good) {
    auto r = InfoJson::from_json(info_with("state", value));
    ASSERT_TRUE(r.ok()) << value << ": " << r.error();
    EXPECT_EQ(r.value().state, state) << value;
  }
  // Names are matched exactly, so a capital or a leading blank is enough to refuse one. The object
  // form fails with a value other than null, an unknown name or a second key.
  for (const char* bad : {R"("Live")", R"("idle")", R"("")", R"(" live")", "null", "2", R"({"live":1})",
                          R"({"idle":null})", R"({"live":null,"psyche":null})", R"(["live"])"}) {
    EXPECT_FALSE(InfoJson::from_json(info_with("state", bad)).ok()) << bad;
  }
}

TEST(InfoJson, StateNames) {
  // The two names of a state differ: the lower-case one belongs in records, the capitalised one is
  // for display.
  EXPECT_EQ(common::types::perch_state_json_name(PerchState::Working), "working");
  EXPECT_EQ(common::types::perch_state_display_name(PerchState::Listener), "Listener");
  // The states are listed by hand, so a new one has to be added here for its name to be checked in
  // both directions.
  for (auto s : {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche,
                 PerchState::Spine, PerchState::Touch, PerchState::Working}) {
    EXPECT_EQ(common::types::perch_state_from_json_name(common::types::perch_state_json_name(s)),
              s);
  }
  // The display spelling does not read back as a state.
  EXPECT_FALSE(common::types::perch_state_from_json_name("Working"));
}

TEST(InfoJson, AcceptedForms) {
  // Pretty-printed, with a line break at the end and no cwd.
  auto pretty = InfoJson::from_json(
      "{\n  \"kez_id\": \"alpha\",\n  \"started\": \"s\",\n  \"mode\": \"listen\",\n"
      "  \"pid\": 1,\n  \"session_id\": \"\",\n  \"state\": \"live\"\n}\n");
  ASSERT_TRUE(pretty.ok()) << pretty.error();
  EXPECT_FALSE(pretty.value().cwd);
  EXPECT_TRUE(pretty.value().project_history.empty());

  // Keys in another order, a null optional, an unknown key that a rewrite drops.
  auto shuffled = InfoJson::from_json(
      R"({"state":"touch","note":{"any":[1,2]},"cwd":null,"pid":9,"session_id":"s",)"
      R"("mode":"m","started":"t","kez_id":"k","project":"legacy"})");
  ASSERT_TRUE(shuffled.ok()) << shuffled.error();
  // The rewrite restores the fixed key order and leaves out the null cwd along with "note" and
  // "project". An unknown key therefore does not survive a read followed by a write.
  EXPECT_EQ(shuffled.value().to_json(),
            R"({"kez_id":"k","started":"t","mode":"m","pid":9,"session_id":"s","state":"touch"})");

  // The array form, with and without its last value.
  auto ten = InfoJson::from_json(R"(["k","t","m",9,"s","live",null,null,null,"/c"])");
  // The array form has no keys, so the position decides the member, in the order the object form
  // is written. With ten values the last is cwd and the history is simply empty.
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten.value().cwd, "/c");
  auto eleven = InfoJson::from_json(
      R"(["k","t","m","BUSY","s","live",5,"p","a",null,[["n","b","f","l"]]])");
  ASSERT_TRUE(eleven.ok()) << eleven.error();
  // The seventh value is the parent pid, just after the state; a null in one of the optional
  // places stands for an absent member.
  EXPECT_EQ(eleven.value().parent_pid, 5u);
  ASSERT_EQ(eleven.value().project_history.size(), 1u);
  // The history element was itself in array form, so the short form nests. The outer parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(eleven.value().project_history[0], (ProjectHistoryEntry{"n", "b", "f", "l"}));
}

// Records are read by a quick reader of the form the tool writes, and by
// the general parser for everything else. Both must give the same record,
// or both refuse it: each text is read as it is and again with a member
// that only the general parser takes (an unknown key holding an object,
// which a record ignores).
TEST(InfoJson, TheQuickReaderAgreesWithTheGeneralParser) {
  const std::string entry = R"({"name":"p","branch":"main","first_seen":"T","last_seen":"T"})";
  // Good and bad texts are mixed on purpose, since the two readers must agree on refusals too. The
  // table has no expected outcomes: it shows agreement, while the exact results are left to the
  // other tests. Any form the quick reader starts to handle deserves a row here.
  const std::vector<std::string> texts = {
      kExampleInfo,
      info_with("pid", R"("BUSY")"),
      info_with("pid", "0"),
      info_with("pid", "4294967295"),
      info_with("pid", "4294967296"),
      info_with("pid", "01"),
      info_with("pid", "-1"),
      info_with("pid", "1.0"),
      info_with("pid", "1e3"),
      info_with("pid", "null"),
      info_with("parent_pid", "null"),
      info_with("parent_pid", "42"),
      info_with("parent_id", R"("self")"),
      info_with("agent_id", "null"),
      info_with("cwd", R"("C:\\work\\app \"x\" \/ \t\n")"),
      info_with("cwd", R"("caf\u00e9 \ud83d\ude00")"),
      info_with("cwd", "\"caf\xc3\xa9\""),
      info_with("cwd", "\"bad \xc3\""),
      info_with("cwd", "\"tab\there\""),
      info_with("kez_id", R"("")"),
      info_with("state", R"("working")"),
      info_with("state", R"("Live")"),
      info_with("state", R"({"live":null})"),
      info_with("note", R"("plain")"),
      info_with("note", "7"),
      info_with("note", "true"),
      info_with("prior_session_ids", R"(["a", "b"])"),
      info_with("prior_session_ids", "[]"),
      info_with("prior_session_ids", R"(["a",["b"]])"),
      info_with("prior_session_ids", R"(["a",])"),
      info_with("project_history", "[]"),
      info_with("project_history", "[" + entry + "," + entry + "]"),
      info_with("project_history",
                R"([{"name":"p","branch":null,"first_seen":"T","last_seen":"T"}])"),
      info_with("project_history", R"([{"first_seen":"T","name":"p","last_seen":"T","x":1}])"),
      info_with("project_history", R"([{"name":"p","first_seen":"T"}])"),
      info_with("project_history", R"(["bare",)" + entry + "]"),
      info_with("project_history", R"([{"name":"p","name":"q","first_seen":"T","last_seen":"T"}])"),
      R"({"x":1,"x":2,"kez_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"kez_id":"a","started":"s","mode":"m","pid":1,"pid":2,"session_id":"","state":"live"})",
      R"({"kez\u005fid":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"kez_id":"a","st\u0061rted":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"k\"y":1,"kez_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      info_with("note\xff", "1"),
      info_with("note", "\"\xe2\x82\""),
      " \t\r\n" + kExampleInfo + " \n",
      kExampleInfo + "x",
  };
  for (const auto& text : texts) {
    // The last closing brace ends the outer object, so text behind it, such as blanks or a stray
    // "x", stays behind it in the second version as well.
    const auto end = text.rfind('}');
    ASSERT_NE(end, std::string::npos) << text;
    // The leading comma is valid because each text already has members. For {"a":1} the result
    // would be {"a":1,"zz":{"nested":[]}}, where the nested value sends the text to the general
    // parser and, being unknown, leaves the record unchanged.
    const std::string general = text.substr(0, end) + R"(,"zz":{"nested":[]})" + text.substr(end);
    auto quick = InfoJson::from_json(text);
    auto slow = InfoJson::from_json(general);
    // Compares success before content, as a refused text has no record to compare. The error
    // messages of the two readers are not held against each other.
    ASSERT_EQ(quick.ok(), slow.ok()) << text;
    if (quick.ok()) {
      EXPECT_EQ(quick.value(), slow.value()) << text;
    }
  }
}

TEST(InfoJson, Rejections) {
  const std::string entry = R"({"name":"p","branch":"main","first_seen":"T","last_seen":"T"})";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each row spoils one thing in an otherwise readable text. Optional members accept null, but
  // project_history does not, in the object form or the array form. Repeated keys are refused even
  // inside the value of an unknown key, so ignoring a member does not excuse its contents. The
  // array rows with nine and twelve values sit just outside the accepted lengths of ten and
  // eleven.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"blanks", "  \n"},
      {"a string", R"("alpha")"},
      {"a number", "12"},
      {"null", "null"},
      {"missing state", info_with("state", "")},
      {"missing kez_id", info_with("kez_id", "")},
      {"missing pid", info_with("pid", "")},
      {"missing session_id", info_with("session_id", "")},
      {"repeated key", R"({"kez_id":"a","kez_id":"a","started":"s","mode":"m","pid":1,"session_id":"",)"
                       R"("state":"live"})"},
      {"repeated key inside a history entry",
       info_with("project_history", R"([{"name":"p","name":"q","branch":"b","first_seen":"T","last_seen":"T"}])")},
      {"repeated unknown key", info_with("note", R"({"a":1,"a":1})")},
      {"second object", info_with("", "") + "{}"},
      {"text after", info_with("", "") + " x"},
      {"kez_id null", info_with("kez_id", "null")},
      {"session_id null", info_with("session_id", "null")},
      {"started a number", info_with("started", "5")},
      {"cwd a number", info_with("cwd", "5")},
      {"parent_id a boolean", info_with("parent_id", "false")},
      {"project_history null", info_with("project_history", "null")},
      {"project_history an object", info_with("project_history", entry)},
      {"history element a number", info_with("project_history", "[" + entry + ",42]")},
      {"history element null", info_with("project_history", "[null]")},
      {"history entry without last_seen",
       info_with("project_history", R"([{"name":"p","branch":"b","first_seen":"T"}])")},
      {"history entry with a numeric branch",
       info_with("project_history", R"([{"name":"p","branch":1,"first_seen":"T","last_seen":"T"}])")},
      {"array of nine", R"(["k","t","m",9,"s","live",null,null,null])"},
      {"array of twelve", R"(["k","t","m",9,"s","live",null,null,null,null,[],1])"},
      {"array with null history", R"(["k","t","m",9,"s","live",null,null,null,null,null])"},
  };
  for (const auto& c : cases) {
    // Checks the refusal alone; the wording of errors is tested with the tracked agent record.
    EXPECT_FALSE(InfoJson::from_json(c.text).ok()) << c.name << ": " << c.text;
  }
}

// ---- mended faults: older history shapes still read ----

TEST(InfoJson, HistoryEntryWithoutABranchReadsWithTheEmptyBranch) {
  // A missing branch and a null one are the same to the reader; name, first_seen and last_seen get
  // no such leniency.
  for (const char* e : {R"({"name":"p","first_seen":"T1","last_seen":"T2"})",
                        R"({"name":"p","branch":null,"first_seen":"T1","last_seen":"T2"})"}) {
    auto r = InfoJson::from_json(info_with("project_history", std::string("[") + e + "]"));
    ASSERT_TRUE(r.ok()) << e << ": " << r.error();
    ASSERT_EQ(r.value().project_history.size(), 1u);
    EXPECT_EQ(r.value().project_history[0], (ProjectHistoryEntry{"p", "", "T1", "T2"}));
    // Writing the record back spells the branch out, so an older entry takes the current shape the
    // first time it is saved.
    EXPECT_NE(r.value().to_json().find(R"({"name":"p","branch":"","first_seen":"T1","last_seen":"T2"})"),
              std::string::npos);
  }
}

TEST(InfoJson, BareProjectNamesReadAsEntriesDatedWithTheRecordsStart) {
  const std::string text =
      R"({"kez_id":"a","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
      R"("session_id":"","state":"live","project_history":["p1","p2"]})";
  // The text itself stays plain JSON with a list of strings.
  EXPECT_TRUE(json::parse(text).value()["project_history"][0].is_string());
  // A bare name has no dates of its own, so first_seen and last_seen both take the record's
  // "started" value.
  auto r = InfoJson::from_json(text);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string t = "2026-01-01 00:00:00 PST";
  EXPECT_EQ(r.value().project_history,
            (std::vector<ProjectHistoryEntry>{{"p1", "", t, t}, {"p2", "", t, t}}));
  // One read and one write turn the list of strings into full entries, after which the file no
  // longer holds the older shape.
  EXPECT_EQ(r.value().to_json(),
            R"({"kez_id":"a","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":"BUSY",)"
            R"("session_id":"","state":"live","project_history":[{"name":"p1","branch":"",)"
            R"("first_seen":"2026-01-01 00:00:00 PST","last_seen":"2026-01-01 00:00:00 PST"},)"
            R"({"name":"p2","branch":"","first_seen":"2026-01-01 00:00:00 PST","last_seen":)"
            R"("2026-01-01 00:00:00 PST"}]})");
}

TEST(InfoJson, BareNamesAreNotDoubled) {
  // A bare name beside an entry of the same name goes; a repeated bare name
  // becomes one entry at its first place.
  auto r = InfoJson::from_json(info_with(
      "project_history",
      R"(["a","b",{"name":"b","branch":"main","first_seen":"T","last_seen":"T"},"a","c"])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().project_history,
            (std::vector<ProjectHistoryEntry>{
                {"a", "", "s", "s"}, {"b", "main", "T", "T"}, {"c", "", "s", "s"}}));

  // In the array form the start is the second value, so the converted entry is dated "t0".
  auto array_form = InfoJson::from_json(R"(["k","t0","m",9,"s","live",null,null,null,null,["x"]])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form.value().project_history, (std::vector<ProjectHistoryEntry>{{"x", "", "t0", "t0"}}));
}

// ---- tracked agent record ----

TEST(TrackedAgentInfo, WritesTheRecordExactly) {
  const std::string t = "2026-05-20T08:00:00Z";
  // Filled by position in the order the members are written, from agent_id to project_history, so
  // reordering the fields of the struct would change what these values mean.
  const TrackedAgentInfo info{"agent-x", t, "host1", "proj1", {{"host1", t, t}}, {{"proj1", "main", t, t}}};
  EXPECT_EQ(info.to_json(), kExampleTracked);
  auto back = TrackedAgentInfo::from_json(kExampleTracked);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), info);

  // An absent last_project_name leaves no key, but both histories are written even when empty.
  // This differs from the perch record, which omits an empty history.
  const std::string bare =
      R"({"agent_id":"agent-x","last_started":"T","last_machine_name":"host-a","machine_history":[],)"
      R"("project_history":[]})";
  EXPECT_EQ((TrackedAgentInfo{"agent-x", "T", "host-a", {}, {}, {}}).to_json(), bare);
  EXPECT_EQ(TrackedAgentInfo{}.to_json(),
            R"({"agent_id":"","last_started":"","last_machine_name":"","machine_history":[],)"
            R"("project_history":[]})");
  auto bare_back = TrackedAgentInfo::from_json(bare);
  ASSERT_TRUE(bare_back.ok()) << bare_back.error();
  EXPECT_EQ(bare_back.value(), (TrackedAgentInfo{"agent-x", "T", "host-a", {}, {}, {}}));
}

TEST(TrackedAgentInfo, Reads) {
  const TrackedAgentInfo minimal{"agent-x", "T", "host1", {}, {}, {}};
  // Four spellings of one record. Just the first three members are required; in the array form the
  // project name may be null but its place must be there, and both histories may be left off the
  // end.
  for (const char* text : {
           R"({"agent_id":"agent-x","last_started":"T","last_machine_name":"host1"})",
           R"({"last_machine_name":"host1","last_project_name":null,"last_started":"T","agent_id":"agent-x","x":1})",
           R"(["agent-x","T","host1",null])",
           R"(["agent-x","T","host1",null,[],[]])",
       }) {
    auto r = TrackedAgentInfo::from_json(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r.value(), minimal) << text;
  }
  // Bare project names are converted here as in the perch record, with last_started supplying both
  // dates.
  auto legacy = TrackedAgentInfo::from_json(
      R"({"agent_id":"a","last_started":"T0","last_machine_name":"h","project_history":["proj1"]})");
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy.value().project_history, (std::vector<ProjectHistoryEntry>{{"proj1", "", "T0", "T0"}}));
}

TEST(TrackedAgentInfo, ReadFailuresSayWhatDidNotFit) {
  struct Case {
    std::string text;
    std::string error_has;
  };
  // The second text of a row is a part that the error must contain. Messages name the field at
  // fault, so callers can tell a missing one from a repeated one or a wrong type. A bare string in
  // machine_history is refused, though project_history accepts one. The length message speaks of 6
  // elements for 3 values as well as for 7, even though four values do read.
  const std::vector<Case> cases = {
      {R"({"last_started":"T","last_machine_name":"h"})", "missing field `agent_id`"},
      {R"({"agent_id":"a","agent_id":"a","last_started":"T","last_machine_name":"h"})",
       "duplicate field `agent_id`"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h","project_history":)"
       R"([{"name":"p","branch":"b","first_seen":"T"}]})",
       "missing field `last_seen`"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h","machine_history":["host1"]})",
       R"(invalid type: string "host1", expected struct MachineHistoryEntry)"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h","machine_history":null})",
       "field `machine_history`"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h","project_history":[42]})",
       "field `project_history`"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h","last_project_name":3})",
       "field `last_project_name`"},
      {R"({"agent_id":"a","last_started":null,"last_machine_name":"h"})", "field `last_started`"},
      {R"(["agent-x","T","host1"])", "invalid length 3, expected struct TrackedAgentInfo with 6 elements"},
      {R"(["a","T","h",null,[],[],1])", "invalid length 7, expected struct TrackedAgentInfo with 6 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct TrackedAgentInfo)"},
      {R"(true)", "invalid type: boolean `true`, expected struct TrackedAgentInfo"},
      {R"({"agent_id":"a","last_started":"T","last_machine_name":"h"}])", ""},
  };
  for (const auto& c : cases) {
    auto r = TrackedAgentInfo::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Looks for a fragment, so a message may carry more context around it without breaking the
    // row.
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << ": " << r.error();
  }
}

// ---- history entries ----

TEST(HistoryEntries, RoundTripAndArrayForms) {
  // One value is read from the object form, the array form and an already parsed JSON value; all
  // three must give the same entry.
  const ProjectHistoryEntry p{"proj1", "main", "T1", "T2"};
  EXPECT_EQ(p.to_json(), R"({"name":"proj1","branch":"main","first_seen":"T1","last_seen":"T2"})");
  EXPECT_EQ(ProjectHistoryEntry::from_json(p.to_json()).value(), p);
  EXPECT_EQ(ProjectHistoryEntry::from_json(R"(["proj1","main","T1","T2"])").value(), p);
  EXPECT_EQ(ProjectHistoryEntry::from_json_value(json::parse(p.to_json()).value()).value(), p);
  EXPECT_EQ(ProjectHistoryEntry::from_json(R"(["proj1","main","T1"])").error(),
            "invalid length 3, expected struct ProjectHistoryEntry with 4 elements");
  EXPECT_FALSE(ProjectHistoryEntry::from_json(R"(["proj1","main","T1","T2","x"])").ok());
  // This strict reader takes no bare name: it has no date to give the entry. Turning a name into
  // an entry is the job of project_history_entry_from_value, which is passed one.
  EXPECT_FALSE(ProjectHistoryEntry::from_json_value(json::Json("proj1")).ok());

  // A machine entry has no branch, so its array form has exactly three values, and the four that
  // suit a project entry are refused.
  const MachineHistoryEntry m{"host1", "T1", "T2"};
  EXPECT_EQ(m.to_json(), R"({"name":"host1","first_seen":"T1","last_seen":"T2"})");
  EXPECT_EQ(MachineHistoryEntry::from_json(m.to_json()).value(), m);
  EXPECT_EQ(MachineHistoryEntry::from_json(R"(["host1","T1","T2"])").value(), m);
  EXPECT_FALSE(MachineHistoryEntry::from_json(R"(["host1","T1"])").ok());
  EXPECT_FALSE(MachineHistoryEntry::from_json(R"(["host1","T1","T2","T3"])").ok());
  EXPECT_EQ(MachineHistoryEntry::from_json(R"({"name":"h","first_seen":"T"})").error(),
            "missing field `last_seen`");
}

TEST(HistoryEntries, FromValueTakesOlderShapes) {
  struct Case {
    const char* value;
    std::optional<ProjectHistoryEntry> expected;
  };
  // The "F" passed below is used just for a bare name, where it fills both dates. It does not
  // repair an object: one without last_seen gives nothing. The array form is refused too, although
  // from_json accepts it, so the two readers are not interchangeable.
  const std::vector<Case> cases = {
      {R"("proj1")", ProjectHistoryEntry{"proj1", "", "F", "F"}},
      {R"({"name":"p","branch":"dev","first_seen":"T1","last_seen":"T2","x":0})",
       ProjectHistoryEntry{"p", "dev", "T1", "T2"}},
      {R"({"last_seen":"T2","name":"p","first_seen":"T1"})", ProjectHistoryEntry{"p", "", "T1", "T2"}},
      {R"({"branch":"dev","first_seen":"T1","last_seen":"T2"})", std::nullopt},
      {R"({"name":"p","branch":"dev","first_seen":"T1"})", std::nullopt},
      {R"({"name":3,"branch":"dev","first_seen":"T1","last_seen":"T2"})", std::nullopt},
      {R"(["p","dev","T1","T2"])", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::types::project_history_entry_from_value(json::parse(c.value).value(), "F"),
              c.expected)
        << c.value;
  }

  const json::Json history = json::parse(
      R"(["proj1",42,{"name":"proj2","branch":"dev","first_seen":"T1","last_seen":"T2"}])").value();
  std::vector<ProjectHistoryEntry> converted;
  // An element that does not fit is skipped and the rest is kept: from three elements the 42 drops
  // out and two entries remain. Reading a whole perch record is stricter, as one such element
  // there refuses the record.
  for (const auto& e : history) {
    if (auto entry = common::types::project_history_entry_from_value(e, "F"))
      converted.push_back(*entry);
  }
  EXPECT_EQ(converted, (std::vector<ProjectHistoryEntry>{{"proj1", "", "F", "F"}, {"proj2", "dev", "T1", "T2"}}));
}

// ---- psyche status ----

TEST(PsycheStatus, ReadsAndWritesPretty) {
  // The pretty form is compared exactly: two blanks per level, a fixed key order and no line break
  // at the end.
  const PsycheStatus status{3, "alpha-psyche-3-14-30", "2026-05-20T08:00:00-07:00"};
  const std::string pretty =
      "{\n"
      "  \"generation\": 3,\n"
      "  \"session_name\": \"alpha-psyche-3-14-30\",\n"
      "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n"
      "}";
  EXPECT_EQ(status.to_json_pretty(), pretty);
  EXPECT_EQ(PsycheStatus::from_json(pretty).value(), status);
  // Reading is looser than writing: the keys may come in another order, and an unknown one is
  // ignored.
  EXPECT_EQ(
      PsycheStatus::from_json(
          R"({"last_started":"2026-05-20T08:00:00-07:00","x":[],"generation":3,"session_name":"alpha-psyche-3-14-30"})")
          .value(),
      status);
  // The largest unsigned 32-bit generation still fits; one more is among the rejections below.
  EXPECT_EQ(PsycheStatus::from_json(R"({"generation":4294967295,"session_name":"","last_started":""})")
                .value()
                .generation,
            4294967295u);
}

TEST(PsycheStatus, Rejections) {
  // The generation has to be a plain integer in range, and unlike a pid it has no text form, so
  // "3" in quotes is refused. A missing member, a repeated one and a comma after the object also
  // fail.
  for (const char* text : {
           R"({"generation":-1,"session_name":"s","last_started":"t"})",
           R"({"generation":1.5,"session_name":"s","last_started":"t"})",
           R"({"generation":4294967296,"session_name":"s","last_started":"t"})",
           R"({"generation":true,"session_name":"s","last_started":"t"})",
           R"({"generation":"3","session_name":"s","last_started":"t"})",
           R"({"generation":3,"last_started":"t"})",
           R"({"generation":3,"session_name":"s","session_name":"s","last_started":"t"})",
           R"({"generation":3,"session_name":"s","last_started":"t"},)",
           // Only the object form is a status: an array would read as generation 7.
           R"([7,"a","b"])",
           R"([3,"s"])",
           R"([3,"s","t","u"])",
           R"("status")",
           "",
       }) {
    EXPECT_FALSE(PsycheStatus::from_json(text).ok()) << text;
  }
}

}  // namespace

namespace {

TEST(PerchRecordFile, PidReaders) {
  // Holds the directories of all cases for as long as the test runs.
  testenv::TempDir tmp;
  struct Case {
    std::optional<std::string> content;  // nothing: no info.json
    std::optional<std::uint32_t> pid, parent;
  };
  // Leaves out pid so that each case adds its own, with or without a parent.
  const std::string base = R"("kez_id":"a","started":"s","mode":"listen","session_id":"x","state":"listener")";
  // The two values are looked up independently: a "BUSY" pid gives no number, yet the parent 77 is
  // still found. A pid of "1234" in quotes gives none either. Text cut short yields nothing even
  // though both numbers stand in it, so the record must be complete JSON before a value is
  // believed.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"pid":1234,"parent_pid":77})", 1234u, 77u},
      {"{" + base + R"(,"pid":"BUSY","parent_pid":77})", std::nullopt, 77u},
      {"{" + base + R"(,"pid":"1234"})", std::nullopt, std::nullopt},
      {"{" + base + R"(,"pid":1234})", 1234u, std::nullopt},
      {"{" + base + R"(,"pid":1234,"parent_pid":77)", std::nullopt, std::nullopt},  // cut short
      {"\xff", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own for each case keeps an earlier info.json from being read by the cases
    // meant to have none. The counter moves on here, so a failure shows 1 for the case stored in
    // directory 0.
    auto dir = tmp.path() / std::to_string(n++);
    std::filesystem::create_directory(dir);
    // The stream is a temporary that ends with this statement, which writes out and closes the
    // file before the readers open it. Binary mode keeps the bytes as given.
    if (c.content) std::ofstream(dir / "info.json", std::ios::binary) << *c.content;
    // Covers failures as well: an unreadable record or a missing file comes back as no value, the
    // same answer as for a pid held as text.
    EXPECT_EQ(common::types::get_pid_from_info(dir), c.pid) << n;
    EXPECT_EQ(common::types::get_parent_pid_from_info(dir), c.parent) << n;
  }
}

}  // namespace
