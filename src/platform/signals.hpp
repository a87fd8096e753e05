#pragma once
// Stop requests from outside (interrupt, terminate) for long-running loops,
// and writes to a closed pipe reported as errors instead of ending the process.

namespace platform::signals {

// From now on an interrupt, terminate or hang-up request only sets a flag
// that stop_requested() reads; one that was held back (blocked) until now is
// taken at once. An interrupted read or write resumes instead of failing
// part-way; an interrupted poll() or sleep returns early.
void install_stop_handlers();
bool stop_requested();
// The number of the first stop request's signal; 0 before any.
int stop_signal();
// A descriptor that becomes readable at the first stop request and stays so,
// for a wait that must end at a stop even when the request comes just before
// the wait begins (a flag checked first would miss it); -1 before
// install_stop_handlers.
int stop_wake_fd();

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process.
void ignore_broken_pipe();

}  // namespace platform::signals
