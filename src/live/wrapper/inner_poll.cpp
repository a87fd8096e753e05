#include "live/wrapper/inner_poll.hpp"

#include <algorithm>

#include "common/base/output.hpp"
#include "common/base/utf8.hpp"
#include "common/msg/handoff.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

std::uint64_t select_pulse_period(WrapperState& state) {
  if (state.next_pulse_override) {
    const auto once = *state.next_pulse_override;
    state.next_pulse_override.reset();
    // The cadence's interval only ever shortens a poll: a longer one would
    // keep the agent's pulse, or the watch for a Self that is gone, waiting.
    return std::min(once, state.period == 0 ? kWatchIntervalSeconds : state.period);
  }
  return state.period;
}

std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t period) {
  std::vector<std::string> args = {"poll", "--psyche"};
  if (period > 0) {
    args.push_back("--pulse-interval");
    args.push_back(std::to_string(period));
  }
  args.insert(args.end(), {"--once", "--", std::string(psyche_id), "listen"});
  return args;
}

std::optional<PollResult> poll_psyche(WrapperState& state) {
  const auto period = select_pulse_period(state);
  // Without a period of its own the agent gets no pulse: a poll that ends on
  // its interval, the cadence's shorter one included, is only the watch.
  const bool watch = state.period == 0;
  const auto args = inner_poll_args(state.psyche_id, period == 0 ? kWatchIntervalSeconds : period);
  const auto env = common::handoff::environment_with(common::handoff::UNDER_WRAPPER_ENV, "1");
  auto run = platform::spawn_capture_no_inherit(state.exe, args, env);
  if (!run) {
    state.log("poll spawn FAILED: " + run.error());
    return std::nullopt;
  }
  const std::string err(
      common::utf8::trim(common::output::strip_ansi(common::utf8::lossy(run->err))));
  state.log("poll exited code=" + std::to_string(run->exit_code) + " stderr=" + err);
  PollResult result{run->exit_code, common::utf8::lossy(run->out)};
  result.watch_only =
      watch && common::utf8::trim(result.output) == "PULSE_TRIGGER " + state.psyche_id;
  return result;
}

}  // namespace live::wrapper
