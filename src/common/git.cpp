/*
 * Runs git as a child process and gathers its answers into a stamp of machine, project, branch and
 * head commit, which is then written out as event attributes, commit trailers or YAML front
 * matter. Stamp queries go through git_in and give nothing on failure, so an optional field is
 * simply left out, while run_git tells its caller which failure occurred. Child output is checked
 * or repaired as UTF-8 before it is trimmed, because trimming works on decoded characters. The
 * only state shared between calls is the flag that keeps the missing-head warning to one per
 * process.
 */
#include "common/git.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/host.hpp"
#include "platform/spawn.hpp"

namespace common::git {

namespace {

using namespace std::chrono_literals;

// Applies to each git call on its own, so the four calls in stamp_at can together take about two
// seconds.
constexpr std::chrono::milliseconds kQueryLimit = 500ms;
constexpr std::size_t kSubjectLimit = 72;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";
constexpr const char* kNoHeadWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

std::atomic<bool> g_warned_no_head{false};

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not begin with one; `bad` is then how many bytes one replacement
// character stands for (the longest start of a sequence that was valid).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte without a length check, so callers must pass a non-empty view.
  unsigned char lead = b(0);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  // Range of the second byte, narrowed for four leads: E0 needs at least A0 and F0 at least 90 to
  // bar overlong forms, ED stops at 9F to bar surrogates, and F4 stops at 8F to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    // Byte i fits, so the part to replace now covers it. For E2 82 41, bad reaches 2 before 41
    // fails, and decode_lossy writes one U+FFFD and goes on at 41.
    bad = i + 1;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each ill-formed part becomes one U+FFFD.
std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) {
      out += kReplacement;
      // bad is at least 1 here, so the loop moves on even when the very first byte is wrong.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Code point of the well-formed sequence of `len` bytes at the start of `s`.
char32_t code_point(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    // The masks strip the marker bits and keep the payload. C2 A0 gives (02 << 6) | 20 = A0, the
    // no-break space.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s, bad);
    // An ill-formed start ends the trimming and stays in the text.
    if (n == 0 || !is_white_space(code_point(s, n))) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes to the lead of the last character, at most three steps
    // because a sequence has at most four bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = s.substr(start);
    std::size_t n = utf8_sequence(last, bad);
    // The sequence must fill all of `last`; otherwise stray bytes end the text and trimming stops.
    // With "a" followed by E2 80 A9, n is 3, the character is U+2029, and only "a" remains.
    if (n != last.size() || !is_white_space(code_point(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The text before the first line feed, without a carriage return just before it.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  // Without a line feed the text comes back whole, a final carriage return included;
  // trailer_first_line and cap_subject_72 trim that off themselves.
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Keeps a value to a single line, so that a line feed inside it cannot start another trailer.
std::string trailer_first_line(std::string_view s) { return std::string(trim_end(first_line(s))); }

// Same scheme as event_attr_escape: "&" first, then "<", ">" and the double quote.
std::string attr_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the source, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes a value only when it holds a colon, a hash or a double quote, or has a space at either
// end. A backslash alone does not call for quotes, since a plain YAML scalar takes it literally,
// but inside double quotes it starts an escape and so is doubled.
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
std::optional<std::string> last_component(std::string_view path) {
  // Trailing slashes and "/." can alternate, so both are stripped until neither is left: "/a/b/./"
  // becomes "/a/b/.", then "/a/b", and gives "b". "/" ends up empty and gives nothing.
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
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
    // passes and yields UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::filesystem::path current_folder() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  // The error_code overload keeps an unreadable or removed working folder from throwing; "." then
  // stands for it.
  return ec ? std::filesystem::path(".") : here;
}

// Common path of git_in and git_in_unbounded. Failure to run, a timeout, a nonzero exit and
// invalid UTF-8 all give nothing, whereas a successful command that prints nothing gives an empty
// string, so callers can tell the two apart.
std::optional<std::string> query(const std::filesystem::path& dir,
                                 const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit) {
  platform::SpawnRequest request;
  request.program = "git";
  // -C makes git work in `dir` without changing this process's own working folder, which other
  // threads share.
  request.args = {"-C", dir.string()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stderr_mode = platform::OutputMode::Discard;
  request.time_limit = limit;
  auto run = platform::run_captured(request);
  if (!run || run->timed_out || !run->status.success() || !is_valid_utf8(run->out)) {
    return std::nullopt;
  }
  return std::string(trim(run->out));
}

std::optional<std::string> host_name_from_command() {
  platform::SpawnRequest request;
  request.program = "hostname";
  request.stderr_mode = platform::OutputMode::Discard;
  auto run = platform::run_captured(request);
  if (!run || !run->status.success()) return std::nullopt;
  // Unlike query, this repairs ill-formed output instead of refusing it.
  std::string name(trim(decode_lossy(run->out)));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string GitError::message() const {
  switch (kind) {
    case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case Kind::TimedOut: return "git: timed out";
    case Kind::NonZeroExit: return "git: nonzero exit: " + std::string(trim(stderr_text));
    case Kind::Io: return "git: io error: " + io_error.message();
  }
  return {};
}

// Adds no -C, so git works in the process's current folder unless `args` says otherwise. Both
// output streams are decoded lossily, so ill-formed bytes do not turn a successful run into an
// error.
common::Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                              const std::optional<std::string>& stdin_bytes,
                                              std::chrono::milliseconds timeout) {
  platform::SpawnRequest request;
  request.program = "git";
  request.args = args;
  request.input = stdin_bytes;
  request.time_limit = timeout;
  auto run = platform::run_captured(request);
  if (!run) {
    if (run.error().kind == platform::SpawnError::Kind::SpawnFailed) {
      return common::err(GitError::spawn_failed());
    }
    return common::err(GitError::io(run.error().code));
  }
  // Tested before the exit status, so a run that was cut short is reported as TimedOut whatever
  // its status says.
  if (run->timed_out) return common::err(GitError::timed_out());
  if (!run->status.success()) return common::err(GitError::non_zero_exit(decode_lossy(run->err)));
  return std::string(trim(decode_lossy(run->out)));
}

std::optional<std::string> git_in(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args) {
  return query(dir, args, kQueryLimit);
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
    out += attr_escape(value);
    out += '"';
  };
  // machine and project are written even when empty; the other three appear only when set.
  attr("machine", machine);
  attr("project", project);
  if (branch) attr("branch", *branch);
  if (head_sha) attr("head_sha", *head_sha);
  if (head_subject) attr("head_subject", *head_subject);
  return out;
}

Stamp stamp() { return stamp_at(current_folder()); }

Stamp stamp_at(const std::filesystem::path& dir) {
  Stamp s;
  s.machine = hostname();
  std::optional<std::string> project;
  // The project is named after the repository's top folder, then after `dir` itself. For
  // "/w/app/src" in a repository at "/w/app" that is "app"; outside a repository it is "src".
  if (auto top = git_in(dir, {"rev-parse", "--show-toplevel"})) project = last_component(*top);
  if (!project) project = last_component(dir.string());
  s.project = project.value_or("unknown");
  s.head_sha = git_in(dir, {"rev-parse", "HEAD"});
  // With a detached head this prints the word "HEAD", which then becomes the branch;
  // head_branch_or_empty asks symbolic-ref instead and gives an empty string in that case.
  s.branch = git_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (auto subject = git_in(dir, {"log", "-1", "--pretty=%s"})) {
    s.head_subject = cap_subject_72(*subject);
  }
  // exchange returns the old value, so of several threads stamping at once only one prints. The
  // flag is left alone as long as a head commit is found.
  if (!s.head_sha && !g_warned_no_head.exchange(true)) std::fputs(kNoHeadWarning, stderr);
  return s;
}

std::string hostname() {
  // An environment name that is not valid UTF-8 is passed over, while the system's name below is
  // repaired and used unless blank.
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name && is_valid_utf8(name)) {
    return name;
  }
  if (auto name = platform::system_host_name()) {
    std::string trimmed(trim(decode_lossy(*name)));
    if (!trimmed.empty()) return trimmed;
  }
  return host_name_from_command().value_or("unknown");
}

// Lines are joined by line feeds with none after the last, so a caller that appends text must add
// its own. The project line is written for the Agent scope only.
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

std::string cap_subject_72(std::string_view s) {
  std::string_view line = trim(first_line(s));
  // Characters are counted by their first bytes, so a cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the 73rd character: the text is cut just before it and the
    // ellipsis added, so a capped subject has 73 characters. A subject of exactly 72 never gets
    // here and stays whole.
    if (chars == kSubjectLimit) return std::string(line.substr(0, i)) + std::string(kEllipsis);
    ++chars;
  }
  return std::string(line);
}

std::string head_branch_or_empty(const std::filesystem::path& dir) {
  // `git -C ""` would stay in the current folder and answer for it.
  if (dir.empty()) return {};
  // Runs without a time limit, so this can block for as long as git does.
  return git_in_unbounded(dir, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("");
}

std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view base) {
  // The base comes from stored files; only a plain commit id goes to git, so
  // it can never be read as an option or a revision expression.
  if (!is_hex(base)) return std::nullopt;
  // Counts the commits reachable from HEAD but not from the base. An id this repository does not
  // know makes git fail, which gives nothing instead of 0.
  auto count = git_in(dir, {"rev-list", "--count", std::string(base) + "..HEAD"});
  return count ? parse_count(*count) : std::nullopt;
}

std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir) {
  // Compares with the upstream branch as last fetched, since rev-list does not contact the remote.
  // A branch without an upstream gives nothing, which differs from 0, meaning nothing to pull.
  auto count = git_in(dir, {"rev-list", "--count", "HEAD..@{upstream}"});
  return count ? parse_count(*count) : std::nullopt;
}

std::optional<std::uint64_t> commits_since_cwd(std::string_view base) {
  return commits_since(current_folder(), base);
}

std::optional<std::uint64_t> commits_unpulled_cwd() { return commits_unpulled(current_folder()); }

}  // namespace common::git
