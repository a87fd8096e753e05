#pragma once
// The commune cursor of an agent: when it last communed, kept in its flat perch.

#include <cstdint>
#include <string_view>

namespace common::commune_cursor {

// Writes the epoch's decimal text ("-" before a negative one, no line end) to
// `.last-commune-epoch` of the agent's flat perch, whole-file. Every error is
// dropped; the perch folder is not created, so nothing is written for an agent
// without one. `id` must already have passed validate_id.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);

}  // namespace common::commune_cursor
