#include "live/commands/fork.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/id_validate.hpp"
#include "common/base/output.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perch_pid.hpp"
#include "common/home/perch_register.hpp"
#include "common/home/perches.hpp"
#include "common/home/project_names.hpp"
#include "common/records/git.hpp"
#include "common/records/types.hpp"
#include "common/tracked/kezery_tracked.hpp"
#include "common/tracked/stored_context.hpp"
#include "common/tracked/tracked.hpp"
#include "live/commands/startable_id.hpp"
#include "platform/path_text.hpp"

namespace live::fork {

namespace {

namespace fs = std::filesystem;
namespace kz = common::kezery;
namespace tracked = common::tracked;

constexpr std::string_view kContext = "live_context.md";
constexpr std::string_view kMemformat = "memformat.xml";

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
}

std::optional<std::string> current_branch() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  std::string branch = common::git::head_branch_or_empty(ec ? fs::path() : here);
  if (branch.empty()) return std::nullopt;
  return branch;
}

// The new Self's perch in the calling session; the text of an error when it
// cannot be put in service.
std::optional<std::string> attach_self(std::string_view new_id) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return common::perch_register::register_perch(
      new_id, common::perch_register::kListenMode,
      common::types::PidValue::text(std::string(common::perch_pid::kBusyPid)),
      common::perch_register::calling_session_id(), common::types::PerchState::Live,
      ec ? std::nullopt : std::optional(platform::path_utf8(here)));
}

// A file of the store copied byte for byte as its readers read it: a link
// in its place (which would carry the file it points to into the new
// agent's store) or a file past the bound is not copied.
common::Status<std::string> copy_stored(const fs::path& from, const fs::path& to) {
  auto bytes = common::stored_context::read_store_bytes(from);
  if (!bytes) return common::err(common::stored_context::unreadable_reason(bytes.error()));
  if (auto written = common::atomic_write::atomic_write_string(to, *bytes); !written) {
    return common::err(written.error().message());
  }
  return common::Unit{};
}

}  // namespace

common::Status<std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  namespace idv = common::id_validate;
  if (auto ok = idv::validate_id(src); !ok) {
    return common::err("INVALID_SRC:" + std::string(src) + " (" + ok.error() + ")");
  }
  // Checked here, before anything is printed or written: an id that cannot be
  // started would get its copy and then fail at the start.
  if (auto ok = live::startable_id::check(new_id); !ok) {
    return common::err("INVALID_NEW_ID:" + std::string(new_id) + " (" + ok.error() + ")");
  }
  if (src == new_id) {
    return common::err("INVALID_FORK:" + std::string(src) + " src and new_id must differ");
  }
  if (tracked::path_exists(kz::info_file(new_id))) {
    return common::err("COLLISION:" + std::string(new_id) +
                       " already has a perch (use a different new_id)");
  }

  // The store may be made here for the first time; a failure shows in what follows.
  (void)tracked::ensure_agent_worktree(src);
  (void)tracked::ensure_agent_worktree(new_id);

  const fs::path src_dir = kz::agent_worktree_path(src);
  const fs::path new_dir = kz::agent_worktree_path(new_id);
  const fs::path src_context = src_dir / kContext;
  const fs::path new_context = new_dir / kContext;
  if (!tracked::path_exists(src_context)) {
    return common::err("NO_CONTEXT:" + std::string(src) + " (no agents/" + std::string(src) +
                       "/live_context.md \u2014 nothing to fork)");
  }
  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (auto copied = copy_stored(src_context, new_context); !copied) {
    return common::err("COPY_FAILED:" + platform::path_utf8(src_context) + " -> " +
                       platform::path_utf8(new_context) + " (" + copied.error() + ")");
  }

  bool memformat_copied = false;
  const fs::path src_memformat = src_dir / kMemformat;
  if (tracked::path_exists(src_memformat)) {
    auto copied = copy_stored(src_memformat, new_dir / kMemformat);
    memformat_copied = copied.ok();
    if (!copied) print_line("[fork] memformat copy failed (non-fatal): " + copied.error());
  }

  const bool recorded = common::kezery_tracked::bump_tracked_agent_info(
      new_id, "commune", common::project_names::derive_current_repo_names(), current_branch());

  std::vector<std::string> files{std::string(kContext)};
  if (memformat_copied) files.emplace_back(kMemformat);
  if (recorded) files.emplace_back("info.json");
  const std::string subject = tracked::compose_commit_subject(
      "context-save", new_id, memformat_copied ? "memformat" : "live_context", "fork");
  if (auto done = tracked::commit_agent_payload(new_id, files, subject); !done) {
    print_line("[fork] tracked commit failed for " + std::string(new_id) +
               " (payload still on disk): " + done.error().message());
  }
  return common::Unit{};
}

int run_fork(const cli::live_cmd::Fork& command, const start_agent::StartAgent& start) {
  if (auto done = fork_files_only(command.src, command.new_id); !done) {
    print_line(done.error());
    return 1;
  }
  common::output::kez_status("\u2713", "FORKED:" + command.src + " -> " + command.new_id);
  // The new wrapper's first look for its Self comes before the session can
  // start a listener for it, and a Self it finds missing ends it.
  if (auto failed = attach_self(command.new_id)) {
    print_line("NO_PERCH:" + command.new_id + " could not be put in service: " + *failed);
    return 1;
  }
  const int status = start(command.new_id, command.period);
  // Nothing runs for this Self now: its perch must not pass for a live one.
  if (status != 0) common::perches::soft_stop_perch(kz::perch_dir(command.new_id));
  return status;
}

}  // namespace live::fork
