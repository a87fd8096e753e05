/*
 * Tests the JSON helpers layer by layer: parsing a text, telling whether a text is an object,
 * reading typed values, writing them back, and a record table that maps a struct to JSON through
 * those same readers and writers. Most tests walk a table of texts with the expected result. Two
 * others compare a pair of functions on random input from a fixed seed, so a failure repeats on
 * the next run. Several tests finish by parsing what was written, which ties output to input.
 */
#include "common/base/json.hpp"

#include <gtest/gtest.h>

#include <random>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = common::json;
using json::Json;

namespace {

// ---- parse ----

TEST(JsonParse, AcceptsOneValueWithSurroundingBlanksAndKeepsKeyOrder) {
  auto r = json::parse(" \t\r\n{\"b\":1,\"a\":[true,null],\"c\":{\"z\":\"x\",\"y\":2}}\r\n ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::dump_compact(r.value()), R"({"b":1,"a":[true,null],"c":{"z":"x","y":2}})");
}

// Repeats are counted per object, so a key may return in a sibling, a child or the parent of an
// object that has closed. A single set of seen keys for the whole text would refuse all four.
TEST(JsonParse, TheSameKeyInDifferentObjectsIsNotARepeat) {
  for (const char* text : {R"([{"k":1},{"k":2}])", R"({"a":{"k":1},"b":{"k":1}})",
                           R"({"k":{"k":{"k":1}}})", R"({"a":{"x":1},"x":2})"}) {
    EXPECT_TRUE(json::parse(text).ok()) << text;
  }
}

TEST(JsonParse, Rejects) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_has;  // empty: any error
  };
  // The length in the last row takes in the 7 bytes of the object, the NUL, "junk" and the
  // literal's own closing NUL. A parser that stopped at the first NUL would see a valid object and
  // accept it.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"blanks only", " \n\t ", ""},
      {"repeated key at top level", R"({"a":1,"b":2,"a":1})", "duplicate field `a`"},
      {"repeated key nested", R"({"a":{"x":1,"x":1}})", "duplicate field `x`"},
      {"repeated key after a closed sibling", R"({"a":{"x":1},"b":2,"b":3})", "duplicate field `b`"},
      {"repeated key in an array element", R"([{"k":1},{"k":1,"k":2}])", "duplicate field `k`"},
      {"second value after the first", R"({"a":1}{"b":2})", ""},
      {"text after the value", R"({"a":1} x)", ""},
      {"trailing comma", R"({"a":1,})", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", ""},
      {"comment", "{} // note", ""},
      {"bare word", "NaN", ""},
      {"text after a NUL byte", std::string("{\"a\":1}\0junk", 13), ""},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // An empty error_has is found at position 0 in whatever message there is, so those rows check
    // the refusal alone.
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.name << ": " << r.error();
  }
}

// ---- checked reads ----

TEST(JsonObjectText, TellsAWellFormedObjectFromEverythingElse) {
  const std::vector<std::string> objects = {
      "{}",
      " \t\r\n{ } \n",
      R"({"a":1})",
      R"({"session_id":"s","tool_input":{"command":"ls -la","list":[1,-2.5e+3,0,-0,1E9,true,false,null,[],{}]}})",
      R"({"s":"\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00 caf\u00C9"})",
      "{\"u\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"a":{"b":{"c":[[[[{"d":[]}]]]]}}})",
      R"({"a":1,"a":2})",  // repeated keys are not looked for
  };
  for (const auto& text : objects) EXPECT_TRUE(common::json::is_object_text(text)) << text;

  // Valid JSON of another kind, such as [] or null, is refused along with broken text. The later
  // rows cover number grammar (01, 1., .5), raw control characters inside strings, and bad UTF-8:
  // c0 af is an overlong form, ed a0 80 a surrogate, f4 90 80 80 a value past U+10FFFF.
  const std::vector<std::string> others = {
      "", " ", "[]", "1", "\"s\"", "null", "{", "}", "{}}", "{}{}", "{} x", "{,}",
      "\xef\xbb\xbf{}",                                 // byte-order mark
      R"({"a"})", R"({"a":})", R"({"a":1,})", R"({"a":1 "b":2})", R"({a:1})", R"({'a':1})",
      R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[1 2]})", R"({"a":[}])", R"({"a":{]})",
      R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":-})", R"({"a":+1})",
      R"({"a":tru})", R"({"a":nul})", R"({"a":True})", R"({"a":NaN})",
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\uDE00"})", R"({"a":"\uD83D"})",
      R"({"a":"\uD83Dx"})", R"({"a":"open})", "{\"a\":\"tab\there\"}", "{\"a\":\"nl\nhere\"}",
      "{\"a\":\"\xff\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}", std::string("{\"a\":\"\0\"}", 8), std::string("{}\0", 3),
  };
  for (const auto& text : others) EXPECT_FALSE(common::json::is_object_text(text)) << text;
}

// The check must agree with the full parser on every text, so that a hook
// acts on exactly the inputs a parse would have accepted.
TEST(JsonObjectText, AgreesWithTheParserOnDamagedTexts) {
  // The starting text is a valid object with escapes, nested containers, several number forms,
  // literals and multi-byte characters, so that a random edit can land in each of these parts of
  // the grammar.
  const std::string base =
      R"({"session_id":"6f1d","tool_input":{"command":"echo \"caf\u00e9\" \\ x","n":[1,-2.5e3,0]},)"
      "\"t\":true,\"f\":false,\"z\":null,\"u\":\"\xc3\xa9\xe2\x82\xac\"}";
  // The NUL is added as a separate char because one written inside the literal would end the
  // string there.
  const std::string alphabet = std::string("{}[]:,\"\\u0123456789-+.eE tfnrl\xc3\xa9\xff") + '\0';
  std::mt19937 random(20261215);
  int agreed_valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    // The emptiness test also protects the modulo below, which would divide by zero on an empty
    // text.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // The position is below the size, so an insertion lands in front of an existing byte and
      // does not append.
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    auto parsed = common::json::parse(text);
    // The parser also refuses repeated keys and numbers beyond a double's
    // range, which the check leaves alone: both are well-formed JSON.
    if (!parsed && (parsed.error().find("duplicate field") != std::string::npos ||
                    parsed.error().find("overflow") != std::string::npos)) {
      continue;
    }
    // The parser takes any kind of value, while the check takes objects only, so a text that
    // parses to something else must count as a refusal.
    const bool expected = parsed.ok() && parsed->is_object();
    ASSERT_EQ(common::json::is_object_text(text), expected) << text;
    agreed_valid += expected;
  }
  EXPECT_GT(agreed_valid, 100);  // the damage left enough texts whole to compare
}

TEST(JsonRead, NumbersOnlyAsIntegersInRange) {
  // An empty optional means that the reader for that type must fail on the text.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // The rows sit on the edges of the three types: 4294967295 is the largest u32 and the next
  // number fits only the 64-bit readers, while 18446744073709551615 fits u64 alone and one more
  // fits none. 1.0 and 1e3 are refused although their values are whole, so the way a number is
  // written decides, not its value.
  const std::vector<Case> cases = {
      {"0", 0u, 0u, 0},
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", {}, 4294967296u, 4294967296},
      {"18446744073709551615", {}, 18446744073709551615u, {}},
      {"9223372036854775807", {}, 9223372036854775807u, 9223372036854775807},
      {"-9223372036854775808", {}, {}, INT64_MIN},
      {"-1", {}, {}, -1},
      {"2.5", {}, {}, {}},
      {"1.0", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"18446744073709551616", {}, {}, {}},
      {"true", {}, {}, {}},
      {"false", {}, {}, {}},
      {"\"12\"", {}, {}, {}},
      {"null", {}, {}, {}},
      {"[1]", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each text here must parse, so a refusal comes from the reader and not from the parser.
    const Json v = json::parse(c.text).value();
    auto u32 = json::read_u32(v);
    auto u64 = json::read_u64(v);
    auto i64 = json::read_i64(v);
    EXPECT_EQ(u32.ok(), c.u32.has_value()) << c.text;
    EXPECT_EQ(u64.ok(), c.u64.has_value()) << c.text;
    EXPECT_EQ(i64.ok(), c.i64.has_value()) << c.text;
    // Both sides are tested so that a mismatch, already reported above, does not go on to read a
    // value that is not there.
    if (u32.ok() && c.u32) {
      EXPECT_EQ(u32.value(), *c.u32) << c.text;
    }
    if (u64.ok() && c.u64) {
      EXPECT_EQ(u64.value(), *c.u64) << c.text;
    }
    if (i64.ok() && c.i64) {
      EXPECT_EQ(i64.value(), *c.i64) << c.text;
    }
  }
}

// Nothing is converted: 1 is not true, the string "true" is not a boolean, and a list holding one
// string is not a string.
TEST(JsonRead, BooleansAndStringsOnlyAsThemselves) {
  EXPECT_TRUE(json::read_bool(Json(true)).value());
  EXPECT_FALSE(json::read_bool(Json(false)).value());
  EXPECT_EQ(json::read_string(Json("x")).value(), "x");
  for (const char* text : {"1", "0", "\"true\"", "null", "{}"}) {
    EXPECT_FALSE(json::read_bool(json::parse(text).value()).ok()) << text;
  }
  for (const char* text : {"1", "true", "null", "[\"x\"]"}) {
    EXPECT_FALSE(json::read_string(json::parse(text).value()).ok()) << text;
  }
}

TEST(JsonRead, ErrorsNameTheKindFound) {
  // A number of the right kind but out of range gives "invalid value", as with -1 for a u32; a
  // different kind gives "invalid type". Both messages carry the value found, except for null,
  // which has none to show.
  EXPECT_EQ(json::read_u32(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::read_u32(Json(4294967296ull)).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::read_u32(Json(2.5)).error(), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(json::read_u32(Json(true)).error(), "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(json::read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(json::read_string(Json(3)).error(), "invalid type: integer `3`, expected a string");
}

// ---- output ----

TEST(JsonDump, CompactEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a/b", R"("a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(Json(c.text)), c.written);
    EXPECT_EQ(json::quote(c.text), c.written);
    EXPECT_EQ(json::parse(c.written).value().get<std::string>(), c.text);
  }
}

// quote writes a text as dump_compact writes it as a string, ill-formed
// UTF-8 included: random texts of every kind of byte, sequences whole and
// cut, and long runs of plain text between them.
TEST(JsonDump, QuoteAgreesWithTheCompactDumpOfAString) {
  // The NUL piece needs the count constructor, since a "\0" literal would give an empty string. EF
  // BF BD is U+FFFD spelled out, a well-formed character that must not be confused with a bad
  // byte.
  std::vector<std::string> pieces = {
      "plain text ", "\"",   "\\",         "/",        std::string(1, '\0'), "\x01",
      "\x1f",        "\x7f", "\b\t\n\f\r", "\xC3\xA9", "\xE2\x9C\x93",       "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBD"};
  // A lone continuation byte, cut sequences, overlong forms, surrogates,
  // past U+10FFFF.
  for (const char* ill_formed : {"\x80", "\xC3", "\xE2\x9C", "\xF0\x9F\x98", "\xC0\xAF",
                                 "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    // Joined at random, these pieces can also complete each other: C3 followed by 80 is the valid
    // character U+00C0. The two writers must therefore agree on where a sequence ends, not just on
    // single pieces.
    pieces.emplace_back(ill_formed);
  }
  std::mt19937 gen(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int parts = static_cast<int>(gen() % 12);
    for (int i = 0; i < parts; ++i) {
      text += pieces[gen() % pieces.size()];
      // About one piece in four is followed by a run of 0 to 199 plain characters.
      if (gen() % 4 == 0) text += std::string(gen() % 200, 'x');
    }
    // The round number is printed instead of the text, which may hold unprintable bytes; with the
    // fixed seed it is enough to find the case again.
    ASSERT_EQ(json::quote(text), json::dump_compact(Json(text))) << round;
  }
}

TEST(JsonDump, InvalidUtf8IsReplacedInsteadOfFailing) {
  // C3 opens a two-byte sequence, but "(" cannot continue it. The test asks only that the output
  // is valid JSON and leaves open what stands in for the bad byte.
  const std::string written = json::dump_compact(Json(std::string("a\xC3(b")));
  EXPECT_TRUE(json::parse(written).ok()) << written;
}

TEST(JsonDump, PrettyUsesTwoSpacesAndNoFinalLineBreak) {
  // Empty containers stay on one line as {} and [], while filled ones put each element on a line
  // of its own.
  const Json v = json::parse(R"({"a":1,"b":[1,"x"],"c":{},"d":[]})").value();
  EXPECT_EQ(json::dump_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
}

// ---- records ----

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // Lets the tests compare whole records at once, so a field added later is compared too.
  bool operator==(const Sample&) const = default;
};

// Built once, on the first call, and handed out by reference. The order of the fields matters
// twice: it is the order of the keys when writing and the position of each value when a record is
// read from an array.
const json::Record<Sample>& sample_record() {
  static const json::Record<Sample> record{
      "Sample",
      {
          json::required("name", &Sample::name, json::read_string),
          json::required("count", &Sample::count, json::read_u32),
          json::optional("note", &Sample::note, json::nullable(json::read_string),
                         json::Emit::UnlessEmpty),
          json::optional("tags", &Sample::tags, json::list_of(json::read_string),
                         json::Emit::UnlessEmpty, json::list_writer(json::ValueWriter{})),
      },
      2};
  return record;
}

TEST(JsonRecord, ReadsByTheOneRule) {
  struct Case {
    const char* text;
    Sample expected;
  };
  // Keys may come in any order and unknown ones such as x and tag are skipped. A null note reads
  // as no note, because its reader is wrapped in nullable. In array form values go by position, so
  // ["a",1] gives name "a" and count 1, and the optional fields at the end may be left out.
  const std::vector<Case> cases = {
      {R"({"name":"a","count":1})", {"a", 1, {}, {}}},
      {R"({"count":1,"name":"a"})", {"a", 1, {}, {}}},
      {R"({"x":{"y":[1,{"z":null}]},"name":"a","count":1,"tag":5})", {"a", 1, {}, {}}},
      {R"({"name":"a","count":1,"note":null})", {"a", 1, {}, {}}},
      {R"({"tags":["t","u"],"note":"n","name":"a","count":1})", {"a", 1, "n", {"t", "u"}}},
      {R"(["a",1])", {"a", 1, {}, {}}},
      {R"(["a",1,null])", {"a", 1, {}, {}}},
      {R"(["a",1,"n",["t"]])", {"a", 1, "n", {"t"}}},
  };
  for (const auto& c : cases) {
    auto r = sample_record().read_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.text;
  }
}

TEST(JsonRecord, ReadFailures) {
  struct Case {
    const char* text;
    const char* error_has;
  };
  // With nothing given, the first required field is the one reported. Skipped values are still
  // checked for repeated keys, as the k inside the unknown x shows. A null for tags fails where a
  // null note does not, since only note is nullable. Array form fails when too short or too long,
  // and a wrong element is reported under its field's name, so [1,"a"] blames name.
  const std::vector<Case> cases = {
      {R"({})", "missing field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","count":1,"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"name":"a","count":-1})", "field `count`"},
      {R"({"name":"a","count":"1"})", "field `count`"},
      {R"({"name":null,"count":1})", "field `name`"},
      {R"({"name":"a","count":1,"tags":null})", "field `tags`"},
      {R"({"name":"a","count":1,"tags":["t",2]})", "field `tags`"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["a",1,null,[],5])", "invalid length 5, expected struct Sample with 4 elements"},
      {R"([1,"a"])", "field `name`"},
      {R"("a")", R"(invalid type: string "a", expected struct Sample)"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"({"name":"a","count":1} {})", ""},
  };
  for (const auto& c : cases) {
    auto r = sample_record().read_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << ": " << r.error();
  }
}

TEST(JsonRecord, WritesKeysInFieldOrderAndLeavesEmptyOnesOut) {
  // An absent note and an empty tags list write no key at all, and reading gives the same empty
  // values back, so leaving them out loses nothing.
  EXPECT_EQ(json::dump_compact(sample_record().write({"a", 1, {}, {}})), R"({"name":"a","count":1})");
  const Sample full{"a", 4294967295u, "n", {"t", "u"}};
  const std::string text = json::dump_compact(sample_record().write(full));
  EXPECT_EQ(text, R"({"name":"a","count":4294967295,"note":"n","tags":["t","u"]})");
  EXPECT_EQ(sample_record().read_text(text).value(), full);
}

}  // namespace
