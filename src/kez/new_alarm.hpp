#pragma once
// `kez new-alarm SELF_ID TIME_SPEC [MESSAGE...] [--message-file PATH]`:
// schedules a one-shot alarm in a Self agent's alarm list, which the agent's
// own listener fires. Here: the time grammar, the choice of the body, and the
// recognition of a body that an MSYS shell rewrote into a path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "common/base/result.hpp"

namespace kez::new_alarm {

template <class T>
using Result = common::Result<T, std::string>;

// The due moment in Unix seconds of a time spec, taken exactly as given (no
// trimming). Relative: "+Nm", "+Nh", "+NhMm", each N an optional sign and
// ASCII digits, counted from `now`. Absolute: RFC 3339 with an offset, or
// "%Y-%m-%dT%H:%M:%S" as local time. Past moments are accepted. The error is
// one of the fixed texts ("invalid hours in '...'", "unrecognized time spec
// '...': ...", "ambiguous local datetime '...'", "time out of range in
// '...'" for a relative moment beyond the signed 64-bit range or outside the
// years 0000 to 9999) without a prefix.
Result<std::int64_t> parse_time_spec_at(std::string_view time_spec, std::int64_t now);
// The same from the system clock, read once.
Result<std::int64_t> parse_time_spec(std::string_view time_spec);

// Standard input read to its end; an error from the system.
using StdinReader = std::function<common::Result<std::string, std::error_code>()>;
// Reads the process's standard input to its end as UTF-8 text.
common::Result<std::string, std::error_code> read_all_stdin();

// The body: the words joined by single blanks when that holds anything but
// white space (kept as it is; it must be UTF-8); else the file, when named;
// else standard input. A file or standard input loses its trailing carriage
// returns and line feeds and must not be empty then. Errors are the
// "NEW-ALARM-INVALID: " texts.
Result<std::string> resolve_body(const std::vector<std::string>& message,
                                 const std::optional<std::filesystem::path>& message_file,
                                 const StdinReader& read_stdin = read_all_stdin);

// True when the text (leading white space aside) looks like a path that an
// MSYS shell made of a word beginning with "/": a drive-rooted path under
// "Program Files/Git/" or naming "vrd-", "/zut:" or "/claude", or one of the
// MSYS roots "/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/".
bool is_msys_mangled(std::string_view text);

// The command: checks the id, the time and the body, then adds the alarm at
// the end of the agent's list. 0 when scheduled; 1 with an error line on
// standard error otherwise, the list untouched.
int run_new_alarm(const cli::cmd::NewAlarm& command);

}  // namespace kez::new_alarm
