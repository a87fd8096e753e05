#include "common/records/git_state.hpp"

// The reading follows git's own steps: the repository is found by walking up
// from the folder (a `.git` folder or file, or a bare repository), bounded by
// GIT_CEILING_DIRECTORIES and file-system boundaries; HEAD and the refs are
// read from loose files and packed-refs; the head commit comes out of the
// object folder. It gives up, and the caller asks git, wherever git could
// answer otherwise or this reading cannot be sure:
//  - an environment naming anything of git's own besides the ceiling folders
//    and where the configuration files are (GIT_DIR, GIT_WORK_TREE,
//    GIT_COMMON_DIR, object folders, a namespace, configuration given in the
//    environment, ...), and SUDO_UID (git then judges ownership by that user);
//  - a repository folder, work tree or `.git` file owned by another user (git
//    then consults safe.directory), or safe.bareRepository set;
//  - a format version other than 0 or 1, or any extensions.* setting (sha256
//    objects, reftable, per-worktree configuration, partial clones, ...);
//  - configuration that changes the answers or that this reading does not
//    follow: core.warnAmbiguousRefs, core.useReplaceRefs, log.showSignature,
//    a log output or commit encoding other than UTF-8, core.bare or
//    core.worktree outside the repository's own file (a file it includes
//    too), core.bare together with core.worktree, an include path of the
//    "~user/" or "%(prefix)" forms, a file git would refuse;
//  - a `.git` file that names no repository (git stops with an error), a
//    HEAD or ref that is a symbolic link, a broken loose ref or packed-refs
//    file, ref names of other worktrees or per-worktree refs among those a
//    short name is checked against, FETCH_HEAD or MERGE_HEAD among them, a
//    HEAD that other refs make ambiguous (refs/heads/HEAD, ...), a chain of
//    symbolic refs past git's depth;
//  - replace refs and a grafts file;
//  - a head commit, or one of its parents, that cannot be found or read
//    whole: behind an alternate object folder, in an index of another
//    version, damaged, a tag in place of a commit, a byte 0 in it;
//  - a commit whose encoding header is not UTF-8 (git re-encodes it).
// The system configuration file is taken at /etc/gitconfig, where a git
// built for the usual prefix reads it.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/base/text_file.hpp"
#include "common/base/utf8.hpp"
#include "common/records/git_config.hpp"
#include "common/records/git_objects.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace common::git_state {

namespace fs = std::filesystem;

namespace {

enum class Tri { No, Yes, Unsure };

constexpr std::size_t kHexLen = 40;
constexpr int kSymrefDepth = 5;

// git's own white space: not the vertical tab or form feed.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_with_hex_id(std::string_view s) {
  return s.size() >= kHexLen && std::all_of(s.begin(), s.begin() + kHexLen, is_hex_digit);
}

std::string rtrim(std::string_view s) {
  while (!s.empty() && git_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && git_space(s.front())) s.remove_prefix(1);
  return s;
}

bool is_utf8_name(std::string_view encoding) {
  const std::string lower = common::utf8::ascii_lower(encoding);
  return lower == "utf-8" || lower == "utf8";
}

fs::file_type type_of(const fs::path& p, bool follow, bool& error) {
  std::error_code ec;
  auto st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  error = ec && st.type() != fs::file_type::not_found;
  return st.type();
}

// Reads a regular file whole; false when it cannot be read or is too long.
bool read_small(const fs::path& p, std::string& out,
                common::text_file::FileKind kind = common::text_file::FileKind::GitFile) {
  return !common::text_file::read_bytes_into(p, kind, out);
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// A ref name as git's check of ref names (one-level names allowed) takes it.
// A name this refuses is left to git rather than called missing.
bool valid_ref_name(std::string_view name) {
  if (name.empty() || name == "@" || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::strchr(" ~^:?*[\\", c) != nullptr) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool pseudoref_syntax(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; });
}

// HEAD as git's check of a repository folder takes it.
Tri valid_head(const fs::path& head) {
  bool error = false;
  const auto type = type_of(head, false, error);
  if (error) return Tri::Unsure;
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return Tri::No;
  if (type != fs::file_type::regular) return Tri::Unsure;
  std::string text;
  if (!read_small(head, text)) return Tri::Unsure;
  std::string_view s(text);
  s = s.substr(0, std::min<std::size_t>(s.find('\0'), 255));
  if (s.starts_with("ref:") && skip_space(s.substr(4)).starts_with("refs/")) return Tri::Yes;
  return starts_with_hex_id(s) ? Tri::Yes : Tri::No;
}

// The folder that holds the objects and shared refs of the repository whose
// own folder is `gitdir`: the one its `commondir` file names, else itself.
std::optional<fs::path> common_dir(const fs::path& gitdir, bool& has_common) {
  const fs::path file = gitdir / "commondir";
  bool error = false;
  const auto type = type_of(file, true, error);
  has_common = false;
  if (error) return std::nullopt;
  if (type == fs::file_type::not_found) return gitdir;
  has_common = true;
  std::string text;
  if (type != fs::file_type::regular || !read_small(file, text) || text.empty())
    return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  const fs::path named = platform::path_from_utf8(text);
  return real_path(named.is_absolute() ? named : gitdir / named);
}

Tri is_git_directory(const fs::path& suspect) {
  const Tri head = valid_head(suspect / "HEAD");
  if (head != Tri::Yes) return head;
  bool has_common = false;
  auto common = common_dir(suspect, has_common);
  if (!common) return Tri::Unsure;
  for (const char* sub : {"objects", "refs"}) {
    bool error = false;
    const auto type = type_of(*common / sub, true, error);
    if (error) return Tri::Unsure;
    if (type == fs::file_type::not_found) return Tri::No;
    if (type != fs::file_type::directory) return Tri::Unsure;
  }
  return Tri::Yes;
}

// --- the environment and the configuration -------------------------------

struct Environment {
  bool unsure = false;
  std::optional<std::string> ceilings, config_global, config_system, config_nosystem, home, xdg;
};

// Variables of git's that change nothing these answers depend on.
bool harmless_git_variable(std::string_view name) {
  for (std::string_view prefix :
       {"GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_SSH", "GIT_SSL_", "GIT_HTTP_", "GIT_CURL_",
        "GIT_TRACE", "GIT_PS1_", "GIT_MERGE_", "GIT_PROXY_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact :
       {"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_ASKPASS", "GIT_TERMINAL_PROMPT",
        "GIT_EXEC_PATH", "GIT_FLUSH", "GIT_ALLOW_PROTOCOL", "GIT_PROTOCOL_FROM_USER"}) {
    if (name == exact) return true;
  }
  return false;
}

Environment read_environment() {
  Environment env;
  for (auto& [name, value] : platform::current_environment()) {
    if (name == "SUDO_UID") env.unsure = true;
    if (name == "HOME") env.home = value;
    if (name == "XDG_CONFIG_HOME") env.xdg = value;
    if (!name.starts_with("GIT_")) continue;
    if (name == "GIT_CEILING_DIRECTORIES") {
      env.ceilings = value;
    } else if (name == "GIT_CONFIG_GLOBAL") {
      env.config_global = value;
    } else if (name == "GIT_CONFIG_SYSTEM") {
      env.config_system = value;
    } else if (name == "GIT_CONFIG_NOSYSTEM") {
      env.config_nosystem = value;
    } else if (!harmless_git_variable(name)) {
      env.unsure = true;
    }
  }
  return env;
}

// The ceiling folders as git takes them: absolute entries only, each
// resolved to its real path until an empty entry, after which they are
// taken as written.
std::vector<std::string> ceiling_list(const std::string& text) {
  std::vector<std::string> out;
  bool after_empty = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    std::string entry =
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (entry.empty()) {
      after_empty = true;
    } else if (entry.front() == '/') {
      if (after_empty) {
        out.push_back(entry);
      } else if (auto real = real_path(platform::path_from_utf8(entry))) {
        out.push_back(platform::path_utf8(*real));
      }
    }
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// The length of the longest ceiling that is a proper ancestor of `path`;
// -1 for none.
long longest_ancestor_length(const std::string& path, const std::vector<std::string>& ceilings) {
  if (path == "/") return -1;
  long best = -1;
  for (const auto& ceil : ceilings) {
    std::size_t len = ceil.size();
    if (len > 0 && ceil[len - 1] == '/') --len;
    if (path.compare(0, len, ceil, 0, len) != 0 || path.size() <= len + 1 || path[len] != '/') {
      continue;
    }
    best = std::max(best, static_cast<long>(len));
  }
  return best;
}

struct Settings {
  bool unsure = false;
  std::string format_version = "0";
  std::optional<bool> bare;
  std::optional<std::string> worktree;
};

void read_config(const fs::path& file, bool own, const std::optional<std::string>& home,
                 Settings& settings, int depth = 0);

// Where an include names its file: "~/" is the home folder, a relative path
// lies beside the including file. Nothing for the forms left to git.
std::optional<fs::path> include_target(const std::string& value, const fs::path& from,
                                       const std::optional<std::string>& home) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with("~")) {
    if (!value.starts_with("~/") || !home) return std::nullopt;
    return platform::path_from_utf8(*home) / platform::path_from_utf8(value.substr(2));
  }
  const fs::path named = platform::path_from_utf8(value);
  return named.is_absolute() ? named : from.parent_path() / named;
}

// Takes the entries of the file `from` into `settings`; `own` for the
// repository's own file, whose format and work-tree settings count.
void take_config(const std::vector<git_config::Entry>& entries, const fs::path& from, bool own,
                 const std::optional<std::string>& home, int depth, Settings& settings) {
  for (const auto& e : entries) {
    const std::string key = e.section + "." + e.name;
    if ((e.section == "include" || e.section == "includeif") && e.name == "path") {
      // An included file matters only through what it sets, so it is read
      // whatever its condition: one that sets nothing of the above changes
      // nothing either way. Its settings never count as the repository's own.
      auto target = e.value ? include_target(*e.value, from, home) : std::nullopt;
      if (!target) {
        settings.unsure = true;
      } else {
        read_config(*target, false, home, settings, depth + 1);
      }
    } else if (e.section == "extensions" || key == "core.warnambiguousrefs" ||
               key == "core.usereplacerefs" || key == "log.showsignature" ||
               key == "safe.barerepository") {
      settings.unsure = true;
    } else if (key == "i18n.logoutputencoding" || key == "i18n.commitencoding") {
      if (!e.value || !is_utf8_name(*e.value)) settings.unsure = true;
    } else if (e.section == "core" && e.subsection.empty() &&
               (e.name == "bare" || e.name == "worktree" || e.name == "repositoryformatversion")) {
      if (!own) {
        if (e.name != "repositoryformatversion") settings.unsure = true;
      } else if (e.name == "bare") {
        settings.bare = git_config::parse_bool(e.value);
        if (!settings.bare) settings.unsure = true;
      } else if (e.name == "worktree") {
        if (!e.value || e.value->empty()) settings.unsure = true;
        settings.worktree = e.value;
      } else {
        if (!e.value) settings.unsure = true;
        settings.format_version = e.value.value_or("");
      }
    }
  }
}

// Reads one configuration file into `settings`. A missing file is no file;
// one that cannot be read or parsed leaves the answers to git.
void read_config(const fs::path& file, bool own, const std::optional<std::string>& home,
                 Settings& settings, int depth) {
  constexpr int kMaxIncludeDepth = 10;
  if (depth > kMaxIncludeDepth) {
    settings.unsure = true;
    return;
  }
  bool error = false;
  const auto type = type_of(file, true, error);
  if (type == fs::file_type::not_found) return;
  if (file == "/dev/null") return;
  std::string text;
  if (error || type != fs::file_type::regular ||
      !read_small(file, text, common::text_file::FileKind::GitRefs)) {
    settings.unsure = true;
    return;
  }
  auto entries = git_config::parse(text);
  if (!entries) {
    settings.unsure = true;
    return;
  }
  take_config(*entries, file, own, home, depth, settings);
}

// --- refs ---------------------------------------------------------------

enum class Kind { Found, Missing, Unsure };

struct Resolved {
  Kind kind = Kind::Missing;
  std::string name;     // the last name reached
  std::string id;       // Found: the object id it holds
  bool symref = false;  // reached through a symbolic ref
};

class Refs {
 public:
  Refs(fs::path gitdir, fs::path commondir)
      : gitdir_(std::move(gitdir)), commondir_(std::move(commondir)) {}

  // The ref `name` followed through symbolic refs. `reading`: a missing ref
  // at the end is Missing (a broken one too, as git counts it not there);
  // otherwise the name reached is given with an empty id.
  Resolved resolve(std::string name, bool reading, bool broken_is_missing) {
    bool symref = false;
    for (int depth = 0; depth < kSymrefDepth; ++depth) {
      Raw raw = read_raw(name);
      if (raw.kind == RawKind::Unsure) return {Kind::Unsure, {}, {}, false};
      if (raw.kind == RawKind::Broken) {
        if (broken_is_missing && reading) return {Kind::Missing, name, {}, symref};
        return {Kind::Unsure, {}, {}, false};
      }
      if (raw.kind == RawKind::Missing) {
        if (reading) return {Kind::Missing, name, {}, symref};
        return {Kind::Found, name, {}, symref};
      }
      if (raw.kind == RawKind::Id) return {Kind::Found, name, raw.value, symref};
      if (!valid_ref_name(raw.value)) return {Kind::Unsure, {}, {}, false};
      name = raw.value;
      symref = true;
    }
    return {Kind::Unsure, {}, {}, false};
  }

  // Whether any ref of `prefix` exists, loose or packed (for refs/replace/).
  Tri any_under(const std::string& prefix) {
    if (!load_packed()) return Tri::Unsure;
    for (const auto& [name, id] : packed_) {
      if (name.starts_with(prefix)) return Tri::Yes;
    }
    std::error_code ec;
    const fs::path folder = commondir_ / platform::path_from_utf8(prefix);
    bool error = false;
    const auto type = type_of(folder, true, error);
    if (error) return Tri::Unsure;
    if (type == fs::file_type::not_found) return Tri::No;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) return Tri::Yes;
    }
    return ec ? Tri::Unsure : Tri::No;
  }

 private:
  enum class RawKind { Id, Symref, Missing, Broken, Unsure };
  struct Raw {
    RawKind kind = RawKind::Missing;
    std::string value;
  };

  bool load_packed() {
    if (packed_loaded_) return !packed_unsure_;
    packed_loaded_ = true;
    const fs::path file = commondir_ / "packed-refs";
    bool error = false;
    const auto type = type_of(file, true, error);
    if (type == fs::file_type::not_found) return true;
    std::string text;
    if (error || type != fs::file_type::regular ||
        !read_small(file, text, common::text_file::FileKind::GitRefs) ||
        (!text.empty() && text.back() != '\n') || text.find('\0') != std::string::npos ||
        text.find('\r') != std::string::npos) {
      packed_unsure_ = true;
      return false;
    }
    std::string_view rest(text);
    bool first = true, after_ref = false;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (first && line.starts_with("# pack-refs with:")) {
        first = false;
        continue;
      }
      first = false;
      if (line.starts_with("^")) {
        if (!after_ref || line.size() != kHexLen + 1 || !starts_with_hex_id(line.substr(1))) {
          packed_unsure_ = true;
          return false;
        }
        after_ref = false;
        continue;
      }
      if (line.size() < kHexLen + 2 || !starts_with_hex_id(line) || line[kHexLen] != ' ') {
        packed_unsure_ = true;
        return false;
      }
      packed_.emplace(std::string(line.substr(kHexLen + 1)),
                      common::utf8::ascii_lower(line.substr(0, kHexLen)));
      after_ref = true;
    }
    return true;
  }

  Raw packed_lookup(const std::string& name) {
    if (!load_packed()) return {RawKind::Unsure, {}};
    auto it = packed_.find(name);
    if (it == packed_.end()) return {RawKind::Missing, {}};
    return {RawKind::Id, it->second};
  }

  Raw read_raw(const std::string& name) {
    // The refs of one worktree, other worktrees' and the special heads are
    // kept apart from the rest by rules this reading leaves to git.
    if (name.starts_with("refs/worktree/") || name.starts_with("refs/bisect/") ||
        name.starts_with("refs/rewritten/") || name.starts_with("main-worktree/") ||
        name.starts_with("worktrees/") || name == "FETCH_HEAD" || name == "MERGE_HEAD") {
      return {RawKind::Unsure, {}};
    }
    const fs::path file =
        (pseudoref_syntax(name) ? gitdir_ : commondir_) / platform::path_from_utf8(name);
    bool error = false;
    const auto type = type_of(file, false, error);
    if (error) return {RawKind::Unsure, {}};
    if (type == fs::file_type::not_found || type == fs::file_type::directory) {
      return packed_lookup(name);
    }
    if (type != fs::file_type::regular) return {RawKind::Unsure, {}};
    std::string text;
    if (!read_small(file, text) || text.find('\0') != std::string::npos) {
      return {RawKind::Unsure, {}};
    }
    const std::string content = rtrim(text);
    std::string_view s(content);
    if (s.starts_with("ref:")) return {RawKind::Symref, std::string(skip_space(s.substr(4)))};
    if (starts_with_hex_id(s) && (s.size() == kHexLen || git_space(s[kHexLen]))) {
      return {RawKind::Id, common::utf8::ascii_lower(s.substr(0, kHexLen))};
    }
    return {RawKind::Broken, {}};
  }

  fs::path gitdir_, commondir_;
  bool packed_loaded_ = false;
  bool packed_unsure_ = false;
  std::map<std::string, std::string, std::less<>> packed_;
};

// The rules by which git expands a short name, as prefix and suffix.
constexpr std::pair<std::string_view, std::string_view> kRules[] = {
    {"", ""},
    {"refs/", ""},
    {"refs/tags/", ""},
    {"refs/heads/", ""},
    {"refs/remotes/", ""},
    {"refs/remotes/", "/HEAD"},
};
constexpr int kRuleCount = 6;

// The shortest name that still names `full` alone, as git shortens it:
// `strict` checks it against every other rule, else only the earlier ones.
// Nothing when a ref checked cannot be read for sure.
std::optional<std::string> shorten(Refs& refs, const std::string& full, bool strict) {
  for (int i = kRuleCount - 1; i > 0; --i) {
    const auto& [prefix, suffix] = kRules[i];
    if (!full.starts_with(prefix) || !full.ends_with(suffix) ||
        full.size() <= prefix.size() + suffix.size()) {
      continue;
    }
    const std::string short_name =
        full.substr(prefix.size(), full.size() - prefix.size() - suffix.size());
    const int to_fail = strict ? kRuleCount : i;
    bool ambiguous = false;
    for (int j = 0; j < to_fail && !ambiguous; ++j) {
      if (j == i) continue;
      const std::string candidate =
          std::string(kRules[j].first) + short_name + std::string(kRules[j].second);
      if (!valid_ref_name(candidate)) continue;
      const Resolved r = refs.resolve(candidate, true, true);
      if (r.kind == Kind::Unsure) return std::nullopt;
      ambiguous = r.kind == Kind::Found;
    }
    if (!ambiguous) return short_name;
  }
  return full;
}

// --- the repository -------------------------------------------------------

struct Repo {
  fs::path gitdir;
  fs::path commondir;
  std::optional<std::string> top_level;
};

// Nothing: unsure. A Repo without a git folder: no repository.
struct Found {
  bool repository = false;
  Repo repo;
};

// Git's search for the repository of `dir`.
std::optional<Found> discover(const fs::path& dir) {
  const Environment env = read_environment();
  if (env.unsure) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  auto physical = real_path(dir);
  if (!physical) return std::nullopt;
  // The walk up goes by "/" separators, which a Windows path also takes, and
  // stops at the root ("/", or a drive's "C:/").
  std::string cur = platform::generic_path_utf8(*physical);
  const std::size_t root_size = platform::generic_path_utf8(physical->root_path()).size();
  const long ceil_offset =
      env.ceilings ? longest_ancestor_length(cur, ceiling_list(*env.ceilings)) : -1;
  auto start_device = platform::fs::file_origin(platform::path_from_utf8(cur));
  if (!start_device) return std::nullopt;

  enum class How { Discovered, Bare } how = How::Discovered;
  fs::path gitdir;
  for (;;) {
    const fs::path candidate = platform::path_from_utf8(cur) / ".git";
    bool error = false;
    const auto type = type_of(candidate, true, error);
    if (error) return std::nullopt;
    std::optional<fs::path> gitfile;
    bool found = false;
    if (type == fs::file_type::regular) {
      std::string text;
      if (!read_small(candidate, text) || !text.starts_with("gitdir: ") ||
          text.find('\0') != std::string::npos) {
        return std::nullopt;
      }
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.size() < 9) return std::nullopt;
      fs::path named = platform::path_from_utf8(text.substr(8));
      if (!named.is_absolute()) named = platform::path_from_utf8(cur) / named;
      if (is_git_directory(named) != Tri::Yes) return std::nullopt;  // git stops here
      auto real = real_path(named);
      if (!real) return std::nullopt;
      gitdir = *real;
      gitfile = candidate;
      found = true;
    } else if (type != fs::file_type::not_found) {
      const Tri is_repo = is_git_directory(candidate);
      if (is_repo == Tri::Unsure) return std::nullopt;
      if (is_repo == Tri::Yes) {
        gitdir = candidate;
        found = true;
      }
    }
    if (found) {
      if ((gitfile && !platform::fs::is_owned_by_current_user(*gitfile)) ||
          !platform::fs::is_owned_by_current_user(cur) ||
          !platform::fs::is_owned_by_current_user(gitdir)) {
        return std::nullopt;
      }
      how = How::Discovered;
      break;
    }
    const Tri bare = is_git_directory(cur);
    if (bare == Tri::Unsure) return std::nullopt;
    if (bare == Tri::Yes) {
      if (!platform::fs::is_owned_by_current_user(cur)) return std::nullopt;
      gitdir = cur;
      how = How::Bare;
      break;
    }
    if (cur.size() <= root_size) return Found{};
    long offset = static_cast<long>(cur.size());
    while (--offset > ceil_offset && cur[static_cast<std::size_t>(offset)] != '/') {
    }
    if (offset <= ceil_offset) return Found{};
    cur.resize(std::max(static_cast<std::size_t>(offset), root_size));
    auto device = platform::fs::file_origin(platform::path_from_utf8(cur));
    if (!device) return std::nullopt;
    if (device->device != start_device->device) return Found{};
  }

  Found out;
  out.repository = true;
  out.repo.gitdir = gitdir;
  bool has_common = false;
  auto common = common_dir(gitdir, has_common);
  if (!common) return std::nullopt;
  out.repo.commondir = *common;

  Settings settings;
  read_config(*common / "config", true, env.home, settings);
  if (!env.config_nosystem || !git_config::parse_bool(*env.config_nosystem).value_or(false)) {
    if (env.config_nosystem && !git_config::parse_bool(*env.config_nosystem)) return std::nullopt;
    if (env.config_system && env.config_system->empty()) return std::nullopt;
    read_config(env.config_system.value_or("/etc/gitconfig"), false, env.home, settings);
  }
  if (env.config_global) {
    if (env.config_global->empty()) return std::nullopt;
    read_config(*env.config_global, false, env.home, settings);
  } else {
    if (env.xdg && !env.xdg->empty()) {
      read_config(platform::path_from_utf8(*env.xdg) / "git" / "config", false, env.home, settings);
    } else if (env.home) {
      read_config(platform::path_from_utf8(*env.home) / ".config" / "git" / "config", false,
                  env.home, settings);
    }
    if (env.home)
      read_config(platform::path_from_utf8(*env.home) / ".gitconfig", false, env.home, settings);
  }
  if (settings.unsure) return std::nullopt;
  if (settings.format_version != "0" && settings.format_version != "1") return std::nullopt;

  // A linked worktree takes neither setting from the shared file.
  const bool bare = !has_common && settings.bare.value_or(false);
  const auto worktree = has_common ? std::nullopt : settings.worktree;
  if (worktree) {
    if (bare) return std::nullopt;  // git warns that the two make no sense together
    auto top = real_path(gitdir / platform::path_from_utf8(*worktree));
    if (!top) return std::nullopt;
    out.repo.top_level = platform::generic_path_utf8(*top);
  } else if (how == How::Discovered && !bare) {
    out.repo.top_level = cur;
  }
  return out;
}

// Whether `data` is a commit git parses: its tree line and parent lines;
// the parents' ids go to `parents`.
bool parse_commit(std::string_view data, std::vector<std::string>* parents) {
  const std::size_t tree_len = 5 + kHexLen;
  if (data.size() <= tree_len + 1 || !data.starts_with("tree ") ||
      !starts_with_hex_id(data.substr(5)) || data[tree_len] != '\n') {
    return false;
  }
  std::size_t at = tree_len + 1;
  const std::size_t parent_len = 7 + kHexLen;
  while (at + parent_len < data.size() && data.substr(at).starts_with("parent ")) {
    if (data.size() <= at + parent_len + 1 || !starts_with_hex_id(data.substr(at + 7)) ||
        data[at + parent_len] != '\n') {
      return false;
    }
    if (parents) parents->push_back(common::utf8::ascii_lower(data.substr(at + 7, kHexLen)));
    at += parent_len + 1;
  }
  return true;
}

std::size_t one_line(std::string_view s) {
  const std::size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

std::size_t without_trailing_space(std::string_view line) {
  std::size_t n = line.size();
  while (n > 0 && git_space(line[n - 1])) --n;
  return n;
}

// What `%s` shows of a commit: the first paragraph of its message, each line
// without its trailing white space, the lines joined by spaces. Nothing when
// git would first re-encode the message.
std::optional<std::string> subject_of(std::string_view data) {
  const std::size_t header_end = data.find("\n\n");
  if (header_end == std::string_view::npos) return std::nullopt;
  std::string_view header = data.substr(0, header_end + 1);
  while (!header.empty()) {
    const std::size_t len = one_line(header);
    const std::string_view line = header.substr(0, len - 1);
    if (line.starts_with("encoding ")) {
      if (!is_utf8_name(line.substr(9))) return std::nullopt;
      break;
    }
    header.remove_prefix(len);
  }
  std::string_view rest = data.substr(header_end + 1);
  for (std::size_t len;
       (len = one_line(rest)) != 0 && without_trailing_space(rest.substr(0, len)) == 0;) {
    rest.remove_prefix(len);
  }
  std::string out;
  for (std::size_t len; (len = one_line(rest)) != 0;) {
    const std::size_t kept = without_trailing_space(rest.substr(0, len));
    if (kept == 0) break;
    if (!out.empty()) out += ' ';
    out.append(rest.substr(0, kept));
    rest.remove_prefix(len);
  }
  return out;
}

std::set<std::string> shallow_commits(const fs::path& commondir, bool& unsure) {
  std::set<std::string> out;
  const fs::path file = commondir / "shallow";
  bool error = false;
  const auto type = type_of(file, true, error);
  if (type == fs::file_type::not_found) return out;
  std::string text;
  if (error || type != fs::file_type::regular ||
      !read_small(file, text, common::text_file::FileKind::GitRefs)) {
    unsure = true;
    return out;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t len = one_line(rest);
    const std::string line = rtrim(rest.substr(0, len));
    rest.remove_prefix(len);
    if (line.empty()) continue;
    if (line.size() != kHexLen || !starts_with_hex_id(line)) {
      unsure = true;
      return out;
    }
    out.insert(common::utf8::ascii_lower(line));
  }
  return out;
}

// The subject of the head commit `id`, as `git log -1 --pretty=%s` shows it;
// nothing when git could answer otherwise.
std::optional<std::string> head_subject(const Repo& repo, Refs& refs, const std::string& id) {
  bool error = false;
  if (type_of(repo.commondir / "info" / "grafts", false, error) != fs::file_type::not_found ||
      error) {
    return std::nullopt;
  }
  if (refs.any_under("refs/replace/") != Tri::No) return std::nullopt;
  git_objects::ObjectStore store(repo.commondir / "objects");
  auto commit = store.read(id);
  if (commit.outcome != git_objects::Outcome::Found ||
      commit.object.type != git_objects::ObjectType::Commit ||
      commit.object.data.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parents;
  if (!parse_commit(commit.object.data, &parents)) return std::nullopt;
  // The walk that shows one commit reads its parents first, and fails on one
  // it cannot read; a shallow commit has none.
  bool unsure = false;
  const auto shallow = shallow_commits(repo.commondir, unsure);
  if (unsure) return std::nullopt;
  if (!shallow.contains(id)) {
    for (const auto& parent : parents) {
      auto p = store.read(parent);
      if (p.outcome != git_objects::Outcome::Found ||
          p.object.type != git_objects::ObjectType::Commit ||
          !parse_commit(p.object.data, nullptr)) {
        return std::nullopt;
      }
    }
  }
  return subject_of(commit.object.data);
}

}  // namespace

std::optional<HeadAnswers> read_head(const fs::path& dir) {
  auto found = discover(dir);
  if (!found) return std::nullopt;
  HeadAnswers answers;
  if (!found->repository) return answers;
  answers.in_repository = true;
  answers.top_level = found->repo.top_level;
  Refs refs(found->repo.gitdir, found->repo.commondir);
  // "HEAD" is looked up by every rule; another ref it could name makes it
  // ambiguous, which git reports in ways left to it.
  for (int i = 1; i < kRuleCount; ++i) {
    const std::string other = std::string(kRules[i].first) + "HEAD" + std::string(kRules[i].second);
    if (refs.resolve(other, true, true).kind != Kind::Missing) return std::nullopt;
  }
  const Resolved head = refs.resolve("HEAD", true, false);
  if (head.kind == Kind::Unsure) return std::nullopt;
  if (head.kind == Kind::Missing) return answers;  // an unborn branch
  answers.head = head.id;
  auto abbrev = shorten(refs, head.name, true);
  if (!abbrev) return std::nullopt;
  answers.abbrev_ref = std::move(abbrev);
  auto subject = head_subject(found->repo, refs, head.id);
  if (!subject) return std::nullopt;
  answers.subject = std::move(subject);
  return answers;
}

std::optional<std::optional<std::string>> read_symbolic_short(const fs::path& dir) {
  auto found = discover(dir);
  if (!found) return std::nullopt;
  if (!found->repository) return std::optional<std::string>();
  Refs refs(found->repo.gitdir, found->repo.commondir);
  const Resolved head = refs.resolve("HEAD", false, false);
  if (head.kind == Kind::Unsure) return std::nullopt;
  if (!head.symref) return std::optional<std::string>();
  auto name = shorten(refs, head.name, false);
  if (!name) return std::nullopt;
  return std::optional<std::string>(std::move(*name));
}

}  // namespace common::git_state
