/*
 * Routes Self's last message into the store as a direct write and reports the result, and looks
 * after words that have to wait for a later try. keep_signoff_words puts such words into a folder
 * under Self's perch; route_kept_signoff_words later sends each file through the same routing and
 * removes those that give no io error. The two share the folder path, the ".md" ending and one
 * check that neither the perch nor the folder is a link. That check comes before files are written
 * or read, and again before each removal.
 */
#include "live/context/signoff_routing.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/output.hpp"
#include "common/base/unique_token.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/tracked/stored_context.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace live::signoff {

namespace fs = std::filesystem;

std::string signoff_short_subject(std::string_view message) {
  return context_route::route_short_subject(message, "signoff");
}

std::string slice_state_label(const SliceWriteState& state) {
  // Every kind but IoError returns its fixed label from the switch; IoError leaves it, because its
  // label needs the state's own text.
  switch (state.kind) {
    case SliceWriteState::Kind::Written: return "written";
    case SliceWriteState::Kind::SkippedNoSlice: return "skipped(no-slice)";
    case SliceWriteState::Kind::SkippedHeldBack: return "skipped(held-back)";
    case SliceWriteState::Kind::SkippedNoProjectName: return "skipped(no-project-name)";
    case SliceWriteState::Kind::IoError: break;
  }
  return "io-error(" + state.text + ")";
}

std::string signoff_route_report(std::string_view self_id, const RouteOutcome& outcome,
                                 SliceForm form) {
  // The form governs the first line only. The failure line below always uses the debug form, so an
  // error is shown that way even when labels were asked for.
  const auto shown = [form](const SliceWriteState& state) {
    return form == SliceForm::Label ? slice_state_label(state) : state.debug();
  };
  const std::string id(self_id);
  std::string lines = "[FILE-DROP] route_two_slice_signoff for " + id +
                      " (signoff; live=" + shown(outcome.live) +
                      ", project=" + shown(outcome.project) + ")\n";
  if (outcome.any_io_error()) {
    lines += "[FILE-DROP] route failed for " + id +
             " (signoff continues): live=" + outcome.live.debug() +
             " project=" + outcome.project.debug() + "\n";
  }
  return lines;
}

namespace {

// Writes the report of a signoff's routing to standard error.
RouteOutcome reported(std::string_view self_id, RouteOutcome outcome) {
  std::string lines = signoff_route_report(self_id, outcome, SliceForm::Label);
  // One warning line per slice that no commit reached.
  for (const auto line : common::utf8::split_lines(outcome.not_committed)) {
    lines += "WARNING: " + std::string(line) + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  // Handed back unchanged, so a caller can still act on the states after they were reported.
  return outcome;
}

}  // namespace

// An id that fails the check is still reported: the router answers with an io error for both
// slices, and the lines name the id as given.
RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message) {
  // The direct source matters for a message without tags: the router adds it to the stored live
  // context as a section instead of replacing what is there.
  return reported(self_id, context_route::route_two_slice_with_precedence(
                               self_id, message, "signoff", signoff_short_subject(message),
                               context_route::kSourceDirect));
}

RouteOutcome route_two_slice_signoff(const common::id_validate::AgentId& self_id,
                                     std::string_view message) {
  return reported(self_id, context_route::route_two_slice_with_precedence(
                               self_id, message, "signoff", signoff_short_subject(message),
                               context_route::kSourceDirect));
}

// The one place where this path is built, so keeping, checking and routing all look at the same
// folder.
fs::path kept_signoff_dir(const common::id_validate::AgentId& self_id) {
  return common::kezery::perch_dir(self_id) / "kept-signoff";
}

namespace {

// Why the folder of kept words may not be used, or nothing when it is a
// folder of Self's own perch (or not there yet, `missing_ok`): the perch
// folder and the folder itself must be no links, so that no words are ever
// written to, read from or removed from a folder elsewhere.
std::optional<std::string> kept_folder_refusal(const common::id_validate::AgentId& self_id,
                                               bool missing_ok) {
  using platform::fs::EntryKind;
  const fs::path perch = common::kezery::perch_dir(self_id);
  const fs::path dir = kept_signoff_dir(self_id);
  // The perch comes first because a link there would lead to a folder elsewhere even when
  // `kept-signoff` itself is a plain folder.
  if (platform::fs::entry_kind(perch) == EntryKind::Link) {
    return platform::path_utf8(perch) + " is a link, not followed";
  }
  switch (platform::fs::entry_kind(dir)) {
    case EntryKind::Folder: return std::nullopt;
    case EntryKind::Missing:
      // Only the first check in keep_signoff_words allows this, since it makes the folder right
      // afterwards.
      if (missing_ok) return std::nullopt;
      return platform::path_utf8(dir) + " is not there";
    case EntryKind::Link: return platform::path_utf8(dir) + " is a link, not followed";
    case EntryKind::Other: return platform::path_utf8(dir) + " is not a folder";
    case EntryKind::Unknown: break;
  }
  // An entry whose kind can't be told is refused like a link, so doubt never counts as permission.
  return platform::path_utf8(dir) + " cannot be looked at";
}

}  // namespace

common::Result<fs::path, std::string> keep_signoff_words(
    const common::id_validate::AgentId& self_id, std::string_view words) {
  const fs::path dir = kept_signoff_dir(self_id);
  if (auto refused = kept_folder_refusal(self_id, true))
    return common::err("cannot keep them: " + *refused);
  if (auto ec = platform::fs::make_private_dirs(dir)) {
    return common::err("cannot make " + platform::path_utf8(dir) + ": " + ec.message());
  }
  // Made a moment ago, or there already: still Self's own.
  if (auto refused = kept_folder_refusal(self_id, false))
    return common::err("cannot keep them: " + *refused);
  // The ending must stay ".md": route_kept_signoff_words passes over other names. It also sorts by
  // name, so the token decides the order in which words are routed.
  const fs::path file = dir / (common::unique_token::unique_token() + ".md");
  if (auto written = common::atomic_write::atomic_write_string(file, words); !written) {
    return common::err("cannot write " + platform::path_utf8(file) + ": " +
                       written.error().message());
  }
  return file;
}

std::size_t route_kept_signoff_words(const common::id_validate::AgentId& self_id) {
  const fs::path dir = kept_signoff_dir(self_id);
  // Having nothing kept is the ordinary case and ends without a warning; the check below would
  // call the missing folder a refusal.
  if (platform::fs::entry_kind(dir) == platform::fs::EntryKind::Missing) return 0;
  if (auto refused = kept_folder_refusal(self_id, false)) {
    // Nothing of Self's waits there: what it holds is not read, stored or
    // removed.
    common::output::warning("kept signoff words of " + self_id.str() +
                            " are not looked for: " + *refused);
    return 0;
  }
  // The names are gathered before the first file is routed, because files are removed along the
  // way and a directory iterator need not behave predictably while its folder changes.
  std::vector<fs::path> kept;
  std::error_code ec;
  // The error_code forms keep a folder that can't be read from throwing out of this call.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = platform::file_name_utf8(it->path());
    if (name.ends_with(".md")) kept.push_back(it->path());
  }
  // Order matters for the result: a later message with a tagged live slice replaces what an
  // earlier one stored, so the newest must come last.
  std::sort(kept.begin(), kept.end());
  std::size_t waiting = 0;
  for (const auto& file : kept) {
    auto words = common::stored_context::read_store_text(file);
    if (!words) {
      // Not counted as waiting, since there is nothing left to route.
      if (words.error() == std::errc::no_such_file_or_directory) continue;  // taken meanwhile
      common::output::warning(
          "kept signoff words at " + platform::path_utf8(file) +
          " are unreadable: " + common::stored_context::unreadable_reason(words.error()));
      ++waiting;
      continue;
    }
    // Routing the same file twice does no harm for untagged words: if an earlier run stored them
    // but did not remove the file, the router finds the same section, skips it, and the file can
    // go.
    const auto outcome = route_two_slice_signoff(self_id, *words);
    // One failed slice keeps the whole file, so the slice that did succeed is routed again next
    // time. A skipped slice is no io error and does not hold the file back.
    if (outcome.any_io_error()) {
      common::output::warning("the kept signoff words of " + self_id.str() +
                              " could not be stored yet; they wait in " +
                              platform::path_utf8(file));
      ++waiting;
      continue;
    }
    // The folder is looked at again before anything in it is removed.
    if (auto refused = kept_folder_refusal(self_id, false)) {
      common::output::warning("kept signoff words of " + self_id.str() + " are left: " + *refused);
      return waiting + 1;
    }
    fs::remove(file, ec);
    const std::string line =
        "KEPT_SIGNOFF_STORED:" + self_id.str() + " (" + platform::path_utf8(file) + ")\n";
    std::fputs(line.c_str(), stderr);
  }
  // Of three files with the second unreadable, the first and third are routed and removed, 1 is
  // returned and the folder stays. With none waiting the folder goes too, but this remove takes
  // only an empty folder, so words kept there in the meantime are not lost.
  if (waiting == 0) fs::remove(dir, ec);
  return waiting;
}

}  // namespace live::signoff
