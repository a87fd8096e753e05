#pragma once
// `live list-psyches`: the Psyches of the home and their wrappers.

#include "cli.hpp"

namespace live::list_psyches {

// One line per Psyche on standard output, in byte order of the Psyche ids:
// "PSYCHE:<psyche id> <perch> wrapper:<wrapper>", where <perch> is "online",
// "offline" or "no-perch" (a pid file without a perch) and <wrapper> the
// pid of its running wrapper, "none" without a pid file, or "stale:<pid>"
// when the file names a process that is not this agent's wrapper. A Psyche
// is a perch of state psyche, or one named "<self id>-psyche", or an agent
// with a pid file. Nothing is changed; status 0.
int run_list_psyches(const cli::live_cmd::ListPsyches& command);

}  // namespace live::list_psyches
