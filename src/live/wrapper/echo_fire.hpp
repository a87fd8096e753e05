#pragma once
// The wrapper's echo communes: detached runs of `_echo-commune` that
// summarise the newest part of Self's transcript for the Psyche. One fires on
// the cadence, once the idle sentinel `.more-done` in the Psyche's flat perch
// folder (written by Self's idle hook) is at least 15 minutes old; one fires
// at once on Self's request after a clear or compact. Neither is waited for.
//
// After a cadence firing the wrapper removes the sentinel: the next idle
// notice makes a new one and so starts a new window. Left in place, a
// sentinel older than the window would fire on every later pass.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
// The shortest one-time pulse interval the cadence sets when it holds a
// firing back.
inline constexpr std::uint64_t kShortPulseFloorSeconds = 60;

// The time since the file was created; nothing when its metadata cannot be
// read. A creation time in the future gives the largest duration. Where the
// file system keeps no creation time, the age counts from the first time
// this process saw that file (the same folder entry and file), so that the
// idle hook's rewrites of an existing sentinel never restart it.
std::optional<std::chrono::seconds> sentinel_age(const std::filesystem::path& path);

struct EchoFireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  std::chrono::seconds remaining{0};  // SkipSentinelFresh: window - age, above 0
  bool operator==(const EchoFireDecision&) const = default;
};

// The cadence gate: SkipNoSentinel without a sentinel; Fire when its age
// cannot be told or is at least the window; otherwise SkipSentinelFresh.
EchoFireDecision echo_fire_decision_for_age(bool present, std::optional<std::chrono::seconds> age,
                                            std::chrono::seconds window);
EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel,
                                    std::chrono::seconds window);
bool should_fire(const std::filesystem::path& sentinel, std::chrono::seconds window);

// The one-time pulse interval for a sentinel that is `remaining` short of
// its window: the remaining whole seconds, at least the floor.
std::uint64_t cadence_override_seconds(std::chrono::seconds remaining);

// "_echo-commune", "--force" (force only), "--forward-to-self" (only when
// asked), "--", then the session id, Self's id and the Psyche's id: after
// the "--" an id that begins with "-" is never read as an option.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

// <kezery>/<psyche id>/.more-done.
std::filesystem::path cadence_sentinel_path(const WrapperState& state);

// The cadence step of one loop pass. Fire: starts the cadence echo commune
// over Self's current session (the `session_id` of Self's perch record; no
// firing without one) and removes the sentinel once it started.
// SkipSentinelFresh: sets the state's one-time pulse override. Logs what it
// did as "[ECHO-FIRE] ..." lines.
void fire_echo_commune_if_due(WrapperState& state,
                              std::chrono::seconds window = ECHO_COMMUNE_WINDOW);

// Why an echo commune over `session_uuid` that a message asked for is not
// Self's to run; nothing when it is. Anyone can put a request into the
// Psyche's inbox, and its sender is whatever the sender said, so the request
// is judged by what it names: a session id of the uuid shape that Self's
// perch record names (as its session or one it followed before), whose
// transcript lies in the client's folder of Self's project.
std::optional<std::string> echo_request_refusal(std::string_view self_id,
                                                std::string_view session_uuid);

// The on-request firing: "--force", and "--forward-to-self" when asked, over
// `prior_uuid`; neither the window nor the sentinel holds it back.
void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid,
                             bool forward_to_self, std::string_view source);

// The one detached start of `_echo-commune` from the state's executable;
// true when it started. A failed start is logged.
bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self);

// Self's Claude session id from Self's flat perch record, when it has one.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

}  // namespace live::wrapper
