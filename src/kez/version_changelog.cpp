/*
 * Keeps the last seen plugin version in a small JSON record, reads dated version sections out of
 * changelog text, and renders the block that has a session offer the changelog to its user.
 * Versions are checked at two levels: the record takes only three dotted digit groups, while
 * headings go through the shared version parser, whose result gives the ordering used to select a
 * range. The block builder does no reading itself; it relies on its caller for versions, dates,
 * the step count and whether the changelog was found.
 */
#include "kez/version_changelog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "platform/env.hpp"

namespace kez::version_changelog {

namespace {

constexpr std::string_view kSentinelName = "last-seen-version.json";
// The UTF-8 byte order mark. Changelog text may start with it and has it cut off, whereas a
// version record that starts with it is refused.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Compares against ASCII directly, so the locale has no say and bytes above 0x7F, negative where
// char is signed, are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The emptiness test matters because all_of is true for an empty range; without it "1..3" would
// pass as three pieces.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::filesystem::path sentinel_path() { return common::kezery::zut_home() / kSentinelName; }

// The template with each "{name}" of `values` replaced by its value; the
// template is walked once, so an inserted value is never filled itself.
std::string fill(std::string_view text,
                 const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  // Each round copies the text up to the next brace, then either a replacement or the brace
  // itself. With {old} set to 1.2.0, "a {old} {x}" becomes "a 1.2.0 {x}": an unknown name stays as
  // written.
  std::string out;
  while (!text.empty()) {
    const auto open = text.find('{');
    out += text.substr(0, open);
    if (open == std::string_view::npos) break;
    text.remove_prefix(open);
    // The default for a brace that opens no known name: copy that one character and step over it.
    // Taking at least one character is what lets the loop end.
    std::size_t taken = 1;
    std::string_view value = text.substr(0, 1);
    for (const auto& [name, replacement] : values) {
      // The names include both braces, so one name cannot match as the mere beginning of another,
      // and the order of `values` does not matter. Near the end of the text substr just yields a
      // shorter piece, which fails the comparison.
      if (text.substr(0, name.size()) == name) {
        taken = name.size();
        value = replacement;
        break;
      }
    }
    out += value;
    text.remove_prefix(taken);
  }
  return out;
}

// Filled in by build_block_reason. The range it states, above {old} up to and including {new}, is
// the one sections_between applies, so change both together. Any other text in braces would reach
// the reader unfilled.
constexpr std::string_view kResolvedInstructions =
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this "
    "ZUT plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version "
    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "
    "\"{question}\"{date_suffix}.\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "print every H2 section where {old} < version <= {new}, verbatim markdown. Preserve the "
    "original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / "
    "Fixed / Removed / Deprecated / Security / Reverted). OMIT any \"### BTS\" subsection "
    "entirely \u2014 those are behind-the-scenes notes the user does not want to see. If a "
    "version has only a \"### BTS\" subsection with no user-facing content, render the H2 header "
    "and date alone with a single line \"(no user-facing changes this release)\". Render in the "
    "order they appear in the file (newest first). Do not summarize, do not paraphrase the "
    "bullets you do show.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "synthesize 2-5 highlight bullets across the H2 sections where {old} < version <= {new}. "
    "Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### Removed\", \"### "
    "Deprecated\", \"### Security\", and \"### Reverted\" subsections. Do NOT draw from \"### "
    "BTS\" subsections \u2014 those are behind-the-scenes notes and must never appear in "
    "highlights. Pick the most impactful user-facing items across the range. Append exactly this "
    "pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
    "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
    "endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

// Used when the changelog was not resolved. It offers the same three option labels as the resolved
// text, but tells the session to answer without opening the file.
constexpr std::string_view kDegradedInstructions =
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the ZUT plugin "
    "update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md "
    "was not readable at hook time. Do NOT attempt to read the file; you have only the metadata "
    "in the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"ZUT plugin "
    "updated v{old} \u2192 v{new}. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now. Suggest the user check the repository's CHANGELOG.md directly "
    "(e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now and you cannot summarize. Suggest the user check the repository's "
    "CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

}  // namespace

// Cuts one piece per dot and counts them: "1.2.3" gives three and passes, "1.2" gives two and
// fails, and "1.2.3-rc1" fails because "3-rc1" is not all digits. A trailing dot leaves an empty
// last piece, which is refused too. Leading zeros and the length of a number are not checked.
bool is_plain_semver(std::string_view text) {
  int pieces = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (!all_digits(text.substr(0, dot))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return pieces == 3;
}

std::optional<Version> parse_semver_tuple(std::string_view text) {
  return common::version::parse_version(text);
}

// Accepts a heading such as "## [1.4.0] - 2025-01-31" and gives its version and date. A heading
// without a date, such as "## [Unreleased]", yields nothing, so parse_changelog treats it as
// ordinary text.
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line) {
  if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  // The length test further down is exact, so trailing white space must go first.
  line = common::utf8::trim_end(line);
  constexpr std::string_view kOpen = "## [";
  if (line.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  line.remove_prefix(kOpen.size());
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  const auto rest = line.substr(close + 1);
  // " - " and a date D D D D "-" D D "-" D D, nothing after it.
  if (rest.size() != 13 || rest.substr(0, 3) != " - ") return std::nullopt;
  // The length test leaves exactly ten characters here, with dashes due at indexes 4 and 7. Only
  // the shape is checked: "2025-99-99" passes.
  const auto date = rest.substr(3);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !is_digit(date[i])) return std::nullopt;
  }
  return std::pair{*version, std::string(date)};
}

// Gives the sections in file order. Lines ahead of the first accepted heading are dropped; a
// heading that parse_h2 refuses is added to the body of the section above it.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  const std::vector<std::string_view> lines = common::utf8::split_lines(text);
  std::vector<ChangelogEntry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto heading = parse_h2(lines[i]);
    if (heading) {
      // The stored line number counts from 1, hence i + 1.
      entries.push_back(ChangelogEntry{heading->first, std::move(heading->second), {}, i + 1});
      continue;
    }
    if (entries.empty()) continue;
    // The heading's 1-based number equals the 0-based index of the line after it: a heading at
    // index 4 stores 5, and its first body line has i == 5. Testing for an empty body instead
    // would lose the line feed after a blank first line.
    auto& body = entries.back().body;
    // The first body line goes in bare, every later one after a line feed.
    if (entries.back().line != i) body += '\n';
    body += lines[i];
  }
  return entries;
}

// Excludes `low` and includes `high`: from 1.2.0 to 1.4.0 it keeps 1.3.0 and 1.4.0, and equal
// bounds keep nothing. The result refers into `entries`, which must outlive it and must not be
// resized meanwhile.
std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const Version& low, const Version& high) {
  std::vector<std::reference_wrapper<const ChangelogEntry>> kept;
  for (const auto& entry : entries) {
    if (low < entry.version && entry.version <= high) kept.emplace_back(entry);
  }
  // Puts the oldest version first, whatever the file's order; sections with equal versions keep
  // their file order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.get().version < b.get().version; });
  return kept;
}

// Gives the recorded version, or nothing when the record is unreadable, malformed or holds
// anything but a plain X.Y.Z string. Callers cannot tell these cases apart.
std::optional<std::string> read_sentinel() {
  auto text = common::text_file::read_record_file(sentinel_path());
  if (!text || text->substr(0, kBom.size()) == kBom) return std::nullopt;
  try {
    auto value = common::json::Json::parse(*text);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("version");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto version = it->get<std::string>();
    if (!is_plain_semver(version)) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The version is placed between the quotes without JSON escaping, so callers must pass text that
// needs none; run_version_remind ensures this by checking for plain digits and dots first.
common::Status<std::error_code> write_sentinel(std::string_view version) {
  std::string text = "{\"version\":\"";
  text += version;
  text += "\"}";
  return common::atomic_write::atomic_write_string(sentinel_path(), text);
}

std::string current_version() {
#ifndef NDEBUG
  // Only a debug build lets a test pose as another version.
  if (auto forced = platform::env::get("ZUT_OVERRIDE_PKG_VERSION"); forced && !forced->empty()) {
    return *forced;
  }
#endif
  return std::string(cli::kVersion);
}

// The versions and dates are taken as given; neither their form nor their order is checked here.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               bool changelog_resolved) {
  const std::string old_v(old_version);
  const std::string new_v(new_version);
  const std::string path = changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED";
  std::string question = "ZUT plugin updated v" + old_v + " \u2192 v" + new_v;
  // Three steps from 1.2.0 to 1.4.0 read "v1.2.0 → v1.4.0 (3 versions)"; a single step leaves the
  // count out.
  if (step_count != 1) question += " (" + std::to_string(step_count) + " versions)";
  question += ". Print changelog?";
  // A missing date becomes an empty element in the block, which the resolved instructions test
  // for. The suffix needs both dates, so one alone is never put in the question line.
  const std::string od = old_date.value_or("");
  const std::string nd = new_date.value_or("");
  std::string date_suffix;
  if (!od.empty() && !nd.empty()) {
    date_suffix = " (released " + od + " \u2192 released " + nd + ")";
  }
  // The values go in unchanged, never read again as placeholders.
  const std::string instructions =
      fill(changelog_resolved ? kResolvedInstructions : kDegradedInstructions,
           {{"{question}", question},
            {"{date_suffix}", date_suffix},
            {"{old}", old_v},
            {"{new}", new_v}});
  std::string block = "<zut-version-changelog>\n";
  block += "  <old>" + old_v + "</old>\n";
  block += "  <new>" + new_v + "</new>\n";
  block += "  <old_date>" + od + "</old_date>\n";
  block += "  <new_date>" + nd + "</new_date>\n";
  block += "  <step_count>" + std::to_string(step_count) + "</step_count>\n";
  block += "  <changelog_path>" + path + "</changelog_path>\n";
  block += "  <instructions>\n";
  block += instructions;
  block += "\n  </instructions>\n";
  block += "</zut-version-changelog>";
  return block;
}

// Records the given version as the last one seen, so that the next read_sentinel returns it. The
// check comes before the write, so a refused argument leaves the existing record untouched.
int run_version_remind(std::string_view old_version) {
  if (!is_plain_semver(old_version)) {
    std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
    return 1;
  }
  if (auto written = write_sentinel(old_version); !written) {
    std::fprintf(stderr, "error: write sentinel: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}

int run(const cli::cmd::VersionRemind& command) { return run_version_remind(command.old); }

}  // namespace kez::version_changelog
