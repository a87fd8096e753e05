/*
 * Turns one command line into a value that names a command and holds its arguments. Each record
 * lists its arguments in a constexpr `description`, whose member pointers let the same table
 * define the parser's options and later fill the fields. `parse_cli` first tries two shortcuts for
 * simple lines, then the whole parser; the latter gathers text by id in nested `Matches`, and the
 * conversion picks the record whose word equals the chosen subcommand. The outcome is a `Cli` or
 * an `Error`, and help and version output come back as an `Error` too. A new command needs a
 * record and a place in its level's variant.
 */
#pragma once
// The command line of kez: the typed records one start of the tool is handed,
// each with the one description of its command that the parser, the help, the
// conversion, the diagnostic text form and the dispatch all read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base/result.hpp"
#include "common/base/version.hpp"

namespace cli {

// The parser's root name, and so the first word of the command path in help texts; `--version`
// prints it with a space and `kVersion` after it.
inline constexpr std::string_view kToolName = "kez";
inline constexpr std::string_view kVersion = common::version::kVersion;
inline constexpr std::string_view kAbout = "Carrier kez messaging for Claude Code";

// ---------------------------------------------------------------------------
// How a command is described. Each command record has a static member
// `description`: the command's word, help and alias, whether the help lists
// it, and its arguments, each tied by member pointer to the field it fills.
// The arguments are in the order of the fields, which is also the order of
// the diagnostic text form.

enum class ArgKind {
  Positional,     // one word, in order
  TrailingWords,  // every remaining word, also ones that begin with "-"
  Option,         // --name VALUE or --name=VALUE
  // Takes no value: the parser is told to refuse an override such as `--all=false`. Leaving the
  // flag out stores false, not "absent".
  Flag,           // --name
  // Makes no option in the parser. `spec_of` turns such an argument into a link to the next
  // level's commands and keeps it out of the argument list.
  Subcommands,    // the command level below: its field holds a variant of records
};

// What the words of a value must be; the field's type says which.
enum class ValueType { Text, U64, U32 };

// An argument as the parser and the help see it.
struct ArgSpec {
  // `pos`, `opt` and `flag` fill these members by position, so their order is part of the
  // contract. Swapping `default_value` and `help`, both string views, would still compile and
  // would turn help texts into defaults.
  std::string_view id;  // the field's name; help shows it as ID or --id (with "-" for "_")
  // Decides where a parsed value is kept: flags go to `Matches::flags`, while the words of the
  // other value-carrying kinds go to `Matches::values`.
  ArgKind kind;
  // For U64 and U32 the parser gets a validator that takes decimal digits with an optional leading
  // "+", so "+7" passes and "7s" or an overflowing number is refused before any record is built.
  ValueType type = ValueType::Text;
  bool required = false;
  // Kept as text and converted like a typed word, so a numeric default must itself be a valid
  // number. Since empty means none, an empty string cannot be a default.
  std::string_view default_value{};  // empty: none
  std::string_view help{};
  std::string_view excludes{};  // id of a flag this one cannot be given with, from Arg::excluded
  // Zero means no short form. A set name also counts when the start of a trailing message is
  // looked for: the word after `-x` is then taken as its value, not as a positional.
  char short_name = 0;
};

// One argument and the field of the record `R` it fills.
template <class R, class F>
struct Arg {
  using Field = F;
  ArgSpec spec;
  // `R` is the class that declares the member. A record derived from `R` can use the same pointer,
  // which is what lets one record take over another's arguments.
  F R::*field;
  F R::*excluded = nullptr;  // a flag this one cannot be given with

  // The value the field gets when the argument is left out; it is then not required.
  constexpr Arg with_default(std::string_view value) const {
    // The modifiers work on a copy and return it, so they can be chained inside a constexpr
    // description without changing the argument they start from.
    Arg arg = *this;
    arg.spec.default_value = value;
    arg.spec.required = false;
    return arg;
  }
  // `-c` for the option as well as its long name.
  constexpr Arg with_short(char name) const {
    Arg arg = *this;
    arg.spec.short_name = name;
    return arg;
  }
  // Stores just the member pointer; `spec_of` later looks up the id of the argument that fills
  // that field. `add_command` then ties the two options together, and finds the other one only if
  // it was added before, so the excluded flag must stand earlier in the description.
  constexpr Arg excluding(F R::*flag) const {
    Arg arg = *this;
    arg.excluded = flag;
    return arg;
  }
};

// The records set these members with designated initializers, which must follow the declaration
// order. A member added in the middle is fine as long as the existing ones keep their relative
// order.
struct CommandInfo {
  std::string_view variant;  // the record's name in the diagnostic text form
  // Conversion compares this with the chosen subcommand's name, so it must be unique in its level,
  // together with the aliases and the built-in `help`. The first record with a matching word wins.
  std::string_view word;     // the command as typed
  std::string_view about;    // its help
  bool hidden = false;       // left out of the help's list of commands
  // Parsing by the alias still reports `word` as the chosen name, so conversion and dispatch see
  // one command: `deliver bob` arrives as `send`.
  std::string_view alias{};  // another word for it, never listed
};

// The tuple keeps each argument's own field type, which a vector of `ArgSpec` would lose; the
// conversion needs it to choose how a field is filled. An empty tuple marks a command without
// arguments, which at the top level is recognised by its word alone.
template <class... Args>
struct Description : CommandInfo {
  std::tuple<Args...> args;
};

// Takes the arguments one by one; with none given, the result holds an empty tuple.
template <class... Args>
constexpr Description<Args...> describe(const CommandInfo& info, Args... args) {
  return {info, {args...}};
}

// A command with the same arguments as another one.
template <class... Args>
constexpr Description<Args...> describe(const CommandInfo& info, const std::tuple<Args...>& args) {
  return {info, args};
}

namespace detail {

// Matches the exact type, so a const or reference type must be stripped before the test.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Tells a field that holds a command level from one that holds a value. `spec_of`, `fill_field`
// and `table_mismatches` go by this test on the field's type, not by `ArgSpec::kind`.
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// Derives the check on a word from the field it fills, so the two cannot drift apart. An optional
// is unwrapped first: `std::optional<std::uint64_t>` gives U64, the same as the plain type.
template <class F>
constexpr ValueType value_type() {
  if constexpr (is_optional<F>::value) {
    return value_type<typename F::value_type>();
  } else if constexpr (std::is_same_v<F, std::uint64_t>) {
    return ValueType::U64;
  } else if constexpr (std::is_same_v<F, std::uint32_t>) {
    return ValueType::U32;
  } else {
    // Stops the build for a field type the conversion has no rule for. A bool ends here too, since
    // it belongs to `flag`.
    static_assert(std::is_same_v<F, std::string> || std::is_same_v<F, std::filesystem::path>,
                  "a value is text, a path or a whole number");
    return ValueType::Text;
  }
}

}  // namespace detail

// A word in order; required unless its field is optional or it has a default.
template <class R, class F>
constexpr Arg<R, F> pos(std::string_view id, F R::*field, std::string_view help = {}) {
  // The order of the `pos` calls in a description decides which word fills which field. An
  // optional one should follow the required ones; the plain-words shortcut gives up on a required
  // positional that comes after an optional one.
  return {
      {id, ArgKind::Positional, detail::value_type<F>(), !detail::is_optional<F>::value, {}, help},
      field};
}

// Not required as far as the parser knows. A field that is not `std::optional` therefore needs
// `with_default`, or leaving the option out ends in `MissingRequiredArgument` during conversion.
template <class R, class F>
constexpr Arg<R, F> opt(std::string_view id, F R::*field, std::string_view help = {}) {
  return {{id, ArgKind::Option, detail::value_type<F>(), false, {}, help}, field};
}

// The field must be a plain bool. A flag that was not given is still recorded, as false, because
// the conversion treats a missing entry as an error.
template <class R>
constexpr Arg<R, bool> flag(std::string_view id, bool R::*field, std::string_view help = {}) {
  return {{id, ArgKind::Flag, ValueType::Text, false, {}, help}, field};
}

// Leaving the message out gives an empty vector, not an error. This belongs last among the
// positionals, because it takes every word after its first one.
template <class R>
constexpr Arg<R, std::vector<std::string>> words(std::string_view id,
                                                 std::vector<std::string> R::*field) {
  return {{id, ArgKind::TrailingWords}, field};
}

// The id appears in the diagnostic text but is not a word on the command line; the user types the
// name of a command from the level below.
template <class R, class V>
constexpr Arg<R, V> subcommands(std::string_view id, V R::*field) {
  static_assert(detail::is_variant<V>::value, "the level below is a variant of records");
  return {{id, ArgKind::Subcommands}, field};
}

// The same help for `list` and `live list`.
inline constexpr std::string_view kVerboseHelp =
    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
    "line per agent";

namespace live_cmd {

// `live start a --period 30` gives id "a" and period 30. Without the option, `period` stays empty,
// which differs from a typed 0.
struct Start {
  std::string id;
  std::optional<std::uint64_t> period;
  // The defaulted comparison is more than a convenience: `std::variant` can compare its values
  // only if its alternatives can, and `Cli` is compared through it.
  bool operator==(const Start&) const = default;
  static constexpr auto description =
      describe({.variant = "Start", .word = "start", .about = "Start a live agent"},
               pos("id", &Start::id), opt("period", &Start::period));
};

// Neither field is required and neither excludes the other, so the parser accepts `live stop` with
// an id, with `--all`, with both or with nothing. The code that runs the command receives each of
// these combinations.
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
  static constexpr auto description =
      describe({.variant = "Stop", .word = "stop", .about = "Stop a live agent or all live agents"},
               pos("id", &Stop::id), flag("all", &Stop::all));
};

// `offline` excludes `all`, so `live list --all --offline` ends in `ArgumentConflict`. `all` has
// to stay ahead of `offline` in the description, because the exclusion looks up an option that
// already exists.
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  bool operator==(const List&) const = default;
  static constexpr auto description = describe(
      {.variant = "List",
       .word = "list",
       .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose "
                "for the full info.json dump and pending counts. Use --all to include offline, "
                "--offline for offline-only, --here to filter by current repo"},
      flag("all", &List::all, "Include offline live agents alongside online ones"),
      flag("offline", &List::offline,
           "Show only offline live agents (mutually exclusive with --all)")
          .excluding(&List::all),
      flag("here", &List::here,
           "Filter live agents by current-cwd repo-name overlap (project_history)"),
      flag("verbose", &List::verbose, kVerboseHelp));
};

struct Commune {
  std::optional<std::string> self_id;
  bool operator==(const Commune&) const = default;
  static constexpr auto description =
      describe({.variant = "Commune",
                .word = "commune",
                .about = "Send a communal update (reads message body from stdin)"},
               pos("self_id", &Commune::self_id));
};

struct PulseWait {
  // Required despite the 0, which is just the value before conversion. The largest accepted number
  // is 18446744073709551615; one more is `InvalidValue`.
  std::uint64_t seconds = 0;
  bool operator==(const PulseWait&) const = default;
  static constexpr auto description =
      describe({.variant = "PulseWait", .word = "pulse-wait", .about = "Wait for a pulse"},
               pos("seconds", &PulseWait::seconds));
};

// Has no arguments, yet still goes through the whole parser: the shortcut for bare words covers
// the top level only. The tree built for it is narrowed to `live` and this one subcommand.
struct ListPsyches {
  bool operator==(const ListPsyches&) const = default;
  static constexpr auto description = describe(
      {.variant = "ListPsyches", .word = "list-psyches", .about = "List psyche processes"});
};

struct PsycheDownload {
  std::optional<std::string> self_id;
  bool operator==(const PsycheDownload&) const = default;
  static constexpr auto description = describe(
      {.variant = "PsycheDownload", .word = "psyche-download", .about = "Download psyche state"},
      pos("self_id", &PsycheDownload::self_id));
};

struct ClearPsyche {
  std::optional<std::string> self_id;
  bool operator==(const ClearPsyche&) const = default;
  static constexpr auto description =
      describe({.variant = "ClearPsyche", .word = "clear-psyche", .about = "Clear psyche state"},
               pos("self_id", &ClearPsyche::self_id));
};

// The two words are told apart by position alone: `live suppress-drift a b` sets `self_id` to "a"
// and `project` to "b". With one word the line is rejected as missing a required argument.
struct SuppressDrift {
  std::string self_id;
  std::string project;
  bool operator==(const SuppressDrift&) const = default;
  static constexpr auto description = describe(
      {.variant = "SuppressDrift",
       .word = "suppress-drift",
       .about = "Write a per-(self_id, project) drift suppression marker so future psyche-download "
                "invocations skip the same-project drift directive (D-09 \"Don't ask again\" "
                "option)"},
      pos("self_id", &SuppressDrift::self_id), pos("project", &SuppressDrift::project));
};

// The same arguments as `Start`.
struct Revive : Start {
  bool operator==(const Revive&) const = default;
  // Hides the description inherited from `Start`. Without it the word would be `start` again, and
  // conversion, which stops at the first match, could not reach this record.
  static constexpr auto description =
      describe({.variant = "Revive", .word = "revive", .about = "Revive a live agent"},
               Start::description.args);
};

struct BootSpine {
  std::string id;
  bool operator==(const BootSpine&) const = default;
  static constexpr auto description = describe(
      {.variant = "BootSpine", .word = "boot-spine", .about = "Start the Spine supervisor"},
      pos("id", &BootSpine::id));
};

struct Signoff {
  std::string id;
  // Plain text in spite of its name: the second word is stored as typed, and a missing one leaves
  // the field empty.
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
  bool operator==(const Signoff&) const = default;
  static constexpr auto description = describe(
      {.variant = "Signoff", .word = "signoff", .about = "Graceful signoff with INIT_SIGNOFF"},
      pos("id", &Signoff::id), pos("has_psyche", &Signoff::has_psyche),
      opt("message", &Signoff::message, "Optional final commune message bundled with signoff")
          .with_short('m'));
};

// A "--" is put before the message's first word, so later words may look like options. In `live
// amend-signoff a fix -v now`, "a" fills the one positional, "fix" is the second plain word and
// gets the "--" before it, and the message becomes "fix", "-v", "now".
struct AmendSignoff {
  std::string self_id;
  std::vector<std::string> message;
  bool operator==(const AmendSignoff&) const = default;
  static constexpr auto description =
      describe({.variant = "AmendSignoff",
                .word = "amend-signoff",
                .about = "Amend Psyche context after signoff with additional notes"},
               pos("self_id", &AmendSignoff::self_id), words("message", &AmendSignoff::message));
};

// `live fork a b` copies from "a" to the new id "b"; swapping the words swaps the roles. The
// parser checks that both are present, not what they contain.
struct Fork {
  std::string src;
  std::string new_id;
  std::optional<std::uint64_t> period;
  bool operator==(const Fork&) const = default;
  static constexpr auto description = describe(
      {.variant = "Fork",
       .word = "fork",
       .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies "
                "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start "
                "<new_id>`. Both ids are validated against id_validate regex"},
      pos("src", &Fork::src,
          "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
      pos("new_id", &Fork::new_id, "New agent ID \u2014 must not already have an kezery perch"),
      opt("period", &Fork::period));
};

struct PickSpec {
  // Whether this is empty separates the two modes described in the help. `--resolve` as the last
  // word, without a value, is `WrongNumberOfValues`, not the mode without it.
  std::optional<std::string> resolve;
  bool operator==(const PickSpec&) const = default;
  static constexpr auto description = describe(
      {.variant = "PickSpec",
       .word = "pick-spec",
       .about = "Build an AskUserQuestion-ready JSON spec for /zut:live no-arg picker. Without "
                "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
                "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
                "collision state for that name"},
      opt("resolve", &PickSpec::resolve,
          "Resolve a user-typed agent name against project + kezery state. When set, output kind "
          "is \"resolve\" instead of auto/pick/prompt-new"));
};

}  // namespace live_cmd

// The fifteen `live` subcommands, in the order they are defined and listed.
using LiveCommands =
    std::variant<live_cmd::Start, live_cmd::Stop, live_cmd::List, live_cmd::Commune,
                 live_cmd::PulseWait, live_cmd::ListPsyches, live_cmd::PsycheDownload,
                 live_cmd::ClearPsyche, live_cmd::SuppressDrift, live_cmd::Revive,
                 live_cmd::BootSpine, live_cmd::Signoff, live_cmd::AmendSignoff, live_cmd::Fork,
                 live_cmd::PickSpec>;

namespace cmd {

// `setup a` gives mode "listen" and `setup a b` gives mode "b". The default makes `mode` not
// required although its field is a plain string.
struct Setup {
  std::string id;
  std::string mode;
  bool operator==(const Setup&) const = default;
  static constexpr auto description =
      describe({.variant = "Setup", .word = "setup", .about = "Register a perch (listener inbox)"},
               pos("id", &Setup::id), pos("mode", &Setup::mode).with_default("listen"));
};

struct Poll {
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  // Ends up as 500 when the option is left out, since the default text is parsed into the field.
  // The 0 is seen just in a `Poll` built directly in code, so such code must set the timeout
  // itself.
  std::uint64_t timeout = 0;
  std::optional<std::string> session_id;
  // The option is typed `--pulse-interval`, because underscores in an id become dashes; the parse
  // result and the diagnostic text keep the underscore.
  std::optional<std::uint64_t> pulse_interval;
  bool once = false;
  bool operator==(const Poll&) const = default;
  static constexpr auto description = describe(
      {.variant = "Poll", .word = "poll", .about = "Poll for incoming messages"},
      pos("id", &Poll::id), pos("mode", &Poll::mode).with_default("listen"),
      flag("setup", &Poll::setup), flag("live", &Poll::live), flag("psyche", &Poll::psyche),
      opt("timeout", &Poll::timeout, "TCP accept timeout in milliseconds (default: 500)")
          .with_default("500"),
      opt("session_id", &Poll::session_id,
          "Use this session ID instead of generating one (accepts Claude Code UUID)"),
      opt("pulse_interval", &Poll::pulse_interval,
          "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
          "message"),
      flag("once", &Poll::once,
           "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). "
           "Default behavior is stream mode (long-running, one <EVENT> line per delivery)"));
};

// `send bob amy` takes the plain-words shortcut: "bob" is the target, "amy" the sender, `reply_to`
// stays empty and `deferred` is false. Adding `--deferred` sends the line through the whole
// parser, which must give the same values for the other fields.
struct Send {
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  bool operator==(const Send&) const = default;
  static constexpr auto description = describe(
      {.variant = "Send",
       .word = "send",
       .about = "Send a message to a target perch (fire-and-forget)",
       .alias = "deliver"},
      pos("target", &Send::target), pos("from", &Send::from),
      opt("reply_to", &Send::reply_to, "Reply to a sender (formerly standalone reply command)"),
      flag("deferred", &Send::deferred,
           "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"));
};

// `ask` is listed nowhere as a command of its own; the help text mentions it by hand, so a changed
// alias needs a changed text.
struct Ring {
  std::string target;
  std::optional<std::string> from;
  bool operator==(const Ring&) const = default;
  static constexpr auto description =
      describe({.variant = "Ring",
                .word = "ring",
                .about = "Send a message and wait for reply (alias: ask)",
                .alias = "ask"},
               pos("target", &Ring::target), pos("from", &Ring::from));
};

// The same flags as `live list`, with help of its own.
struct List : live_cmd::List {
  bool operator==(const List&) const = default;
  // `&List::all` has the type of a member of `live_cmd::List`, where the field is declared. The
  // arguments are therefore bound to the base record, and filling a derived record through them
  // works without a cast.
  static constexpr auto description = describe(
      {.variant = "List",
       .word = "list",
       .about = "List active perches. Default emits one terse line per agent (TAG:id). Pass "
                "--verbose for the full info.json dump and pending counts. Use --all to include "
                "offline, --offline for offline-only, --here to filter by current repo (matched "
                "via info.json.project_history overlap)"},
      flag("all", &List::all, "Include offline perches alongside online ones"),
      flag("offline", &List::offline, "Show only offline perches (mutually exclusive with --all)")
          .excluding(&List::all),
      flag("here", &List::here,
           "Filter perches by current-cwd repo-name overlap (project_history)"),
      flag("verbose", &List::verbose, kVerboseHelp));
};

// An empty tuple of arguments lets `whoami` alone return at once, without building the parser. Two
// values of such a record compare equal.
struct Whoami {
  bool operator==(const Whoami&) const = default;
  static constexpr auto description =
      describe({.variant = "Whoami",
                .word = "whoami",
                .about = "Identify which active perch belongs to this session"});
};

struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
  static constexpr auto description =
      describe({.variant = "Stop", .word = "stop", .about = "Stop a perch or all perches"},
               pos("id", &Stop::id), flag("all", &Stop::all));
};

struct CleanupSession {
  std::optional<std::string> session_id;
  bool operator==(const CleanupSession&) const = default;
  static constexpr auto description = describe(
      {.variant = "CleanupSession", .word = "cleanup-session", .about = "Clean up a session"},
      pos("session_id", &CleanupSession::session_id));
};

struct VrdSetup {
  bool operator==(const VrdSetup&) const = default;
  static constexpr auto description =
      describe({.variant = "VrdSetup", .word = "vrd-setup", .about = "Set up VRD workflow"});
};

struct Reboot {
  std::optional<std::string> id;
  bool operator==(const Reboot&) const = default;
  static constexpr auto description = describe(
      {.variant = "Reboot", .word = "reboot", .about = "Reboot an agent"}, pos("id", &Reboot::id));
};

// A different type from `live_cmd::Signoff`, without a `message`; the two may share the word
// `signoff` because uniqueness is required within one level. Hidden commands are left out of the
// help's list but parse like the others.
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  bool operator==(const Signoff&) const = default;
  static constexpr auto description =
      describe({.variant = "Signoff",
                .word = "signoff",
                .about = "Deprecated: use `live signoff` instead",
                .hidden = true},
               pos("id", &Signoff::id), pos("has_psyche", &Signoff::has_psyche));
};

// The same arguments as `Signoff`.
struct Stash : Signoff {
  bool operator==(const Stash&) const = default;
  // Takes over the argument tuple of `Signoff` with its pointers into that base, so a field added
  // there with its argument also appears here.
  static constexpr auto description = describe({.variant = "Stash",
                                                .word = "stash",
                                                .about = "Deprecated: use signoff instead",
                                                .hidden = true},
                                               Signoff::description.args);
};

struct Reply {
  std::string sender;
  std::optional<std::string> my_id;
  bool operator==(const Reply&) const = default;
  static constexpr auto description =
      describe({.variant = "Reply",
                .word = "reply",
                .about = "Deprecated: use `send --reply-to` instead",
                .hidden = true},
               pos("sender", &Reply::sender), pos("my_id", &Reply::my_id));
};

struct SessionResume {
  bool operator==(const SessionResume&) const = default;
  static constexpr auto description =
      describe({.variant = "SessionResume", .word = "session-resume", .about = "Resume a session"});
};

struct PluginSessionStart {
  bool operator==(const PluginSessionStart&) const = default;
  static constexpr auto description =
      describe({.variant = "PluginSessionStart",
                .word = "plugin-session-start",
                .about = "Plugin SessionStart hook handler (env var injection + session-resume)"});
};

struct Live {
  // Filled from this command's own parse result, by choosing the alternative that the next word
  // names. `live` alone reports its help instead of a missing subcommand. A default-built `Live`
  // holds `Start`, the variant's first alternative.
  LiveCommands command;
  bool operator==(const Live&) const = default;
  static constexpr auto description =
      describe({.variant = "Live", .word = "live", .about = "Live agent subcommands"},
               subcommands("command", &Live::command));
};

// Two positionals come before the message, so the third plain word starts it. In `new-alarm a t
// --message-file f hi -x`, "f" is skipped as the option's value and the message is "hi", "-x".
struct NewAlarm {
  std::string self_id;
  std::string time_spec;
  // The word is taken as UTF-8 and converted by the platform helper; building the path straight
  // from the string could misread characters outside ASCII on Windows.
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  bool operator==(const NewAlarm&) const = default;
  static constexpr auto description = describe(
      {.variant = "NewAlarm",
       .word = "new-alarm",
       .about = "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
                "subcommand; relocated under $KEZ because the Self listener owns firing. See "
                "Phase 18.7)"},
      pos("self_id", &NewAlarm::self_id), pos("time_spec", &NewAlarm::time_spec),
      opt("message_file", &NewAlarm::message_file,
          "Optional path to a file whose contents are used as the alarm body. Takes precedence "
          "over stdin when set. Positional message args still win over both (MSYS-safe "
          "transports, D-14)"),
      words("message", &NewAlarm::message));
};

// `old` is text, not a number, so no digit check applies to it and it is required like other plain
// strings.
struct VersionRemind {
  std::string old;
  bool operator==(const VersionRemind&) const = default;
  static constexpr auto description = describe(
      {.variant = "VersionRemind",
       .word = "version-remind",
       .about = "DEPRECATED: 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
                "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). "
                "Subcommand retained for any in-flight invocations from older block payloads; do "
                "NOT advertise. Future cleanup: full removal in a later milestone",
       .hidden = true},
      pos("old", &VersionRemind::old,
          "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
          "`old` value from the <zut-version-changelog> block Claude received \u2014 the "
          "subcommand has no way to infer it otherwise"));
};

// Hook commands have no arguments and so take the bare-word shortcut, which matters because hooks
// start often. A line with a further word misses both shortcuts and goes to the parser, which
// reports what it does not accept.
struct HookSubagentStart {
  bool operator==(const HookSubagentStart&) const = default;
  static constexpr auto description =
      describe({.variant = "HookSubagentStart",
                .word = "hook-subagent-start",
                .about = "Hidden: SubagentStart hook handler (reads stdin JSON)",
                .hidden = true});
};

struct HookSubagentStop {
  bool operator==(const HookSubagentStop&) const = default;
  static constexpr auto description =
      describe({.variant = "HookSubagentStop",
                .word = "hook-subagent-stop",
                .about = "Hidden: SubagentStop hook handler (reads stdin JSON)",
                .hidden = true});
};

struct ListWorking {
  std::optional<std::string> self_id;
  bool operator==(const ListWorking&) const = default;
  static constexpr auto description = describe(
      {.variant = "ListWorking", .word = "list-working", .about = "List active working perches"},
      pos("self_id", &ListWorking::self_id));
};

// Two numeric positionals keep this off the plain-words shortcut, which handles text alone. The
// whole parser checks them first, and the conversion parses them again into their field types.
struct PsycheWrapper {
  std::string self_id;
  std::uint64_t period = 0;
  // Narrower than `period`: 4294967295 is the largest value, and 4294967296 is refused as
  // `InvalidValue` instead of being cut down.
  std::uint32_t gen = 0;
  std::string session_name;
  bool operator==(const PsycheWrapper&) const = default;
  static constexpr auto description =
      describe({.variant = "PsycheWrapper",
                .word = "_psyche-wrapper",
                .about = "Hidden: Psyche wrapper loop (spawned by live start)",
                .hidden = true},
               pos("self_id", &PsycheWrapper::self_id), pos("period", &PsycheWrapper::period),
               pos("gen", &PsycheWrapper::gen), pos("session_name", &PsycheWrapper::session_name));
};

struct SpineWrapper {
  std::string spine_id;
  std::string touch_id;
  bool operator==(const SpineWrapper&) const = default;
  static constexpr auto description =
      describe({.variant = "SpineWrapper",
                .word = "_spine-wrapper",
                .about = "Hidden: Spine wrapper loop (spawned by boot-spine)",
                .hidden = true},
               pos("spine_id", &SpineWrapper::spine_id), pos("touch_id", &SpineWrapper::touch_id));
};

// The same arguments as `SpineWrapper`.
struct TouchWrapper : SpineWrapper {
  // The defaulted comparison covers the base part too, so the inherited ids take part in it even
  // though this record declares no fields.
  bool operator==(const TouchWrapper&) const = default;
  static constexpr auto description =
      describe({.variant = "TouchWrapper",
                .word = "_touch-wrapper",
                .about = "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                .hidden = true},
               SpineWrapper::description.args);
};

struct HookCheck {
  bool operator==(const HookCheck&) const = default;
  static constexpr auto description =
      describe({.variant = "HookCheck",
                .word = "hook-check",
                .about = "Hidden: PreToolUse hook handler (reads stdin JSON)",
                .hidden = true});
};

struct HookIdle {
  bool operator==(const HookIdle&) const = default;
  static constexpr auto description =
      describe({.variant = "HookIdle",
                .word = "hook-idle",
                .about = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
                .hidden = true});
};

struct HookPrompt {
  bool operator==(const HookPrompt&) const = default;
  static constexpr auto description =
      describe({.variant = "HookPrompt",
                .word = "hook-prompt",
                .about = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
                .hidden = true});
};

struct HookStop {
  bool operator==(const HookStop&) const = default;
  static constexpr auto description =
      describe({.variant = "HookStop",
                .word = "hook-stop",
                .about = "Hidden: Stop hook handler (reads stdin JSON)",
                .hidden = true});
};

// `doctor` alone is not a bare command, since it has a flag; the plain-words shortcut handles it
// and sets `fix` to false.
struct Doctor {
  bool fix = false;
  bool operator==(const Doctor&) const = default;
  static constexpr auto description = describe(
      {.variant = "Doctor", .word = "doctor", .about = "Run diagnostic checks on kez/zut health"},
      flag("fix", &Doctor::fix, "Auto-fix issues (clean stale perches, registry entries)"));
};

// Flags stand apart from the word count: whatever flags are given, the three words fill
// `session_uuid`, `self_id` and `psyche_id` in that order. A fourth plain word is too many, and
// one missing word is an error.
struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  bool operator==(const EchoCommune&) const = default;
  static constexpr auto description = describe(
      {.variant = "EchoCommune",
       .word = "_echo-commune",
       .about = "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger "
                "paths)",
       .hidden = true},
      flag("force", &EchoCommune::force,
           "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
           "`KEZ_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
           "unconditionally. Defaults to false so the existing Stop-hook and cadence callers "
           "stay backward compatible"),
      flag("forward_to_self", &EchoCommune::forward_to_self,
           "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
           "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
           "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
           "Psyche-only"),
      pos("session_uuid", &EchoCommune::session_uuid), pos("self_id", &EchoCommune::self_id),
      pos("psyche_id", &EchoCommune::psyche_id));
};

}  // namespace cmd

// The 29 top-level subcommands, in the order they are defined and listed.
using Commands =
    std::variant<cmd::Setup, cmd::Poll, cmd::Send, cmd::Ring, cmd::List, cmd::Whoami, cmd::Stop,
                 cmd::CleanupSession, cmd::VrdSetup, cmd::Reboot, cmd::Signoff, cmd::Stash,
                 cmd::Reply, cmd::SessionResume, cmd::PluginSessionStart, cmd::Live, cmd::NewAlarm,
                 cmd::VersionRemind, cmd::HookSubagentStart, cmd::HookSubagentStop,
                 cmd::ListWorking, cmd::PsycheWrapper, cmd::SpineWrapper, cmd::TouchWrapper,
                 cmd::HookCheck, cmd::HookIdle, cmd::HookPrompt, cmd::Doctor, cmd::EchoCommune,
                 cmd::HookStop>;

struct Cli {
  // Empty when the parse result names no subcommand, or one that is not a top-level word. That
  // counts as success, so a caller must test it before use.
  std::optional<Commands> command;
  bool operator==(const Cli&) const = default;
};

// What the parser reports instead of a command: help or version output to
// show, or a rejected command line.
enum class ErrorKind {
  DisplayHelp,
  DisplayVersion,
  MissingSubcommand,
  InvalidSubcommand,
  // Comes from the parser or, when the parse result has no value or flag entry for a field that
  // needs one, from the conversion.
  MissingRequiredArgument,
  // Covers the parser's failed checks and conversions as well as a number that does not fit the
  // field during the conversion to a record.
  InvalidValue,
  ArgumentConflict,
  UnknownArgument,
  WrongNumberOfValues,
  // Used for a parser error of a type that `error_from` does not recognise.
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // for help and version: the text to show

  // Help and version are output the user asked for, not failures.
  bool is_output() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
  }
  // Help and version exit with 0 although they travel on the error side of the result, so a caller
  // should ask for the exit code instead of treating each error as a failure.
  int exit_code() const { return is_output() ? 0 : 2; }
};

// The parse result of one command level: the values of its arguments by id
// (given or defaulted), its flags, and the chosen subcommand, if any.
struct Matches {
  // Keyed by argument id, so `reply_to`, not `--reply-to`. The transparent `std::less<>` allows
  // lookups by string view without building a string. A field with a single value takes the last
  // word stored here.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // Must hold an entry for each flag of the command, false included; code that fills a `Matches`
  // by hand has to add them too.
  std::map<std::string, bool, std::less<>> flags;
  // The command's main word, even when an alias was typed. It goes with `subcommand`: the
  // conversion tests that pointer first and ignores the name when it is null.
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;  // set when a subcommand was chosen
};

// Declared without its definition, which keeps the parser library out of this header. Code that
// destroys the pointer from `build_cli` needs the full class, because `std::unique_ptr` deletes
// only a complete type.
class CommandTree;

// The complete command definition; it serves parsing and help output.
std::unique_ptr<CommandTree> build_cli();

// Parses `args` (args[0] is the program name and is not parsed). Prints nothing.
common::Result<Cli, Error> parse_cli(const std::vector<std::string>& args);
// The same through the whole parser, without the shortcuts for a command of
// no arguments or of words alone, whose results must be the parser's own.
common::Result<Cli, Error> parse_cli_in_full(const std::vector<std::string>& args);

// Expects the root's parse result. An unknown subcommand name gives an empty `Cli` here, whereas
// `commands_from_matches` reports `InvalidSubcommand` for the same input.
common::Result<Cli, Error> cli_from_matches(const Matches& matches);
common::Result<Commands, Error> commands_from_matches(const Matches& matches);
// Expects the parse result of `live` itself, whose subcommand is the one to convert, not the
// root's result one level higher.
common::Result<LiveCommands, Error> live_commands_from_matches(const Matches& matches);

// Diagnostic text forms: a variant's name followed by its fields by name.
std::string to_debug(const Cli& cli);
// Gives the bare name for a record without fields, and otherwise the fields in description order,
// as in `Doctor { fix: false }`. Optional fields show as `None` or `Some(...)`.
std::string to_debug(const Commands& command);
std::string to_debug(const LiveCommands& command);

// The subcommand names, in definition order (without aliases).
const std::vector<std::string_view>& top_level_names();
// Built once, on the first call, and kept for the life of the program, so the reference stays
// valid.
const std::vector<std::string_view>& live_names();

// Where the descriptions of the commands cannot serve as written: two
// commands of one level with one word, alias or record name, two arguments
// of one command with one id, a flag that excludes no flag of its command.
// Empty when there is none.
std::vector<std::string> table_mismatches();

}  // namespace cli
