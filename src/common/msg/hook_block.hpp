#pragma once
// What the hooks show Claude Code of a perch's waiting messages: the
// `<kez_messages>` block, its priorities and banners, cut to what the hook
// output may hold.

#include <cstddef>
#include <cstdint>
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
// After a message too long for a block, shown cut.
inline constexpr std::string_view kCutNotice =
    "\n[Message cut to fit. Run $KEZ poll to see it whole.]";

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
// shown cut, with kCutNotice (`first_cut`), and counts as not shown, so that
// it stays pending for a listener.
struct FittedBlock {
  std::string text;
  std::size_t shown = 0;
  bool first_cut = false;
};
FittedBlock format_fitting(const std::vector<Message>& messages);

// The block a hook prints, the spool rows it took for it, and the row it
// shows cut (too long for any block), which stays pending.
struct PendingBlock {
  std::string text;
  std::vector<std::int64_t> taken;
  std::optional<std::int64_t> shown_cut;
};

// Takes the perch's pending messages that fit in one block, marking exactly
// those delivered, and gives the block; nothing when no message is pending or
// the spool cannot be read. A message that does not fit stays pending. One
// too long for any block is shown cut once: later hooks pass it by (and show
// what follows it), and it waits for a listener. The spool is opened only
// when its hook marker is there (spool::drain_marked_prefix).
std::optional<PendingBlock> take_pending_block(std::string_view perch_id);

// Prints the block through the checked writer; when that fails, gives its
// rows back to the spool so that a later hook or poll shows them. Once it is
// printed, a message it shows cut is passed by from then on.
void print_or_give_back(std::string_view perch_id, const PendingBlock& block,
                        std::string_view text);

}  // namespace common::hook_block
