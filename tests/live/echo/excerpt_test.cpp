#include "live/echo/excerpt.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/base/utf8.hpp"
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

std::string assistant_text(const std::string& text, const std::string& hms) {
  return R"({"type":"assistant","timestamp":")" + at(hms) +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         R"("}]}})";
}

TEST(KeepLine, Table) {
  struct Case {
    std::string line;
    bool kept;
  };
  const std::string ts = R"("timestamp":")" + at("08:00:10") + "\"";
  auto user = [&](const std::string& content) {
    return R"({"type":"user",)" + ts + R"(,"message":{"role":"user","content":)" + content + "}}";
  };
  auto assistant = [&](const std::string& content) {
    return R"({"type":"assistant",)" + ts + R"(,"message":{"content":)" + content + "}}";
  };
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
      {R"({"type":"user","timestamp":"2024-04-20T08:00:00.900Z","message":{"content":"x"}})",
       false},
      {assistant_text("x", "08:00:01"), true},
      {R"({"type":"user","timestamp":"2024-04-20T10:00:00+02:00","message":{"content":"x"}})",
       false},
      {R"({"type":"user","timestamp":"2024-04-20T06:00:01-02:00","message":{"content":"x"}})",
       true},
      {R"({"type":"user","message":{"content":"x"}})", false},
      {R"({"type":"user","timestamp":1713600010,"message":{"content":"x"}})", false},
      {R"({"type":"user","timestamp":"yesterday","message":{"content":"x"}})", false},
      {"not json", false},
      {"", false},
      {"[1,2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::keep_line(c.line, kCursor), c.kept) << c.line;
}

class Excerpt : public ::testing::Test {
 protected:
  testenv::TempDir tmp_;
  fs::path src_ = tmp_.path() / "session.jsonl";
  fs::path dst_ = tmp_.path() / "excerpt.jsonl";

  void transcript(const std::string& bytes) { std::ofstream(src_, std::ios::binary) << bytes; }
  // The counts of an excerpt from `from`; where it ended in `end`.
  ExcerptStats extract(std::size_t cap, std::uint64_t from = 0, std::uint64_t* end = nullptr) {
    auto r = ec::extract_excerpt(src_, dst_, kCursor, cap, from);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return ExcerptStats{};
    if (end) *end = r->end_offset;
    ExcerptStats counts = *r;
    counts.end_offset = 0;
    return counts;
  }
};

TEST_F(Excerpt, NewestLinesWithinTheCap) {
  const std::string first = assistant_text("first", "08:00:01");
  const std::string middle = assistant_text("middle", "08:00:02");
  const std::string last = assistant_text("last", "08:00:03");
  ASSERT_EQ(first.size(), 134u);
  ASSERT_EQ(middle.size(), 135u);
  ASSERT_EQ(last.size(), 133u);
  const std::string tool =
      R"({"type":"assistant","timestamp":")" + at("08:00:04") +
      R"(","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{}}]}})";
  transcript(first + "\n" + middle + "\n" + last + "\n" + tool + "\n");

  EXPECT_EQ(extract(65536), (ExcerptStats{405, 3, 0}));
  EXPECT_EQ(read_text(dst_), first + "\n" + middle + "\n" + last + "\n");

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
  // Carriage returns before line feeds go; what follows the last line feed
  // is still being written, and waits for the next excerpt.
  transcript(a + "\r\n" + b + "\r\n" + a);
  std::uint64_t end = 0;
  EXPECT_EQ(extract(65536, 0, &end).lines_kept, 2u);
  EXPECT_EQ(read_text(dst_), a + "\n" + b + "\n");
  EXPECT_EQ(end, a.size() + b.size() + 4);

  // Not UTF-8: counted and skipped, also when too long to keep anyway.
  const std::string bad = R"({"type":"user","timestamp":")" + at("08:00:07") +
                          "\",\"message\":{\"content\":\"caf\xe9\"}}";
  transcript(bad + "\n" + a + "\n" + "\xff" + std::string(100000, 'x') + "\n" + b + "\n");
  EXPECT_EQ(extract(65536), (ExcerptStats{a.size() + b.size() + 2, 2, 2}));
  EXPECT_EQ(read_text(dst_), a + "\n" + b + "\n");
}

// The next excerpt begins where the last one ended: a line written in the
// very second of the last one, after it was read, is in the next and no line
// is in two; a line finished since is read whole; an offset past the end
// (another transcript) reads from the start.
TEST_F(Excerpt, AnExcerptBeginsWhereTheLastEnded) {
  const std::string a = assistant_text("a", "08:00:05");
  const std::string b = assistant_text("b", "08:00:05");  // the same second
  const std::string c = assistant_text("c", "08:00:06");
  const std::string partial = c.substr(0, 40);
  transcript(a + "\n" + partial);
  std::uint64_t end = 0;
  EXPECT_EQ(extract(65536, 0, &end).lines_kept, 1u);
  EXPECT_EQ(end, a.size() + 1);
  transcript(a + "\n" + b + "\n" + c + "\n");
  std::uint64_t next = 0;
  EXPECT_EQ(extract(65536, end, &next).lines_kept, 2u);
  EXPECT_EQ(read_text(dst_), b + "\n" + c + "\n");
  EXPECT_EQ(next, a.size() + b.size() + c.size() + 3);
  EXPECT_EQ(extract(65536, next, &end).lines_kept, 0u);
  EXPECT_EQ(end, next);
  EXPECT_EQ(extract(65536, next + 1000).lines_kept, 3u);
}

// Every line after the byte offset is judged once, by its own stamp: a line
// of the cursor's second or before is passed over wherever it stands, also
// out of order between newer ones, which are still taken. The unreadable
// lines are counted from the offset; a transcript shorter than the offset
// (replaced, cut short) is read from its start.
TEST_F(Excerpt, EveryLineAfterTheOffsetIsJudgedByItsOwnStamp) {
  const std::string old_a = assistant_text("old a", "07:59:58");
  const std::string old_b = assistant_text("old b", "08:00:00");  // the cursor's own second
  const std::string new_a = assistant_text("new a", "08:00:05");
  const std::string new_b = assistant_text("new b", "08:00:06");
  const std::string garbage = "\xff broken";
  transcript(garbage + "\n" + old_a + "\n" + old_b + "\n" + new_a + "\n" + new_b + "\n");
  std::uint64_t end = 0;
  EXPECT_EQ(extract(65536, 0, &end), (ExcerptStats{new_a.size() + new_b.size() + 2, 2, 1}));
  EXPECT_EQ(read_text(dst_), new_a + "\n" + new_b + "\n");
  // From the offset past the unreadable line, it is not counted again.
  EXPECT_EQ(extract(65536, garbage.size() + 1),
            (ExcerptStats{new_a.size() + new_b.size() + 2, 2, 0}));

  transcript(garbage + "\n" + old_a + "\n" + old_b + "\n");
  EXPECT_EQ(extract(65536, 0, &end), (ExcerptStats{0, 0, 1}));
  EXPECT_EQ(end, garbage.size() + old_a.size() + old_b.size() + 3);

  // Out of order: the newer line before the older one is taken too.
  transcript(new_a + "\n" + old_a + "\n" + new_b + "\n");
  EXPECT_EQ(extract(65536), (ExcerptStats{new_a.size() + new_b.size() + 2, 2, 0}));
  EXPECT_EQ(read_text(dst_), new_a + "\n" + new_b + "\n");
  // Read on from its end, nothing is taken twice.
  transcript(new_a + "\n" + old_a + "\n" + new_b + "\n" + old_b + "\n");
  EXPECT_EQ(extract(65536, new_a.size() + old_a.size() + new_b.size() + 3).lines_kept, 0u);

  // Cut short below the offset of the last excerpt: from the start again.
  transcript(old_a + "\n" + new_b + "\n");
  EXPECT_EQ(extract(65536, 100000), (ExcerptStats{new_b.size() + 1, 1, 0}));

  // The budget full: the newest that fit, the unreadable lines counted from
  // the offset all the same.
  transcript(garbage + "\n" + old_a + "\n" + garbage + "\n" + new_a + "\n" + new_b + "\n");
  EXPECT_EQ(extract(new_b.size() + 1), (ExcerptStats{new_b.size() + 1, 1, 2}));
  EXPECT_EQ(extract(65536).unreadable_lines, 2u);
}

TEST_F(Excerpt, CharactersCutByTheReadBufferAreNotUnreadable) {
  // Long user lines whose multi-byte characters fall across every offset of
  // a read buffer.
  std::string lines;
  for (int shift = 0; shift < 4; ++shift) {
    std::string text(static_cast<std::size_t>(8190 + shift), 'x');
    for (int i = 0; i < 200; ++i) text += "\u20ac\U0001F600";
    lines += R"({"type":"user","timestamp":")" + at("08:00:09") + R"(","message":{"content":")" +
             text + "\"}}\n";
  }
  transcript(lines);
  auto stats = extract(1 << 20);
  EXPECT_EQ(stats.unreadable_lines, 0u);
  EXPECT_EQ(stats.lines_kept, 4u);
  EXPECT_EQ(read_text(dst_), lines);
}

// The excerpt as its definition reads: the lines that keep_line takes,
// wherever they stand, trimmed from the oldest to the budget; the
// unreadable ones counted in the whole transcript.
std::pair<std::string, ExcerptStats> reference_excerpt(const std::string& bytes, std::size_t cap) {
  // Each line judged once, whatever the budget.
  static std::map<std::string, bool> judged;
  auto keep = [](const std::string& line) {
    auto [at, fresh] = judged.try_emplace(line, false);
    if (fresh) at->second = ec::keep_line(line, kCursor);
    return at->second;
  };
  struct Line {
    std::string text;
    bool readable;
  };
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    // What no line feed ends is still being written.
    if (nl == std::string::npos) break;
    std::string line = bytes.substr(start, nl - start);
    start = nl + 1;
    const bool readable = common::utf8::is_valid(line);
    if (readable && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back({line, readable});
  }
  ExcerptStats stats;
  std::deque<std::string> kept;
  std::size_t total = 0;
  for (const auto& line : lines) {
    if (!line.readable) ++stats.unreadable_lines;
    if (!line.readable || !keep(line.text)) continue;
    total += line.text.size() + 1;
    kept.push_back(line.text);
    while (total > cap) {
      total -= kept.front().size() + 1;
      kept.pop_front();
    }
  }
  std::string text;
  for (const auto& line : kept) {
    text += line + "\n";
    stats.bytes_written += line.size() + 1;
    ++stats.lines_kept;
  }
  return {text, stats};
}

// Transcripts of every kind of line, some longer than a read, against the
// definition: the same excerpt and the same counts, whatever the budget.
TEST_F(Excerpt, AgreesWithTheLineByLineDefinition) {
  std::mt19937 gen(20261216);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
  };
  const std::vector<std::string> not_utf8 = {
      "\xff",     "\x80",         "\xc0\xaf",     "\xed\xa0\x80",    "\xf5\x80\x80\x80",
      "\xe2\x82", "\xf0\x9f\x98", "\xe0\x80\x80", "\xf4\x90\x80\x80"};
  auto make_line = [&](int i) -> std::string {
    const std::string hms =
        "08:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50);
    switch (pick(9)) {
      case 0:
        // Out of time order, between newer lines.
        if (pick(6) == 0) return assistant_text("early " + std::to_string(i), "07:59:59");
        return assistant_text("line " + std::to_string(i), hms);
      case 1: return assistant_text("caf\u00e9 \U0001F600 " + std::to_string(i), hms);
      case 2:
        return R"({"type":"user","timestamp":")" + at(hms) + R"(","message":{"content":"q)" +
               std::to_string(i) + "\"}}\r";
      case 3: return "";
      case 4: {
        // Invalid bytes anywhere in a line, its end included.
        std::string line = assistant_text("x" + std::to_string(i), hms);
        line.insert(pick(line.size() + 1), not_utf8[pick(not_utf8.size())]);
        return line;
      }
      case 5:
        if (pick(8) == 0) {
          // Longer than a read; readable or not, kept when the budget allows.
          std::string text(300 * 1024 + pick(4096), 'y');
          if (pick(2)) text[pick(text.size())] = '\xfe';
          return assistant_text(text, hms);
        }
        return assistant_text(std::string(pick(5000), 'z'), hms);
      case 6:
        return R"({"type":"assistant","timestamp":")" + at(hms) +
               R"(","message":{"content":[{"type":"tool_use"}]}})";
      case 7: return "not json " + std::to_string(i);
      default: return assistant_text("line " + std::to_string(i), hms);
    }
  };
  for (int round = 0; round < 16; ++round) {
    std::string bytes;
    const int lines =
        round % 3 == 0 ? 5 + static_cast<int>(pick(20)) : 100 + static_cast<int>(pick(400));
    for (int i = 0; i < lines; ++i) bytes += make_line(i) + "\n";
    // Sometimes the last line has no line feed (it is still being written,
    // and left out), or ends inside a character.
    if (round % 4 == 1) bytes += assistant_text("last", "08:59:59") + "\r";
    if (round % 8 == 3) bytes += "\xe2\x82";
    transcript(bytes);
    for (std::size_t cap : {std::size_t{0}, std::size_t{150}, std::size_t{4096},
                            std::size_t{200 * 1024}, std::size_t{1} << 22}) {
      auto [text, stats] = reference_excerpt(bytes, cap);
      EXPECT_EQ(extract(cap), stats) << "round " << round << ", cap " << cap;
      EXPECT_EQ(read_text(dst_), text) << "round " << round << ", cap " << cap;
    }
  }
}

// A kept line too long for the budget ends the excerpt: the lines before it
// would break the run of the newest ones, so they do not fill the space.
TEST_F(Excerpt, ALineLongerThanTheBudgetEndsTheRun) {
  const std::string older = assistant_text("older", "08:00:01");
  const std::string longer = assistant_text(std::string(500, 'L'), "08:00:02");
  const std::string dropped = R"({"type":"user","timestamp":")" + at("08:00:03") +
                              R"(","message":{"content":[{"type":"tool_result","content":")" +
                              std::string(500, 'T') + R"("}]}})";
  const std::string newest = assistant_text("newest", "08:00:04");
  transcript(older + "\n" + longer + "\n" + dropped + "\n" + newest + "\n");
  // Room for `older` and `newest`, not for the long line.
  const std::size_t cap = older.size() + newest.size() + 2;
  auto stats = extract(cap);
  EXPECT_EQ(stats.lines_kept, 1u);
  EXPECT_EQ(read_text(dst_), newest + "\n");
  // A long line that is not kept (the tool result) breaks nothing.
  transcript(older + "\n" + dropped + "\n" + newest + "\n");
  EXPECT_EQ(extract(cap).lines_kept, 2u);
  EXPECT_EQ(read_text(dst_), older + "\n" + newest + "\n");
}

// A line past the longest that is judged is passed over whatever it holds:
// it is let go as soon as it is known to be one, and the lines before it
// still fill the budget.
TEST_F(Excerpt, ALinePastTheJudgedBoundIsPassedOver) {
  const std::string older = assistant_text("older", "08:00:01");
  const std::string huge = assistant_text(std::string(ec::kMaxJudgedLineBytes, 'H'), "08:00:02");
  const std::string newest = assistant_text("newest", "08:00:04");
  transcript(older + "\n" + huge + "\n" + newest + "\n");
  const std::size_t cap = older.size() + newest.size() + 2;
  auto stats = extract(cap);
  EXPECT_EQ(stats.lines_kept, 2u);
  EXPECT_EQ(read_text(dst_), older + "\n" + newest + "\n");
  // Even a budget that it would fit is not given to it.
  stats = extract(2 * huge.size());
  EXPECT_EQ(stats.lines_kept, 2u);
}

TEST_F(Excerpt, FailuresAndTheirKinds) {
  auto missing = ec::extract_excerpt(tmp_.path() / "none.jsonl", dst_, kCursor, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().step, ec::ExcerptError::Step::ReadTranscript);
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_EQ(ec::classify_excerpt(missing).kind, ec::ExcerptSource::Kind::Missing);

  transcript(assistant_text("a", "08:00:05") + "\n");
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
    tags.insert(ec::ExcerptSource{kind, {}, {}}.tag());
  }
  EXPECT_EQ(tags.size(), 3u);
}

// POSIX only: Windows has no named pipe that lives in a folder beside files.
#ifndef _WIN32
TEST_F(Excerpt, APipeThatNoOneWritesToIsNoTranscriptToWaitFor) {
  const fs::path pipe = tmp_.path() / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto from_pipe = ec::extract_excerpt(pipe, dst_, kCursor, 1000);
  ASSERT_TRUE(from_pipe);
  EXPECT_EQ(from_pipe->lines_kept, 0u);
}
#endif

}  // namespace
