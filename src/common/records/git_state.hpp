#pragma once
// A repository's head as git would report it, read from the files git keeps
// instead of by starting git: a stamp is taken at every hook start and every
// start of git costs about as much as the hook itself.
//
// Each answer must be exactly git's. Where the files leave any doubt (see
// the list at the top of the .cpp) the reading gives nothing and the caller
// asks git.

#include <filesystem>
#include <optional>
#include <string>

namespace common::git_state {

// What the read-only queries of a stamp print, as `git -C <dir> ...` prints
// it: each field holds git's standard output without its final line feed
// when that query would exit 0, and nothing when it would fail.
struct HeadAnswers {
  bool in_repository = false;             // rev-parse --git-dir succeeds
  std::optional<std::string> top_level;   // rev-parse --show-toplevel
  std::optional<std::string> head;        // rev-parse HEAD
  std::optional<std::string> abbrev_ref;  // rev-parse --abbrev-ref HEAD
  std::optional<std::string> subject;     // log -1 --pretty=%s
  bool operator==(const HeadAnswers&) const = default;
};

// The answers for `dir`; nothing when the files do not settle every one.
std::optional<HeadAnswers> read_head(const std::filesystem::path& dir);

// What `git -C <dir> symbolic-ref --short -q HEAD` prints: the outer nothing
// when the files do not settle it, the inner one when git would fail (no
// repository, or a detached head).
std::optional<std::optional<std::string>> read_symbolic_short(const std::filesystem::path& dir);

}  // namespace common::git_state
