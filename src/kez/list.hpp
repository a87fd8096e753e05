#pragma once
// `kez list` and `kez live list`: the perches (or the live agents) of the
// home, one terse line each.
//
// A line is the perch's role upper-cased, a colon and its id, e.g.
// "LISTENER:alpha". Perches nested under a listed perch follow it, indented
// by two blanks; a nested perch whose parent is not listed comes after the
// groups, marked " (orphan)". An offline perch is marked " (offline)".
// With --verbose each line is followed by its record, indented two blanks
// further: "info.json: " and the record as compact JSON; then, for a perch
// that has a spool, "pending: " and the number of messages waiting there
// (deferred ones included).

#include <string>
#include <string_view>

#include "cli.hpp"
#include "common/records/types.hpp"

namespace kez::list {

// "LISTENER", "LIVE", ... "WORKING".
std::string perch_tag(common::types::PerchState state);
// "<TAG>:<id>".
std::string terse_line(common::types::PerchState state, std::string_view id);

int run_list(const cli::cmd::List& command);
// The same listing restricted to live agents: Self perches in the live role
// and their Psyche perches.
int run_live_list(const cli::live_cmd::List& command);

}  // namespace kez::list
