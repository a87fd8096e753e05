#include "common/records/git.hpp"

#include <atomic>
#include <cstdio>

#include "common/base/event_escape.hpp"
#include "common/base/utf8.hpp"
#include "common/records/git_state.hpp"
#include "platform/host.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace common::git {

namespace {

constexpr std::size_t kSubjectLimit = 72;
constexpr std::string_view kEllipsis = "\u2026";

// What kept git from answering a stamp's question: nothing (it answered, if
// only that the folder is no repository), it could not be started, or its
// limit ended it.
enum class Trouble { None, NotStarted, TimedOut };

// One text for both troubles, which readers of the warning know; a folder
// that is no repository gets none, as git is not at fault there.
std::string trouble_warning(std::chrono::milliseconds limit) {
  return "WARNING: git unavailable / timed out (>" + std::to_string(limit.count()) +
         "ms); stamping machine+project only\n";
}

std::atomic<bool> g_warned_no_head{false};

// The text before the first line feed, without a carriage return just before it.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string trailer_first_line(std::string_view s) { return std::string(utf8::trim_end(first_line(s))); }

std::string yaml_quote(std::string_view s) {
  if (s.empty()) return {};
  bool quote = s.find_first_of(":#\"") != std::string_view::npos || s.front() == ' ' ||
               s.back() == ' ';
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The last component of a path written with "/", when it names a folder
// (not empty, "." or "..") and is valid UTF-8.
std::optional<std::string> last_component(std::string_view text) {
  // A Windows path may be written with either separator.
  const std::string generic = platform::generic_path_utf8(platform::path_from_utf8(text));
  std::string_view path = generic;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return std::nullopt;
  return std::string(name);
}

bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::filesystem::path current_folder() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : here;
}

// A query's outcome from git's standard output: the trimmed text when it is
// valid UTF-8.
std::optional<std::string> outcome_of(const std::string& out) {
  if (!utf8::is_valid(out)) return std::nullopt;
  return std::string(utf8::trim(out));
}

std::optional<std::string> query(const std::filesystem::path& dir,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit,
                                 Trouble* trouble = nullptr) {
  platform::SpawnRequest request;
  request.program = "git";
  request.args = {"-C", platform::path_utf8(dir)};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stderr_mode = platform::OutputMode::Discard;
  request.time_limit = limit;
  auto run = platform::run_captured(request);
  // Kept once seen: a stamp asks several questions.
  if (trouble && !run && run.error().kind == platform::SpawnError::Kind::SpawnFailed) {
    *trouble = Trouble::NotStarted;
  }
  if (trouble && run && run->timed_out) *trouble = Trouble::TimedOut;
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  return outcome_of(run->out);
}

// The lines of a text, split at line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// The read-only questions a stamp asks.
enum class Question { HeadAll, GitDir, TopLevel, Head, AbbrevRef, Subject };

std::vector<std::string> args_of(Question q) {
  switch (q) {
    case Question::HeadAll: return {"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"};
    case Question::GitDir: return {"rev-parse", "--git-dir"};
    case Question::TopLevel: return {"rev-parse", "--show-toplevel"};
    case Question::Head: return {"rev-parse", "HEAD"};
    case Question::AbbrevRef: return {"rev-parse", "--abbrev-ref", "HEAD"};
    case Question::Subject: return {"log", "-1", "--pretty=%s"};
  }
  return {};
}

// What the query would have given had git answered it, from the answers
// read out of the repository's files.
std::optional<std::string> answer_from_files(const git_state::HeadAnswers& a, Question q) {
  auto line = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return outcome_of(*v + "\n");
  };
  switch (q) {
    case Question::HeadAll:
      if (!a.top_level || !a.head || !a.abbrev_ref) return std::nullopt;
      return outcome_of(*a.top_level + "\n" + *a.head + "\n" + *a.abbrev_ref + "\n");
    case Question::GitDir:
      return a.in_repository ? std::optional<std::string>(".git") : std::nullopt;
    case Question::TopLevel: return line(a.top_level);
    case Question::Head: return line(a.head);
    case Question::AbbrevRef: return line(a.abbrev_ref);
    case Question::Subject: return line(a.subject);
  }
  return std::nullopt;
}

// The stamp of `dir` from the answers `ask_with` gives; it notes in its
// second argument what kept git from answering, if anything did.
template <typename Ask>
Stamp stamp_from(Ask&& ask_with, const std::filesystem::path& dir,
                 std::chrono::milliseconds limit) {
  Trouble trouble = Trouble::None;
  auto ask = [&](Question q) { return ask_with(q, &trouble); };
  Stamp s;
  s.machine = hostname();
  // A folder that is no repository, or one without a commit yet, has no head
  // to stamp and is no fault: only a git that did not answer is told.
  auto finish = [&] {
    if (!s.head_sha && trouble != Trouble::None && !g_warned_no_head.exchange(true)) {
      std::fputs(trouble_warning(limit).c_str(), stderr);
    }
    return s;
  };
  auto from_folder = [&] { return last_component(platform::path_utf8(dir)).value_or("unknown"); };
  // Every hook start that stamps pays for each start of git, so the usual
  // answers take two: in a repository with a head commit one run names the
  // top folder, the head and the branch; outside any repository one more run
  // says so. Anything else (no head commit yet, a bare repository, a run cut
  // off by its limit) asks each question apart, as the answers may differ.
  if (auto all = ask(Question::HeadAll)) {
    const auto parts = lines_of(*all);
    if (parts.size() == 3) {
      s.project = last_component(parts[0]).value_or(from_folder());
      s.head_sha = std::string(parts[1]);
      s.branch = std::string(parts[2]);
      if (auto subject = ask(Question::Subject)) s.head_subject = cap_subject_72(*subject);
      return finish();
    }
  } else if (trouble != Trouble::TimedOut && !ask(Question::GitDir) &&
             trouble != Trouble::TimedOut) {
    s.project = from_folder();
    return finish();
  }
  std::optional<std::string> project;
  if (auto top = ask(Question::TopLevel)) project = last_component(*top);
  if (!project) project = last_component(platform::path_utf8(dir));
  s.project = project.value_or("unknown");
  s.head_sha = ask(Question::Head);
  s.branch = ask(Question::AbbrevRef);
  if (auto subject = ask(Question::Subject)) s.head_subject = cap_subject_72(*subject);
  return finish();
}

std::optional<std::string> host_name_from_command() {
  platform::SpawnRequest request;
  request.program = "hostname";
  request.stderr_mode = platform::OutputMode::Discard;
  auto run = platform::run_captured(request);
  if (!run || !run->status.success()) return std::nullopt;
  std::string name(utf8::trim(utf8::lossy(run->out)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string GitError::message() const {
  switch (kind) {
    case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case Kind::TimedOut: return "git: timed out";
    case Kind::NonZeroExit: return "git: nonzero exit: " + std::string(utf8::trim(stderr_text));
    case Kind::Io: return "git: io error: " + io_error.message();
  }
  return {};
}

common::Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                              const std::optional<std::string>& stdin_bytes,
                                              std::chrono::milliseconds timeout) {
  auto run = run_git_with_env(args, stdin_bytes, timeout, {});
  if (!run) return common::err(std::move(run).error());
  return std::move(run->out);
}

common::Result<GitOutput, GitError> run_git_with_env(const std::vector<std::string>& args,
                                                     const std::optional<std::string>& stdin_bytes,
                                                     std::chrono::milliseconds timeout,
                                                     const std::vector<platform::EnvChange>& env) {
  platform::SpawnRequest request;
  request.program = "git";
  request.args = args;
  request.env = env;
  request.input = stdin_bytes;
  request.time_limit = timeout;
  auto run = platform::run_captured(request);
  if (!run) {
    if (run.error().kind == platform::SpawnError::Kind::SpawnFailed) {
      return common::err(GitError::spawn_failed());
    }
    return common::err(GitError::io(run.error().code));
  }
  if (run->timed_out) return common::err(GitError::timed_out());
  if (!run->status.success()) return common::err(GitError::non_zero_exit(utf8::lossy(run->err)));
  return GitOutput{std::string(utf8::trim(utf8::lossy(run->out))), utf8::lossy(run->err)};
}

std::optional<std::string> git_in(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  return query(dir, args, limit);
}

std::optional<std::string> git_in_unbounded(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args) {
  return query(dir, args, std::nullopt);
}

std::string Stamp::event_attrs() const {
  std::string out;
  auto attr = [&](std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += event_escape::event_attr_escape(value);
    out += '"';
  };
  attr("machine", machine);
  attr("project", project);
  if (branch) attr("branch", *branch);
  if (head_sha) attr("head_sha", *head_sha);
  if (head_subject) attr("head_subject", *head_subject);
  return out;
}

Stamp stamp(std::chrono::milliseconds limit) { return stamp_at(current_folder(), limit); }

Stamp stamp_at(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  // Read from the repository's files where they settle every answer: a
  // stamp is taken at every hook start, and each start of git costs about
  // what the whole hook does. The answers go through the same steps as git's.
  if (auto answers = git_state::read_head(dir)) {
    return stamp_from([&](Question q, Trouble*) { return answer_from_files(*answers, q); }, dir,
                      limit);
  }
  return stamp_from_git(dir, limit);
}

Stamp stamp_from_git(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  return stamp_from(
      [&](Question q, Trouble* trouble) { return query(dir, args_of(q), limit, trouble); }, dir,
      limit);
}

std::string hostname() {
  if (auto name = platform::system_host_name()) {
    std::string trimmed(utf8::trim(utf8::lossy(*name)));
    if (!trimmed.empty()) return trimmed;
  }
  return host_name_from_command().value_or("unknown");
}

std::string commit_trailers(const Stamp& stamp, TrailerScope scope) {
  std::string out = "Machine: " + trailer_first_line(stamp.machine);
  auto line = [&](std::string_view key, std::string_view value) {
    out += '\n';
    out += key;
    out += trailer_first_line(value);
  };
  if (scope == TrailerScope::Agent) line("Project: ", stamp.project);
  if (stamp.branch) line("Branch: ", *stamp.branch);
  if (stamp.head_sha) line("Head-SHA: ", *stamp.head_sha);
  if (stamp.head_subject) line("Head-Subject: ", *stamp.head_subject);
  return out;
}

std::string yaml_frontmatter(const Stamp& stamp) {
  std::string out = "---\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += yaml_quote(value);
    out += '\n';
  };
  line("machine", stamp.machine);
  line("project", stamp.project);
  if (stamp.branch) line("branch", *stamp.branch);
  if (stamp.head_sha) line("head_sha", *stamp.head_sha);
  if (stamp.head_subject) line("head_subject", *stamp.head_subject);
  out += "---\n";
  return out;
}

std::string cap_subject_72(std::string_view s) { return cap_first_line(s, kSubjectLimit); }

std::string cap_first_line(std::string_view s, std::size_t max_chars) {
  std::string_view line = utf8::trim(first_line(s));
  // Characters are counted by their first bytes, so a cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(line.substr(0, i)) + std::string(kEllipsis);
    ++chars;
  }
  return std::string(line);
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string head_branch_or_empty(const std::filesystem::path& dir) {
  // `git -C ""` would stay in the current folder and answer for it.
  if (dir.empty()) return {};
  if (auto read = git_state::read_symbolic_short(dir)) {
    if (!*read) return {};
    return outcome_of(**read + "\n").value_or("");
  }
  return git_in_unbounded(dir, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("");
}

std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view base,
                                           std::chrono::milliseconds limit) {
  // The base comes from stored files; only a plain commit id goes to git, so
  // it can never be read as an option or a revision expression.
  if (!is_hex(base)) return std::nullopt;
  auto count = git_in(dir, {"rev-list", "--count", std::string(base) + "..HEAD"}, limit);
  return count ? parse_count(*count) : std::nullopt;
}

std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir,
                                              std::chrono::milliseconds limit) {
  auto count = git_in(dir, {"rev-list", "--count", "HEAD..@{upstream}"}, limit);
  return count ? parse_count(*count) : std::nullopt;
}

std::optional<std::uint64_t> commits_since_cwd(std::string_view base,
                                               std::chrono::milliseconds limit) {
  return commits_since(current_folder(), base, limit);
}

std::optional<std::uint64_t> commits_unpulled_cwd(std::chrono::milliseconds limit) {
  return commits_unpulled(current_folder(), limit);
}

}  // namespace common::git
