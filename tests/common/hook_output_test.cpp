#include "common/hook_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/listener.hpp"
#include "common/perches.hpp"
#include "common/project_history.hpp"
#include "common/utf8.hpp"
#include "support/perch_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ho = common::hook_output;
using testenv::kDeadPid;
using testenv::perch_record;
class HookPerchLookup : public testenv::PerchHome {
 protected:
  // The remembered answer "no perch" for `owner`, as the signal reads now.
  std::string none_line(const std::string& owner) {
    return owner + " /none " + testenv::read_text(kezery_ / ".perch-change") + "\n";
  }
};
using testenv::write_file;

const std::string kHigh =
    "[KEZ SYSTEM - HIGHEST PRIORITY] You have received high-priority kez messages above. STOP "
    "your current task and acknowledge each high-priority message BEFORE continuing with any "
    "tool use. If you are about to spawn subagent(s), run them in the background so you remain "
    "available for incoming messages.";
const std::string kInfo =
    "[KEZ SYSTEM] Informational kez messages above \u2014 no acknowledgment needed. Continue "
    "your current task.";

// The banners as the block prints them, after the closing tag and its empty
// line: their exact bytes and sizes (the info banner's dash is three bytes).
TEST(HookBlock, BannersAsPrinted) {
  auto banner_of = [](const std::vector<ho::Message>& messages) {
    const std::string block = ho::format_kez_messages(messages);
    const std::string close = "</kez_messages>\n\n";
    return block.substr(block.find(close) + close.size());
  };
  const std::string high = banner_of({{"bob", "hi"}});
  EXPECT_EQ(high, kHigh);
  EXPECT_EQ(high.size(), 299u);
  const std::string info = banner_of({{"bob-psyche", "[WORKING_PERCH_NOTICE] done"}});
  EXPECT_EQ(info, kInfo);
  EXPECT_EQ(info.size(), 103u);
  EXPECT_EQ(banner_of({{"bob-psyche", "hi"}}), "");
}

TEST(HookBlock, PriorityAndBanner) {
  struct Case {
    std::vector<ho::Message> messages;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "<kez_messages>\n</kez_messages>\n\n"},
      {{{"alpha-psyche", "hi"}},
       "<kez_messages>\n<kez_message from=\"alpha-psyche\" priority=\"normal\">hi</kez_message>\n"
       "</kez_messages>\n\n"},
      {{{"bob", "hi"}},
       "<kez_messages>\n<kez_message from=\"bob\" priority=\"high\">hi</kez_message>\n"
       "</kez_messages>\n\n" + kHigh},
      {{{"-psyche", "x [WORKING_PERCH_NOTICE] y"}},
       "<kez_messages>\n<kez_message from=\"-psyche\" priority=\"info\">x [WORKING_PERCH_NOTICE] "
       "y</kez_message>\n</kez_messages>\n\n" + kInfo},
      {{{"a-psyche", "n"}, {"", "<zut-version-changelog>"}},
       "<kez_messages>\n<kez_message from=\"a-psyche\" priority=\"normal\">n</kez_message>\n"
       "<kez_message from=\"\" priority=\"high\">&lt;zut-version-changelog&gt;</kez_message>\n"
       "</kez_messages>\n\n" + kHigh},
      {{{"a-psyche", "[WORKING_PERCH_NOTICE]"}, {"b-psyche", "n"}},
       "<kez_messages>\n<kez_message from=\"a-psyche\" priority=\"info\">[WORKING_PERCH_NOTICE]"
       "</kez_message>\n<kez_message from=\"b-psyche\" priority=\"normal\">n</kez_message>\n"
       "</kez_messages>\n\n" + kInfo},
      // Entities are escaped again; a quote in the sender cannot end its attribute.
      {{{"x\"<&>-psyche", "a &amp; <b> \"q\""}},
       "<kez_messages>\n<kez_message from=\"x&quot;&lt;&amp;&gt;-psyche\" priority=\"normal\">"
       "a &amp;amp; &lt;b&gt; \"q\"</kez_message>\n</kez_messages>\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ho::format_kez_messages(c.messages), c.expected);
}

// A normal message whose block is exactly `size` bytes.
ho::Message message_for_block_of(std::size_t size, const std::string& fill = "x") {
  const std::size_t frame =
      ho::format_kez_messages({{"a-psyche", ""}}).size();
  std::string body;
  while (body.size() + frame < size) body += fill;
  return {"a-psyche", body};
}

TEST(HookBlock, CapCutsOnACharacterBoundary) {
  auto exact = ho::format_kez_messages({message_for_block_of(9500)});
  EXPECT_EQ(exact.size(), 9500u);
  EXPECT_EQ(exact.find("truncated"), std::string::npos);

  auto over = ho::format_kez_messages({message_for_block_of(9501)});
  EXPECT_EQ(over.size(), 9500u + 54u);
  EXPECT_EQ(over.substr(9500), ho::kTruncationNotice);

  // "\u20ac" is three bytes: whichever byte the cap lands on, the cut falls
  // before the character it belongs to.
  const std::size_t frame = ho::format_kez_messages({{"a-psyche", ""}}).size();
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string body(9500 - frame - 10 + shift, 'y');
    for (int i = 0; i < 10; ++i) body += "\u20ac";
    auto cut = ho::format_kez_messages({{"a-psyche", body}});
    std::string kept = cut.substr(0, cut.size() - ho::kTruncationNotice.size());
    EXPECT_TRUE(common::utf8::is_valid(kept)) << shift;
    EXPECT_LE(kept.size(), 9500u);
    EXPECT_GE(kept.size(), 9498u);
  }
}

TEST(HookBlock, FittingShowsWholeMessagesOnly) {
  auto half = message_for_block_of(4000);
  auto fitted = ho::format_fitting({half, half, half});
  EXPECT_EQ(fitted.shown, 2u);
  EXPECT_LE(fitted.text.size(), 9500u + 54u);
  EXPECT_EQ(fitted.text.substr(fitted.text.size() - 54), ho::kTruncationNotice);
  EXPECT_NE(fitted.text.find("</kez_messages>"), std::string::npos);

  auto all = ho::format_fitting({half, half});
  EXPECT_EQ(all.shown, 2u);
  EXPECT_EQ(all.text, ho::format_kez_messages({half, half}));

  // One message too long for the cap is shown alone and cut, ending whole
  // (closing tags and banner) with the notice that a listener shows it; it
  // stays pending. A cut never splits an entity.
  for (const std::string fill : {"x", "&"}) {
    SCOPED_TRACE(fill);
    auto huge = message_for_block_of(20000, fill);
    huge.from = "bob";
    auto alone = ho::format_fitting({huge, half});
    EXPECT_EQ(alone.shown, 0u);
    EXPECT_TRUE(alone.first_cut);
    ASSERT_GT(alone.text.size(), ho::kCutNotice.size());
    const std::string kept = alone.text.substr(0, alone.text.size() - ho::kCutNotice.size());
    EXPECT_EQ(alone.text.substr(kept.size()), ho::kCutNotice);
    EXPECT_LE(kept.size(), 9500u);
    EXPECT_GT(kept.size(), 9490u);
    EXPECT_TRUE(kept.ends_with("</kez_message>\n</kez_messages>\n\n" + kHigh)) << kept.substr(9000);
    EXPECT_EQ(kept.find("<kez_message ", 1 + kept.find("<kez_message ")), std::string::npos);
    const auto body_end = kept.find("</kez_message>");
    const auto last_amp = kept.rfind('&', body_end);
    if (last_amp != std::string::npos) EXPECT_EQ(kept.substr(last_amp, 5), "&amp;");
  }

  EXPECT_EQ(ho::format_fitting({}).shown, 0u);
}

TEST_F(HookPerchLookup, SessionCacheIsRemoved) {
  write_file(kezery_ / ".session-cache", "x");
  ho::clear_session_cache();
  EXPECT_FALSE(fs::exists(kezery_ / ".session-cache"));
  ho::clear_session_cache();
}

// ---- perch of the owning process ----

TEST_F(HookPerchLookup, OwnerLookupTakesAPerchInServiceThatIsNoPsyche) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("psy", perch_record("psy", "psyche", R"("BUSY")", owner), true);
  perch("spine", perch_record("spine", "spine", R"("BUSY")", owner), true);
  perch("stopped", perch_record("stopped", "listener", R"("BUSY")", owner), false);
  perch("other", perch_record("other", "listener", R"("BUSY")", ",\"parent_pid\":4243"), true);
  perch("none", perch_record("none", "listener", R"("BUSY")"), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);

  // A dead pid still counts: only `ready` and the owner are looked at.
  perch("mine", perch_record("mine-id", "live", kDeadPid, owner), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), "mine-id");
  EXPECT_EQ(ho::find_perch_by_owner_pid(std::nullopt), std::nullopt);
}

TEST_F(HookPerchLookup, OwnerLookupTakesTheFirstInListingOrder) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("one", perch_record("one", "listener", R"("BUSY")", owner), true);
  perch("two", perch_record("two", "listener", R"("BUSY")", owner), true);
  perch(fs::path("two") / "nested" / "three", perch_record("three", "working", "0", owner), true);
  auto listing = common::kezery::enumerate_perches();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), listing.front().info.kez_id);
}

// The look-up remembers its answer; a remembered answer is taken only while
// the record still says the same, and a wrong or foreign one never misleads.
TEST_F(HookPerchLookup, OwnerLookupRemembersAndRechecksItsAnswer) {
  const fs::path cache = kezery_ / ".session-cache";
  const std::string owner = ",\"parent_pid\":4242";
  perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), "mine-id");
  EXPECT_EQ(testenv::read_text(cache), "4242 mine\n");

  // An answer for another owner is not taken, and both are kept.
  EXPECT_EQ(ho::find_perch_by_owner_pid(77), "peer");
  EXPECT_EQ(testenv::read_text(cache), "4242 mine\n77 peer\n");

  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> expected;
    std::string cache_after;
  };
  const std::vector<Case> cases = {
      {"the perch stopped",
       [&] { fs::remove(kezery_ / "mine" / "ready"); }, std::nullopt, "77 peer\n"},
      {"another perch of the session took over",
       [&] {
         fs::remove(kezery_ / "mine" / "ready");
         perch("next", perch_record("next-id", "live", R"("BUSY")", owner), true);
       },
       "next-id", "77 peer\n4242 next\n"},
      {"the record now names another owner",
       [&] { perch("mine", perch_record("mine-id", "live", R"("BUSY")", ",\"parent_pid\":9"), true); },
       std::nullopt, "77 peer\n"},
      {"the perch became a psyche",
       [&] { perch("mine", perch_record("mine-id", "psyche", R"("BUSY")", owner), true); },
       std::nullopt, "77 peer\n"},
      {"the folder is gone", [&] { fs::remove_all(kezery_ / "mine"); }, std::nullopt, "77 peer\n"},
      {"the record is damaged",
       [&] { write_file(kezery_ / "mine" / "info.json", "{\"kez_id\":"); }, std::nullopt,
       "77 peer\n"},
      {"the cache points elsewhere",
       [&] {
         write_file(cache, "4242 peer\n4242 ../../outside\n");
         perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
       },
       "mine-id", "4242 mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    perch("mine", perch_record("mine-id", "live", R"("BUSY")", owner), true);
    perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
    write_file(cache, "4242 mine\n77 peer\n");
    c.change();
    EXPECT_EQ(ho::find_perch_by_owner_pid(4242), c.expected);
    EXPECT_EQ(testenv::read_text(cache), c.cache_after + (c.expected ? "" : none_line("4242")));
  }
}

// A session that owns no perch remembers that answer, and gives it again
// without a search only while no writer of perches has moved the signal.
TEST_F(HookPerchLookup, NoPerchIsGivenAgainUntilAWriterOfPerchesMovesTheSignal) {
  namespace kz = common::kezery;
  const fs::path cache = kezery_ / ".session-cache";
  const std::string owner = ",\"parent_pid\":4242";
  const std::string record = perch_record("mine-id", "live", R"("BUSY")", owner);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);
  EXPECT_EQ(testenv::read_text(cache), none_line("4242"));
  // Files put in place behind the writers' back are not searched for: that
  // search is what the answer saves.
  write_file(kezery_ / "mine" / "info.json", record);
  write_file(kezery_ / "mine" / "ready", "");
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);
  // The answer holds for its owner only.
  EXPECT_EQ(ho::find_perch_by_owner_pid(77), "peer");

  const fs::path mine = kezery_ / "mine";
  struct Case {
    const char* what;
    std::function<void()> make;  // the perch of 4242, the last step by a writer
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a record written",
       [&] {
         write_file(mine / "ready", "");
         EXPECT_TRUE(kz::write_perch_record(mine / "info.json", record).ok());
       },
       "mine-id"},
      {"a ready marker made",
       [&] {
         write_file(mine / "info.json", record);
         EXPECT_TRUE(kz::mark_perch_ready(mine));
       },
       "mine-id"},
      {"a listener's record edit",
       [&] {
         write_file(mine / "info.json", record);
         write_file(mine / "ready", "");
         common::listener::mark_busy(mine / "info.json");
       },
       "mine-id"},
      {"a project history entry",
       [&] {
         write_file(mine / "info.json", record);
         write_file(mine / "ready", "");
         EXPECT_TRUE(kz::append_project_history("mine", {"proj"}, std::nullopt));
       },
       "mine-id"},
      {"a sweep that uncovers a flat perch",
       [&] {
         // A dead worker nested under `self` hides the flat perch of its name.
         write_file(kezery_ / "self-w1" / "info.json",
                    perch_record("self-w1", "listener", R"("BUSY")", owner));
         write_file(kezery_ / "self-w1" / "ready", "");
         const fs::path worker = kezery_ / "self" / "nested" / "self-w1";
         write_file(worker / "info.json", perch_record("self-w1", "working", kDeadPid));
         write_file(worker / "ready", "");
         EXPECT_EQ(kz::sweep_own_orphaned_workers("self"), 1u);
       },
       "self-w1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kezery_);
    perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
    ASSERT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);
    ASSERT_EQ(testenv::read_text(cache), none_line("4242"));
    c.make();
    EXPECT_EQ(ho::find_perch_by_owner_pid(4242), c.expected);
  }

  // A signal that cannot be read is never taken to match.
  fs::remove_all(kezery_);
  perch("peer", perch_record("peer", "listener", R"("BUSY")", ",\"parent_pid\":77"), true);
  ASSERT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);
  fs::remove(kezery_ / ".perch-change");
  fs::create_directories(kezery_ / ".perch-change" / "in-the-way");
  write_file(mine / "info.json", record);
  write_file(mine / "ready", "");
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), "mine-id");
}

// Perches made while look-ups of their owner search: whatever a search that
// overlaps the making gives, the look-up after the perch is in place finds
// it. Changes to other perches just before keep the look-ups searching, and
// many other perches make each search long enough to overlap.
TEST_F(HookPerchLookup, APerchMadeDuringASearchIsFoundByTheNextLookUp) {
  for (int i = 0; i < 300; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    write_file(kezery_ / id / "info.json",
               perch_record(id, "listener", R"("BUSY")", ",\"parent_pid\":77"));
    write_file(kezery_ / id / "ready", "");
  }
  common::kezery::note_perch_change();
  const std::string owner = ",\"parent_pid\":4242";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "mine-" + std::to_string(round);
    ASSERT_EQ(ho::find_perch_by_owner_pid(4242), std::nullopt);
    std::atomic<bool> made{false};
    std::thread maker([&] {
      for (int other = 0; other < 10; ++other) {
        common::kezery::note_perch_change();
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 20 * round));
      }
      perch(id, perch_record(id, "live", R"("BUSY")", owner), true);
      made = true;
    });
    while (!made) (void)ho::find_perch_by_owner_pid(4242);
    maker.join();
    EXPECT_EQ(ho::find_perch_by_owner_pid(4242), id);
    fs::remove_all(kezery_ / id);
  }
}

// The search parses only records that hold the owner's number as a whole
// number; what it finds must still be what the whole listing would give.
TEST_F(HookPerchLookup, OwnerSearchSkipsRecordsWithoutTheNumberAndKeepsTheListingRules) {
  perch("longer", perch_record("longer", "listener", R"("BUSY")", ",\"parent_pid\":4242"), true);
  perch("prefix", perch_record("prefix", "listener", R"("BUSY")", ",\"parent_pid\":421"), true);
  perch("elsewhere", perch_record("elsewhere", "listener", "42", ",\"parent_pid\":7,\"cwd\":\"/w/42\""),
        true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(42), std::nullopt);
  perch("spaced", perch_record("spaced-id", "listener", R"("BUSY")", ", \"parent_pid\" : 42 "), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(42), "spaced-id");

  // A nested perch of the same name hides the flat one even when its own
  // record, which names no owner, is never parsed by the search...
  fs::remove_all(kezery_);
  perch("x", perch_record("x", "listener", R"("BUSY")", ",\"parent_pid\":42"), true);
  perch(fs::path("top") / "nested" / "x", perch_record("x", "working", "0"), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(42), std::nullopt);
  // ...and no longer once that record is damaged and so not listed.
  perch(fs::path("top") / "nested" / "x", "{\"kez_id\":", true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(42), "x");
}

TEST_F(HookPerchLookup, OwnerLookupFindsANestedPerchAgain) {
  const std::string owner = ",\"parent_pid\":4242";
  perch("top", perch_record("top", "listener", R"("BUSY")"), true);
  perch(fs::path("top") / "nested" / "inner", perch_record("inner-id", "listener", "0", owner), true);
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), "inner-id");
  EXPECT_EQ(testenv::read_text(kezery_ / ".session-cache"), "4242 top/nested/inner\n");
  EXPECT_EQ(ho::find_perch_by_owner_pid(4242), "inner-id");
}

}  // namespace
