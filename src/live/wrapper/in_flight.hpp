#pragma once
// The message whose Psyche turn is under way, kept on disk until the turn is
// done: taken from the inbox, a message lives only in the wrapper's memory,
// so a wrapper killed mid-turn (or a machine that went down) would lose it.
// `in-flight.json` in the Psyche's flat perch folder holds it from just
// before its first turn until its answer has been delivered or its sender
// told that none will come; a wrapper that starts and finds it runs that
// message first, saying in the prompt that it is a retry.
//
// The record is a two-space pretty JSON object: `message` (the event line
// as it was taken), `tries` (turns begun for it) and `first_taken` (Unix
// seconds). Written whole through a temporary sibling and a rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"
#include "common/msg/frame.hpp"

namespace live::wrapper::in_flight {

namespace fs = std::filesystem;

struct InFlight {
  std::string message;
  std::uint32_t tries = 0;
  std::int64_t first_taken = 0;
  bool operator==(const InFlight&) const = default;
};

inline constexpr std::string_view FILE_NAME = "in-flight.json";

// <kezery>/<psyche id>/in-flight.json.
fs::path in_flight_path(std::string_view psyche_id);

std::string render(const InFlight& record);
// The record of a file's text: one object with the three keys, `message` a
// text, `tries` within 32 unsigned bits, `first_taken` within 64 signed bits;
// other keys are ignored. Nothing for any other text.
std::optional<InFlight> parse(std::string_view text);

// The longest record read: a message's event line, written as JSON, takes
// at most six bytes for each byte of its body (a quotation mark is "&quot;",
// a control character "\u0001"). A longer file is no record of ours and is
// refused before it is read.
inline constexpr std::uint64_t MAX_BYTES = 6ull * common::frame::kMaxFrameLength + (64u << 10);

// Nothing when there is no record or it does not read as one (a link in its
// place, a file past MAX_BYTES); then `why`, when given, says why.
std::optional<InFlight> read(std::string_view psyche_id, std::string* why = nullptr);
// Makes the perch folder when missing.
common::Status<std::error_code> write(std::string_view psyche_id, const InFlight& record);
// A record that is not there is no failure.
common::Status<std::error_code> clear(std::string_view psyche_id);

}  // namespace live::wrapper::in_flight
