#pragma once
// Stop requests from outside (interrupt, terminate) for long-running loops,
// and writes to a closed pipe reported as errors instead of ending the process.

namespace platform::signals {

// From now on an interrupt or terminate request only sets a flag that
// stop_requested() reads; a blocking wait it interrupts returns early.
void install_stop_handlers();
bool stop_requested();

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process.
void ignore_broken_pipe();

}  // namespace platform::signals
