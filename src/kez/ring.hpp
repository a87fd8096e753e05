#pragma once
// `kez ring TARGET [FROM]`: sends standard input to TARGET with the caller as
// sender, then waits on the caller's perch for TARGET's reply and prints it.

#include "cli.hpp"

namespace kez::ring {

int run_ring(const cli::cmd::Ring& command);

}  // namespace kez::ring
