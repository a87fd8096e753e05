#pragma once
// `kez whoami`: the id of the perch in service that belongs to the calling
// Claude Code session, one line on standard output.

#include "cli.hpp"

namespace kez::whoami {

// 0 with the id printed; 1 with "NO_PERCH: ..." on standard error when no
// perch in service records this session's Claude Code process.
int run_whoami(const cli::cmd::Whoami& command);

}  // namespace kez::whoami
