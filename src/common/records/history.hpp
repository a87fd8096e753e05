#pragma once
// The history arrays of the perch record and of the tracked agent record,
// edited as untyped JSON so that keys this code does not know keep their
// places.
//
// An entry is a JSON object whose "name" is a string: "name", "branch" (only
// when a branch was known; the empty text for one converted from a bare
// string), "first_seen", "last_seen". Older tools wrote bare strings; any
// other element (a number, null, an object without a text "name") is never
// matched, converted or removed.

#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.hpp"

namespace common::history {

// Bumps the first entry named `name`: "last_seen" becomes `now` and, when a
// branch is given, "branch" becomes it (each in place, or appended as the
// last key); nothing else changes. Without such an entry, appends
// {"name","branch" (only when given),"first_seen","last_seen"}. Bare strings
// are not matched: normalise first. True for both; false only when `entries`
// is not an array, which is left unchanged.
bool append_history_entry(json::Json& entries, std::string_view name,
                          const std::optional<std::string>& branch, std::string_view now);

// Replaces each bare string, at its place, by an entry on the empty branch
// first and last seen at `fallback_time`; a bare string whose name an entry
// already carries (anywhere, or an earlier bare string) is removed. A second
// run changes nothing. Anything but an array is left unchanged.
void normalize_legacy_strings_to_objects(json::Json& entries, std::string_view fallback_time);

}  // namespace common::history
