/*
 * Splits a two-slice body into a live and a project slice, writes each to its file in the store
 * and commits it. Within a slice the order is worktree or folder, write, commit: a failed step
 * ends that slice, while the other still takes its turn. Two routes lead through this. The
 * outcome-returning entry points meet in route_outcome, which hands back one state per slice,
 * whereas route_two_slice walks the same steps itself and turns failures into lines on standard
 * error. Ids arriving as plain text are checked before they become part of a path.
 */
#include "live/context/router.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/project_names.hpp"
#include "common/tracked/envelope.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"
#include "platform/path_text.hpp"

namespace live::context_route {

namespace {

using common::id_validate::AgentId;

namespace kz = common::kezery;
namespace tracked = common::tracked;
using common::git::TrailerScope;

// Serves both as the name joined to the worktree path for the write and as the path given to the
// commit, so the two can't drift apart.
constexpr std::string_view kLiveFile = "live_context.md";
constexpr std::string_view kLiveWord = "live_context";
constexpr std::string_view kProjectWord = "project_context";
// A slice commit waits on nobody, so it gets the store's write limit: a
// shorter one ends commits on a loaded machine for nothing, leaving the slice
// uncommitted.
constexpr auto kCommitLimit = tracked::kWriteLimit;

// The id becomes a file name here, so callers must have checked it first. Write and commit both
// take the name from this function and so mean the same file: the id "abc" gives "abc.md".
std::string project_file(std::string_view self_id) { return std::string(self_id) + ".md"; }

// Commits one written slice in its worktree, asked for once more first.
common::Status<tracked::TrackedError> commit_slice(tracked::Scope scope, std::string_view name,
                                                   const std::string& file,
                                                   const std::string& subject) {
  // Callers have asked for the worktree already, but prepare_project_folder drops the answer. For
  // a project slice this is where a missing worktree shows, as a failed commit of a file that is
  // already written.
  auto worktree = tracked::ensure_worktree(scope, name);
  if (!worktree) return common::err(std::move(worktree).error());
  // The scope picks the trailer as well as the worktree, and the one file just written is the
  // whole payload named to the commit.
  return tracked::commit_payload(
      *worktree, {file}, subject,
      scope == tracked::Scope::Agent ? TrailerScope::Agent : TrailerScope::Project, kCommitLimit);
}

// The project's folder in the store, made its worktree when that can be had:
// a worktree add refuses a folder that already holds files, so it is asked
// for before the folder is made; without it the folder is a plain one.
common::Result<fs::path, std::error_code> prepare_project_folder(std::string_view project) {
  (void)tracked::ensure_project_worktree(project);
  const fs::path folder = kz::project_worktree_path(project);
  std::error_code ec;
  // A folder that is already there is no error, so this also passes when the worktree call above
  // has made it.
  fs::create_directories(folder, ec);
  if (ec) return common::err(ec);
  return folder;
}

std::string invalid_id(std::string_view id) { return "INVALID_ID:" + std::string(id); }

// One slice written to `target`: through the guard when a source is given,
// else exactly its text.
SliceWriteState write_slice(std::string_view self_id, std::string_view slice,
                            const fs::path& target, const std::string& text,
                            std::optional<std::string_view> source,
                            std::string_view plain_error_step) {
  // The guard's answer is passed on as it is and need not be Written, which is why callers test
  // is_written() before they commit.
  if (source) return write_slice_with_precedence(self_id, slice, target, text, *source);
  auto written = common::atomic_write::atomic_write_string(target, text);
  if (!written) {
    return SliceWriteState::io_error(std::string(plain_error_step) + ": " +
                                     written.error().message());
  }
  return SliceWriteState::written();
}

// The word of a kind in the heading of Self's words.
std::string_view self_words_word(std::string_view kind) {
  // The kind "commune-inbound" gives "commune" in the heading; another kind, such as "signoff",
  // stands there unchanged. The commit subject still carries the full kind.
  if (kind == "commune-inbound") return "commune";
  return kind;
}

// What the live file holds with Self's `words` added as a section after it;
// nothing when a section of the same words is there already (a drop taken up
// again after a failed turn) or the words are empty. An error when the file
// stands there unreadable (a link, one past the bound, a folder): written
// over, it would lose what it holds, or take in its target's bytes.
common::Result<std::optional<std::string>, std::string> with_self_words(const fs::path& live_file,
                                                                        std::string_view kind,
                                                                        std::string_view words) {
  if (words.empty()) return std::optional<std::string>();
  auto read = common::stored_context::read_store_text(live_file);
  // A missing file is the one read error let through: it counts as empty text, so the first words
  // start the file.
  if (!read && read.error() != std::errc::no_such_file_or_directory) {
    return common::err("read live_context.md: " +
                       common::stored_context::unreadable_reason(read.error()));
  }
  const std::string stored = read ? std::move(read).value() : std::string();
  // Only the text after the heading line is compared, so words stored under a "commune" heading
  // are found again when they arrive as a "signoff". A section without a line feed is all heading
  // and can't match.
  for (auto section : self_word_sections(stored)) {
    const auto heading_end = section.find('\n');
    if (heading_end != std::string_view::npos && section.substr(heading_end + 1) == words) {
      return std::optional<std::string>();
    }
  }
  // Trailing space goes first so that exactly one blank line parts old text from new. Stored
  // "A\n\n\n" with the words "B" becomes "A", a blank line, the heading, "B" and a closing line
  // feed; an empty file starts directly with the heading.
  std::string text(common::utf8::trim_end(stored));
  if (!text.empty()) text += "\n\n";
  text += self_words_heading(self_words_word(kind)) + "\n" + std::string(words) + "\n";
  // Checked on the finished text, before anything is written: a file past this bound could not be
  // read back by the next call. A text of exactly the bound still passes.
  if (text.size() > common::stored_context::kMaxStoredFileBytes) {
    return common::err("live_context.md with these words would be longer than " +
                       std::to_string(common::stored_context::kMaxStoredFileBytes) + " bytes");
  }
  return std::optional<std::string>(std::move(text));
}

// The two outcome-returning entry points; without a source, plain writes.
RouteOutcome route_outcome(const AgentId& self_id, std::string_view body, std::string_view kind,
                           std::string_view short_text, std::optional<std::string_view> source) {
  const auto slices = common::envelope::parse_two_slice(body);
  // Both states start as skipped, so a slice the body lacks needs no branch of its own.
  RouteOutcome outcome{SliceWriteState::skipped_no_slice(), SliceWriteState::skipped_no_slice()};
  // Self's own words without tags are no live context to put in place of
  // the stored one: they are added to it, for the Psyche to take in.
  const bool add_words = source == kSourceDirect && !slices.project &&
                         !common::envelope::extract_tag_body(body, "live-context");

  // Each step below is an else-if on the one before, which keeps `worktree` and `added` in scope
  // down to the write and the commit. `added` holds an error, nothing to write, or the full new
  // text; when words are not being added it is simply the slice.
  if (slices.live) {
    if (auto worktree = tracked::ensure_agent_worktree(self_id); !worktree) {
      outcome.live =
          SliceWriteState::io_error("ensure_agent_worktree: " + worktree.error().message());
    } else if (const auto added = add_words
                                      ? with_self_words(*worktree / kLiveFile, kind, *slices.live)
                                      : common::Result<std::optional<std::string>, std::string>(
                                            std::optional<std::string>(*slices.live));
               !added) {
      // The stored file has not been touched at this point, so what it held is still there.
      outcome.live = SliceWriteState::io_error(added.error());
    } else if (!*added) {
      // Empty or already stored words end here without a write or a commit, and the state is no
      // error. A caller that sends the same words again can therefore count them as dealt with.
      outcome.live = SliceWriteState::skipped_no_slice();
    } else {
      outcome.live = write_slice(self_id, "live", *worktree / kLiveFile, **added, source,
                                 "write live_context.md");
      if (outcome.live.is_written()) {
        if (auto committed =
                commit_slice(tracked::Scope::Agent, self_id, std::string(kLiveFile),
                             tracked::compose_commit_subject(kind, self_id, kLiveWord, short_text));
            !committed) {
          // Each message ends in a line feed because both slices may add one to the same string,
          // and the signoff report splits it back into lines.
          outcome.not_committed += "live slice of " + std::string(self_id) + " written to " +
                                   platform::path_utf8(*worktree / kLiveFile) +
                                   ", not committed: " + committed.error().message() + "\n";
        }
      }
    }
  }

  // Runs whatever became of the live slice: a live io_error does not keep the project slice from
  // being stored.
  if (slices.project) {
    // The project follows from Self's id, not from the folder this process runs in, unlike in
    // route_two_slice.
    auto project = common::project_names::resolve_self_project_name_via_info_cwd(self_id);
    if (!project) {
      outcome.project = SliceWriteState::skipped_no_project_name();
    } else if (auto folder = prepare_project_folder(*project); !folder) {
      outcome.project =
          SliceWriteState::io_error("create_dir_all project: " + folder.error().message());
    } else {
      // A project slice is handed on as it came; adding words to stored text happens only for the
      // live file.
      outcome.project = write_slice(self_id, "project", *folder / project_file(self_id),
                                    *slices.project, source, "write project file");
      if (outcome.project.is_written()) {
        if (auto committed = commit_slice(
                tracked::Scope::Project, *project, project_file(self_id),
                tracked::compose_commit_subject(kind, self_id, kProjectWord, short_text));
            !committed) {
          outcome.not_committed += "project slice of " + std::string(self_id) + " for " + *project +
                                   " written to " +
                                   platform::path_utf8(*folder / project_file(self_id)) +
                                   ", not committed: " + committed.error().message() + "\n";
        }
      }
    }
  }
  return outcome;
}

// Both slices get the same error, so any_io_error() is true for a refused id, and no path has been
// built from it.
RouteOutcome refused(std::string_view self_id) {
  return {SliceWriteState::io_error(invalid_id(self_id)),
          SliceWriteState::io_error(invalid_id(self_id))};
}

void report(const std::string& line) {
  // Text and line feed are joined first so that the line goes out in a single call.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

// Leaves out not_committed, so a slice whose commit failed still reads as Written here.
std::string RouteOutcome::debug() const {
  return "RouteOutcome { live: " + live.debug() + ", project: " + project.debug() + " }";
}

// The body "\n  Fixed the parser  \nmore" gives "Fixed the parser": the first line trims to
// nothing and is passed over, and the search stops at the second.
std::string route_short_subject(std::string_view body, std::string_view fallback) {
  // Counted in characters, not bytes, so a subject with multi-byte text can be longer than 80
  // bytes.
  constexpr std::size_t kSubjectChars = 80;
  for (const auto line : common::utf8::split_lines(body)) {
    const std::string_view trimmed = common::utf8::trim(line);
    if (!trimmed.empty()) return std::string(common::utf8::prefix_chars(trimmed, kSubjectChars));
  }
  return std::string(fallback);
}

// Takes an id that is already an AgentId, so there is no refusal on this path.
RouteOutcome route_two_slice_with_precedence(const AgentId& self_id, std::string_view body,
                                             std::string_view kind, std::string_view short_text,
                                             std::string_view source) {
  return route_outcome(self_id, body, kind, short_text, source);
}

RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view body,
                                             std::string_view kind, std::string_view short_text,
                                             std::string_view source) {
  // The check turns the text into an AgentId, the one form route_outcome accepts, so an unchecked
  // id can't get that far.
  const auto id = AgentId::check(self_id);
  if (!id) return refused(self_id);
  return route_outcome(*id, body, kind, short_text, source);
}

RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view body,
                                     std::string_view kind, std::string_view short_text) {
  const auto id = AgentId::check(self_id);
  if (!id) return refused(self_id);
  // Without a source the guard is bypassed and words are never added: an untagged body that parses
  // as a live slice replaces the live file instead of becoming a section in it.
  return route_outcome(*id, body, kind, short_text, std::nullopt);
}

common::Status<std::string> route_two_slice(std::string_view self_id, std::string_view body,
                                            std::string_view kind, std::string_view short_text) {
  // Tested before the general id check so that an empty id gets its own message rather than
  // "INVALID_ID:" with nothing after it.
  if (self_id.empty()) return common::err(std::string("route_two_slice: empty self_id"));
  if (!common::id_validate::validate_id(self_id)) return common::err(invalid_id(self_id));
  const std::string id(self_id);
  const auto slices = common::envelope::parse_two_slice(body);

  // The chain stops at the first step that fails and reports it, then control goes on to the
  // project slice. Only the refusals of the id above return an error.
  if (!slices.live) {
    report("route_two_slice: psyche output missing <live-context> slice for " + id +
           "; preserving existing live_context.md");
  } else if (auto worktree = tracked::ensure_agent_worktree(self_id); !worktree) {
    report("route_two_slice: ensure_agent_worktree(" + id +
           ") failed: " + worktree.error().message() + " (skipping live slot)");
  } else if (auto written =
                 common::atomic_write::atomic_write_string(*worktree / kLiveFile, *slices.live);
             !written) {
    report("route_two_slice: write live_context.md for " + id +
           " failed: " + written.error().message() + " (continuing)");
  } else if (auto committed = commit_slice(
                 tracked::Scope::Agent, self_id, std::string(kLiveFile),
                 tracked::compose_commit_subject(kind, self_id, kLiveWord, short_text));
             !committed) {
    report("route_two_slice: commit_agent_payload for " + id +
           " failed: " + committed.error().message() + " (payload on disk)");
  }

  // A missing project slice passes without a line, where a missing live slice is reported.
  if (!slices.project) return common::Unit{};
  const auto names = common::project_names::derive_current_repo_names();
  if (names.empty()) return common::Unit{};
  // Only the first of the derived names is used; the empty list has returned just above, so
  // front() is valid.
  const std::string& project = names.front();
  auto folder = prepare_project_folder(project);
  if (!folder) {
    report("route_two_slice: create project dir " +
           platform::path_utf8(kz::project_worktree_path(project)) +
           " failed: " + folder.error().message() + " (skipping project slot)");
    return common::Unit{};
  }
  const fs::path file = *folder / project_file(self_id);
  if (auto written = common::atomic_write::atomic_write_string(file, *slices.project); !written) {
    report("route_two_slice: write project file " + platform::path_utf8(file) +
           " failed: " + written.error().message() + " (continuing)");
    // Returns before the commit, since no new file was put in place for it.
    return common::Unit{};
  }
  if (auto committed =
          commit_slice(tracked::Scope::Project, project, project_file(self_id),
                       tracked::compose_commit_subject(kind, self_id, kProjectWord, short_text));
      !committed) {
    report("route_two_slice: commit_project_payload for " + project + "/" + id +
           " failed: " + committed.error().message() + " (payload on disk)");
  }
  return common::Unit{};
}

}  // namespace live::context_route
