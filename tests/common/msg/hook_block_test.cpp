/*
 * Pins down the exact text that a list of messages becomes: each message gets a priority and is
 * escaped, the list is wrapped in tags, a banner chosen from the priorities may follow, and the
 * result is held to 9500 bytes. format_kez_messages cuts an over-long block at the cap even when
 * that costs closing tags, while format_fitting drops whole messages from the end and cuts only
 * when the first one alone is too long. Notices are added after the cap, so a shortened text can
 * be longer than 9500 bytes.
 */
#include "common/msg/hook_block.hpp"

#include <gtest/gtest.h>

#include "common/base/utf8.hpp"

namespace {

namespace hb = common::hook_block;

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
  // The first closing tag found is the real one, because a `<` inside a body is escaped. A block
  // without a banner ends right there, which gives an empty string.
  auto banner_of = [](const std::vector<hb::Message>& messages) {
    const std::string block = hb::format_kez_messages(messages);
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
    std::vector<hb::Message> messages;
    std::string expected;
  };
  // A sender ending in `-psyche` gets "info" when its body holds the notice marker and "normal"
  // otherwise; the other senders here, the empty one included, get "high". One high message brings
  // the high banner to the whole block, an info message beside a normal one brings the info
  // banner, and normal messages alone bring none.
  const std::vector<Case> cases = {
      {{}, "<kez_messages>\n</kez_messages>\n\n"},
      {{{"alpha-psyche", "hi"}},
       "<kez_messages>\n<kez_message from=\"alpha-psyche\" priority=\"normal\">hi</kez_message>\n"
       "</kez_messages>\n\n"},
      {{{"bob", "hi"}},
       "<kez_messages>\n<kez_message from=\"bob\" priority=\"high\">hi</kez_message>\n"
       "</kez_messages>\n\n" +
           kHigh},
      {{{"-psyche", "x [WORKING_PERCH_NOTICE] y"}},
       "<kez_messages>\n<kez_message from=\"-psyche\" priority=\"info\">x [WORKING_PERCH_NOTICE] "
       "y</kez_message>\n</kez_messages>\n\n" +
           kInfo},
      {{{"a-psyche", "n"}, {"", "<zut-version-changelog>"}},
       "<kez_messages>\n<kez_message from=\"a-psyche\" priority=\"normal\">n</kez_message>\n"
       "<kez_message from=\"\" priority=\"high\">&lt;zut-version-changelog&gt;</kez_message>\n"
       "</kez_messages>\n\n" +
           kHigh},
      {{{"a-psyche", "[WORKING_PERCH_NOTICE]"}, {"b-psyche", "n"}},
       "<kez_messages>\n<kez_message from=\"a-psyche\" priority=\"info\">[WORKING_PERCH_NOTICE]"
       "</kez_message>\n<kez_message from=\"b-psyche\" priority=\"normal\">n</kez_message>\n"
       "</kez_messages>\n\n" +
           kInfo},
      // Entities are escaped again; a quote in the sender cannot end its attribute.
      {{{"x\"<&>-psyche", "a &amp; <b> \"q\""}},
       "<kez_messages>\n<kez_message from=\"x&quot;&lt;&amp;&gt;-psyche\" priority=\"normal\">"
       "a &amp;amp; &lt;b&gt; \"q\"</kez_message>\n</kez_messages>\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hb::format_kez_messages(c.messages), c.expected);
}

// A normal message whose block is exactly `size` bytes.
hb::Message message_for_block_of(std::size_t size, const std::string& fill = "x") {
  // A normal message has no banner, so the block is the frame plus the escaped body. The frame is
  // 94 bytes here, so a size of 9500 needs 9406 times "x". The sum counts unescaped bytes: a fill
  // of "&" grows to five bytes each and makes a far larger block.
  const std::size_t frame = hb::format_kez_messages({{"a-psyche", ""}}).size();
  std::string body;
  while (body.size() + frame < size) body += fill;
  return {"a-psyche", body};
}

TEST(HookBlock, CapCutsOnACharacterBoundary) {
  auto exact = hb::format_kez_messages({message_for_block_of(9500)});
  EXPECT_EQ(exact.size(), 9500u);
  EXPECT_EQ(exact.find("truncated"), std::string::npos);

  // The cap is inclusive: 9500 bytes pass untouched, while one more byte is cut back to 9500 and
  // followed by the 54-byte notice, 9554 in all.
  auto over = hb::format_kez_messages({message_for_block_of(9501)});
  EXPECT_EQ(over.size(), 9500u + 54u);
  EXPECT_EQ(over.substr(9500), hb::kTruncationNotice);

  // "\u20ac" is three bytes: whichever byte the cap lands on, the cut falls
  // before the character it belongs to.
  const std::size_t frame = hb::format_kez_messages({{"a-psyche", ""}}).size();
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string body(9500 - frame - 10 + shift, 'y');
    for (int i = 0; i < 10; ++i) body += "\u20ac";
    auto cut = hb::format_kez_messages({{"a-psyche", body}});
    std::string kept = cut.substr(0, cut.size() - hb::kTruncationNotice.size());
    EXPECT_TRUE(common::utf8::is_valid(kept)) << shift;
    EXPECT_LE(kept.size(), 9500u);
    EXPECT_GE(kept.size(), 9498u);
  }
}

TEST(HookBlock, FittingShowsWholeMessagesOnly) {
  // The outer tags take 32 of the 4000 bytes and are shared, so each message adds 3968: two make
  // 7968 and fit, three make 11936 and do not.
  auto half = message_for_block_of(4000);
  auto fitted = hb::format_fitting({half, half, half});
  EXPECT_EQ(fitted.shown, 2u);
  EXPECT_LE(fitted.text.size(), 9500u + 54u);
  EXPECT_EQ(fitted.text.substr(fitted.text.size() - 54), hb::kTruncationNotice);
  EXPECT_NE(fitted.text.find("</kez_messages>"), std::string::npos);

  auto all = hb::format_fitting({half, half});
  EXPECT_EQ(all.shown, 2u);
  EXPECT_EQ(all.text, hb::format_kez_messages({half, half}));

  // One message too long for the cap is shown alone and cut, ending whole
  // (closing tags and banner) with the notice that a listener shows it; it
  // stays pending. A cut never splits an entity.
  for (const std::string fill : {"x", "&"}) {
    SCOPED_TRACE(fill);
    auto huge = message_for_block_of(20000, fill);
    // Changing the sender makes the message high, so its 299-byte banner must also find room under
    // the cap.
    huge.from = "bob";
    auto alone = hb::format_fitting({huge, half});
    // Zero shown does not mean empty text here; first_cut is what tells this case from an empty
    // list.
    EXPECT_EQ(alone.shown, 0u);
    EXPECT_TRUE(alone.first_cut);
    ASSERT_GT(alone.text.size(), hb::kCutNotice.size());
    const std::string kept = alone.text.substr(0, alone.text.size() - hb::kCutNotice.size());
    EXPECT_EQ(alone.text.substr(kept.size()), hb::kCutNotice);
    EXPECT_LE(kept.size(), 9500u);
    // Backing up to a whole `&amp;` gives up at most four bytes, which this lower bound allows
    // for.
    EXPECT_GT(kept.size(), 9490u);
    EXPECT_TRUE(kept.ends_with("</kez_message>\n</kez_messages>\n\n" + kHigh)) << kept.substr(9000);
    EXPECT_EQ(kept.find("<kez_message ", 1 + kept.find("<kez_message ")), std::string::npos);
    const auto body_end = kept.find("</kez_message>");
    // With the "x" fill there is no ampersand to find and the check is skipped.
    const auto last_amp = kept.rfind('&', body_end);
    if (last_amp != std::string::npos) {
      EXPECT_EQ(kept.substr(last_amp, 5), "&amp;");
    }
  }

  EXPECT_EQ(hb::format_fitting({}).shown, 0u);
}

}  // namespace
