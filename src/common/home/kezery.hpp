#pragma once
// Where the tool keeps its files: the home folder, its fixed folders, every
// perch folder and standard perch file, and the tracked store's layout.
//
// Nothing is cached outside a FolderCheckScope: each call reads the
// environment and the file system afresh, and a fixed folder that is missing
// is made again (owner-only). A folder that cannot be made, or a home that
// cannot be found, stops the process. Ids and names are joined as single path components unchanged:
// callers pass ids that passed validate_id.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::kezery {

namespace fs = std::filesystem;

// While one lives on this thread, a fixed folder (the home among them) that
// was found or made is not looked at again: a step that builds a path per
// perch checks the home once, not for each path. For one short step of a
// start only; a long-lived loop must see a folder removed meanwhile and make
// it again. Scopes nest: the outermost one's end forgets what was checked.
class FolderCheckScope {
 public:
  FolderCheckScope();
  ~FolderCheckScope();
  FolderCheckScope(const FolderCheckScope&) = delete;
  FolderCheckScope& operator=(const FolderCheckScope&) = delete;
};

fs::path zut_home();
fs::path kezery_dir();
fs::path psyche_dir();
inline fs::path tracked_root() { return psyche_dir(); }
fs::path status_dir();
fs::path pulse_dir();
fs::path bin_dir();

fs::path perch_dir(std::string_view id);
fs::path nested_perch_dir(std::string_view parent_id, std::string_view name);
// The Psyche's perch. It lies in two folders, both put in service and out of
// it together: `<kezery>/<psyche id>`, where senders, commune and signoff
// look and whose inbox takes its messages, and
// `<kezery>/<self id>/nested/<psyche id>`, whose `ready` its wrapper watches.
struct PsychePerch {
  fs::path inbox_side;    // <kezery>/<psyche id>
  fs::path wrapper_side;  // <kezery>/<self id>/nested/<psyche id>
};
PsychePerch psyche_perch(std::string_view self_id, std::string_view psyche_id);
// The names of a perch's record, its in-service marker and the folder of the
// perches nested in it, inside the perch folder.
inline constexpr std::string_view kInfoFileName = "info.json";
inline constexpr std::string_view kReadyFileName = "ready";
inline constexpr std::string_view kNestedFolderName = "nested";
fs::path info_file_at(const fs::path& perch);
fs::path ready_file_at(const fs::path& perch);
fs::path inbox_dir_at(const fs::path& perch);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path inbox_dir(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);

fs::path seed_path();
fs::path agent_worktree_path(std::string_view id);
fs::path tracked_agent_info_path(std::string_view id);
// The name a project has in the tracked store, whose folder and branch
// names keep the rule of ids (ASCII letters, digits, '_' and '-'): the name
// itself when it keeps it, else its first 40 bytes with every other byte as
// '-', then '-' and 16 hex digits of a hash of the whole name, so that
// "site.io" and "site-io" get folders of their own.
std::string store_project_name(std::string_view name);
fs::path project_worktree_path(std::string_view name);
fs::path echo_input_path(std::int64_t epoch);
std::string agent_branch(std::string_view id);
std::string project_branch(std::string_view name);

// Claude Code's folder of per-project session transcripts.
fs::path claude_projects_root();

bool is_worker_perch(std::string_view name);
bool is_psyche_perch_path(const fs::path& path);
bool is_worker_perch_path(const fs::path& path);

std::string to_forward_slash(const fs::path& path);
std::string encode_project_path(const fs::path& path);

}  // namespace common::kezery
