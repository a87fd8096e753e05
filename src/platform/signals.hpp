#pragma once
// Stop requests from outside (an interrupt, a request to terminate, a hang-up
// or a closed console) for long-running loops, and writes to a closed pipe
// reported as errors instead of ending the process.

#include <cstdint>
#include <string>

namespace platform::signals {

// From now on a stop request only sets a flag that stop_requested() reads;
// one that was held back until now is taken at once. An interrupted read or
// write resumes instead of failing part-way; an interrupted wait or sleep
// returns early.
void install_stop_handlers();
bool stop_requested();
// Which kind of request the first stop request was, as a number that tells
// the kinds apart (and equals ExitStatus::value of a child that the same kind
// of request ended); 0 before any.
int stop_request_kind();
// A kind of stop request, or of ending from outside, in words for logs and
// messages ("signal 15", "Ctrl-Break").
std::string describe_stop_kind(int kind);

// Asks the process with this id to stop as it would stop for a request to
// terminate, so that it can end in its own time. False when the request could
// not be handed over (no such process, or one that takes no such request).
bool request_stop(std::uint32_t pid);

// What a wait can watch besides its own handle (socket::accept_within), to
// end at a stop request.
using WakeHandle = std::intptr_t;
inline constexpr WakeHandle kNoWake = -1;
// A handle that becomes ready at the first stop request and stays so, for a
// wait that must end at a stop even when the request comes just before the
// wait begins (a flag checked first would miss it); kNoWake before
// install_stop_handlers, and where the system offers no such handle.
WakeHandle stop_wake();

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process.
void ignore_broken_pipe();

}  // namespace platform::signals
