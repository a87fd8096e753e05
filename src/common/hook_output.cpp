#include "common/hook_output.hpp"

#include <algorithm>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/kezery.hpp"
#include "common/output.hpp"
#include "common/session_cache.hpp"
#include "common/spool.hpp"
#include "kez/poll.hpp"

namespace common::hook_output {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionCacheName = ".session-cache";

// No block holds more messages than this: each element takes more than
// kBlockCap / kMostRowsInABlock bytes, so a hook reads no row beyond them.
constexpr std::size_t kSmallestElement =
    std::string_view(R"(<kez_message from="" priority="high"></kez_message>)").size() + 1;
constexpr std::size_t kMostRowsInABlock = kBlockCap / kSmallestElement + 1;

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

// One message's element and line feed, the body given escaped.
std::string element(const Message& m, std::string_view priority, std::string_view escaped_body) {
  // The sender stands inside a quoted attribute, so a double quote (or a
  // line break) in it must not end the attribute or the line.
  std::string out = "<kez_message from=\"";
  out += kez::poll::event_attr_escape(m.from);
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

bool in_service_for_a_session(const kezery::PerchEntry& entry) {
  const auto state = entry.info.state;
  if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) {
    return false;
  }
  std::error_code ec;
  return fs::exists(fs::status(kezery::ready_file_at(entry.path), ec));
}

// Whether the decimal `digits` stand in `text` as a whole number, not as a
// part of a longer run of digits. A record whose owner is that number holds
// it so: a JSON integer has no leading zeros, no sign and no other spelling.
bool mentions_number(std::string_view text, std::string_view digits) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (auto at = text.find(digits); at != std::string_view::npos;
       at = text.find(digits, at + 1)) {
    const auto end = at + digits.size();
    if ((at == 0 || !is_digit(text[at - 1])) && (end == text.size() || !is_digit(text[end]))) {
      return true;
    }
  }
  return false;
}

// The kez_id of the perch at `perch` when it is one the search would keep
// and `owner` owns it. A nested perch of the same name that would hide a flat
// one in the listing is not looked for: finding it takes the whole search
// this check is there to spare.
std::optional<std::string> kept_perch_of(const fs::path& perch, platform::Pid owner) {
  std::vector<kezery::PerchEntry> one;
  kezery::push_perch_entry(perch, one);
  if (one.empty() || !in_service_for_a_session(one.front())) return std::nullopt;
  if (one.front().info.parent_pid != owner) return std::nullopt;
  return std::move(one.front().info.kez_id);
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

std::vector<kezery::PerchEntry> list_self_perches() {
  std::vector<kezery::PerchEntry> kept;
  for (auto& entry : kezery::enumerate_perches()) {
    if (in_service_for_a_session(entry)) kept.push_back(std::move(entry));
  }
  return kept;
}

std::optional<std::string> find_perch_by_owner_pid(std::optional<platform::Pid> owner) {
  if (!owner) return std::nullopt;
  const fs::path folder = kezery::kezery_dir();
  const fs::path cache_file = folder / kSessionCacheName;
  auto entries = session_cache::read(cache_file);
  auto remembered = std::find_if(entries.begin(), entries.end(),
                                 [&](const session_cache::Entry& e) { return e.owner == *owner; });
  const bool remembered_none = remembered != entries.end() && remembered->folder.empty();
  if (remembered != entries.end() && !remembered_none) {
    if (auto id = kept_perch_of(folder / fs::path(remembered->folder), *owner)) return id;
  }
  // Read before the search: a perch that this search might miss moves the
  // signal after it is in place, so a "none" kept with this reading is
  // given again only as long as no such perch can have come.
  const auto signal = kezery::perch_change_signal();
  if (remembered_none && signal && remembered->no_perch_at == *signal) return std::nullopt;

  // No answer, or one that no longer holds: search every perch. A record
  // whose text lacks the owner's digits cannot name it, so it is not parsed.
  const std::string digits = std::to_string(*owner);
  std::optional<kezery::PerchEntry> found;
  for (auto& entry : kezery::enumerate_perches_where(
           [&](std::string_view text) { return mentions_number(text, digits); })) {
    if (in_service_for_a_session(entry) && entry.info.parent_pid == owner) {
      found = std::move(entry);
      break;
    }
  }
  std::optional<session_cache::Entry> answer;
  if (found) {
    if (auto text = session_cache::folder_text(folder, found->path)) {
      answer = session_cache::Entry{*owner, std::move(*text), {}};
    }
  } else if (signal) {
    answer = session_cache::Entry{*owner, {}, *signal};
  }
  if (remembered != entries.end() || answer) {
    if (remembered != entries.end()) entries.erase(remembered);
    if (answer) entries.push_back(std::move(*answer));
    session_cache::write(cache_file, entries);
  }
  if (!found) return std::nullopt;
  return std::move(found->info.kez_id);
}

std::optional<std::string> find_perch_by_parent_pid() {
  return find_perch_by_owner_pid(platform::get_parent_pid());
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
  const fs::path folder = kezery::kezery_dir();
  if (!output::write_stdout(text)) {
    (void)spool::mark_undelivered(perch_id, block.taken, folder);
    return;
  }
  if (block.shown_cut) (void)spool::mark_hook_shown(perch_id, *block.shown_cut, folder);
}

void clear_session_cache() {
  std::error_code ec;
  fs::remove(kezery::kezery_dir() / kSessionCacheName, ec);
}

}  // namespace common::hook_output
