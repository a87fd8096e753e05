/*
 * Tests how a session transcript of JSON lines is cut down to the newest lines that fit a byte
 * cap. KeepLine checks the choice for a single line: its type, its content and a timestamp after
 * the cursor. The Excerpt fixture writes transcripts into a temporary folder, runs extract_excerpt
 * on them and compares the returned stats and the bytes of the written file. The last test passes
 * results on to classify_excerpt, which tells an extracted excerpt, a missing transcript and an
 * I/O error apart.
 */
#include "live/excerpt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace ec = live::echo_commune;
using ec::ExcerptStats;
using testenv::read_text;

// 2024-04-20T08:00:00Z
constexpr std::int64_t kCursor = 1713600000;

std::string at(const std::string& hms) { return "2024-04-20T" + hms + "+00:00"; }

// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The length of the result matters too: NewestLinesWithinTheCap counts on it to the
// byte.
std::string assistant_text(const std::string& text, const std::string& hms) {
  return R"({"type":"assistant","timestamp":")" + at(hms) +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
}

TEST(KeepLine, Table) {
  struct Case {
    std::string line;
    bool kept;
  };
  // Ten seconds after the cursor, so the rows that use it are decided by type and content alone.
  const std::string ts = R"("timestamp":")" + at("08:00:10") + "\"";
  auto user = [&](const std::string& content) {
    return R"({"type":"user",)" + ts + R"(,"message":{"role":"user","content":)" + content + "}}";
  };
  auto assistant = [&](const std::string& content) {
    return R"({"type":"assistant",)" + ts + R"(,"message":{"content":)" + content + "}}";
  };
  // A user line is kept when its content is a string, an object or an array without a tool_result
  // block, even an empty one; a single tool_result drops the whole line. An assistant line needs
  // an array with at least one text or thinking block, so tool_use beside text is kept and an
  // empty array is not. Types must match in case.
  const std::vector<Case> cases = {
      {R"({"type":"system",)" + ts + R"(,"message":{}})", false},
      {user(R"("hello world")"), true},
      {user(R"("")"), true},
      {user("[]"), true},
      {user(R"([{"type":"text","text":"hi"}])"), true},
      {user(R"([{"type":"tool_result","tool_use_id":"x","content":"y"}])"), false},
      {user(R"([{"type":"text"},{"type":"tool_result"}])"), false},
      {user(R"({"any":"object"})"), true},
      {user("null"), false},
      {user("true"), false},
      {user("3"), false},
      {R"({"type":"user",)" + ts + R"(,"message":{}})", false},
      {R"({"type":"user",)" + ts + "}", false},
      {assistant(R"([{"type":"text","text":"reply"}])"), true},
      {assistant(R"([{"type":"thinking","thinking":"hmm"}])"), true},
      {assistant(R"([{"type":"tool_use","name":"Bash","input":{}}])"), false},
      {assistant(R"([{"type":"tool_use"},{"type":"text"}])"), true},
      {assistant(R"([{"type":"Text"}])"), false},
      {assistant(R"(["text",{"type":1}])"), false},
      {assistant(R"("just a string")"), false},
      {assistant("[]"), false},
      {R"({"type":"assistant",)" + ts + "}", false},
      {R"({"type":"Assistant",)" + ts + R"(,"message":{"content":[{"type":"text"}]}})", false},
      {R"({"type":7,)" + ts + R"(,"message":{"content":"x"}})", false},
      {R"({)" + ts + R"(,"message":{"content":"x"}})", false},
      // The cursor's own second is not after it; the next one is.
      {assistant_text("x", "08:00:00"), false},
      {R"({"type":"user","timestamp":"2024-04-20T08:00:00.900Z","message":{"content":"x"}})", false},
      {assistant_text("x", "08:00:01"), true},
      {R"({"type":"user","timestamp":"2024-04-20T10:00:00+02:00","message":{"content":"x"}})", false},
      {R"({"type":"user","timestamp":"2024-04-20T06:00:01-02:00","message":{"content":"x"}})", true},
      {R"({"type":"user","message":{"content":"x"}})", false},
      {R"({"type":"user","timestamp":1713600010,"message":{"content":"x"}})", false},
      {R"({"type":"user","timestamp":"yesterday","message":{"content":"x"}})", false},
      {"not json", false},
      {"", false},
      {"[1,2]", false},
  };
  // Times compare as instants in whole seconds: 10:00:00+02:00 is 08:00:00Z, the cursor itself,
  // and is dropped, while 06:00:01-02:00 is 08:00:01Z and is kept. The fraction in 08:00:00.900Z
  // does not lift it past the cursor.
  for (const auto& c : cases) EXPECT_EQ(ec::keep_line(c.line, kCursor), c.kept) << c.line;
}

class Excerpt : public ::testing::Test {
 protected:
  testenv::TempDir tmp_;
  // Both paths are built from tmp_, which must stay declared before them, as members are
  // initialised in that order.
  fs::path src_ = tmp_.path() / "session.jsonl";
  fs::path dst_ = tmp_.path() / "excerpt.jsonl";

  // Binary mode keeps line ends and invalid bytes as given. The stream is a temporary, so the file
  // is flushed and closed when the statement ends, before an extract reads it.
  void transcript(const std::string& bytes) { std::ofstream(src_, std::ios::binary) << bytes; }
  ExcerptStats extract(std::size_t cap) {
    auto r = ec::extract_excerpt(src_, dst_, kCursor, cap);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A failure is reported above and gives empty stats, so the caller's comparison never reads a
    // value that is not there.
    return r ? *r : ExcerptStats{};
  }
};

TEST_F(Excerpt, NewestLinesWithinTheCap) {
  const std::string first = assistant_text("first", "08:00:01");
  const std::string middle = assistant_text("middle", "08:00:02");
  const std::string last = assistant_text("last", "08:00:03");
  // The caps below rest on these sizes. A line costs one byte more for its line feed: 135, 136 and
  // 134, together 405.
  ASSERT_EQ(first.size(), 134u);
  ASSERT_EQ(middle.size(), 135u);
  ASSERT_EQ(last.size(), 133u);
  const std::string tool =
      R"({"type":"assistant","timestamp":")" + at("08:00:04") +
      R"(","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{}}]}})";
  transcript(first + "\n" + middle + "\n" + last + "\n" + tool + "\n");

  EXPECT_EQ(extract(65536), (ExcerptStats{405, 3, 0}));
  EXPECT_EQ(read_text(dst_), first + "\n" + middle + "\n" + last + "\n");

  // The newest line takes 134 bytes; adding the middle one (136) would make 270, which is over
  // 150.
  EXPECT_EQ(extract(150), (ExcerptStats{134, 1, 0}));
  EXPECT_EQ(read_text(dst_), last + "\n");
  // A total equal to the cap passes.
  EXPECT_EQ(extract(269), (ExcerptStats{134, 1, 0}));
  EXPECT_EQ(extract(270), (ExcerptStats{270, 2, 0}));
  // No line fits: an empty excerpt.
  EXPECT_EQ(extract(133), (ExcerptStats{0, 0, 0}));
  EXPECT_TRUE(fs::exists(dst_));
  EXPECT_EQ(read_text(dst_), "");
}

TEST_F(Excerpt, LineEndsAndUnreadableLines) {
  const std::string a = assistant_text("a", "08:00:05");
  const std::string b = assistant_text("b", "08:00:06");
  // Carriage returns before line feeds go; the last line, without a line
  // feed, is read as it stands.
  transcript(a + "\r\n" + b + "\r\n" + a);
  EXPECT_EQ(extract(65536).lines_kept, 3u);
  EXPECT_EQ(read_text(dst_), a + "\n" + b + "\n" + a + "\n");

  // Not UTF-8: counted and skipped, also when too long to keep anyway.
  const std::string bad = R"({"type":"user","timestamp":")" + at("08:00:07") +
                          "\",\"message\":{\"content\":\"caf\xe9\"}}";
  transcript(bad + "\n" + a + "\n" + "\xff" + std::string(100000, 'x') + "\n" + b + "\n");
  // The 2 added to the sizes is the line feeds of the kept lines; skipped lines cost no bytes.
  EXPECT_EQ(extract(65536), (ExcerptStats{a.size() + b.size() + 2, 2, 2}));
  EXPECT_EQ(read_text(dst_), a + "\n" + b + "\n");
}

TEST_F(Excerpt, CharactersCutByTheReadBufferAreNotUnreadable) {
  // Long user lines whose multi-byte characters fall across every offset of
  // a read buffer.
  std::string lines;
  for (int shift = 0; shift < 4; ++shift) {
    std::string text(static_cast<std::size_t>(8190 + shift), 'x');
    // The two characters take 3 + 4 = 7 bytes in UTF-8, 1400 for a whole line, and the run of x
    // before them grows by one byte from line to line.
    for (int i = 0; i < 200; ++i) text += "\u20ac\U0001F600";
    lines += R"({"type":"user","timestamp":")" + at("08:00:09") + R"(","message":{"content":")" + text +
             "\"}}\n";
  }
  transcript(lines);
  auto stats = extract(1 << 20);
  EXPECT_EQ(stats.unreadable_lines, 0u);
  EXPECT_EQ(stats.lines_kept, 4u);
  EXPECT_EQ(read_text(dst_), lines);
}

TEST_F(Excerpt, FailuresAndTheirKinds) {
  auto missing = ec::extract_excerpt(tmp_.path() / "none.jsonl", dst_, kCursor, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().step, ec::ExcerptError::Step::ReadTranscript);
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_EQ(ec::classify_excerpt(missing).kind, ec::ExcerptSource::Kind::Missing);

  transcript(assistant_text("a", "08:00:05") + "\n");
  // The transcript can be read, but the folder of the destination does not exist. The error code
  // is the same as for a missing transcript, so the code alone cannot decide the kind.
  auto unwritable = ec::extract_excerpt(src_, tmp_.path() / "no-folder" / "x.jsonl", kCursor, 1000);
  ASSERT_FALSE(unwritable);
  // Its folder is missing too, but that is no missing transcript.
  EXPECT_EQ(unwritable.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ec::classify_excerpt(unwritable).kind, ec::ExcerptSource::Kind::IoError);
  auto folder = ec::extract_excerpt(tmp_.path(), dst_, kCursor, 1000);
  ASSERT_FALSE(folder);
  EXPECT_EQ(ec::classify_excerpt(folder).kind, ec::ExcerptSource::Kind::IoError);

  auto ok = ec::extract_excerpt(src_, dst_, kCursor, 1000);
  EXPECT_EQ(ec::classify_excerpt(ok).kind, ec::ExcerptSource::Kind::Extracted);
  EXPECT_EQ(ec::classify_excerpt(ok).stats.lines_kept, 1u);

  std::set<std::string_view> tags;
  for (auto kind : {ec::ExcerptSource::Kind::Extracted, ec::ExcerptSource::Kind::IoError,
                    ec::ExcerptSource::Kind::Missing}) {
    // The set holds views, and the ExcerptSource is gone after this statement, so tag() must point
    // at text that outlives the object. Two kinds sharing a tag would leave fewer than three
    // entries.
    tags.insert(ec::ExcerptSource{kind, {}, {}}.tag());
  }
  EXPECT_EQ(tags.size(), 3u);
}

}  // namespace
