/*
 * Builds one JSON object that either asks which agent to launch or describes a typed name. Without
 * a name, the folder's listed ids are split by the online state of their perches, each half is
 * sorted, and the number of offline agents decides the kind of question. With a name, the id list
 * and the perches are searched for it, and perches recorded in other folders are reported by their
 * folder name. Folders are compared only after both sides went through the same canonical form.
 * The result is printed as one line, and problems with the name travel inside the JSON.
 */
#include "live/commands/picker.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/records/types.hpp"
#include "common/tracked/tracked.hpp"
#include "live/agents/agent_ids.hpp"
#include "live/commands/startable_id.hpp"
#include "platform/path_text.hpp"

namespace live::picker {

namespace {

namespace fs = std::filesystem;
using common::json::Json;

// Limits the selectable options only; the "prompt-new" and "pick" specs list the remaining entries
// in `body_addendum`.
constexpr std::size_t kMaxOptions = 3;
constexpr std::string_view kDash = " \u2014 ";

struct Starter {
  std::string_view name;
  std::string_view description;
};

// Order matters: the first `kMaxOptions` entries become the selectable options, the others appear
// only in the text. A longer name added here shortens `kMaxPrefix` by itself.
constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// Evaluated at compile time for `kMaxPrefix`. The longest name now is "bug-handler" with 11 bytes,
// so with 57 bytes for an id and 1 for the "-", 45 remain for the prefix.
constexpr std::size_t longest_starter_name() {
  std::size_t longest = 0;
  for (const auto& starter : STARTER_POOL) longest = std::max(longest, starter.name.size());
  return longest;
}

// "<prefix>-<starter>" stays startable with the longest starter name.
constexpr std::size_t kMaxPrefix = startable_id::kMaxBytes - 1 - longest_starter_name();

struct Row {
  std::string id;
  std::int64_t time = 0;  // last active, Unix seconds; 0 when it did not parse
};

// Most recent first; equal times by id, byte by byte.
bool row_before(const Row& a, const Row& b) {
  if (a.time != b.time) return a.time > b.time;
  return a.id < b.id;
}

// The path's elements without empty ones (repeated or trailing separators)
// and without "." after the first, so that two spellings of one folder
// compare equal element by element.
fs::path comparable(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const auto& element : path) {
    // On a POSIX system "/a/./b/" iterates as "/", "a", ".", "b" and an empty element, and becomes
    // "/a/b". A ".." is kept, because dropping it by text alone could name another folder where
    // links are involved.
    const bool skip = element.empty() || (!first && element == ".");
    first = false;
    if (!skip) out /= element;
  }
  return out;
}

// Compares text only and does not touch the disk, so links must be resolved by the caller first.
bool same_folder(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

// A recorded folder in canonical form, or as written when it cannot be
// resolved (it may no longer exist).
fs::path canonical_or_written(const std::string& written) {
  std::error_code ec;
  const fs::path as_written = platform::path_from_utf8(written);
  fs::path canon = fs::canonical(as_written, ec);
  // On an error `canonical` returns an empty path, so the written one has to be returned instead.
  return ec ? as_written : canon;
}

// The current folder in canonical form, else as the system reports it, else
// the empty path.
fs::path repo_folder() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return {};
  fs::path canon = fs::canonical(here, ec);
  return ec ? here : canon;
}

// The last folder name of a path as written; nothing for a root, a name
// ".." or "." and a name that is not UTF-8.
std::optional<std::string> final_component(const fs::path& path) {
  const fs::path trimmed = comparable(path);
  std::string name =
      trimmed.has_relative_path() ? platform::file_name_utf8(trimmed) : std::string();
  if (name.empty() || name == "." || name == ".." || !common::utf8::is_valid(name)) {
    return std::nullopt;
  }
  return name;
}

// Nothing when the current folder cannot be read, has no usable name, or has no id character in
// its name; the starters are then suggested without a prefix.
std::optional<std::string> repo_prefix() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto name = final_component(here);
  if (!name) return std::nullopt;
  return sanitize_repo_prefix(*name);
}

// Whether the agent's flat perch was started in `repo`. A perch that says
// nothing usable about its folder counts as this repository's.
bool perch_cwd_matches_repo(std::string_view id, const fs::path& repo) {
  auto text = common::text_file::read_record_file(common::kezery::info_file(id));
  if (!text) return true;
  auto info = common::types::InfoJson::from_json(*text);
  if (!info || !info->cwd) return true;
  return same_folder(canonical_or_written(*info->cwd), repo);
}

Json option(std::string label, std::string description) {
  Json o = Json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

// In a folder "my.repo" the prefix is "myrepo", and the starter "planner" becomes
// "myrepo-planner".
std::string starter_label(const std::optional<std::string>& prefix, const Starter& starter) {
  return prefix ? *prefix + "-" + std::string(starter.name) : std::string(starter.name);
}

// The keys shared by the specs that ask something; "auto" and "resolve" carry no question and are
// built without it.
Json header_and_question(std::string_view kind, std::string_view question) {
  Json spec = Json::object();
  spec["kind"] = kind;
  spec["header"] = "Agent";
  spec["question"] = question;
  return spec;
}

Json prompt_new_spec() {
  const auto prefix = repo_prefix();
  Json spec = header_and_question(
      "prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.");
  Json options = Json::array();
  std::string lines;
  // One pass fills both lists, so an option and its line in the text have the same label.
  for (std::size_t i = 0; i < STARTER_POOL.size(); ++i) {
    const std::string label = starter_label(prefix, STARTER_POOL[i]);
    if (i < kMaxOptions) options.push_back(option(label, std::string(STARTER_POOL[i].description)));
    if (i > 0) lines += "\n";
    lines += "- " + label + std::string(kDash) + std::string(STARTER_POOL[i].description);
  }
  spec["options"] = std::move(options);
  spec["body_addendum"] =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word "
      "ID.\n\nFull starter pool:\n" +
      lines + "\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1," +
      std::to_string(startable_id::kMaxBytes) + "}.)";
  return spec;
}

// Expects `offline` already sorted by `row_before`, so that the options are the most recently
// active agents. The ages are measured against the one `now` of the caller.
Json pick_spec(const std::vector<Row>& offline, std::int64_t now) {
  Json spec = header_and_question("pick", "Which agent to launch?");
  Json options = Json::array();
  std::string lines;
  for (std::size_t i = 0; i < offline.size(); ++i) {
    const std::string age = common::time::relative_time(offline[i].time, now);
    if (i < kMaxOptions) options.push_back(option(offline[i].id, age));
    if (i > 0) lines += "\n";
    lines += "- " + offline[i].id + std::string(kDash) + age;
  }
  spec["options"] = std::move(options);
  spec["body_addendum"] =
      "All known agents in this repo:\n" + lines + "\n\n(Or type a different name as 'Other'.)";
  return spec;
}

// Expects `live` sorted, most recent first. There is no `body_addendum` here, so agents after the
// third are not shown.
Json all_live_spec(const std::vector<Row>& live, std::int64_t now, const fs::path& repo) {
  Json spec = header_and_question("all-live",
                                  "All known agents in this repo are currently live. Fork one or "
                                  "type a fresh name in Other.");
  Json options = Json::array();
  for (std::size_t i = 0; i < live.size() && i < kMaxOptions; ++i) {
    // An id in this folder's list may be running from another folder, which its perch record
    // tells.
    const char* where = perch_cwd_matches_repo(live[i].id, repo) ? "this repo" : "other repo";
    options.push_back(
        option("Fork " + live[i].id,
               "live (" + common::time::relative_time(live[i].time, now) + ", " + where + ")"));
  }
  spec["options"] = std::move(options);
  return spec;
}

// The ids of the current folder's list that can be started, in file order.
std::vector<agent_ids::AgentEntry> listed_agents() {
  auto state = agent_ids::read_from(agent_ids::AGENT_IDS_PATH);
  std::vector<agent_ids::AgentEntry> kept;
  for (auto& entry : state.ids) {
    // Filtering here means an id that `start` would refuse is neither offered nor counted when the
    // kind is chosen.
    if (startable_id::check(entry.id)) kept.push_back(std::move(entry));
  }
  return kept;
}

Json build_pick_spec() {
  const auto listed = listed_agents();
  // A clock before 1970 is taken as 0, so `now` is never negative.
  const std::int64_t now = std::max<std::int64_t>(0, common::time::now_unix());
  const fs::path repo = repo_folder();
  // Must come before the split: past this point at least one agent is listed, so an empty
  // `offline` means that `live` is not empty.
  if (listed.empty()) return prompt_new_spec();

  std::vector<Row> offline;
  std::vector<Row> live;
  for (const auto& entry : listed) {
    Row row{entry.id, agent_ids::iso_to_epoch(entry.last_active)};
    (common::perches::is_perch_online(entry.id) ? live : offline).push_back(std::move(row));
  }
  std::sort(offline.begin(), offline.end(), row_before);
  std::sort(live.begin(), live.end(), row_before);

  // A single offline agent is chosen without a question, even when others are live: with "a" and
  // "b" online and "c" offline the spec is kind "auto" with id "c".
  if (offline.size() == 1) {
    Json spec = Json::object();
    spec["kind"] = "auto";
    spec["id"] = offline.front().id;
    return spec;
  }
  if (offline.size() > 1) return pick_spec(offline, now);
  return all_live_spec(live, now, repo);
}

Json resolve_spec(const std::string& name) {
  Json spec = Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // Returns before the list or a perch is read. The usual keys are still filled with empty values,
  // so a reader finds the same shape plus `error`.
  if (auto ok = startable_id::check(name); !ok) {
    spec["error"] = "invalid id: " + ok.error();
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = Json::array();
    return spec;
  }

  // The unfiltered list serves here, since `name` has already passed the check that
  // `listed_agents` applies.
  const auto state = agent_ids::read_from(agent_ids::AGENT_IDS_PATH);
  const bool in_history = std::any_of(state.ids.begin(), state.ids.end(),
                                      [&](const agent_ids::AgentEntry& e) { return e.id == name; });
  const fs::path repo = repo_folder();
  bool live = false;
  std::vector<std::string> others;
  // Keeps the order of first appearance and drops repeats: perches in "/x/app" and "/y/app" give a
  // single "app".
  auto add = [&](std::string text) {
    if (std::find(others.begin(), others.end(), text) == others.end())
      others.push_back(std::move(text));
  };
  for (const auto& entry : common::perches::enumerate_perches()) {
    // Matches the id recorded in the perch, not the perch's own name, so several perches can
    // belong to one name. Worker perches are not counted.
    if (common::kezery::is_worker_perch(entry.name) || entry.info.kez_id != name) continue;
    // Set before the folder is looked at, so an agent online in another folder makes the name live
    // too.
    if (common::perches::is_perch_online(entry.name)) live = true;
    if (!entry.info.cwd) {
      // A perch that records no folder belongs here when the name is known here.
      if (!in_history) add("<unknown>");
      continue;
    }
    if (same_folder(canonical_or_written(*entry.info.cwd), repo)) continue;
    // Only the last folder name is reported; a perch recorded at a root adds nothing.
    if (auto last = final_component(platform::path_from_utf8(*entry.info.cwd))) {
      add(std::move(*last));
    }
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = others;
  return spec;
}

}  // namespace

std::optional<std::string> sanitize_repo_prefix(std::string_view basename) {
  std::string kept;
  for (char c : basename) {
    if (common::id_validate::is_id_char(c)) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  // The kept characters are single-byte ASCII, so cutting by size cannot split one.
  if (kept.size() > kMaxPrefix) kept.resize(kMaxPrefix);
  return kept;
}

Json build_spec(const std::optional<std::string>& resolve) {
  return resolve ? resolve_spec(*resolve) : build_pick_spec();
}

// A name that cannot be started still ends with status 0; the caller must look for `error` in the
// JSON.
int run_pick_spec(const cli::live_cmd::PickSpec& command) {
  const std::string text = common::json::dump_compact(build_spec(command.resolve)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace live::picker
