/*
 * Carries one echo commune from the cursor to the delivered briefs. run_echo_commune checks its
 * ids, reads the cursor, finds the session's transcript, has an excerpt written to a temporary
 * file, feeds it to a summary run and dispatches the resulting briefs. The cursor is written last,
 * after the Psyche's deliveries have succeeded, so a run that fails earlier leaves its stretch of
 * the transcript to the next one. Messages go to standard error, and the return value is 0 or 1.
 */
#include "live/echo_commune.hpp"

#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/unique_token.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/msg/delivery.hpp"
#include "common/records/types.hpp"
#include "kez/send.hpp"
#include "live/context_blocks.hpp"
#include "live/echo_brief.hpp"
#include "live/excerpt.hpp"
#include "live/summary_run.hpp"
#include "platform/spawn.hpp"

namespace live::echo_commune {

namespace {

namespace kz = common::kezery;

constexpr std::string_view kTag = "echo-commune: ";

// Returns 1 so that a caller can report and leave in one statement, as in `return fail(why)`.
int fail(const std::string& why) {
  std::string line = std::string(kTag) + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

void note(const std::string& what) {
  std::string line = std::string(kTag) + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Uses the overload with an error code: a path that cannot be examined counts as no file instead
// of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// True when `path`, links resolved, lies inside `root`.
bool lies_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  // Compares whole path components, not characters, so /a/bc does not count as lying inside /a/b.
  auto p = real.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == real.end() || *p != *r) return false;
  }
  // Something must be left over below the root: the root itself does not lie under itself.
  return p != real.end();
}

// The working folder, then each folder above it up to the nearest one that
// holds `.git`; the working folder alone when none above it does.
std::vector<fs::path> project_folders(const fs::path& cwd) {
  std::vector<fs::path> folders;
  std::error_code ec;
  // With /w/app/.git present, /w/app/src gives /w/app/src and then /w/app. Reaching the top
  // without a match discards the list and returns the working folder alone.
  for (fs::path at = cwd; !at.empty(); at = at.parent_path()) {
    folders.push_back(at);
    // The status is taken without following links, so `.git` may be a folder, a file or a link,
    // even one whose target is gone.
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return folders;
    // The parent of a root folder is that folder itself; without this stop the loop would not end
    // there.
    if (at == at.parent_path()) break;
  }
  return {cwd};
}

// The excerpt file of this run, removed when the run ends.
class ExcerptFile {
 public:
  // Only chooses the path; extract_excerpt creates the file. The token in the name keeps runs at
  // the same time from sharing one file.
  ExcerptFile()
      : path_(kz::psyche_dir() /
              ("echo-input-" + common::unique_token::unique_token() + ".jsonl")) {}
  ~ExcerptFile() {
    // Errors are ignored, since the file may not exist when the run ended before the excerpt was
    // written.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Not copyable, because the destructor of a copy would remove the file while the first object
  // still needs it.
  ExcerptFile(const ExcerptFile&) = delete;
  ExcerptFile& operator=(const ExcerptFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool taken(common::delivery::Outcome outcome) { return outcome != common::delivery::Outcome::Lost; }

}  // namespace

// Gives 0 whenever no usable cursor is found: a bad id, an unreadable or empty file, or text that
// is no number. With 0, each line stamped after the start of 1970 counts as new.
std::int64_t read_last_commune_epoch(std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return 0;
  auto text = common::text_file::read_text_file(kz::last_commune_epoch_path(self_id));
  if (!text || text->empty()) return 0;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [at, ec] = std::from_chars(begin, end, value);
  // The number must take up the whole text: "12x" parses as 12 but stops before the end, and so
  // gives 0.
  if (ec != std::errc() || at != end) return 0;
  return value;
}

common::Result<fs::path, std::string> find_transcript(std::string_view session_uuid,
                                                      std::string_view self_id) {
  // Checked before anything else because the value becomes part of a file name below.
  if (!common::id_validate::is_uuid_shape(session_uuid)) {
    return common::err("INVALID_SESSION_ID:" + std::string(session_uuid));
  }
  std::optional<common::types::InfoJson> info;
  if (common::id_validate::validate_id(self_id))
    info = common::types::read_info_at(kz::perch_dir(self_id));
  if (!info || !info->cwd || info->cwd->empty()) {
    return common::err("the perch record of " + std::string(self_id) +
                       " names no working folder to find its transcript by");
  }
  const fs::path root = kz::claude_projects_root();
  const std::string name = std::string(session_uuid) + ".jsonl";
  // The nearest folder is tried first, so a transcript filed under the working folder wins over
  // one filed under a folder above it.
  for (const auto& folder : project_folders(*info->cwd)) {
    fs::path candidate = root / kz::encode_project_path(folder) / name;
    // The second test resolves links, so an entry that leads outside the projects root is passed
    // over and the search goes on.
    if (is_file(candidate) && lies_under(candidate, root)) return candidate;
  }
  return common::err("transcript " + name + " not found under " + root.string() +
                     " in the folders of " + *info->cwd);
}

int run_echo_commune(const cli::cmd::EchoCommune& command) {
  const std::string& self_id = command.self_id;
  if (!common::id_validate::accept_id(self_id)) return 1;
  // The Psyche's id must follow from Self's: "ann" goes only with "ann-psyche".
  if (command.psyche_id != self_id + "-psyche") {
    return fail("INVALID_ID:" + command.psyche_id + " (the Psyche of " + self_id + " is " +
                self_id + "-psyche)");
  }
  if (!common::id_validate::is_uuid_shape(command.session_uuid)) {
    return fail("INVALID_SESSION_ID:" + command.session_uuid);
  }

  const std::int64_t cursor = read_last_commune_epoch(self_id);
  // The cursor moves to this moment: what is stamped up to it is read now.
  const std::int64_t started = common::time::now_unix();

  auto transcript = find_transcript(command.session_uuid, self_id);
  if (!transcript) return fail(transcript.error());

  // Must live until run_summary has returned: the prompt names this path and the child may open
  // it.
  ExcerptFile excerpt_file;
  const ExcerptSource source =
      classify_excerpt(extract_excerpt(*transcript, excerpt_file.path(), cursor, kExcerptCap));
  if (source.kind != ExcerptSource::Kind::Extracted) {
    return fail("excerpt " + std::string(source.tag()) + ": " + source.error.message());
  }
  // With `force` the run goes on with an empty excerpt. Without it the run ends well, and the
  // cursor stays where it was.
  if (source.stats.lines_kept == 0 && !command.force) {
    note("nothing new since the last commune; no summary run");
    return 0;
  }
  auto excerpt = common::text_file::read_text_file(excerpt_file.path());
  if (!excerpt) return fail("excerpt io-error: read excerpt: " + excerpt.error().message());

  const std::string prompt = compose_summary_prompt(SummaryPrompt{
      self_id, build_current_context_blocks(self_id), std::move(excerpt).value(), source,
      excerpt_file.path().string(), transcript->string()});
  // The excerpt file lies in this folder, which is both the child's working folder and the first
  // added one; the transcript's folder is the second. Both paths named in the prompt are therefore
  // within the added folders.
  const fs::path root = kz::psyche_dir();
  platform::SpawnRequest request =
      build_echo_commune_cmd(root, root.string(), transcript->parent_path().string());
  request.input = prompt;
  auto briefs = run_summary(request);
  if (!briefs) return fail(briefs.error());

  // The two callbacks differ in the sender: the first hands deliver an empty one, the second
  // passes on the one it is given.
  const EchoDeliverers deliverers{
      [](std::string_view target, std::string_view envelope) {
        return taken(common::delivery::deliver(target, "", envelope));
      },
      [](std::string_view target, std::string_view from, std::string_view envelope) {
        return taken(common::delivery::deliver(target, from, envelope));
      },
  };
  const DispatchReport report = dispatch_commune_markers(
      self_id, command.psyche_id, *briefs, common::time::now_local_rfc3339(),
      resolve_self_project_stamp(self_id), command.forward_to_self, deliverers);
  // One lost brief fails the run before the cursor moves, so the next run reads the same lines
  // again and may repeat briefs that did arrive.
  if (report.psyche_lost > 0) {
    return fail(std::to_string(report.psyche_lost) + " of " +
                std::to_string(report.psyche_lost + report.briefs_sent) +
                " briefs could not be delivered to " + command.psyche_id);
  }
  // Lost copies to Self are only noted; they neither fail the run nor hold the cursor back.
  if (report.self_lost > 0) {
    note(std::to_string(report.self_lost) + " brief copies could not be delivered to " + self_id);
  }

  // Another writer may have moved the cursor past this run meanwhile.
  if (read_last_commune_epoch(self_id) < started)
    common::commune_cursor::write_last_commune_epoch(self_id, started);
  note(std::to_string(report.briefs_sent) + " brief(s) delivered to " + command.psyche_id);
  return 0;
}

}  // namespace live::echo_commune
