#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>

#include "common/base/output.hpp"
#include "platform/path_text.hpp"

namespace cli {

namespace {

// ---------------------------------------------------------------------------
// The command definition as data.

enum class ArgKind {
  Positional,      // one word, in order
  TrailingWords,   // every remaining word, also ones that begin with "-"
  Option,          // --name VALUE or --name=VALUE
  Flag,            // --name
};

enum class ValueType { Text, U64, U32, Path };

struct ArgSpec {
  std::string_view id;
  ArgKind kind;
  ValueType type = ValueType::Text;
  bool required = false;
  std::string_view default_value{};  // empty: none
  std::string_view help{};
  std::string_view excludes{};       // id of a flag this one cannot be given with
  char short_name = 0;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::string_view alias{};
  std::vector<ArgSpec> args;
};

ArgSpec pos(std::string_view id, bool required = true, std::string_view help = {}) {
  return {id, ArgKind::Positional, ValueType::Text, required, {}, help};
}
ArgSpec pos_num(std::string_view id, ValueType type) {
  return {id, ArgKind::Positional, type, true};
}
ArgSpec pos_default(std::string_view id, std::string_view default_value) {
  return {id, ArgKind::Positional, ValueType::Text, false, default_value};
}
ArgSpec opt(std::string_view id, std::string_view help = {}, ValueType type = ValueType::Text) {
  return {id, ArgKind::Option, type, false, {}, help};
}
ArgSpec flag(std::string_view id, std::string_view help = {}, std::string_view excludes = {}) {
  return {id, ArgKind::Flag, ValueType::Text, false, {}, help, excludes};
}
ArgSpec words(std::string_view id) { return {id, ArgKind::TrailingWords}; }

constexpr std::string_view kVerboseHelp =
    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
    "line per agent";

const std::vector<CommandSpec>& top_level_specs() {
  static const std::vector<CommandSpec> specs = {
      {"setup",
       "Register a perch (listener inbox)",
       false,
       {},
       {pos("id"), pos_default("mode", "listen")}},
      {"poll",
       "Poll for incoming messages",
       false,
       {},
       {pos("id"),
        pos_default("mode", "listen"),
        flag("setup"),
        flag("live"),
        flag("psyche"),
        {"timeout", ArgKind::Option, ValueType::U64, false, "500",
         "TCP accept timeout in milliseconds (default: 500)"},
        opt("session_id",
            "Use this session ID instead of generating one (accepts Claude Code UUID)"),
        opt("pulse_interval",
            "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with "
            "no message",
            ValueType::U64),
        flag("once",
             "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). "
             "Default behavior is stream mode (long-running, one <EVENT> line per delivery)")}},
      {"send",
       "Send a message to a target perch (fire-and-forget)",
       false,
       "deliver",
       {pos("target"), pos("from", false),
        opt("reply_to", "Reply to a sender (formerly standalone reply command)"),
        flag("deferred",
             "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")}},
      {"ring",
       "Send a message and wait for reply (alias: ask)",
       false,
       "ask",
       {pos("target"), pos("from", false)}},
      {"list",
       "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
       "the full info.json dump and pending counts. Use --all to include offline, --offline for "
       "offline-only, --here to filter by current repo (matched via info.json.project_history "
       "overlap)",
       false,
       {},
       {flag("all", "Include offline perches alongside online ones"),
        flag("offline", "Show only offline perches (mutually exclusive with --all)", "all"),
        flag("here", "Filter perches by current-cwd repo-name overlap (project_history)"),
        flag("verbose", kVerboseHelp)}},
      {"whoami", "Identify which active perch belongs to this session", false, {}, {}},
      {"stop", "Stop a perch or all perches", false, {}, {pos("id", false), flag("all")}},
      {"cleanup-session", "Clean up a session", false, {}, {pos("session_id", false)}},
      {"vrd-setup", "Set up VRD workflow", false, {}, {}},
      {"reboot", "Reboot an agent", false, {}, {pos("id", false)}},
      {"signoff",
       "Deprecated: use `live signoff` instead",
       true,
       {},
       {pos("id"), pos("has_psyche", false)}},
      {"stash", "Deprecated: use signoff instead", true, {}, {pos("id"), pos("has_psyche", false)}},
      {"reply",
       "Deprecated: use `send --reply-to` instead",
       true,
       {},
       {pos("sender"), pos("my_id", false)}},
      {"session-resume", "Resume a session", false, {}, {}},
      {"plugin-session-start",
       "Plugin SessionStart hook handler (env var injection + session-resume)",
       false,
       {},
       {}},
      {"live", "Live agent subcommands", false, {}, {}},
      {"new-alarm",
       "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
       "relocated under $KEZ because the Self listener owns firing. See Phase 18.7)",
       false,
       {},
       {pos("self_id"), pos("time_spec"),
        opt("message_file",
            "Optional path to a file whose contents are used as the alarm body. Takes precedence "
            "over stdin when set. Positional message args still win over both (MSYS-safe "
            "transports, D-14)",
            ValueType::Path),
        words("message")}},
      {"version-remind",
       "DEPRECATED: 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop risk "
       "(sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained "
       "for any in-flight invocations from older block payloads; do NOT advertise. Future "
       "cleanup: full removal in a later milestone",
       true,
       {},
       {pos("old", true,
            "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
            "`old` value from the <zut-version-changelog> block Claude received \u2014 the "
            "subcommand has no way to infer it otherwise")}},
      {"hook-subagent-start",
       "Hidden: SubagentStart hook handler (reads stdin JSON)",
       true,
       {},
       {}},
      {"hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)", true, {}, {}},
      {"list-working", "List active working perches", false, {}, {pos("self_id", false)}},
      {"_psyche-wrapper",
       "Hidden: Psyche wrapper loop (spawned by live start)",
       true,
       {},
       {pos("self_id"), pos_num("period", ValueType::U64), pos_num("gen", ValueType::U32),
        pos("session_name")}},
      {"_spine-wrapper",
       "Hidden: Spine wrapper loop (spawned by boot-spine)",
       true,
       {},
       {pos("spine_id"), pos("touch_id")}},
      {"_touch-wrapper",
       "Hidden: Touch health-check loop (spawned by Spine wrapper)",
       true,
       {},
       {pos("spine_id"), pos("touch_id")}},
      {"hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)", true, {}, {}},
      {"hook-idle",
       "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
       true,
       {},
       {}},
      {"hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", true, {}, {}},
      {"doctor",
       "Run diagnostic checks on kez/zut health",
       false,
       {},
       {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}},
      {"_echo-commune",
       "Hidden: summarise what Self's session wrote since the last commune and send it to "
       "the Psyche (started by the Psyche wrapper on its idle cadence, on Self's request after "
       "a clear or compact, and when Self's session is gone)",
       true,
       {},
       {flag("force",
             "Run though the idle cadence did not call for it (no claim on its idle notice), and "
             "summarise even when nothing new was written"),
        flag("forward_to_self", "Send the summary to Self's inbox as well as to the Psyche"),
        pos("session_uuid"), pos("self_id"), pos("psyche_id")}},
      {"hook-stop", "Hidden: Stop hook handler (reads stdin JSON)", true, {}, {}},
  };
  return specs;
}

const std::vector<CommandSpec>& live_specs() {
  static const std::vector<CommandSpec> specs = {
      {"start", "Start a live agent", false, {},
       {pos("id"), opt("period", {}, ValueType::U64)}},
      {"stop", "Stop a live agent or all live agents", false, {},
       {pos("id", false), flag("all")}},
      {"list",
       "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for "
       "the full info.json dump and pending counts. Use --all to include offline, --offline for "
       "offline-only, --here to filter by current repo",
       false, {},
       {flag("all", "Include offline live agents alongside online ones"),
        flag("offline", "Show only offline live agents (mutually exclusive with --all)", "all"),
        flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)"),
        flag("verbose", kVerboseHelp)}},
      {"commune", "Send a communal update (reads message body from stdin)", false, {},
       {pos("self_id", false)}},
      {"pulse-wait", "Wait for a pulse", false, {}, {pos_num("seconds", ValueType::U64)}},
      {"list-psyches", "List psyche processes", false, {}, {}},
      {"psyche-download", "Download psyche state", false, {}, {pos("self_id", false)}},
      {"clear-psyche", "Clear psyche state", false, {}, {pos("self_id", false)}},
      {"suppress-drift",
       "Write a per-(self_id, project) drift suppression marker so future psyche-download "
       "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)",
       false, {}, {pos("self_id"), pos("project")}},
      {"revive", "Revive a live agent", false, {},
       {pos("id"), opt("period", {}, ValueType::U64)}},
      {"boot-spine", "Start the Spine supervisor", false, {}, {pos("id")}},
      {"signoff", "Graceful signoff with INIT_SIGNOFF", false, {},
       {pos("id"), pos("has_psyche", false),
        {"message", ArgKind::Option, ValueType::Text, false, {},
         "Optional final commune message bundled with signoff", {}, 'm'}}},
      {"amend-signoff", "Amend Psyche context after signoff with additional notes", false, {},
       {pos("self_id"), words("message")}},
      {"fork",
       "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
       "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
       "validated against id_validate regex",
       false, {},
       {pos("src", true,
            "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
        pos("new_id", true, "New agent ID \u2014 must not already have an kezery perch"),
        opt("period", {}, ValueType::U64)}},
      {"pick-spec",
       "Build an AskUserQuestion-ready JSON spec for /zut:live no-arg picker. Without --resolve, "
       "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
       "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
       "name",
       false, {},
       {opt("resolve",
            "Resolve a user-typed agent name against project + kezery state. When set, output "
            "kind is \"resolve\" instead of auto/pick/prompt-new")}},
  };
  return specs;
}

std::string upper(std::string_view id) {
  std::string s(id);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string long_name(std::string_view id) {
  std::string s = "--";
  for (char c : id) s += c == '_' ? '-' : c;
  return s;
}

// ---------------------------------------------------------------------------
// Whole numbers: decimal digits with an optional leading "+", nothing else.

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CLI::Validator whole_number_validator(ValueType type) {
  const bool u32 = type == ValueType::U32;
  return CLI::Validator(
      [u32](std::string& text) -> std::string {
        bool ok = u32 ? parse_whole<std::uint32_t>(text).has_value()
                      : parse_whole<std::uint64_t>(text).has_value();
        if (ok) return {};
        return "invalid value '" + text + "': expected a whole number from 0 to " +
               (u32 ? std::to_string(std::numeric_limits<std::uint32_t>::max())
                    : std::to_string(std::numeric_limits<std::uint64_t>::max()));
      },
      "");
}

// ---------------------------------------------------------------------------
// Help layout: subcommands are listed by their own name only, never with
// their hidden aliases.

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
    return out.str();
  }
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace

// ---------------------------------------------------------------------------
// The command tree: the parser's definition plus, for each command level, the
// options that carry each argument id.

class CommandTree {
 public:
  struct BoundArg {
    const ArgSpec* spec;
    CLI::Option* option;
  };
  struct Level {
    const CommandSpec* spec = nullptr;  // null for the root
    std::vector<BoundArg> args;
  };

  // The whole tree; with `focus` (a top-level name or alias, and for `live`
  // one of its subcommands in `live_focus`) only that command gets its
  // arguments and subcommands: a start of the tool parses one command, and
  // building the rest of the tree would be most of its work.
  explicit CommandTree(std::string_view focus = {}, std::string_view live_focus = {})
      : root_(std::make_unique<CLI::App>(std::string(kAbout), std::string(kToolName))) {
    auto formatter = std::make_shared<HelpFormatter>();
    root_->formatter(formatter);
    root_->set_version_flag("-V,--version", std::string(kToolName) + " " + std::string(kVersion),
                            "Print version");
    root_->set_help_flag("-h,--help", "Print help");
    // At most one subcommand, so that the words after `help` or after a
    // subcommand's own arguments are never taken for a sibling subcommand.
    root_->require_subcommand(0, 1);
    levels_[root_.get()] = Level{};
    const CommandSpec* only = focus.empty() ? nullptr : find(top_level_specs(), focus);
    for (const auto& spec : top_level_specs()) {
      if (only != nullptr && &spec != only) continue;
      CLI::App* app = add_command(*root_, spec);
      if (spec.name == "live") {
        live_ = app;
        app->require_subcommand(0, 1);
        const CommandSpec* live_only = live_focus.empty() ? nullptr : find(live_specs(), live_focus);
        for (const auto& live_spec : live_specs()) {
          if (live_only == nullptr || &live_spec == live_only) add_command(*app, live_spec);
        }
        if (live_only == nullptr) add_help_command(*app);
      }
    }
    if (only == nullptr) add_help_command(*root_);
  }

  static const CommandSpec* find(const std::vector<CommandSpec>& specs, std::string_view word) {
    for (const auto& spec : specs) {
      if (spec.name == word || (!spec.alias.empty() && spec.alias == word)) return &spec;
    }
    return nullptr;
  }

  CLI::App& root() { return *root_; }
  CLI::App* live() { return live_; }
  const Level* level(const CLI::App* app) const {
    auto it = levels_.find(app);
    return it == levels_.end() ? nullptr : &it->second;
  }
  bool is_help_command(const CLI::App* app) const { return help_commands_.count(app) > 0; }

 private:
  CLI::App* add_command(CLI::App& parent, const CommandSpec& spec) {
    CLI::App* app = parent.add_subcommand(std::string(spec.name), std::string(spec.about));
    if (spec.hidden) app->group("");
    if (!spec.alias.empty()) app->alias(std::string(spec.alias));
    Level level{&spec, {}};
    std::map<std::string_view, CLI::Option*> by_id;
    for (const auto& arg : spec.args) {
      CLI::Option* option = nullptr;
      switch (arg.kind) {
        case ArgKind::Positional:
          option = app->add_option(upper(arg.id))->description(std::string(arg.help));
          option->type_name("");
          if (arg.required) option->required();
          break;
        case ArgKind::TrailingWords:
          option = app->add_option(upper(arg.id))->description(std::string(arg.help));
          // One or more words; leaving the message out is fine too.
          option->type_name("")->expected(CLI::detail::expected_max_vector_size);
          break;
        case ArgKind::Option: {
          std::string names = long_name(arg.id);
          if (arg.short_name) names = std::string("-") + arg.short_name + "," + names;
          option = app->add_option(names)->description(std::string(arg.help));
          option->type_name("<" + upper(arg.id) + ">");
          break;
        }
        case ArgKind::Flag:
          option = app->add_flag(long_name(arg.id))->description(std::string(arg.help));
          option->disable_flag_override();
          break;
      }
      if (arg.type == ValueType::U64 || arg.type == ValueType::U32) {
        option->check(whole_number_validator(arg.type));
      }
      if (!arg.default_value.empty()) option->default_str(std::string(arg.default_value));
      if (!arg.excludes.empty()) {
        if (auto it = by_id.find(arg.excludes); it != by_id.end()) option->excludes(it->second);
      }
      by_id[arg.id] = option;
      level.args.push_back({&arg, option});
    }
    levels_[app] = std::move(level);
    return app;
  }

  void add_help_command(CLI::App& parent) {
    CLI::App* help = parent.add_subcommand("help", std::string(kHelpAbout));
    help->add_option("COMMAND")
        ->description("The subcommand whose help to print")
        ->type_name("")
        ->expected(CLI::detail::expected_max_vector_size);
    help_commands_.insert(help);
  }

  std::unique_ptr<CLI::App> root_;
  CLI::App* live_ = nullptr;
  std::map<const CLI::App*, Level> levels_;
  std::set<const CLI::App*> help_commands_;
};

std::unique_ptr<CommandTree> build_cli() { return std::make_unique<CommandTree>(); }

const std::vector<std::string_view>& top_level_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& s : top_level_specs()) v.push_back(s.name);
    return v;
  }();
  return names;
}

const std::vector<std::string_view>& live_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& s : live_specs()) v.push_back(s.name);
    return v;
  }();
  return names;
}

namespace {

// ---------------------------------------------------------------------------
// Parsing.

// Words after the first word of a trailing message all belong to the message,
// also ones that look like options. The parser has no such rule for a
// trailing positional that follows options, so a "--" goes in front of the
// message's first word. `skip` is the number of subcommand words, `before`
// the positionals that come first, `value_options` the options that take the
// following word as their value.
void mark_trailing_message(std::vector<std::string>& words, std::size_t skip, int before,
                           std::initializer_list<std::string_view> value_options) {
  int positionals = 0;
  for (std::size_t i = skip; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return;
    if (w.size() > 1 && w[0] == '-') {
      for (auto name : value_options) {
        if (w == name) {
          ++i;
          break;
        }
      }
      continue;
    }
    if (++positionals > before) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
      return;
    }
  }
}

Error error_from(const CLI::Error& e) {
  ErrorKind kind = ErrorKind::Other;
  if (dynamic_cast<const CLI::CallForVersion*>(&e)) {
    kind = ErrorKind::DisplayVersion;
  } else if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    kind = ErrorKind::MissingRequiredArgument;
  } else if (dynamic_cast<const CLI::ValidationError*>(&e) ||
             dynamic_cast<const CLI::ConversionError*>(&e)) {
    kind = ErrorKind::InvalidValue;
  } else if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    kind = ErrorKind::ArgumentConflict;
  } else if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    kind = ErrorKind::UnknownArgument;
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    kind = ErrorKind::WrongNumberOfValues;
  }
  return Error{kind, e.what()};
}

// The path of command names from the root to `app`, as help shows it.
std::string display_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  }
  return path;
}

std::string help_of(const CLI::App* app) {
  const CLI::App* parent = app->get_parent();
  std::string prefix = parent ? display_path(parent) : std::string();
  return app->get_formatter()->make_help(app, prefix.empty() ? app->get_name()
                                                             : prefix + " " + app->get_name(),
                                         CLI::AppFormatMode::Normal);
}

// `help [COMMAND...]` at the level of `parent`.
Error help_command(CommandTree& tree, CLI::App* parent, const std::vector<std::string>& path) {
  CLI::App* target = parent;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (!tree.is_help_command(sub) && sub->check_name(name)) {
        next = sub;
        break;
      }
    }
    if (next == nullptr) {
      return Error{ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + name + "'"};
    }
    target = next;
  }
  return Error{ErrorKind::DisplayHelp, help_of(target)};
}

std::unique_ptr<Matches> collect_matches(const CommandTree& tree, const CLI::App* app) {
  auto matches = std::make_unique<Matches>();
  if (const auto* level = tree.level(app)) {
    for (const auto& bound : level->args) {
      const ArgSpec& spec = *bound.spec;
      if (spec.kind == ArgKind::Flag) {
        matches->flags[std::string(spec.id)] = bound.option->count() > 0;
      } else if (bound.option->count() > 0) {
        matches->values[std::string(spec.id)] = bound.option->results();
      } else if (!spec.default_value.empty()) {
        matches->values[std::string(spec.id)] = {std::string(spec.default_value)};
      }
    }
  }
  auto chosen = app->get_subcommands();
  if (!chosen.empty()) {
    matches->subcommand_name = chosen.front()->get_name();
    matches->subcommand = collect_matches(tree, chosen.front());
  }
  return matches;
}

}  // namespace

namespace {

// The hooks run on every tool call of the host and take no arguments: the
// word alone, with nothing after it, names the command, and building the
// parser for it would be most of a hook start's own work.
std::optional<Commands> bare_hook(std::string_view word) {
  if (word == "hook-check") return cmd::HookCheck{};
  if (word == "hook-prompt") return cmd::HookPrompt{};
  if (word == "hook-idle") return cmd::HookIdle{};
  if (word == "hook-stop") return cmd::HookStop{};
  if (word == "hook-subagent-start") return cmd::HookSubagentStart{};
  if (word == "hook-subagent-stop") return cmd::HookSubagentStop{};
  if (word == "plugin-session-start") return cmd::PluginSessionStart{};
  if (word == "session-resume") return cmd::SessionResume{};
  return std::nullopt;
}

}  // namespace

common::Result<Cli, Error> parse_cli(const std::vector<std::string>& args) {
  if (args.size() == 2) {
    if (auto hook = bare_hook(args[1])) return Cli{std::move(*hook)};
  }
  if (args.size() <= 1) {
    auto tree = build_cli();
    return common::err(Error{ErrorKind::DisplayHelp, help_of(&tree->root())});
  }
  // The first word names the one command this start parses.
  auto tree = std::make_unique<CommandTree>(args[1], args.size() > 2 ? args[2] : std::string());
  CLI::App& root = tree->root();

  std::vector<std::string> words(args.begin() + 1, args.end());
  if (words[0] == "new-alarm") {
    mark_trailing_message(words, 1, 2, {"--message-file"});
  } else if (words[0] == "live" && words.size() > 1 && words[1] == "amend-signoff") {
    mark_trailing_message(words, 2, 1, {});
  }

  try {
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help of the deepest command named on the line.
    return common::err(Error{ErrorKind::DisplayHelp, root.help()});
  } catch (const CLI::Error& e) {
    return common::err(error_from(e));
  }

  auto chosen = root.get_subcommands();
  if (!chosen.empty()) {
    CLI::App* sub = chosen.front();
    if (tree->is_help_command(sub)) {
      return common::err(help_command(*tree, &root, sub->get_option("COMMAND")->results()));
    }
    if (sub == tree->live()) {
      auto live_chosen = sub->get_subcommands();
      if (live_chosen.empty()) {
        if (words.size() == 1) return common::err(Error{ErrorKind::DisplayHelp, help_of(sub)});
        return common::err(Error{ErrorKind::MissingSubcommand,
                                 "a subcommand is required but one was not provided"});
      }
      if (tree->is_help_command(live_chosen.front())) {
        return common::err(
            help_command(*tree, sub, live_chosen.front()->get_option("COMMAND")->results()));
      }
    }
  }
  return cli_from_matches(*collect_matches(*tree, &root));
}

// ---------------------------------------------------------------------------
// Conversion of a parse result into the command records.

namespace {

Error missing_argument(std::string_view field) {
  return Error{ErrorKind::MissingRequiredArgument,
               "the following required argument was not provided: " + std::string(field)};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Fills one field from the parse result; returns an error text when the field
// cannot be filled.
template <class T>
std::optional<Error> fill_field(const Matches& m, std::string_view id, T& field) {
  if constexpr (std::is_same_v<T, bool>) {
    auto it = m.flags.find(id);
    if (it == m.flags.end()) return missing_argument(id);
    field = it->second;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    auto it = m.values.find(id);
    field = it == m.values.end() ? std::vector<std::string>{} : it->second;
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) {
      field.reset();
      return std::nullopt;
    }
    typename T::value_type value{};
    if (auto e = fill_field(m, id, value)) return e;
    field = std::move(value);
    return std::nullopt;
  } else {
    auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) return missing_argument(id);
    const std::string& text = it->second.back();
    if constexpr (std::is_same_v<T, std::string>) {
      field = text;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      field = platform::path_from_utf8(text);
    } else {
      static_assert(std::is_integral_v<T>);
      auto value = parse_whole<T>(text);
      if (!value) {
        return Error{ErrorKind::InvalidValue,
                     "invalid value '" + text + "' for '" + std::string(id) + "'"};
      }
      field = *value;
    }
    return std::nullopt;
  }
}

template <class Record>
common::Result<Record, Error> record_from_matches(const Matches& m) {
  Record record{};
  std::optional<Error> error;
  Record::each_field(record, [&](std::string_view id, auto& field) {
    if (!error) error = fill_field(m, id, field);
  });
  if (error) return common::err(std::move(*error));
  return record;
}

// Builds the alternative of the variant V whose record carries the command
// word `word`; nothing when no record does.
template <class V, std::size_t I = 0>
std::optional<common::Result<V, Error>> variant_from_matches(std::string_view word,
                                                             const Matches& m) {
  if constexpr (I < std::variant_size_v<V>) {
    using Record = std::variant_alternative_t<I, V>;
    if (Record::word == word) {
      auto record = record_from_matches<Record>(m);
      if (!record) return common::Result<V, Error>(common::err(std::move(record).error()));
      return common::Result<V, Error>(V(std::in_place_index<I>, std::move(record).value()));
    }
    return variant_from_matches<V, I + 1>(word, m);
  } else {
    return std::nullopt;
  }
}

// The `live` field of `Commands::Live` comes from its own conversion.
template <>
common::Result<cmd::Live, Error> record_from_matches<cmd::Live>(const Matches& m) {
  auto live = live_commands_from_matches(m);
  if (!live) return common::err(std::move(live).error());
  return cmd::Live{std::move(live).value()};
}

template <class V>
common::Result<V, Error> convert_level(const Matches& m) {
  if (!m.subcommand) {
    return common::err(Error{ErrorKind::MissingSubcommand,
                             "a subcommand is required but one was not provided"});
  }
  if (auto converted = variant_from_matches<V>(m.subcommand_name, *m.subcommand)) {
    return std::move(*converted);
  }
  return common::err(Error{ErrorKind::InvalidSubcommand,
                           "the subcommand '" + m.subcommand_name + "' wasn't recognized"});
}

// What differs between the records of the variant V and the table rows of
// their level: a row without a record, a record without a row, or a record
// field that names no argument of its row (or the other way round).
template <class V>
std::vector<std::string> level_mismatches(const std::vector<CommandSpec>& rows) {
  std::vector<std::string> problems;
  std::set<std::string_view> records;
  auto check = [&](auto tag) {
    using Record = typename decltype(tag)::type;
    records.insert(Record::word);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [](const CommandSpec& spec) { return spec.name == Record::word; });
    if (row == rows.end()) {
      problems.push_back("the record " + std::string(Record::variant) + " has no row '" +
                         std::string(Record::word) + "'");
      return;
    }
    // The live record's one field is the level below, with rows of its own.
    if constexpr (std::is_same_v<Record, cmd::Live>) return;
    std::set<std::string_view> fields;
    Record record{};
    Record::each_field(record, [&](std::string_view id, auto&) { fields.insert(id); });
    std::set<std::string_view> args;
    for (const auto& arg : row->args) args.insert(arg.id);
    if (fields != args) {
      problems.push_back("the fields of " + std::string(Record::variant) +
                         " are not the arguments of '" + std::string(Record::word) + "'");
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(std::type_identity<std::variant_alternative_t<I, V>>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  for (const auto& row : rows) {
    if (!records.count(row.name)) {
      problems.push_back("the row '" + std::string(row.name) + "' has no record");
    }
  }
  return problems;
}

// The 29 commands of the tool's surface and the hidden `hook-stop`, which
// the plug-in's Stop hook runs.
static_assert(std::variant_size_v<Commands> == 30);
static_assert(std::variant_size_v<LiveCommands> == 15);

}  // namespace

common::Result<LiveCommands, Error> live_commands_from_matches(const Matches& matches) {
  return convert_level<LiveCommands>(matches);
}

common::Result<Commands, Error> commands_from_matches(const Matches& matches) {
  return convert_level<Commands>(matches);
}

std::vector<std::string> table_mismatches() {
  auto problems = level_mismatches<Commands>(top_level_specs());
  auto live = level_mismatches<LiveCommands>(live_specs());
  problems.insert(problems.end(), live.begin(), live.end());
  return problems;
}

common::Result<Cli, Error> cli_from_matches(const Matches& matches) {
  if (!matches.subcommand) return Cli{};
  const auto& names = top_level_names();
  if (std::find(names.begin(), names.end(), matches.subcommand_name) == names.end()) return Cli{};
  auto command = commands_from_matches(matches);
  if (!command) return common::err(std::move(command).error());
  return Cli{std::move(command).value()};
}

// ---------------------------------------------------------------------------
// Diagnostic text forms.

namespace {

template <class T>
std::string debug_value(const T& value);

template <class V>
std::string debug_variant(const V& v) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        std::string out(Record::variant);
        std::string fields;
        Record::each_field(record, [&](std::string_view id, const auto& field) {
          fields += fields.empty() ? " { " : ", ";
          fields += std::string(id) + ": " + debug_value(field);
        });
        return fields.empty() ? out : out + fields + " }";
      },
      v);
}

template <class T>
std::string debug_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return common::output::debug_quote(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return common::output::debug_quote(platform::path_utf8(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? "Some(" + debug_value(*value) + ")" : "None";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + common::output::debug_quote(value[i]);
    return out + "]";
  } else {
    return debug_variant(value);
  }
}

}  // namespace

std::string to_debug(const LiveCommands& command) { return debug_variant(command); }
std::string to_debug(const Commands& command) { return debug_variant(command); }
std::string to_debug(const Cli& cli) {
  return "Cli { command: " + debug_value(cli.command) + " }";
}

}  // namespace cli
