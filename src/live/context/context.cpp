/*
 * Builds the text an agent gets back about itself: memory format, stored and current git stamps, a
 * drift notice, the stored body, the slice of the current project and drop files still waiting in
 * the folder. Both download forms go through `compose`, which reads the store, takes the folder
 * and git state from a batch's shared snapshot, and lets waiting drop files be appended to the
 * stored context on the way. The other entry points keep the files around that text: drift
 * markers, which `compose` consults, amendments, which rewrite the stored context and commit it,
 * and status records. The `run_` handlers turn the results into output lines and exit statuses.
 * Ids are checked before paths are built from them in the entry points that return an error or a
 * status.
 */
#include "live/context/context.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include "common/base/event_escape.hpp"
#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/home/project_names.hpp"
#include "common/msg/drop_files.hpp"
#include "common/msg/perch_lookup.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"
#include "live/context/signoff_routing.hpp"
#include "platform/fs.hpp"

namespace live::context {

namespace {

namespace kz = common::kezery;
namespace tracked = common::tracked;
using common::err;
using common::Unit;

constexpr std::string_view kContextFile = "live_context.md";
constexpr std::string_view kMemformatFile = "memformat.xml";
// Left open at the end, so the heading matches whatever follows `gen`. It also begins with
// `kSectionHeading`, which `strip_pulse_log` has to allow for when it looks for the next section.
constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";
constexpr std::string_view kSectionHeading = "## ";

// One flag for the whole process and for every agent: after the first failed commit has been told,
// `amend_warning` stays quiet.
std::atomic<bool> g_amend_warned{false};

std::string invalid_id(std::string_view id) { return "INVALID_ID:" + std::string(id); }

bool id_ok(std::string_view id) { return common::id_validate::validate_id(id).ok(); }

// Writes by length, because a view need not end in a null byte.
void write_out(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// An error text that may come from git's standard error, as one line.
std::string one_line(std::string_view text) {
  // Trimmed before the replacement, so a closing newline leaves no trailing space; a "\r\n" inside
  // the text becomes two spaces.
  std::string out(common::utf8::trim(text));
  for (auto& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// A file of the store, read as every reader of the store reads it.
std::optional<std::string> read_stored(const fs::path& path) {
  auto text = common::stored_context::read_store_text(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// A file of the store that stands there and was not read, for a report.
std::string unreadable_entry(const fs::path& path, std::error_code error) {
  return kz::to_forward_slash(path) + ": " + common::stored_context::unreadable_reason(error);
}

// Empty when the folder cannot be found out, for instance because it was deleted. `compose` then
// skips the drop files, and an amendment goes on with an empty path.
std::optional<fs::path> current_folder() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return here;
}

// ---- front matter ----

bool is_key(std::string_view key) {
  // Only a-z and underscore pass. The front matter parser refuses the whole block on a key that
  // fails here, so `key1` or `Branch` costs the stamp, not just its line.
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Takes off one pair of surrounding quotes and undoes `\\` and `\"`; a backslash before another
// character stays. So `"a\"b\n"` gives `a"b\n` with the last backslash kept, and a value without
// quotes at both ends comes back unchanged.
std::string unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      out += inner[++i];
    } else {
      out += inner[i];
    }
  }
  return out;
}

// ---- payload ----

// The offset of the first line, at or after the line start `from`, that
// begins with `prefix`.
std::size_t find_line_starting(std::string_view text, std::string_view prefix, std::size_t from) {
  // `at` stands on a line start in every round, which is why the caller must pass one as `from`; a
  // prefix in the middle of a line is not matched.
  for (std::size_t at = from; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) return at;
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string_view::npos;
}

// On a last line without a newline this is the text's size, from which `find_line_starting` finds
// nothing.
std::size_t next_line_start(std::string_view text, std::size_t at) {
  auto nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::string current_block(const Stamp& current, std::uint64_t since, std::uint64_t unpulled) {
  return "<current" + current.event_attrs() + " commits_since=\"" + std::to_string(since) +
         "\" commits_unpulled=\"" + std::to_string(unpulled) + "\"/>\n";
}

// Drift needs a stored stamp of the same project that differs in branch, head commit or machine;
// the commit subject is not compared. The marker is looked up last, because that lookup touches
// the disk and may create the suppressions folder.
bool drift_due(std::string_view self_id, const std::optional<Stamp>& stored, const Stamp& current) {
  if (!stored || stored->project != current.project) return false;
  if (stored->branch == current.branch && stored->head_sha == current.head_sha &&
      stored->machine == current.machine) {
    return false;
  }
  return !is_suppressed(self_id, current.project);
}

}  // namespace

// The folder, stamp, counts and names as they were when the first payload of a batch was composed.
// Later payloads of the batch reuse them, so a commit or a change of folder in between does not
// show.
struct PayloadBatch::Shared {
  bool taken = false;
  std::optional<fs::path> cwd;
  Stamp current;
  std::uint64_t unpulled = 0;
  std::vector<std::string> repo_names;
  // commits_since by stored head commit.
  std::map<std::string, std::uint64_t, std::less<>> since;
  tracked::SeedOnce seed;

  void take() {
    // Marked as taken before the work is done, so a value that could not be had stays at its
    // fallback and is not asked for again.
    if (taken) return;
    taken = true;
    cwd = current_folder();
    current = common::git::stamp();
    // Both counts end at HEAD: without a head commit git can give neither.
    if (current.head_sha) unpulled = common::git::commits_unpulled_cwd().value_or(0);
    repo_names = common::project_names::derive_current_repo_names();
  }

  // Needs `take()` first, since an unset head commit gives 0 at once. A count that git could not
  // give is stored as 0 too, so git is asked once for each base commit.
  std::uint64_t commits_since(const std::string& base) {
    if (!current.head_sha) return 0;
    auto known = since.find(base);
    if (known != since.end()) return known->second;
    const std::uint64_t count = common::git::commits_since_cwd(base).value_or(0);
    since.emplace(base, count);
    return count;
  }
};

namespace {

// Declared ahead because `compose` calls it; the definition stands further down in another unnamed
// namespace block, which the language treats as the same namespace.
common::Result<bool, std::string> append_pending_sections_with(
    std::string& out, const fs::path& cwd, std::string_view self_id,
    const common::Result<fs::path, tracked::TrackedError>& worktree);

// Three outcomes: an error text, an empty optional for an agent that has nothing stored, or the
// payload. The parts are added in a fixed order that later steps rely on: the drift text speaks of
// the stamps "above", and the drop sections are compared with the body already in `out`.
common::Result<std::optional<std::string>, std::string> compose(std::string_view self_id,
                                                                bool for_injection,
                                                                PayloadBatch::Shared& shared) {
  if (!id_ok(self_id)) return err(invalid_id(self_id));
  shared.take();
  // The worktree is looked up first, so that one the store can still add is
  // read, and a store that git cannot read is told apart from an agent that
  // has no context.
  const auto worktree = shared.seed.ensure_agent_worktree(self_id);
  // Built from the id and not from `worktree`, so files on disk are still read when the lookup
  // failed.
  const fs::path agent = kz::agent_worktree_path(self_id);
  const fs::path context_file = agent / kContextFile;
  std::string out;
  // Set only by parts that carry text from a file. The stamps do not count, because the current
  // one is written for every agent, even one with nothing stored.
  bool content = false;

  // 1. Memory format.
  // What stands in the store and was not read (a link, a file past the
  // bound, a folder): never shown, and told.
  std::vector<std::string> unreadable;
  // An empty optional means there is no such file, which is normal. A held error means something
  // stands there unread and has been noted in `unreadable`. Callers therefore test both layers,
  // `text && *text`, before using `**text`.
  const auto read_or_note =
      [&unreadable](
          const fs::path& path) -> std::optional<common::Result<std::string, std::error_code>> {
    auto text = common::stored_context::read_store_text(path);
    if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (!text) unreadable.push_back(unreadable_entry(path, text.error()));
    return text;
  };
  const fs::path memformat = agent / kMemformatFile;
  if (auto text = read_or_note(memformat); text && *text) {
    out += "<memformat>\n";
    out += **text;
    out += "</memformat>\n\n";
    content = true;
  }

  // 2. Stored stamp.
  // Read once, for the stored stamp here and the body below.
  const auto context_text = read_or_note(context_file);
  // A context file without usable front matter leaves `stored` empty: no stamp line, a count of 0
  // and no drift notice, while the body is still shown.
  std::optional<Stamp> stored =
      context_text && *context_text ? parse_yaml_frontmatter_text(**context_text) : std::nullopt;
  if (stored) out += "<psyche-stamp" + stored->event_attrs() + "/>\n";

  // 3. Current stamp with its two counts.
  const Stamp& current = shared.current;
  std::uint64_t since = 0;
  if (stored && stored->head_sha) since = shared.commits_since(*stored->head_sha);
  out += current_block(current, since, shared.unpulled);

  // 4. Drift directive.
  if (drift_due(self_id, stored, current)) out += DRIFT_DIRECTIVE;

  // 5. Live body.
  if (context_text && *context_text) {
    // Kept in a named string because `body` is only a view into it; stripping a temporary would
    // leave the view dangling.
    const std::string stripped = common::stored_context::strip_marker_line(**context_text);
    std::string_view body = strip_frontmatter(stripped);
    // Injected text goes without its pulse log sections, while a plain download shows the body
    // with them.
    out += for_injection ? strip_pulse_log(body) : std::string(body);
    content = true;
  }

  // 6. The slice of the current project (its first name only).
  const auto& names = shared.repo_names;
  if (!names.empty()) {
    const std::string& project = names.front();
    const fs::path slice = kz::project_worktree_path(project) / (std::string(self_id) + ".md");
    if (auto text = read_or_note(slice); text && *text) {
      out += "<project-context-resolved name=\"" +
             common::event_escape::event_attr_escape(project) + "\"/>\n";
      out += common::stored_context::strip_marker_line(**text);
      content = true;
    }
  }

  // 7. Drop files still waiting in the current folder.
  if (shared.cwd) {
    // Comes after the body, so that a section stored by an earlier run is found in `out` and not
    // shown twice. An error here adds nothing and does not fail the payload.
    auto added = append_pending_sections_with(out, *shared.cwd, self_id, worktree);
    if (added && *added) content = true;
  }

  // A failed worktree lookup is fatal only when no text was found, since an empty answer would
  // then pass for an agent without context. With content at hand it is a warning, and injection
  // leaves even that out.
  if (!worktree) {
    const std::string problem = "the tracked store could not be read for " + std::string(self_id) +
                                ": " + one_line(worktree.error().message());
    if (!content)
      return err(std::string(TRACKED_STORE_FAILED_PREFIX) + problem + " (no stored context read)");
    if (!for_injection) write_out(stderr, "warning: " + problem + " (showing what is on disk)\n");
  }
  std::string unread;
  for (const auto& entry : unreadable) unread += (unread.empty() ? "" : "; ") + entry;
  // The same rule for unread files: with nothing else to show they make an error, and beside other
  // content they make a warning.
  if (!content && !unreadable.empty()) {
    return err(std::string(CONTEXT_UNREADABLE_PREFIX) + std::string(self_id) + " (" + unread + ")");
  }
  if (!unreadable.empty() && !for_injection) {
    write_out(stderr, "warning: not shown, unreadable: " + unread + "\n");
  }
  // Here `out` already holds at least the current stamp. It is dropped, so that a stamp alone is
  // not taken for stored context.
  if (!content) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// ---- pending drop-file sections ----

struct DropKind {
  std::string_view kind;
  std::string_view title;
};

// The order here is the order of the sections: a waiting commune comes before a waiting signoff.
constexpr DropKind kDropKinds[] = {
    {"commune", "Pending Commune"},
    {"signoff", "Pending Signoff"},
};

// The drop file's modification time in whole seconds; now when it cannot be
// read.
std::int64_t modified_or_now(const fs::path& path) {
  std::error_code ec;
  auto modified = fs::last_write_time(path, ec);
  if (ec) return common::time::now_unix();
  // Rounded down to whole seconds, so 10.9 becomes 10. The heading's stamp is read back and
  // compared with this number, so a fraction would have no counterpart there.
  auto sys = std::chrono::file_clock::to_sys(modified);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// Shared by the writer and the search, so the two cannot drift apart. The leading newline ties the
// match to a line start and leaves a blank line before the section when the text ends in a
// newline.
std::string pending_heading_start(std::string_view title) {
  return "\n## " + std::string(title) + " (written ";
}

// Ends the body with a newline: `abc` becomes `abc\n`, an empty body `\n`, and `abc\n` stays. The
// search compares with this same form.
std::string pending_body(std::string_view body) {
  std::string text(body);
  if (body.empty() || body.back() != '\n') text += '\n';
  return text;
}

std::string pending_section(std::string_view title, std::int64_t written, std::string_view body) {
  return pending_heading_start(title) + common::time::format_local_rfc3339(written) + ")\n" +
         pending_body(body);
}

// Whether `text` holds the section of this drop: its title and body, under a
// stamp that names the same instant. The stamp is written in the local zone,
// so the same file reads with another text once the zone or its offset
// changes; the instant stays.
bool holds_pending_section(std::string_view text, std::string_view title, std::int64_t written,
                           std::string_view body) {
  const std::string start = pending_heading_start(title);
  const std::string expected = pending_body(body);
  // One title can occur many times with other stamps or bodies, so a mismatch moves on to the next
  // heading and does not end the search.
  for (auto at = text.find(start); at != std::string_view::npos; at = text.find(start, at + 1)) {
    const auto stamp_at = at + start.size();
    const auto line_end = text.find('\n', stamp_at);
    // The heading is on the last, unfinished line, so no body and no further heading can follow.
    if (line_end == std::string_view::npos) return false;
    if (line_end == stamp_at || text[line_end - 1] != ')') continue;
    // Compares instants, not texts: `2024-01-01T12:00:00+02:00` and `2024-01-01T10:00:00+00:00`
    // both match the same `written`. The closing parenthesis is left out of the parsed part.
    if (common::time::parse_rfc3339(text.substr(stamp_at, line_end - 1 - stamp_at)) != written) {
      continue;
    }
    if (text.substr(line_end + 1).starts_with(expected)) return true;
  }
  return false;
}

void report_pending_failure(std::string_view kind, std::string_view self_id,
                            const fs::path& context_file, std::string_view error) {
  const std::string text = "\u26a0 psyche-download: failed to append pending " + std::string(kind) +
                           " for " + std::string(self_id) + " to " +
                           kz::to_forward_slash(context_file) + ": " + std::string(error) +
                           " (drop file retained for retry)";
  write_out(stderr, common::output::stderr_colour("31", text) + "\n");
}

// Whether the file already holds the section of this drop; the reason it
// cannot be appended to when it stands there unreadable (a link, whose
// target an append would write into; a file past the bound).
common::Result<bool, std::string> file_holds(const fs::path& path, std::string_view title,
                                             std::int64_t written, std::string_view body) {
  auto bytes = common::stored_context::read_store_bytes(path);
  // A missing file holds no section, so the caller goes on to append; other read errors stop it.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return false;
  if (!bytes) return err(common::stored_context::unreadable_reason(bytes.error()));
  return holds_pending_section(*bytes, title, written, body);
}

// ---- drift suppression ----

bool is_marker_word_byte(unsigned char c) {
  // The percent sign and the dot are left out on purpose: `encode_marker_project` uses the first
  // to start an escape, so one in a name has to be escaped as well.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// ---- amendment ----

void amend_warning(std::string_view self_id, const tracked::TrackedError& error) {
  // `exchange` sets the flag and returns its old value in one step, so even with several threads
  // only one caller gets past this line.
  if (g_amend_warned.exchange(true)) return;
  common::output::warning("tracked commit failed for " + std::string(self_id) + ": " +
                          one_line(error.message()) +
                          " (payload still on disk; further failures silenced)");
}

}  // namespace

// ---- front matter ----

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
  // Gives a stamp only when every non-empty line reads as `key: value` and both machine and
  // project are there. Unknown keys are passed over, and of a repeated key the last value counts.
  auto length = common::stored_context::front_matter_length(text);
  if (!length) return std::nullopt;
  // Between "---\n" and "\n---\n".
  std::string_view body = text.substr(4, *length - 4 - 5);
  std::optional<std::string> fields[5];
  constexpr std::string_view kKeys[5] = {"machine", "project", "branch", "head_sha",
                                         "head_subject"};
  std::size_t at = 0;
  for (;;) {
    auto nl = body.find('\n', at);
    std::string_view line =
        body.substr(at, nl == std::string_view::npos ? body.size() - at : nl - at);
    if (!line.empty()) {
      // Split at the first colon and space, so `head_subject: fix: typo` keeps `fix: typo` as its
      // value. A line with no such pair refuses the whole block.
      auto sep = line.find(": ");
      if (sep == std::string_view::npos) return std::nullopt;
      std::string_view key = line.substr(0, sep);
      if (!is_key(key)) return std::nullopt;
      for (std::size_t i = 0; i < 5; ++i) {
        if (key == kKeys[i]) fields[i] = unquote(line.substr(sep + 2));
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (!fields[0] || !fields[1]) return std::nullopt;
  return Stamp{*fields[0], *fields[1], fields[2], fields[3], fields[4]};
}

std::optional<Stamp> parse_yaml_frontmatter(const fs::path& path) {
  auto text = read_stored(path);
  if (!text) return std::nullopt;
  return parse_yaml_frontmatter_text(*text);
}

// The result is a view into `text`, which the caller must keep alive.
std::string_view strip_frontmatter(std::string_view text) {
  auto length = common::stored_context::front_matter_length(text);
  return length ? text.substr(*length) : text;
}

// ---- payload ----

const std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be "
    "offered.\n"
    "-->\n";

// Uses a snapshot of its own, so folder and git state are read anew on each call.
common::Result<std::optional<std::string>, std::string> download_payload(std::string_view self_id) {
  PayloadBatch::Shared shared;
  return compose(self_id, false, shared);
}

common::Result<std::optional<std::string>, std::string> download_payload_for_injection(
    std::string_view self_id) {
  return PayloadBatch().download_payload_for_injection(self_id);
}

PayloadBatch::PayloadBatch() : shared_(std::make_unique<Shared>()) {}
// Defined here and not in the class, because `unique_ptr` needs the complete `Shared` type to
// delete it.
PayloadBatch::~PayloadBatch() = default;

common::Result<std::optional<std::string>, std::string>
PayloadBatch::download_payload_for_injection(std::string_view self_id) {
  return compose(self_id, true, *shared_);
}

// Cuts each pulse log from its heading up to the next line that begins with `## `. From `##
// A\nx\n## Pulse Log (gen 1)\ny\n## B\n` remains `## A\nx\n## B\n`. Deeper headings such as `### `
// do not end a log, as their third character is not a space.
std::string strip_pulse_log(std::string_view text) {
  std::string out(text);
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = find_line_starting(out, kPulseLogHeading, from);
    if (start == std::string::npos) return out;
    // Searched from the line after the heading: the pulse heading itself begins with `## ` and
    // would match at once, erasing nothing and looping forever.
    const std::size_t next = find_line_starting(out, kSectionHeading, next_line_start(out, start));
    // The last log runs to the end of the text. What stands before it is trimmed and closed with
    // one newline, so a text that is only a log becomes a lone newline.
    if (next == std::string::npos) {
      std::string kept(common::utf8::trim_end(std::string_view(out).substr(0, start)));
      kept += '\n';
      return kept;
    }
    out.erase(start, next - start);
    // The following section has moved up to `start` and may be a pulse log as well, so the search
    // resumes exactly there.
    from = start;
  }
}

std::optional<std::string> psyche_context_block(std::string_view self_id) {
  return PayloadBatch().psyche_context_block(self_id);
}

// An error and an agent without context look alike to the caller: both give an empty optional, and
// the error text is dropped.
std::optional<std::string> PayloadBatch::psyche_context_block(std::string_view self_id) {
  auto payload = download_payload_for_injection(self_id);
  if (!payload || !*payload) return std::nullopt;
  return "<psyche-context id=\"" + common::event_escape::event_attr_escape(self_id) + "\">\n" +
         std::string(common::utf8::trim_end(**payload)) + "</psyche-context>\n";
}

// ---- drift suppression ----

fs::path suppressions_dir() {
  fs::path dir = kz::zut_home() / "suppressions";
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link that leads nowhere counts as
  // present. A failure to create the folder is ignored here; `suppress_drift_result` tries once
  // more to get the reason.
  if (!fs::exists(fs::symlink_status(dir, ec))) (void)platform::fs::make_private_dirs(dir);
  return dir;
}

// Turns a project name into one file name part: `my repo/a.b` becomes `my%20repo%2Fa%2Eb`. As `%`
// itself becomes `%25`, two different names do not share a marker. In a name that is not valid
// UTF-8, the bytes from 0x80 up are escaped too.
std::string encode_marker_project(std::string_view project) {
  // Characters outside ASCII stay readable where they form valid UTF-8; they
  // never hold a byte below 0x80, so they cannot spell a separator or a dot.
  const bool keep_non_ascii = common::utf8::is_valid(project);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(project.size());
  for (char ch : project) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_marker_word_byte(c) || (keep_non_ascii && c >= 0x80)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  return suppressions_dir() /
         (std::string(self_id) + "__" + encode_marker_project(project) + ".marker");
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  // The marker's existence is the whole answer; its content is not read.
  return tracked::path_exists(suppression_marker_path(self_id, project));
}

common::Status<std::string> suppress_drift_result(std::string_view self_id,
                                                  std::string_view project) {
  if (!id_ok(self_id)) return err(invalid_id(self_id));
  if (project.empty()) return err(invalid_id(project));
  const fs::path dir = suppressions_dir();
  if (auto ec = platform::fs::make_private_dirs(dir)) {
    return err("failed to create suppression dir: " + ec.message());
  }
  // Through a temporary file: whatever stands in the marker's place (a pipe
  // among others) is replaced, never opened.
  if (auto made = common::atomic_write::atomic_write_string(
          suppression_marker_path(self_id, project), "", common::atomic_write::Flush::No);
      !made) {
    return err("failed to write suppression marker: " + made.error().message());
  }
  return Unit{};
}

// ---- pending drop-file sections ----

common::Result<bool, std::string> append_pending_sections(std::string& out, const fs::path& cwd,
                                                          std::string_view self_id) {
  if (!id_ok(self_id)) return err(invalid_id(self_id));
  // Sections go only into the agent's worktree, where a later commit takes
  // them up; a plain folder in its place would never be versioned.
  return append_pending_sections_with(out, cwd, self_id, tracked::ensure_agent_worktree(self_id));
}

namespace {

// Handles each drop on its own: it is stored in the context file first and only then added to
// `out`, so text that could not be stored is reported and not shown. True means that `out` grew,
// not that the file did.
common::Result<bool, std::string> append_pending_sections_with(
    std::string& out, const fs::path& cwd, std::string_view self_id,
    const common::Result<fs::path, tracked::TrackedError>& worktree) {
  const fs::path context_file = kz::agent_worktree_path(self_id) / kContextFile;
  bool added = false;
  for (const auto& drop : kDropKinds) {
    const auto drop_file = common::drop_files::project_drop_file(cwd, self_id, drop.kind);
    // No drop path for this folder ends the loop, so the remaining kinds are not tried either.
    if (!drop_file) break;
    const fs::path& file = *drop_file;
    // Only a file that is itself in the project's drop folder: a link could
    // carry any file the user can read into the stored context.
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(file, status_ec))) continue;
    auto body = common::drop_files::read_drop_body(file);
    if (!body) {
      // Only an overlong drop file is reported; one that cannot be read for another reason is
      // passed over silently.
      if (body.error() == std::errc::file_too_large) {
        report_pending_failure(drop.kind, self_id, context_file,
                               "the drop file is longer than " +
                                   std::to_string(common::drop_files::max_drop_bytes()) + " bytes");
      }
      continue;
    }
    const std::int64_t written = modified_or_now(file);
    const std::string section = pending_section(drop.title, written, *body);
    if (!worktree) {
      report_pending_failure(drop.kind, self_id, context_file,
                             one_line(worktree.error().message()));
      continue;
    }
    // A drop file that waits through several session starts is stored once:
    // its section (kind, modification time and text) is looked for first.
    const auto holds = file_holds(context_file, drop.title, written, *body);
    if (!holds) {
      report_pending_failure(drop.kind, self_id, context_file, holds.error());
      continue;
    }
    // Already stored, the file is left alone, but the drop still goes on to the check against
    // `out` below.
    if (!*holds) {
      if (auto ec = platform::fs::append_private(context_file, section)) {
        report_pending_failure(drop.kind, self_id, context_file, ec.message());
        continue;
      }
    }
    // A second check, against the payload this time: a section stored by an earlier run came in
    // with the body. One appended just now did not, because `compose` read the file before this
    // call.
    if (holds_pending_section(out, drop.title, written, *body)) continue;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += section;
    added = true;
  }
  return added;
}

}  // namespace

// ---- post-signoff amendment ----

common::Result<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                      std::string_view message) {
  // Has to come first: the agent id built further down is dereferenced without a test and relies
  // on this check.
  if (!id_ok(self_id)) return err(invalid_id(self_id));
  const std::string body(common::utf8::trim(message));
  if (body.empty()) return err(std::string("empty amendment body"));
  // Final words that the signoff could not store come first: the amendment
  // follows them.
  (void)live::signoff::route_kept_signoff_words(*common::id_validate::AgentId::check(self_id));

  auto worktree = tracked::ensure_agent_worktree(self_id);
  if (!worktree) {
    if (worktree.error().kind == tracked::TrackedError::Kind::InvalidId) {
      return err(invalid_id(self_id));
    }
    return err("tracked worktree unavailable for " + std::string(self_id) + ": " +
               one_line(worktree.error().message()) + " (nothing amended)");
  }
  const fs::path context_file = *worktree / kContextFile;
  if (!tracked::path_exists(context_file)) {
    return err(std::string(NO_CONTEXT_PREFIX) + std::string(self_id) +
               " (nothing to amend \u2014 no stored context)");
  }
  // Read only after the kept signoff words were routed. The file is replaced as a whole below, so
  // text stored between this read and that write would be lost.
  auto old = common::stored_context::read_store_text(context_file);
  if (!old) {
    return err("failed to read context file: " +
               common::stored_context::unreadable_reason(old.error()));
  }

  const std::int64_t now = common::time::now_unix();
  std::string text(common::utf8::trim_end(*old));
  text += "\n\n## Post-Signoff Amendment (" + common::time::format_local_rfc3339(now) + ")\n";
  // The amendment carries its own stamp block below its heading; the front matter at the top of
  // the file stays as it was.
  text += common::git::yaml_frontmatter(common::git::stamp());
  text += body;
  text += '\n';
  // Past the bound, no reader of the store would take the file again.
  if (text.size() > common::stored_context::kMaxStoredFileBytes) {
    return err("failed to write amended context: it would be longer than " +
               std::to_string(common::stored_context::kMaxStoredFileBytes) + " bytes");
  }
  if (auto written = common::atomic_write::atomic_write_string(context_file, text); !written) {
    return err("failed to write amended context: " + written.error().message());
  }

  // Moved on only once the new text is on disk, so a failed write leaves the cursor alone. A clock
  // before 1970 is stored as 0.
  common::commune_cursor::write_last_commune_epoch(self_id, now < 0 ? 0 : now);

  const auto cwd = current_folder();
  const bool wrote_record = common::kezery_tracked::bump_tracked_agent_info(
      self_id, "signoff", common::project_names::derive_current_repo_names(),
      common::git::head_branch_or_empty(cwd.value_or(fs::path())));

  const std::string subject =
      tracked::compose_commit_subject("amend-signoff", self_id, "live_context", body);
  // From here on the amendment is on disk, so trouble with git is only warned about and the result
  // is still success.
  auto again = tracked::ensure_agent_worktree(self_id);
  if (!again) {
    amend_warning(self_id, again.error());
  } else {
    std::vector<std::string> files{std::string(kContextFile)};
    // Named for the commit only when the record was really written.
    if (wrote_record) files.emplace_back("info.json");
    // A write of the store, like every other: ending its git part-way on a
    // busy machine would leave the amendment uncommitted for nothing.
    auto committed = tracked::commit_payload(
        *again, files, subject, common::git::TrailerScope::Agent, tracked::kWriteLimit);
    if (!committed) amend_warning(self_id, committed.error());
  }
  return AmendSignoffOutcome{true};
}

// ---- psyche status ----

fs::path psyche_status_path(std::string_view self_id) {
  // The id becomes a file name unchecked, so callers must have checked it; the readers and writers
  // below do so through `AgentId`.
  return kz::status_dir() / (std::string(self_id) + ".json");
}

void write_psyche_status(std::string_view self_id, const common::types::PsycheStatus& status) {
  // An id that fails the check writes nothing and tells nobody; a failed write in the overload
  // below is ignored too.
  if (const auto id = common::id_validate::AgentId::check(self_id)) {
    write_psyche_status(*id, status);
  }
}

void write_psyche_status(const common::id_validate::AgentId& self_id,
                         const common::types::PsycheStatus& status) {
  (void)common::atomic_write::atomic_write_string(psyche_status_path(self_id),
                                                  status.to_json_pretty());
}

std::optional<common::types::PsycheStatus> read_psyche_status(std::string_view self_id) {
  const auto id = common::id_validate::AgentId::check(self_id);
  if (!id) return std::nullopt;
  return read_psyche_status(*id);
}

std::optional<common::types::PsycheStatus> read_psyche_status(
    const common::id_validate::AgentId& self_id) {
  // A record that is missing, unreadable or does not parse gives the same empty answer.
  auto text = common::text_file::read_record_file(psyche_status_path(self_id));
  if (!text) return std::nullopt;
  auto status = common::types::PsycheStatus::from_json(*text);
  if (!status) return std::nullopt;
  return std::move(status).value();
}

// ---- handlers ----

std::optional<std::string> self_id_or_session_perch(const std::optional<std::string>& given) {
  // A given id is passed on as it is; the functions that use it do the checking.
  if (given) return given;
  if (auto own = common::perch_lookup::find_perch_by_parent_pid()) return own;
  write_out(stderr, "NO_PERCH: no active perch belongs to this session\n");
  return std::nullopt;
}

int run_download(const cli::live_cmd::PsycheDownload& command) {
  auto given = self_id_or_session_perch(command.self_id);
  if (!given) return 1;
  const std::string& self_id = *given;
  auto payload = download_payload(self_id);
  if (!payload) {
    write_out(stderr, payload.error() + "\n");
    return 1;
  }
  if (!*payload) {
    // A new agent has nothing stored yet: that is an answer, not a failure.
    write_out(stderr, std::string(NO_CONTEXT_PREFIX) + self_id + " (no stored context)\n");
    return 0;
  }
  write_out(stdout, **payload);
  return 0;
}

int run_suppress_drift(const cli::live_cmd::SuppressDrift& command) {
  auto done = suppress_drift_result(command.self_id, command.project);
  if (!done) {
    write_out(stderr, done.error() + "\n");
    return 1;
  }
  common::output::kez_status("\u2713",
                             "DRIFT_SUPPRESSED:" + command.self_id + " " + command.project);
  return 0;
}

int run_amend_signoff(const cli::live_cmd::AmendSignoff& command) {
  std::string message;
  // Joins the words with single spaces: `fix`, `the`, `name` become `fix the name`. No words give
  // an empty message, which `amend_signoff_result` refuses.
  for (std::size_t i = 0; i < command.message.size(); ++i) {
    if (i > 0) message += ' ';
    message += command.message[i];
  }
  auto done = amend_signoff_result(command.self_id, message);
  if (!done) {
    write_out(stderr, done.error() + "\n");
    return 1;
  }
  common::output::kez_status("\u2713", "AMENDED:" + command.self_id);
  return 0;
}

}  // namespace live::context
