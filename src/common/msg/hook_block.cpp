#include "common/msg/hook_block.hpp"

#include <filesystem>

#include "common/base/event_escape.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/spool.hpp"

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

constexpr std::string_view kOpen = "<kez_messages>\n";
constexpr std::string_view kClose = "</kez_messages>\n\n";

// No block holds more messages than this: each element takes more than
// kBlockCap / kMostRowsInABlock bytes, so a hook reads no row beyond them.
constexpr std::size_t kSmallestElement =
    std::string_view(R"(<kez_message from="" priority="high"></kez_message>)").size() + 1;
constexpr std::size_t kMostRowsInABlock = kBlockCap / kSmallestElement + 1;

// One message's element and line feed, the body given escaped.
std::string element(const Message& m, std::string_view priority, std::string_view escaped_body) {
  // The sender stands inside a quoted attribute, so a double quote (or a
  // line break) in it must not end the attribute or the line.
  std::string out = "<kez_message from=\"";
  out += event_escape::event_attr_escape(m.from);
  out += "\" priority=\"";
  out += priority;
  out += "\">";
  out += escaped_body;
  out += "</kez_message>\n";
  return out;
}

// What follows the messages, by the priorities they hold.
struct Banner {
  bool any_high = false;
  bool any_info = false;
  void add(std::string_view priority) {
    any_high = any_high || priority == "high";
    any_info = any_info || priority == "info";
  }
  std::string_view text() const {
    if (any_high) return kHighBanner;
    if (any_info) return kInfoBanner;
    return {};
  }
};

std::string assemble(std::string_view elements, const Banner& banner) {
  std::string out;
  out.reserve(kOpen.size() + elements.size() + kClose.size() + banner.text().size());
  out.append(kOpen).append(elements).append(kClose).append(banner.text());
  return out;
}

// The block without the cap.
std::string whole_block(const std::vector<Message>& messages) {
  std::string elements;
  Banner banner;
  for (const auto& m : messages) {
    auto priority = classify_priority(m.from, m.body);
    banner.add(priority);
    elements += element(m, priority, xml_escape(m.body));
  }
  return assemble(elements, banner);
}

// Cuts `text` to at most `cap` bytes on a character boundary.
void cut_to(std::string& text, std::size_t cap) {
  if (text.size() <= cap) return;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// The block of one message too long for the cap: its body cut (on a
// character boundary, never inside an entity) so that the block ends whole,
// banner included, then the notice that a listener shows it whole.
std::string cut_message_block(const Message& m) {
  auto priority = classify_priority(m.from, m.body);
  Banner banner;
  banner.add(priority);
  const std::size_t frame = assemble(element(m, priority, ""), banner).size();
  std::string body = xml_escape(m.body);
  cut_to(body, kBlockCap > frame ? kBlockCap - frame : 0);
  const auto amp = body.rfind('&');
  if (amp != std::string::npos && body.find(';', amp) == std::string::npos) body.resize(amp);
  return assemble(element(m, priority, body), banner) + std::string(kCutNotice);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
  if (is_informational(body)) return "info";
  constexpr std::string_view suffix = "-psyche";
  if (from.size() >= suffix.size() && from.substr(from.size() - suffix.size()) == suffix) {
    return "normal";
  }
  return "high";
}

std::string format_kez_messages(const std::vector<Message>& messages) {
  std::string block = whole_block(messages);
  if (block.size() > kBlockCap) {
    cut_to(block, kBlockCap);
    block += kTruncationNotice;
  }
  return block;
}

FittedBlock format_fitting(const std::vector<Message>& messages) {
  // Each element is built once and added while the block stays within the
  // cap; the first that would overflow it ends the block.
  std::string elements;
  Banner banner;
  std::size_t count = 0;
  for (const auto& m : messages) {
    auto priority = classify_priority(m.from, m.body);
    std::string next = element(m, priority, xml_escape(m.body));
    Banner with = banner;
    with.add(priority);
    const std::size_t size =
        kOpen.size() + elements.size() + next.size() + kClose.size() + with.text().size();
    if (size > kBlockCap) break;
    elements += next;
    banner = with;
    ++count;
  }
  if (count == 0 && !messages.empty()) return {cut_message_block(messages.front()), 0, true};
  std::string block = assemble(elements, banner);
  if (count < messages.size()) block += kTruncationNotice;
  return {std::move(block), count, false};
}

std::optional<PendingBlock> take_pending_block(std::string_view perch_id) {
  if (!id_validate::validate_id(perch_id).ok()) return std::nullopt;
  std::string block;
  std::optional<std::int64_t> shown_cut;
  auto taken = spool::drain_marked_prefix(
      perch_id, kezery::kezery_dir(),
      [&](const std::vector<spool::SpoolRow>& pending) -> std::size_t {
        if (pending.empty()) return 0;
        std::vector<Message> messages;
        messages.reserve(pending.size());
        for (const auto& row : pending) messages.push_back({row.from_id, row.body});
        auto fitted = format_fitting(messages);
        block = std::move(fitted.text);
        if (fitted.first_cut) shown_cut = pending.front().id;
        return fitted.shown;
      },
      kMostRowsInABlock);
  if (!taken || block.empty()) return std::nullopt;
  PendingBlock out{std::move(block), {}, shown_cut};
  for (const auto& row : *taken) out.taken.push_back(row.id);
  return out;
}

void print_or_give_back(std::string_view perch_id, const PendingBlock& block,
                        std::string_view text) {
  const std::filesystem::path folder = kezery::kezery_dir();
  if (!output::write_stdout(text)) {
    (void)spool::mark_undelivered(perch_id, block.taken, folder);
    return;
  }
  if (block.shown_cut) (void)spool::mark_hook_shown(perch_id, *block.shown_cut, folder);
}

}  // namespace common::hook_block
