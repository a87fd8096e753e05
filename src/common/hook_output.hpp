#pragma once
// What the hooks show Claude Code of a perch's waiting messages: the
// `<kez_messages>` block, and the look-up of the perch that belongs to the
// calling Claude Code session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perches.hpp"
#include "platform/process.hpp"

namespace common::hook_output {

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

// The perches in service that belong to sessions: listed, holding `ready`,
// and no psyche, spine or touch perch; in listing order.
std::vector<kezery::PerchEntry> list_self_perches();

// The kez_id of the first such perch whose parent_pid is `owner`. The answer
// is remembered in `.session-cache`, and a remembered answer that still holds
// (the perch is kept and `owner` still owns it) is given without the search.
// So is the answer "none", while the perch-change signal (see
// kezery::note_perch_change) still reads as it did before that search.
std::optional<std::string> find_perch_by_owner_pid(std::optional<platform::Pid> owner);
// The same for the Claude Code process that owns the calling process.
std::optional<std::string> find_perch_by_parent_pid();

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

// Removes `.session-cache` from the kezery folder; failures are ignored.
void clear_session_cache();

}  // namespace common::hook_output
