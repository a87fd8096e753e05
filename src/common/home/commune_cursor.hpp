#pragma once
// The commune cursor of an agent: when it last communed, kept in its flat perch.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace common::commune_cursor {

// Writes the epoch's decimal text ("-" before a negative one, no line end) to
// `.last-commune-epoch` of the agent's flat perch, whole-file. Every error is
// dropped; the perch folder is not created, so nothing is written for an agent
// without one. `id` must already have passed validate_id.
//
// The text is not flushed to the disk before it is renamed into place, so a
// commune does not wait on the disk: a crash that takes the cursor back, or
// leaves it empty (read as no cursor), only makes the next echo commune
// summarise again lines that Self had already communed, from no earlier than
// where the last echo commune stopped reading.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);

// How far the echo commune has read each of an agent's transcripts: the byte
// offset where its last excerpt of that session ended, so that the next one
// begins exactly there. Kept in `.echo-commune-read.json` of the agent's flat
// perch, an object from session id to offset, for the few newest sessions
// (an echo commune of the session before a clear runs beside the cadence's
// of the current one). Whole seconds of a time cursor cannot tell the lines
// of one second apart; an offset can.
std::filesystem::path read_offsets_path(std::string_view id);
// 0 when the session has none, or the file does not read.
std::uint64_t read_transcript_offset(std::string_view id, std::string_view session);
// Replaces the file whole; errors are dropped, and no folder is made.
void write_transcript_offset(std::string_view id, std::string_view session, std::uint64_t offset);

}  // namespace common::commune_cursor
