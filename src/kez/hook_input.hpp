#pragma once
// The JSON object that Claude Code hands a hook command on standard input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez::hook_input {

// Reads standard input whole and tells whether it is one JSON object; false
// when it is empty, too large, not JSON or not an object. A hook never fails
// its host over its input, and acts only on input a hook is given. The
// object's fields are not needed, so it is checked without being built: a
// tool's input can hold a whole file, and every tool call pays for the check.
bool read();

// The hook input text for the SessionStart handlers: standard input whole,
// or nothing when it is too large or not UTF-8 (a read failure gives what
// was read, which is then malformed or empty).
std::optional<std::string> read_accepted_text();
// The same, with the empty text for input that was turned down.
std::string read_text();

// The hook input of a command that also runs from a shell: standard input
// read only when it is no terminal, and for a short while at most, so that a
// run whose standard input stays open and silent goes on as one given no
// input. Nothing when no whole input came, or when it is too large or not
// UTF-8.
std::optional<std::string> read_text_if_given();

// The string keys a handler reads from a hook input, each absent when the
// key is missing or null. `malformed` when the text is not one JSON object,
// when one of the keys asked for stands twice at its top level, or when one
// holds anything but a string or null; keys not asked for never make it so.
struct Fields {
  bool malformed = true;
  std::vector<std::optional<std::string>> values;  // in the order asked for
};
Fields string_fields(std::string_view text, const std::vector<std::string_view>& keys);

// Writes the text to standard output in one write (a short write is
// continued); errors are ignored, as the host may have stopped reading.
void write_out(std::string_view text);

// The compact line `{"hookSpecificOutput":{"hookEventName":"<event>",
// "additionalContext":"<context>"}}` and a line feed: the form in which a
// hook hands Claude Code context in its JSON answer. The client reads the
// whole of the hook's output as one answer: a second line would spoil the
// first. `event` is one of the client's event names, written as it stands.
std::string context_line(std::string_view event, std::string_view context);
// context_line of a SessionStart hook.
std::string session_start_line(std::string_view context);

}  // namespace kez::hook_input
