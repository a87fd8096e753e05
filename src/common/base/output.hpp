#pragma once
// Lines for people on standard error: status lines, warnings and the fatal stop,
// the removal of terminal colour sequences from captured output, and the
// checked writer of what a command hands over on standard output.

#include <string>
#include <string_view>

namespace common::output {

// The text without its ESC "[" control sequences (parameter and intermediate
// bytes 0x20-0x3F, then one final byte 0x40-0x7E). An ESC not followed by "["
// stays; a sequence cut off by the end of the text is dropped.
std::string strip_ansi(std::string_view s);

// The text between ESC "[" <code> "m" and ESC "[0m" when standard error is a
// terminal; the text alone when it is not.
std::string stderr_colour(std::string_view code, std::string_view text);

// One status line on standard error, cyan on a terminal (stderr_colour "36"),
// ended by a line feed.
void kez_status(std::string_view text);
// The same with the symbol, one blank and the text as the line's content.
void kez_status(std::string_view symbol, std::string_view text);

// "WARNING: " + text + line feed on standard error.
void warning(std::string_view text);
// As warning, but only the first call with a given key in this process prints.
void warning_once(std::string_view key, std::string_view text);

// Writes the text to standard output and flushes it; false when not all of it
// got there (a full disk, a reader that has gone). A command that took
// messages to print them writes them through here and gives them back on
// false; it ignores SIGPIPE first, so that a reader that has gone is an error
// here and does not end the process.
bool write_stdout(std::string_view text);

// Prints the message and a line feed on standard error and ends the process
// with status 1, for conditions the tool cannot run under.
[[noreturn]] void fatal(std::string_view message);

// The text in double quotes as a string literal, for diagnostics: quote,
// backslash, tab, line breaks and NUL as backslash escapes; every character
// that does not print as itself (control and format characters, white space
// other than the space, unassigned code points) and every one that extends
// the grapheme before it (combining marks) as \u{<lower-case hex>}; all else
// as it is; invalid UTF-8 replaced first. A text of several lines stays on
// one line.
std::string debug_quote(std::string_view text);

}  // namespace common::output
