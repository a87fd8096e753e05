#include "live/wrapper/orphan.hpp"

#include <thread>

#include "common/kezery.hpp"
#include "common/spool.hpp"
#include "common/tracked.hpp"
#include "common/types.hpp"
#include "platform/process.hpp"

namespace live::wrapper {

namespace {

// Messages still waiting in the Psyche's spool, such as the signoff that
// `live signoff` sent just before it took Self's perch out of service.
std::size_t pending_messages(const std::string& psyche_id) {
  const auto kezery = common::kezery::kezery_dir();
  if (!common::tracked::has_metadata(kezery / psyche_id / "spool.db")) return 0;
  auto rows = common::spool::peek_all(psyche_id, kezery);
  return rows ? rows->size() : 0;
}

}  // namespace

bool self_is_alive(std::string_view self_id) {
  const auto perch = common::kezery::perch_dir(self_id);
  if (!common::tracked::has_metadata(common::kezery::ready_file_at(perch))) return false;
  if (auto parent = common::types::get_parent_pid_from_info(perch)) {
    return platform::is_process_alive(*parent);
  }
  if (auto pid = common::types::get_pid_from_info(perch)) return platform::is_process_alive(*pid);
  return true;
}

bool check_orphan(const WrapperState& state, std::chrono::milliseconds grace) {
  if (self_is_alive(state.self_id)) return false;
  if (auto waiting = pending_messages(state.psyche_id); waiting > 0) {
    state.log("Self parent session is gone, but " + std::to_string(waiting) +
              " message(s) wait for the Psyche; handling them first");
    return false;
  }
  state.log("Self parent session is gone, entering grace period");
  std::this_thread::sleep_for(grace);
  if (self_is_alive(state.self_id)) {
    state.log("Self parent recovered during grace period, continuing normally");
    return false;
  }
  state.log("Self parent confirmed gone after grace period");
  return true;
}

}  // namespace live::wrapper
