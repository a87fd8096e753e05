#include "live/echo/echo_commune.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/unique_token.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/commune_cursor.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/msg/delivery.hpp"
#include "common/records/types.hpp"
#include "live/context/context_blocks.hpp"
#include "live/echo/echo_brief.hpp"
#include "live/echo/excerpt.hpp"
#include "live/echo/summary_run.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace live::echo_commune {

static_assert(kExcerptCap ==
              common::text_file::rule_of(common::text_file::FileKind::Excerpt).max_bytes);

namespace {

namespace kz = common::kezery;
using common::id_validate::AgentId;
using common::id_validate::SessionUuid;

constexpr std::string_view kTag = "echo-commune: ";

int fail(const std::string& why) {
  std::string line = std::string(kTag) + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

void note(const std::string& what) {
  std::string line = std::string(kTag) + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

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
  auto p = real.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == real.end() || *p != *r) return false;
  }
  return p != real.end();
}

// The working folder, then each folder above it up to the nearest one that
// holds `.git`; the working folder alone when none above it does.
std::vector<fs::path> project_folders(const fs::path& cwd) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::path at = cwd; !at.empty(); at = at.parent_path()) {
    folders.push_back(at);
    if (fs::exists(fs::symlink_status(at / ".git", ec))) return folders;
    if (at == at.parent_path()) break;
  }
  return {cwd};
}

// The excerpt file of this run, removed when the run ends.
class ExcerptFile {
 public:
  ExcerptFile()
      : path_(kz::psyche_dir() /
              ("echo-input-" + common::unique_token::unique_token() + ".jsonl")) {}
  ~ExcerptFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  ExcerptFile(const ExcerptFile&) = delete;
  ExcerptFile& operator=(const ExcerptFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool taken(common::delivery::Outcome outcome) { return outcome != common::delivery::Outcome::Lost; }

// How long a run waits for another run of the same agent (a cadence run, a
// forced one, the orphan path's) to finish: one at a time reads from where
// the last one ended, so no line is summarised twice.
constexpr auto kRunLockWait = std::chrono::minutes(5);

// Briefs that were made but could not be delivered, kept for the next run
// to deliver before its own: the lines they cover are behind the read
// offset, so they would not be made again.
struct HeldBrief {
  std::string target;
  std::string from;
  std::string event;
};

fs::path held_briefs_path(const AgentId& self_id) {
  return kz::perch_dir(self_id) / ".echo-commune-undelivered.json";
}

// Read only when it is the file itself and within its bound: a link there,
// or a list of any size, would have this run deliver whatever it names.
// Only briefs to Self and its Psyche are ever held, so no other is taken.
std::vector<HeldBrief> read_held_briefs(const AgentId& self_id) {
  std::vector<HeldBrief> held;
  auto text = common::text_file::read_text_file(held_briefs_path(self_id),
                                                common::text_file::FileKind::HeldBriefs);
  if (!text) return held;
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->is_array()) return held;
  for (const auto& item : *parsed) {
    if (!item.is_object()) continue;
    auto field = [&](const char* key) {
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    HeldBrief brief{field("target"), field("from"), field("envelope")};
    const bool ours = brief.target == self_id.str() || brief.target == self_id.str() + "-psyche";
    if (ours && !brief.event.empty()) held.push_back(std::move(brief));
  }
  return held;
}

void write_held_briefs(const AgentId& self_id, const std::vector<HeldBrief>& held) {
  const fs::path path = held_briefs_path(self_id);
  if (held.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  // The newest briefs are kept first; a list that would pass the bound of
  // its file (a Psyche unreachable for many runs) gives up the oldest, said
  // in the run's output, rather than be written whole and never read.
  const std::uint64_t bound =
      common::text_file::rule_of(common::text_file::FileKind::HeldBriefs).max_bytes;
  std::size_t first = 0;
  std::string text;
  for (;; ++first) {
    auto out = common::json::Json::array();
    for (std::size_t i = first; i < held.size(); ++i) {
      const auto& brief = held[i];
      out.push_back({{"target", brief.target}, {"from", brief.from}, {"envelope", brief.event}});
    }
    text = common::json::dump_pretty(out);
    if (text.size() <= bound || first + 1 >= held.size()) break;
  }
  if (text.size() > bound) {
    note("a held brief is too long to keep; it is given up");
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  if (first > 0) note(std::to_string(first) + " held brief(s), the oldest, given up: no room");
  (void)common::atomic_write::atomic_write_string(path, text);
}

// Delivers what an earlier run could not; what still cannot be delivered
// stays held.
std::vector<HeldBrief> deliver_held(std::vector<HeldBrief> held) {
  std::vector<HeldBrief> still;
  for (auto& brief : held) {
    if (!taken(common::delivery::deliver(brief.target, brief.from, brief.event))) {
      still.push_back(std::move(brief));
    }
  }
  return still;
}

// A cadence run's claim on the idle sentinel, settled however the run ends:
// taken up when it did its work, given back as a new sentinel when not.
class CadenceClaim {
 public:
  CadenceClaim(const cli::cmd::EchoCommune& command)
      : claim_(command.force ? fs::path() : cadence_claim_path(command.psyche_id)),
        sentinel_(cadence_sentinel_path(command.psyche_id)) {}
  ~CadenceClaim() {
    if (claim_.empty()) return;
    std::error_code ec;
    if (!fs::remove(claim_, ec) || done_) return;
    (void)platform::fs::write_new_file(sentinel_, "");
  }
  CadenceClaim(const CadenceClaim&) = delete;
  CadenceClaim& operator=(const CadenceClaim&) = delete;
  void done() { done_ = true; }

 private:
  fs::path claim_;
  fs::path sentinel_;
  bool done_ = false;
};

std::string session_not_named(const AgentId& self_id, const SessionUuid& session_uuid) {
  return "the perch record of " + self_id.str() + " does not name the session " +
         session_uuid.str();
}

}  // namespace

fs::path cadence_sentinel_path(std::string_view psyche_id) {
  return kz::perch_dir(psyche_id) / ".more-done";
}

fs::path cadence_claim_path(std::string_view psyche_id) {
  return kz::perch_dir(psyche_id) / ".more-done.firing";
}

std::int64_t read_last_commune_epoch(const AgentId& self_id) {
  auto text = common::text_file::read_record_file(kz::last_commune_epoch_path(self_id));
  if (!text || text->empty()) return 0;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [at, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || at != end) return 0;
  return value;
}

common::Result<fs::path, std::string> find_transcript(const SessionUuid& session_uuid,
                                                      const AgentId& self_id) {
  // Only a session of Self's own is summarised: an id that the request
  // names alone never brings in another session's transcript.
  if (!common::perch_pid::record_names_session(kz::info_file(self_id), session_uuid)) {
    return common::err(session_not_named(self_id, session_uuid));
  }
  const fs::path root = kz::claude_projects_root();
  const std::string name = session_uuid.str() + ".jsonl";
  const auto found = [&](const fs::path& candidate) {
    return is_file(candidate) && lies_under(candidate, root);
  };
  // Where the client keeps it when it was started in Self's working folder
  // or above it, up to the repository's root: a few looks, no listing.
  const auto info = common::types::read_info_at(kz::perch_dir(self_id));
  if (info && info->cwd && !info->cwd->empty()) {
    for (const auto& folder : project_folders(platform::path_from_utf8(*info->cwd))) {
      fs::path candidate = root / kz::encode_project_path(folder) / name;
      if (found(candidate)) return candidate;
    }
  }
  // Else wherever the client keeps it: a session started in a sub-folder or
  // in another checkout has its transcript in that folder's project folder.
  // Only the listed folders' own names go into the path, with the checked
  // id; one that leads out of the root does not count. Were it in several,
  // the one written last is the session's.
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / name;
    if (!found(candidate)) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(candidate, time_ec);
    if (!newest || (!time_ec && written > newest_time)) {
      newest = candidate;
      newest_time = time_ec ? fs::file_time_type{} : written;
    }
  }
  if (newest) return *newest;
  return common::err("transcript " + name + " not found under " + platform::path_utf8(root));
}

int run_echo_commune(const cli::cmd::EchoCommune& command) {
  // Each id is checked once, here where it comes in; the steps below take
  // the checked forms as they are.
  const auto checked = AgentId::accept(command.self_id);
  if (!checked) return 1;
  const AgentId& self_id = *checked;
  if (command.psyche_id != self_id.str() + "-psyche") {
    return fail("INVALID_ID:" + command.psyche_id + " (the Psyche of " + self_id.str() + " is " +
                self_id.str() + "-psyche)");
  }
  // Taken before any refusal, so that a refused run hands the cadence back.
  CadenceClaim claim(command);
  const auto session = SessionUuid::check(command.session_uuid);
  if (!session) return fail("INVALID_SESSION_ID:" + command.session_uuid);
  const SessionUuid& session_uuid = *session;

  const fs::path perch = kz::perch_dir(self_id);
  std::error_code perch_ec;
  if (!fs::is_directory(perch, perch_ec)) return fail("no perch of " + self_id.str());
  auto run_lock = platform::lock_file(perch / ".echo-commune.lock", kRunLockWait);
  if (!run_lock) {
    return fail(run_lock.error() == std::errc::timed_out
                    ? "another echo commune of " + self_id.str() + " still runs; this one gives way"
                    : "lock: " + run_lock.error().message());
  }
  std::vector<HeldBrief> held = deliver_held(read_held_briefs(self_id));
  write_held_briefs(self_id, held);

  const std::int64_t cursor = read_last_commune_epoch(self_id);
  const std::uint64_t from = common::commune_cursor::read_transcript_offset(self_id, session_uuid);

  auto transcript = find_transcript(session_uuid, self_id);
  if (!transcript) return fail(transcript.error());

  ExcerptFile excerpt_file;
  const ExcerptSource source = classify_excerpt(
      extract_excerpt(*transcript, excerpt_file.path(), cursor, kExcerptCap, from));
  if (source.kind != ExcerptSource::Kind::Extracted) {
    return fail("excerpt " + std::string(source.tag()) + ": " + source.error.message());
  }
  // Read up to here: the next run of this session begins where this one
  // ends, once its briefs are made.
  const auto move_on = [&] {
    common::commune_cursor::write_transcript_offset(self_id, session_uuid, source.stats.end_offset);
  };
  if (source.stats.lines_kept == 0 && !command.force) {
    move_on();
    claim.done();
    note("nothing new since the last commune; no summary run");
    return 0;
  }
  auto excerpt =
      common::text_file::read_text_file(excerpt_file.path(), common::text_file::FileKind::Excerpt);
  if (!excerpt) return fail("excerpt io-error: read excerpt: " + excerpt.error().message());

  const std::string prompt = compose_summary_prompt(SummaryPrompt{
      self_id.str(), build_current_context_blocks(self_id), std::move(excerpt).value(), source,
      platform::path_utf8(excerpt_file.path()), platform::path_utf8(*transcript)});
  const fs::path root = kz::psyche_dir();
  platform::SpawnRequest request = build_echo_commune_cmd(
      root, platform::path_utf8(root), platform::path_utf8(transcript->parent_path()));
  request.input = prompt;
  auto briefs = run_summary(request);
  if (!briefs) return fail(briefs.error());

  // A brief that cannot be delivered is held for the next run, so the ones
  // that were are never sent again and none is lost.
  const auto deliver_or_hold = [&](std::string_view target, std::string_view from_id,
                                   std::string_view event) {
    if (taken(common::delivery::deliver(target, from_id, event))) return true;
    held.push_back({std::string(target), std::string(from_id), std::string(event)});
    return false;
  };
  const EchoDeliverers deliverers{
      [&](std::string_view target, std::string_view event) {
        return deliver_or_hold(target, "", event);
      },
      deliver_or_hold,
  };
  const DispatchReport report = dispatch_commune_markers(
      self_id, command.psyche_id, *briefs, common::time::now_local_rfc3339(),
      resolve_self_project_stamp(self_id), command.forward_to_self, deliverers);
  write_held_briefs(self_id, held);
  move_on();
  // The briefs were made; any that are held go out with the next run.
  claim.done();
  if (report.psyche_lost > 0) {
    return fail(std::to_string(report.psyche_lost) + " of " +
                std::to_string(report.psyche_lost + report.briefs_sent) +
                " briefs could not be delivered to " + command.psyche_id +
                "; they are held for the next run");
  }
  if (report.self_lost > 0) {
    note(std::to_string(report.self_lost) + " brief copies could not be delivered to " +
         self_id.str() + "; they are held for the next run");
  }

  note(std::to_string(report.briefs_sent) + " brief(s) delivered to " + command.psyche_id);
  return 0;
}

}  // namespace live::echo_commune
