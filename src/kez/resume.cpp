#include "kez/resume.hpp"

#include <optional>

#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "kez/hook_input.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/context/context.hpp"
#include "platform/process.hpp"

namespace kez::resume {

namespace {

using common::types::PerchState;

std::string sub(std::string_view text, std::string_view id) {
  std::string out;
  for (std::size_t at = 0;;) {
    auto next = text.find("{id}", at);
    out.append(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out.append(id);
    at = next + 4;
  }
}

constexpr std::string_view kMessagesLine =
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kez_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $KEZ "
    "reply.\n";

bool process_alive(const std::optional<std::uint32_t>& pid) {
  return pid && platform::is_process_alive(*pid);
}

}  // namespace

std::string listener_block(std::string_view id) {
  return sub("<kez-active-perch id=\"{id}\" live=\"false\">\n"
             "You have an active kez listener running as \"{id}\".\n"
             "\n"
             "Key commands:\n",
             id) +
         std::string(kMessagesLine) +
         sub("- Send messages: $KEZ deliver <target> {id} or $KEZ send <target> {id}\n"
             "- List active agents: $KEZ list\n"
             "- Stop listening: /zut:force-stop {id}\n"
             "\n"
             "DO NOT run /zut:listen -- your listener is already active.\n"
             "</kez-active-perch>\n",
             id);
}

std::string live_block(std::string_view id) {
  return sub("<kez-active-perch id=\"{id}\" live=\"true\">\n"
             "You have an active live agent session running as \"{id}\".\n"
             "\n"
             "You are Self. Your Psyche ({id}-psyche) monitors you in the background.\n"
             "\n"
             "Key commands:\n"
             "- Send context updates: /zut:commune (canonical \xE2\x80\x94 Write tool to "
             ".claude/{id}-commune.md per the skill)\n",
             id) +
         std::string(kMessagesLine) +
         sub("- Send messages: $KEZ deliver <target> {id} or $KEZ send <target> {id}\n"
             "- Schedule reminders: $KEZ new-alarm {id} <time> -- <message>\n"
             "- Stop session: /zut:force-stop {id}\n"
             "\n"
             "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
             "Wait for user input or a background task to complete.\n"
             "\n"
             "DO NOT run /zut:live or /zut:listen -- your session is already active.\n"
             "</kez-active-perch>\n",
             id);
}

std::string orphan_block(std::string_view id) {
  return sub(
      "<kez_orphan_warning id=\"{id}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not "
      "delivered until you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and "
      "description \xC2\xAB zut event \xC2\xBB:\n"
      "$KEZ poll {id} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
      "each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {id}\n"
      "</kez_orphan_warning>\n",
      id);
}

std::vector<std::string> active_perch_blocks() {
  // Every perch's paths start at the same home: its folders are checked once.
  const common::kezery::FolderCheckScope folder_checks;
  std::vector<std::string> blocks;
  // Every perch's stored context takes the same current folder and store.
  live::context::PayloadBatch payloads;
  // The live perches shown are re-attached in the agent-id list at once: one
  // write of the list, not one per perch.
  std::vector<std::string> reattached;
  const auto parent = common::perch_lookup::owning_process();
  for (const auto& entry : common::perches::enumerate_perches()) {
    const auto state = entry.info.state;
    if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) {
      continue;
    }
    if (common::kezery::is_worker_perch_path(entry.path) ||
        common::kezery::is_worker_perch(entry.name)) {
      continue;
    }
    // The name stands in the blocks, the agent-id list and perch paths: a
    // folder whose name is no agent id is no perch this tool made.
    if (!common::id_validate::validate_id(entry.name)) continue;
    // A perch whose recorded process has ended is left over, not attached:
    // whatever its state, nothing is said of it.
    if (auto pid = entry.info.pid.as_number(); pid && !platform::is_process_alive(*pid)) continue;
    if (parent && entry.info.parent_pid && *entry.info.parent_pid != *parent) continue;
    if (state != PerchState::Live) {
      blocks.push_back(listener_block(entry.name));
      continue;
    }
    reattached.push_back(entry.name);
    blocks.push_back(live_block(entry.name));
    if (auto context = payloads.psyche_context_block(entry.name)) {
      blocks.push_back(std::move(*context));
    }
    // The record as listed above, not read again.
    if (!process_alive(entry.info.pid.as_number())) blocks.push_back(orphan_block(entry.name));
  }
  live::agent_ids::bump_all(live::agent_ids::AGENT_IDS_PATH, reattached,
                            live::agent_ids::BumpEvent::Reattach);
  return blocks;
}

void inject_active_perch_context() {
  for (const auto& block : active_perch_blocks()) hook_input::write_out(block);
}

bool input_shows_blocks(std::string_view input) {
  // The blocks need nothing of the input: none at all is as good as an
  // object, and only text that is something else is turned down.
  return common::utf8::trim(input).empty() || common::json::is_object_text(input);
}

void run_with_input(std::string_view input) {
  if (input_shows_blocks(input)) inject_active_perch_context();
}

int run(const cli::cmd::SessionResume&) {
  // Input that was turned down (too large, not UTF-8) is no empty input.
  if (auto input = hook_input::read_accepted_text()) run_with_input(*input);
  return 0;
}

std::string reorientation_context(std::string_view id, bool is_live) {
  std::string text = sub("<morvane-reorientation id=\"{id}\" live=\"", id);
  text += is_live ? "true" : "false";
  text += "\">\n";
  text +=
      sub("This conversation was cleared or compacted. Your kez perch \"{id}\" is still active and "
          "belongs to this session; keep using it.\n",
          id);
  if (is_live) {
    text +=
        sub("Your Psyche ({id}-psyche) keeps your stored context; when it sends a summary of the "
            "prior session, take it in before going on.\n",
            id);
  }
  text += "\n";
  text += is_live ? live_block(id) : listener_block(id);
  if (is_live) {
    if (auto context = live::context::psyche_context_block(id)) text += *context;
  }
  text += "</morvane-reorientation>";
  return text;
}

}  // namespace kez::resume
