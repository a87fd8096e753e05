#pragma once
// What the hooks show Claude Code of a perch's waiting messages: the
// `<kez_messages>` block, its priorities and banners, cut to what the hook
// output may hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::hook_block {

struct Message {
  std::string from;  // the sender's id, possibly empty
  std::string body;
};

inline constexpr std::size_t kBlockCap = 9500;
inline constexpr std::string_view kTruncationNotice =
    "\n[Messages truncated. Run $KEZ poll to see remaining.]";

// "&", "<" and ">" to entities, in that order.
std::string xml_escape(std::string_view text);
bool is_informational(std::string_view body);
// "info", "normal" or "high".
std::string_view classify_priority(std::string_view from, std::string_view body);

// The block for these messages, cut back to the cap (with the notice) when
// it is longer.
std::string format_kez_messages(const std::vector<Message>& messages);

// The block for the longest run of whole messages, from the first, that fits
// in the cap, with the notice when messages were left out; `shown` is how
// many it holds whole. A first message too long for the cap on its own is
// shown cut and counts as not shown, so that it stays pending.
struct FittedBlock {
  std::string text;
  std::size_t shown = 0;
};
FittedBlock format_fitting(const std::vector<Message>& messages);

// Takes the perch's pending messages that fit in one block, marking exactly
// those delivered, and gives the block; nothing when no message is pending or
// the spool cannot be read. A message that does not fit stays pending. The
// spool is opened only when its hook marker is there (spool::drain_marked_prefix).
std::optional<std::string> take_pending_block(std::string_view perch_id);

}  // namespace common::hook_block
