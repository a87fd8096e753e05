#include "live/context/signoff_routing.hpp"

#include <algorithm>
#include <cstdio>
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
  return outcome;
}

}  // namespace

RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message) {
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

fs::path kept_signoff_dir(const common::id_validate::AgentId& self_id) {
  return common::kezery::perch_dir(self_id) / "kept-signoff";
}

common::Result<fs::path, std::string> keep_signoff_words(
    const common::id_validate::AgentId& self_id, std::string_view words) {
  const fs::path dir = kept_signoff_dir(self_id);
  if (auto ec = platform::fs::make_private_dirs(dir)) {
    return common::err("cannot make " + platform::path_utf8(dir) + ": " + ec.message());
  }
  const fs::path file = dir / (common::unique_token::unique_token() + ".md");
  if (auto written = common::atomic_write::atomic_write_string(file, words); !written) {
    return common::err("cannot write " + platform::path_utf8(file) + ": " +
                       written.error().message());
  }
  return file;
}

std::size_t route_kept_signoff_words(const common::id_validate::AgentId& self_id) {
  const fs::path dir = kept_signoff_dir(self_id);
  std::vector<fs::path> kept;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = platform::file_name_utf8(it->path());
    if (name.ends_with(".md")) kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end());
  std::size_t waiting = 0;
  for (const auto& file : kept) {
    auto words = common::stored_context::read_store_text(file);
    if (!words) {
      if (words.error() == std::errc::no_such_file_or_directory) continue;  // taken meanwhile
      common::output::warning(
          "kept signoff words at " + platform::path_utf8(file) +
          " are unreadable: " + common::stored_context::unreadable_reason(words.error()));
      ++waiting;
      continue;
    }
    const auto outcome = route_two_slice_signoff(self_id, *words);
    if (outcome.any_io_error()) {
      common::output::warning("the kept signoff words of " + self_id.str() +
                              " could not be stored yet; they wait in " +
                              platform::path_utf8(file));
      ++waiting;
      continue;
    }
    fs::remove(file, ec);
    const std::string line =
        "KEPT_SIGNOFF_STORED:" + self_id.str() + " (" + platform::path_utf8(file) + ")\n";
    std::fputs(line.c_str(), stderr);
  }
  if (waiting == 0) fs::remove(dir, ec);
  return waiting;
}

}  // namespace live::signoff
