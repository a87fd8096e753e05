/*
 * Gives a starting subagent a worker perch nested in its session's perch, and removes that perch
 * when the subagent stops. The start handler finds the parent by session id or by process, then
 * takes a free number, makes the folder and writes the record. The stop handler runs as a separate
 * command and finds the perch again through the agent id in that record. The counter file only
 * says where the search for a free number begins; making the folder is what claims the number.
 */
#include "kez/hook_subagent.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/records/types.hpp"
#include "kez/hook_input.hpp"
#include "platform/fs.hpp"

namespace kez::hook_subagent {

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;

// How many taken numbers one call steps past before it gives up.
constexpr std::uint32_t kMaxSteps = 10000;

// The counter's number: white space around it trimmed, an optional "+",
// digits that fit 32 bits; 0 for anything else.
std::uint32_t read_counter(const fs::path& file) {
  auto text = common::text_file::read_text_file(file, common::text_file::FileKind::Marker);
  if (!text) return 0;
  auto number = common::utf8::trim(*text);
  // from_chars accepts no plus sign, so one is dropped here; a second one fails the digit check.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return 0;
  for (char c : number) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits past 32 bits end here: 4294967296 is one too many and gives 0. The caller then starts
  // again at 1 and steps past the folders that exist.
  if (ec != std::errc{} || end != number.data() + number.size()) return 0;
  return value;
}

// The session's own perch: by its session id, else by its Claude Code
// process. Neither look-up rewrites a record.
std::optional<std::string> parent_perch(const std::optional<std::string>& session_id) {
  std::optional<std::string> id;
  if (session_id && !session_id->empty()) {
    id = common::perch_lookup::find_perch_by_session_only(*session_id);
  }
  if (!id) id = common::perch_lookup::find_perch_by_parent_pid();
  return id;
}

}  // namespace

std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id,
                                              std::optional<platform::Pid> owner) {
  // The id names folders, so it must be one plain folder name.
  if (!common::id_validate::validate_id(parent_id)) return std::nullopt;
  const fs::path parent = kz::perch_dir(parent_id);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return std::nullopt;
  const fs::path counter = parent / ".working-counter";
  const fs::path nested = parent / "nested";
  fs::create_directories(nested, ec);

  std::uint32_t n = read_counter(counter);
  std::string worker_id;
  fs::path folder;
  // With 4 in the counter and folders for w5 and w6 present, the loop ends at w7 and 7 is stored.
  // Two calls that read the same counter still get different numbers, as only one of them can
  // create a given folder.
  for (std::uint32_t step = 0;; ++step) {
    // The test against UINT32_MAX comes before the increment, which would otherwise wrap to 0.
    if (step == kMaxSteps || n == UINT32_MAX) return std::nullopt;
    ++n;
    worker_id = std::string(parent_id) + "-w" + std::to_string(n);
    folder = kz::nested_perch_dir(parent_id, worker_id);
    // Made here or by another call: a folder that exists is someone's.
    if (fs::create_directory(folder, ec)) break;
    // False without an error means the folder was already there, so the next number is tried; a
    // real error would only repeat, so it ends the call.
    if (ec) return std::nullopt;
  }
  (void)common::atomic_write::atomic_write_string(counter, std::to_string(n));

  fs::create_directory(kz::inbox_dir_at(folder), ec);
  if (ec) return std::nullopt;
  (void)platform::fs::touch(kz::ready_file_at(folder));
  common::types::InfoJson record;
  record.kez_id = worker_id;
  record.started = common::time::now_local_rfc3339();
  record.mode = "working";
  // The pid stays 0; the owning process, when known, is recorded as parent_pid.
  record.pid = common::types::PidValue::number(0);
  record.session_id = session_id.value_or("");
  record.state = common::types::PerchState::Working;
  record.parent_pid = owner;
  record.parent_id = std::string(parent_id);
  record.agent_id = agent_id;
  // Written last, so a worker perch that has its record also has its inbox.
  if (!common::perches::write_perch_record(kz::info_file_at(folder), record.to_json())) {
    return std::nullopt;
  }
  return worker_id;
}

std::uint32_t retire_worker_perches(std::string_view agent_id,
                                    const std::optional<std::string>& session_id) {
  // An empty id would be found in the text of every record, so it is refused before the search.
  if (agent_id.empty()) return 0;
  std::uint32_t count = 0;
  // The text search is only a coarse filter: the id `a1` is also found in a record that holds
  // `a12`. The exact comparison of the parsed field below decides.
  for (const auto& entry : common::perches::enumerate_perches_where(
           [&](std::string_view text) { return text.find(agent_id) != std::string_view::npos; })) {
    const auto& info = entry.info;
    if (info.state != common::types::PerchState::Working || info.agent_id != agent_id) continue;
    // The session narrows the match only when one is given; without it the agent id alone is
    // enough.
    if (session_id && !session_id->empty() && info.session_id != *session_id) continue;
    // The whole folder is about to be deleted, so its path must be that of a worker perch,
    // whatever the record says.
    if (!kz::is_worker_perch_path(entry.path)) continue;
    std::error_code ec;
    // Only a removal that finished without an error is counted.
    if (platform::fs::remove_tree(entry.path, ec) > 0 && !ec) ++count;
  }
  // A nested perch gone may uncover a flat one of its name.
  if (count > 0) common::perches::note_perch_change();
  return count;
}

int run_start(const cli::cmd::HookSubagentStart&) {
  const std::string text = hook_input::read_text();
  auto fields = hook_input::string_fields(text, {"session_id", "agent_id"});
  if (fields.malformed) return 0;
  auto parent = parent_perch(fields.values[0]);
  if (!parent) return 0;
  (void)spawn_worker_perch(*parent, fields.values[0], fields.values[1],
                           common::perch_lookup::owning_process());
  return 0;
}

int run_stop(const cli::cmd::HookSubagentStop&) {
  const std::string text = hook_input::read_text();
  auto fields = hook_input::string_fields(text, {"session_id", "agent_id"});
  // Without an agent id there is nothing to match a perch by, so none is removed.
  if (fields.malformed || !fields.values[1]) return 0;
  (void)retire_worker_perches(*fields.values[1], fields.values[0]);
  return 0;
}

}  // namespace kez::hook_subagent
