#include "live/wrapper/exit_cleanup.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/base/text_file.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "live/agents/wrapper_pid_file.hpp"
#include "platform/process.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

void cleanup(const WrapperState& state) {
  // A successor ended before it took over (its predecessor's limit passed)
  // is not the agent's wrapper: the one the pid file names runs on, and the
  // Psyche stays in its service.
  const auto owner = live::wrapper_pid::probe_wrapper(state.self_id);
  if (owner.status == live::wrapper_pid::WrapperStatus::Running && owner.pid &&
      *owner.pid != platform::current_pid()) {
    state.log("cleanup: wrapper pid=" + std::to_string(*owner.pid) +
              " runs on for this agent; the psyche perch stays in service");
    return;
  }
  const auto perch = common::kezery::psyche_perch(state.self_id, state.psyche_id);
  common::perches::soft_stop_perch(perch.wrapper_side);
  common::perches::soft_stop_perch(perch.inbox_side);
  const auto pid_file = live::wrapper_pid::psyche_wrapper_pid_file(state.self_id);
  auto text = common::text_file::read_record_file(pid_file);
  if (text && common::utf8::trim(*text) == std::to_string(platform::current_pid())) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  state.log("cleanup: psyche perch taken out of service");
}

}  // namespace live::wrapper
