#pragma once
// Named moments of the wrapper's loop at which a test can hold it, to put a
// stop, a message or a death exactly there instead of racing for it. Only
// when KEZ_WRAPPER_HOLD_AT names the moment and KEZ_WRAPPER_HOLD_DIR a
// folder: the wrapper then makes `<folder>/<moment>.held` and waits until
// `<folder>/<moment>.go` exists, making `<folder>/<moment>.stop-seen` when a
// stop request comes meanwhile. Without the two variables it costs one look
// at the environment.

#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// After the inner poll handed over a message, before anything acts on it.
inline constexpr std::string_view kHoldHandedOver = "handed-over";
// After a turn that ended well, before its answer is delivered; and after
// the delivery, before the message leaves the in-flight record.
inline constexpr std::string_view kHoldAnswerReady = "answer-ready";
inline constexpr std::string_view kHoldAnswerSent = "answer-sent";
// On the orphan path, after the last echo commune ran and before the rows it
// delivered are told apart from what came later.
inline constexpr std::string_view kHoldOrphanEcho = "orphan-echo";
// On the orphan path, after the signoff event went into the inbox and
// before the final turn takes its own rows from there.
inline constexpr std::string_view kHoldOrphanFinal = "orphan-final";

// A drop moved aside and read, before it is routed and its turn runs.
inline constexpr std::string_view kHoldDropTaken = "drop-taken";

void hold_point(const WrapperState& state, std::string_view moment);

}  // namespace live::wrapper
