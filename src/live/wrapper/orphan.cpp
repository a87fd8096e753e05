#include "live/wrapper/orphan.hpp"

#include <thread>

#include "common/kezery.hpp"
#include "common/tracked.hpp"
#include "common/types.hpp"
#include "platform/process.hpp"

namespace live::wrapper {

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
