/*
 * Decides when a detached `_echo-commune` run is due and starts it. On the cadence path the
 * sentinel's age decides between doing nothing, shortening the next pulse and firing; to fire, the
 * sentinel is renamed to a claim, which keeps a second cadence run from starting while the first
 * is under way. The forced path looks at neither file and goes straight to the same start
 * function. It does not judge the session it is given: that is the separate work of
 * echo_request_refusal, to be asked beforehand.
 */
#include "live/wrapper/echo_fire.hpp"

#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "common/base/id_validate.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/records/types.hpp"
#include "live/echo/echo_commune.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace {

using std::chrono::seconds;

// Where the file system keeps no creation time: when this process first saw
// each file.
std::chrono::system_clock::time_point first_seen(const platform::fs::FileOrigin& origin) {
  // The map lasts as long as the process, so after a restart the ages count from zero again. The
  // key is device and file id, not the path: a file made anew under another id gets a time of its
  // own.
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::chrono::system_clock::time_point>
      seen;
  const auto key = std::make_pair(origin.device, origin.file_id);
  auto it = seen.find(key);
  if (it == seen.end()) it = seen.emplace(key, std::chrono::system_clock::now()).first;
  return it->second;
}

// Longer than a cadence run may take (its summary run included): a claim this
// old belongs to a run that ended without settling it.
constexpr seconds kClaimAbandoned{std::chrono::minutes(30)};

}  // namespace

std::optional<seconds> sentinel_age(const std::filesystem::path& path) {
  const auto origin = platform::fs::file_origin(path);
  if (!origin) return std::nullopt;
  const auto born = origin->birth ? *origin->birth : first_seen(*origin);
  const auto now = std::chrono::system_clock::now();
  // After the clock was set back the difference would be negative and hold the firing for longer
  // than a window; the largest duration makes it due instead.
  if (born > now) return seconds::max();
  return std::chrono::duration_cast<seconds>(now - born);
}

EchoFireDecision echo_fire_decision_for_age(bool present, std::optional<seconds> age,
                                            seconds window) {
  using Kind = EchoFireDecision::Kind;
  if (!present) return {Kind::SkipNoSentinel, seconds(0)};
  // The empty age is tested before it is read. With a window of 900, an age of 900 fires and an
  // age of 600 leaves 300, so the last return never carries a zero remainder.
  if (!age || *age >= window) return {Kind::Fire, seconds(0)};
  return {Kind::SkipSentinelFresh, window - *age};
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel, seconds window) {
  // Presence is asked first because the gate takes an empty age as due: without this test a
  // missing sentinel would fire.
  if (!platform::fs::file_origin(sentinel)) {
    return echo_fire_decision_for_age(false, std::nullopt, window);
  }
  return echo_fire_decision_for_age(true, sentinel_age(sentinel), window);
}

bool should_fire(const std::filesystem::path& sentinel, seconds window) {
  return echo_fire_decision(sentinel, window).kind == EchoFireDecision::Kind::Fire;
}

std::uint64_t cadence_override_seconds(seconds remaining) {
  // A negative count becomes 0 before the cast; cast as it is, it would wrap to a huge interval.
  // Then 20 seconds are raised to the floor of 60, while 300 stay 300.
  const auto whole = static_cast<std::uint64_t>(remaining.count() < 0 ? 0 : remaining.count());
  return whole < kShortPulseFloorSeconds ? kShortPulseFloorSeconds : whole;
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
  std::vector<std::string> args = {"_echo-commune"};
  if (force) args.emplace_back("--force");
  if (forward_to_self) args.emplace_back("--forward-to-self");
  args.emplace_back("--");
  args.emplace_back(session_uuid);
  args.emplace_back(self_id);
  args.emplace_back(psyche_id);
  return args;
}

std::filesystem::path cadence_sentinel_path(const WrapperState& state) {
  return live::echo_commune::cadence_sentinel_path(state.psyche_id);
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  const auto info = common::types::read_info_at(common::kezery::perch_dir(self_id));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

void fire_echo_commune_if_due(WrapperState& state, seconds window) {
  const auto sentinel = cadence_sentinel_path(state);
  const auto decision = echo_fire_decision(sentinel, window);
  switch (decision.kind) {
    case EchoFireDecision::Kind::SkipNoSentinel: return;
    case EchoFireDecision::Kind::SkipSentinelFresh:
      state.next_pulse_override = cadence_override_seconds(decision.remaining);
      return;
    case EchoFireDecision::Kind::Fire: break;
  }
  // The session is settled before the claim or the sentinel is touched, so a return here leaves
  // the sentinel in place and the firing still due at the next pass.
  const auto self_session = read_self_session_uuid_from_info(state.self_id);
  // The id becomes an argument of the run.
  if (!self_session || !common::id_validate::is_uuid_shape(*self_session)) {
    state.log("[ECHO-FIRE] cadence due but Self's perch record names no session; skipping");
    return;
  }
  // The run it fires settles the claim; one still standing is a run under
  // way, unless it is older than any run may take.
  const auto claim = live::echo_commune::cadence_claim_path(state.psyche_id);
  if (platform::fs::file_origin(claim)) {
    std::error_code time_ec;
    const auto claimed = std::filesystem::last_write_time(claim, time_ec);
    const auto age = std::filesystem::file_time_type::clock::now() - claimed;
    // A claim whose time cannot be read counts as a run under way, so doubt holds the firing back.
    // One exactly 30 minutes old is already dropped.
    if (time_ec || age < kClaimAbandoned) {
      state.log("[ECHO-FIRE] cadence due, but the run it fired last is still under way");
      return;
    }
    state.log("[ECHO-FIRE] cadence: the claim of a run that never settled it is dropped");
    std::error_code ec;
    std::filesystem::remove(claim, ec);
  }
  // Claiming comes before the start: once the sentinel has left its path, later passes find none
  // until a new idle notice. When the rename fails nothing has been started.
  if (auto ec = platform::fs::rename_over(sentinel, claim)) {
    state.log("[ECHO-FIRE] cadence: claiming the sentinel failed: " + ec.message());
    return;
  }
  // The claim's age is told by its modification time: the sentinel's own
  // birth is the idle notice's.
  std::error_code touch_ec;
  // A rename keeps the modification time. Without this line a sentinel last written 40 minutes ago
  // would make a claim that already looks abandoned, and the next firing could start a second run
  // beside the first.
  std::filesystem::last_write_time(claim, std::filesystem::file_time_type::clock::now(), touch_ec);
  state.log("[ECHO-FIRE] cadence: spawning _echo-commune session=" + *self_session);
  if (fire_echo_commune_inner(state, *self_session, false, false)) return;
  // Not started: the sentinel goes back as it was, to fire on the next pass.
  (void)platform::fs::rename_over(claim, sentinel);
}

std::optional<std::string> echo_request_refusal(std::string_view self_id,
                                                std::string_view session_uuid) {
  // The checks build on one another: the shape first, then the perch record, and the search for a
  // transcript only for a session that record names.
  const auto session = common::id_validate::SessionUuid::check(session_uuid);
  if (!session) return "the session id is not a uuid";
  // The wrapper's Self id passed this check when its state was made; an id
  // that would not pass names no session of Self's.
  const auto self = common::id_validate::AgentId::check(self_id);
  if (!self ||
      !common::perch_pid::record_names_session(common::kezery::info_file(*self), *session)) {
    return "Self's perch record does not name the session";
  }
  auto transcript = live::echo_commune::find_transcript(*session, *self);
  if (!transcript) return "no transcript of the session: " + transcript.error();
  return std::nullopt;
}

// The result of the start is dropped: this path made no claim, so there is nothing to put back,
// and a failure is already logged by the function it calls.
void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid,
                             bool forward_to_self, std::string_view source) {
  state.log("[FIRE-EC] spawning _echo-commune --force prior_session=" + std::string(prior_uuid) +
            " forward_to_self=" + (forward_to_self ? "true" : "false") +
            " source=" + std::string(source));
  (void)fire_echo_commune_inner(state, prior_uuid, true, forward_to_self);
}

bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self) {
  const auto args =
      build_inner_argv(session_uuid, state.self_id, state.psyche_id, force, forward_to_self);
  // True means only that the process was started. How the run ends is not learned here, which is
  // why the cadence path leaves a claim for the run to settle.
  auto started = platform::spawn_detached_no_inherit(state.exe, args, {});
  if (!started) {
    state.log("[ECHO-FIRE] detached start failed: " + started.error());
    return false;
  }
  return true;
}

}  // namespace live::wrapper
