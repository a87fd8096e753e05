/*
 * Stores a wrapper's session record as JSON and reads it back, choosing between two possible
 * locations. Writes go to the flat perch alone, while the retrying reader resolves the location
 * again for each attempt. The readers give nothing alike for a missing, unreadable or malformed
 * file, so a caller cannot tell these cases apart. No lock is taken here: a reader that polls
 * during a write depends on write_atomic replacing the file whole.
 */
#include "live/agents/wrapper_state_file.hpp"

#include <cstdio>
#include <thread>

#include "common/base/json.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/fs.hpp"

namespace live::wrapper_state {

namespace {

using common::json::Json;

std::optional<WrapperHandoffState> read_record(const fs::path& path) {
  auto text = common::text_file::read_record_file(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

}  // namespace

std::string render(const WrapperHandoffState& state) {
  Json out = Json::object();
  out["session_uuid"] = state.session_uuid;
  out["gen"] = state.gen;
  out["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  // An unknown folder leaves the key out instead of writing null, and parse turns the absent key
  // back into nothing.
  if (state.turn_folder) out["turn_folder"] = *state.turn_folder;
  return common::json::dump_pretty(out);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  // The parser refuses text after the value and keys repeated in an object.
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  auto uuid = object.find("session_uuid");
  auto gen = object.find("gen");
  auto epoch = object.find("last_fresh_launch_epoch");
  // The iterators must be tested before they are dereferenced below. One missing key rejects the
  // whole record, so no default generation or epoch slips in.
  if (uuid == object.end() || gen == object.end() || epoch == object.end()) return std::nullopt;
  auto uuid_value = common::json::read_string(*uuid);
  auto gen_value = common::json::read_u32(*gen);
  auto epoch_value = common::json::read_u64(*epoch);
  if (!uuid_value || !gen_value || !epoch_value) return std::nullopt;
  WrapperHandoffState record{*uuid_value, *gen_value, *epoch_value, std::nullopt};
  // Unlike the three required keys, a turn_folder of the wrong type does not reject the record; it
  // is treated as absent.
  if (auto folder = object.find("turn_folder"); folder != object.end()) {
    if (auto named = common::json::read_string(*folder))
      record.turn_folder = std::move(named).value();
  }
  return record;
}

common::Status<std::error_code> write_atomic(const fs::path& target,
                                             const WrapperHandoffState& state) {
  return common::atomic_write::atomic_write_string(target, render(state));
}

fs::path wrapper_state_path(std::string_view agent_id) {
  return common::kezery::perch_dir(agent_id) / FILE_NAME;
}

fs::path read_only_wrapper_state_path(std::string_view self_id, std::string_view psyche_id) {
  return common::kezery::psyche_perch(self_id, psyche_id).wrapper_side / FILE_NAME;
}

common::Status<std::error_code> write_wrapper_state(std::string_view agent_id,
                                                    const WrapperHandoffState& state) {
  const fs::path path = wrapper_state_path(agent_id);
  (void)platform::fs::make_private_dirs(path.parent_path());
  return write_atomic(path, state);
}

fs::path wrapper_state_path_to_read(std::string_view self_id, std::string_view psyche_id) {
  const fs::path nested = read_only_wrapper_state_path(self_id, psyche_id);
  const fs::path flat = wrapper_state_path(psyche_id);
  if (!common::tracked::path_exists(nested)) return flat;
  if (!common::tracked::path_exists(flat)) return nested;
  // Either file can vanish after the existence checks. The error-code overloads keep that from
  // throwing, and any failure leaves the nested path as the answer.
  std::error_code nested_ec, flat_ec;
  const auto nested_time = fs::last_write_time(nested, nested_ec);
  const auto flat_time = fs::last_write_time(flat, flat_ec);
  if (!nested_ec && !flat_ec && flat_time > nested_time) return flat;
  return nested;
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = common::text_file::read_record_file(path);
  // Returning before the removal is what keeps a file that could not be read.
  if (!text) return std::nullopt;
  auto record = parse(*text);
  std::error_code ignored;
  // The record was parsed from text already in memory, so it is returned whether or not the
  // removal succeeds.
  fs::remove(path, ignored);
  return record;
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id) {
  return read_record(wrapper_state_path(agent_id));
}

std::optional<WrapperHandoffState> read_session_uuid_with_retry(
    std::string_view self_id, std::string_view psyche_id, std::string_view trigger, int attempts,
    std::chrono::milliseconds interval, const std::function<bool()>& give_up) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // give_up is asked before the read, not after it. A record written just before it says yes is
    // therefore still seen by this attempt; asked after the read, such a record would be missed.
    // The first attempt skips the question, so the file is looked at even if the caller would give
    // up at once.
    const bool last_look = give_up && attempt > 1 && give_up();
    // The location is resolved on each pass because a flat file that appears or becomes newer
    // during the wait changes the answer.
    auto record = read_record(wrapper_state_path_to_read(self_id, psyche_id));
    // A record without a session counts as not ready yet, the same as no file, and the wait goes
    // on.
    if (record && !record->session_uuid.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      std::string line =
          "wrapper-state read: " + std::to_string(ms) + "ms (" + std::string(trigger) + ")\n";
      std::fputs(line.c_str(), stderr);
      return record;
    }
    if (last_look) return std::nullopt;
    // No sleep follows the last attempt: 80 attempts at 250 ms sleep 79 times, 19750 ms in all.
    if (attempt < attempts) std::this_thread::sleep_for(interval);
  }
  // This is the nominal wait, not a measured one: 80 attempts at 250 ms are reported as 20000 ms.
  // A negative count, for which the loop never ran, is reported as 0.
  const long long waited = static_cast<long long>(attempts < 0 ? 0 : attempts) * interval.count();
  common::output::warning("wrapper-state.json missing or empty session_uuid for " +
                          std::string(self_id) + " after " + std::to_string(waited) + "ms (" +
                          std::string(trigger) + "); skipping row");
  return std::nullopt;
}

}  // namespace live::wrapper_state
