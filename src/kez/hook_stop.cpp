/*
 * Decides whether a stopping session is held, and with what text. The entry point filters the hook
 * input, then asks for a block: the one-time primer if this call can claim it, else a changelog
 * block when the sentinel's version is older than the running one. The records on disk are
 * advanced before the answer is printed, and that is what keeps the same block from coming at the
 * next stop.
 */
#include "kez/hook_stop.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "kez/hook_input.hpp"
#include "kez/primer.hpp"
#include "kez/version_changelog.hpp"
#include "platform/path_text.hpp"
#include "platform/signals.hpp"

namespace kez::hook_stop {

namespace {

namespace fs = std::filesystem;
namespace vc = version_changelog;

// A changelog past its bound (the reader refuses it) is not the plug-in's.

std::optional<std::string> read_changelog() {
  auto root = common::env::non_empty("CLAUDE_PLUGIN_ROOT");
  if (!root) return std::nullopt;
  const fs::path file = platform::path_from_utf8(*root) / "CHANGELOG.md";
  auto text = common::text_file::read_text_file(file, common::text_file::FileKind::Changelog);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> date_of(const std::vector<vc::ChangelogEntry>& entries,
                                   const vc::Version& version) {
  for (const auto& entry : entries) {
    if (entry.version == version) return entry.date;
  }
  return std::nullopt;
}

}  // namespace

std::string changelog_block(std::string_view seen, std::string_view current,
                            const std::optional<std::string>& changelog) {
  // A version that does not parse counts as a default Version here; the block still gets both
  // texts as they were passed.
  const auto low = vc::parse_semver_tuple(seen).value_or(vc::Version{});
  const auto high = vc::parse_semver_tuple(current).value_or(vc::Version{});
  std::optional<std::string> old_date;
  std::optional<std::string> new_date;
  std::size_t steps = 0;
  if (changelog) {
    const auto entries = vc::parse_changelog(*changelog);
    old_date = date_of(entries, low);
    new_date = date_of(entries, high);
    steps = vc::sections_between(entries, low, high).size();
  }
  // With no changelog, or no section in the range, steps is 0 and is raised to 1.
  return vc::build_block_reason(seen, current, old_date, new_date, std::max<std::size_t>(steps, 1),
                                changelog.has_value());
}

std::optional<std::string> block_reason() {
  const std::string current = vc::current_version();
  std::error_code ec;
  // The record is looked at first: claiming it writes a file, and every stop
  // of every session comes here.
  if (!fs::exists(primer::shown_record_path(), ec) && !ec && primer::claim_showing()) {
    // A sentinel that exists is kept, so an older version in it still brings the changelog block
    // at a later stop.
    if (!vc::read_sentinel()) (void)vc::write_sentinel(current);
    return primer::build_primer_body();
  }
  auto seen = vc::read_sentinel();
  auto seen_version = seen ? vc::parse_semver_tuple(*seen) : std::nullopt;
  const auto current_version = vc::parse_semver_tuple(current);
  // Checked before the sentinel is written below, so that a version that does not parse never
  // replaces the record there.
  if (!current_version) return std::nullopt;
  if (!seen_version) {
    (void)vc::write_sentinel(current);
    return std::nullopt;
  }
  if (!(*seen_version < *current_version)) return std::nullopt;
  if (!vc::write_sentinel(current)) return std::nullopt;
  return changelog_block(*seen, current, read_changelog());
}

int run(const cli::cmd::HookStop&) {
  const std::string text = hook_input::read_text();
  if (!common::json::is_object_text(text)) return 0;
  // Summaries of the echo commune run the client with this set.
  if (common::env::non_empty("KEZ_ECHO_COMMUNE")) return 0;
  try {
    // Parsed here and not through string_fields, which accepts only strings or null for its keys,
    // while stop_hook_active is a boolean.
    auto input = common::json::Json::parse(text);
    if (!input.is_object()) return 0;
    // A stop already held by a hook is let go: a block is handed over once.
    if (auto it = input.find("stop_hook_active"); it != input.end() && *it == true) return 0;
    if (auto it = input.find("agent_type"); it != input.end() && !it->is_null()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  // Asked only once the filters above have passed, because it advances the records: a stop turned
  // away earlier must leave the block for a later one.
  auto reason = block_reason();
  if (!reason) return 0;
  platform::signals::ignore_broken_pipe();
  const common::json::Json answer = {{"decision", "block"}, {"reason", *reason}};
  hook_input::write_out(common::json::dump_compact(answer) + "\n");
  return 0;
}

}  // namespace kez::hook_stop
