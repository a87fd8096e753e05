#pragma once
// Telling the user that the plug-in was updated since the version they last
// acknowledged: the version sentinel `last-seen-version.json` in the home,
// the plug-in changelog's version sections, the `<zut-version-changelog>`
// block, and the deprecated `version-remind`, which rolls the sentinel back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "common/base/result.hpp"
#include "common/base/version.hpp"

namespace kez::version_changelog {

using Version = common::version::Version;

struct ChangelogEntry {
  Version version{};
  std::string date;      // YYYY-MM-DD as written in the heading
  std::string body;      // the lines after the heading, joined with line feeds
  std::size_t line = 0;  // the heading's line number, from 1
};

// Exactly three non-empty runs of ASCII digits joined by single dots.
bool is_plain_semver(std::string_view text);
// The triple of a plain version; nothing when a component exceeds 32 bits.
std::optional<Version> parse_semver_tuple(std::string_view text);

// Whether one line is a version heading "## [X.Y.Z] - YYYY-MM-DD" (an
// optional byte-order mark before it, trailing white space after it).
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line);
// One entry per version heading, in the order of the text.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// The entries later than `low` and not later than `high`, by version
// ascending (a stable order for equal versions).
std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const Version& low, const Version& high);

// The version the sentinel holds; nothing for a missing, unreadable or
// malformed sentinel, or one whose version is not plain.
std::optional<std::string> read_sentinel();
// Replaces the sentinel with `{"version":"<version>"}` through the atomic
// writer. Callers pass plain versions only.
common::Status<std::error_code> write_sentinel(std::string_view version);

// The tool's package version.
std::string current_version();

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               bool changelog_resolved);

// `version-remind OLD`: 0 once the sentinel holds OLD; 1 with one "error: "
// line for a version that is not plain (nothing written) or a failed write.
int run_version_remind(std::string_view old_version);
int run(const cli::cmd::VersionRemind& command);

}  // namespace kez::version_changelog
