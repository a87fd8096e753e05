#pragma once
// The JSON object that Claude Code hands a hook command on standard input.

namespace kez::hook_input {

// Reads standard input whole and tells whether it is one JSON object; false
// when it is empty, too large, not JSON or not an object. A hook never fails
// its host over its input, and acts only on input a hook is given. The
// object's fields are not needed, so it is checked without being built: a
// tool's input can hold a whole file, and every tool call pays for the check.
bool read();

}  // namespace kez::hook_input
