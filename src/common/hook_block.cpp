/*
 * Turns a perch's pending spool rows into one capped text block and settles which rows count as
 * delivered. take_pending_block checks the id, then hands spool::drain_marked_prefix a callback
 * that builds the block through format_fitting and returns how many leading rows it holds whole.
 * Text and count come from the same pass, so what is marked matches what is shown. No state is
 * kept here between calls.
 */
#include "common/hook_block.hpp"

#include "common/event_escape.hpp"
#include "common/id_validate.hpp"
#include "common/kezery.hpp"
#include "common/spool.hpp"

namespace common::hook_block {

namespace {

constexpr std::string_view kHighBanner =
    "[KEZ SYSTEM - HIGHEST PRIORITY] You have received high-priority kez messages above. STOP "
    "your current task and acknowledge each high-priority message BEFORE continuing with any "
    "tool use. If you are about to spawn subagent(s), run them in the background so you remain "
    "available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[KEZ SYSTEM] Informational kez messages above \u2014 no acknowledgment needed. Continue "
    "your current task.";

// The block without the cap.
std::string whole_block(const std::vector<Message>& messages, std::size_t count) {
  std::string out = "<kez_messages>\n";
  bool any_high = false;
  bool any_info = false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& m = messages[i];
    auto priority = classify_priority(m.from, m.body);
    any_high = any_high || priority == "high";
    any_info = any_info || priority == "info";
    // The sender stands inside a quoted attribute, so a double quote (or a
    // line break) in it must not end the attribute or the line.
    out += "<kez_message from=\"";
    out += event_escape::event_attr_escape(m.from);
    out += "\" priority=\"";
    out += priority;
    out += "\">";
    out += xml_escape(m.body);
    out += "</kez_message>\n";
  }
  out += "</kez_messages>\n\n";
  // One high message outranks any number of info ones. A block holding just "normal" messages, or
  // none, ends without a banner.
  if (any_high) {
    out += kHighBanner;
  } else if (any_info) {
    out += kInfoBanner;
  }
  return out;
}

// Cuts `text` to at most `cap` bytes on a character boundary.
void cut_to(std::string& text, std::size_t cap) {
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte its character
  // began earlier, so the cut moves back: a three-byte character starting at cap - 1 goes
  // entirely, leaving cap - 1 bytes.
  if (text.size() <= cap) return;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input means that the "&" of an entity just written is not escaped
  // again: "a<b" gives "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_informational(std::string_view body) {
  return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
  // The body is tested before the sender, so a notice from a "-psyche" sender is "info", not
  // "normal".
  if (is_informational(body)) return "info";
  constexpr std::string_view suffix = "-psyche";
  // The size test comes first because the subtraction would wrap around for a sender shorter than
  // the suffix.
  if (from.size() >= suffix.size() && from.substr(from.size() - suffix.size()) == suffix) {
    return "normal";
  }
  return "high";
}

std::string format_kez_messages(const std::vector<Message>& messages) {
  std::string block = whole_block(messages, messages.size());
  if (block.size() > kBlockCap) {
    cut_to(block, kBlockCap);
    // The notice is added after the cut, so the result can exceed kBlockCap by the notice's
    // length.
    block += kTruncationNotice;
  }
  return block;
}

FittedBlock format_fitting(const std::vector<Message>& messages) {
  std::size_t count = messages.size();
  std::string block = whole_block(messages, count);
  // The block is rebuilt for each smaller count because the banner depends on the messages kept:
  // dropping the last high one changes it. An empty list gives a bare frame below the cap, so
  // front() is not reached with no messages.
  while (block.size() > kBlockCap && count > 1) {
    block = whole_block(messages, --count);
  }
  if (block.size() > kBlockCap) return {format_kez_messages({messages.front()}), 0};
  if (count < messages.size()) block += kTruncationNotice;
  return {std::move(block), count};
}

std::optional<std::string> take_pending_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id).ok()) return std::nullopt;
  std::string block;
  auto taken =
      spool::drain_marked_prefix(perch_id, kezery::kezery_dir(),
                                 [&](const std::vector<spool::SpoolRow>& pending) -> std::size_t {
                                   if (pending.empty()) return 0;
                                   std::vector<Message> messages;
                                   messages.reserve(pending.size());
                                   for (const auto& row : pending)
                                     messages.push_back({row.from_id, row.body});
                                   auto fitted = format_fitting(messages);
                                   block = std::move(fitted.text);
                                   // Returning 0 for a cut first message marks nothing, yet
                                   // `block` is filled and is still given to the caller.
                                   return fitted.shown;
                                 });
  if (!taken || block.empty()) return std::nullopt;
  return block;
}

}  // namespace common::hook_block
