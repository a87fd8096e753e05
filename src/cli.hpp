#pragma once
// The command line of kez: the typed records one start of the tool is handed,
// the command tree that parses them, and the conversion between the two.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/result.hpp"
#include "common/base/version.hpp"

namespace cli {

inline constexpr std::string_view kToolName = "kez";
inline constexpr std::string_view kVersion = common::version::kVersion;
inline constexpr std::string_view kAbout = "Carrier kez messaging for Claude Code";

// Each command record names its variant and lists its fields, in declaration
// order, through `each_field(self, visitor)`; the conversion from a parse
// result and the diagnostic text form are written once against that list.

namespace live_cmd {

struct Start {
  static constexpr std::string_view variant = "Start";
  static constexpr std::string_view word = "start";
  std::string id;
  std::optional<std::uint64_t> period;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("period", s.period);
  }
  bool operator==(const Start&) const = default;
};

struct Stop {
  static constexpr std::string_view variant = "Stop";
  static constexpr std::string_view word = "stop";
  std::optional<std::string> id;
  bool all = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("all", s.all);
  }
  bool operator==(const Stop&) const = default;
};

struct List {
  static constexpr std::string_view variant = "List";
  static constexpr std::string_view word = "list";
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("all", s.all);
    f("offline", s.offline);
    f("here", s.here);
    f("verbose", s.verbose);
  }
  bool operator==(const List&) const = default;
};

struct Commune {
  static constexpr std::string_view variant = "Commune";
  static constexpr std::string_view word = "commune";
  std::optional<std::string> self_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
  }
  bool operator==(const Commune&) const = default;
};

struct PulseWait {
  static constexpr std::string_view variant = "PulseWait";
  static constexpr std::string_view word = "pulse-wait";
  std::uint64_t seconds = 0;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("seconds", s.seconds);
  }
  bool operator==(const PulseWait&) const = default;
};

struct ListPsyches {
  static constexpr std::string_view variant = "ListPsyches";
  static constexpr std::string_view word = "list-psyches";
  template <class S, class F>
  static void each_field(S&, F&&) {}
  bool operator==(const ListPsyches&) const = default;
};

struct PsycheDownload {
  static constexpr std::string_view variant = "PsycheDownload";
  static constexpr std::string_view word = "psyche-download";
  std::optional<std::string> self_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
  }
  bool operator==(const PsycheDownload&) const = default;
};

struct ClearPsyche {
  static constexpr std::string_view variant = "ClearPsyche";
  static constexpr std::string_view word = "clear-psyche";
  std::optional<std::string> self_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
  }
  bool operator==(const ClearPsyche&) const = default;
};

struct SuppressDrift {
  static constexpr std::string_view variant = "SuppressDrift";
  static constexpr std::string_view word = "suppress-drift";
  std::string self_id;
  std::string project;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
    f("project", s.project);
  }
  bool operator==(const SuppressDrift&) const = default;
};

// The same arguments as `Start`.
struct Revive : Start {
  static constexpr std::string_view variant = "Revive";
  static constexpr std::string_view word = "revive";
  bool operator==(const Revive&) const = default;
};

struct BootSpine {
  static constexpr std::string_view variant = "BootSpine";
  static constexpr std::string_view word = "boot-spine";
  std::string id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
  }
  bool operator==(const BootSpine&) const = default;
};

struct Signoff {
  static constexpr std::string_view variant = "Signoff";
  static constexpr std::string_view word = "signoff";
  std::string id;
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("has_psyche", s.has_psyche);
    f("message", s.message);
  }
  bool operator==(const Signoff&) const = default;
};

struct AmendSignoff {
  static constexpr std::string_view variant = "AmendSignoff";
  static constexpr std::string_view word = "amend-signoff";
  std::string self_id;
  std::vector<std::string> message;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
    f("message", s.message);
  }
  bool operator==(const AmendSignoff&) const = default;
};

struct Fork {
  static constexpr std::string_view variant = "Fork";
  static constexpr std::string_view word = "fork";
  std::string src;
  std::string new_id;
  std::optional<std::uint64_t> period;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("src", s.src);
    f("new_id", s.new_id);
    f("period", s.period);
  }
  bool operator==(const Fork&) const = default;
};

struct PickSpec {
  static constexpr std::string_view variant = "PickSpec";
  static constexpr std::string_view word = "pick-spec";
  std::optional<std::string> resolve;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("resolve", s.resolve);
  }
  bool operator==(const PickSpec&) const = default;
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

// Records of subcommands that take no arguments.
#define KEZ_NO_FIELDS(Name, Word)                      \
  struct Name {                                        \
    static constexpr std::string_view variant = #Name; \
    static constexpr std::string_view word = Word;     \
    template <class S, class F>                        \
    static void each_field(S&, F&&) {}                 \
    bool operator==(const Name&) const = default;      \
  }

struct Setup {
  static constexpr std::string_view variant = "Setup";
  static constexpr std::string_view word = "setup";
  std::string id;
  std::string mode;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("mode", s.mode);
  }
  bool operator==(const Setup&) const = default;
};

struct Poll {
  static constexpr std::string_view variant = "Poll";
  static constexpr std::string_view word = "poll";
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 0;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval;
  bool once = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("mode", s.mode);
    f("setup", s.setup);
    f("live", s.live);
    f("psyche", s.psyche);
    f("timeout", s.timeout);
    f("session_id", s.session_id);
    f("pulse_interval", s.pulse_interval);
    f("once", s.once);
  }
  bool operator==(const Poll&) const = default;
};

struct Send {
  static constexpr std::string_view variant = "Send";
  static constexpr std::string_view word = "send";
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("target", s.target);
    f("from", s.from);
    f("reply_to", s.reply_to);
    f("deferred", s.deferred);
  }
  bool operator==(const Send&) const = default;
};

struct Ring {
  static constexpr std::string_view variant = "Ring";
  static constexpr std::string_view word = "ring";
  std::string target;
  std::optional<std::string> from;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("target", s.target);
    f("from", s.from);
  }
  bool operator==(const Ring&) const = default;
};

// The same flags as `live list`.
struct List : live_cmd::List {
  static constexpr std::string_view variant = "List";
  static constexpr std::string_view word = "list";
  bool operator==(const List&) const = default;
};

KEZ_NO_FIELDS(Whoami, "whoami");

struct Stop {
  static constexpr std::string_view variant = "Stop";
  static constexpr std::string_view word = "stop";
  std::optional<std::string> id;
  bool all = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("all", s.all);
  }
  bool operator==(const Stop&) const = default;
};

struct CleanupSession {
  static constexpr std::string_view variant = "CleanupSession";
  static constexpr std::string_view word = "cleanup-session";
  std::optional<std::string> session_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("session_id", s.session_id);
  }
  bool operator==(const CleanupSession&) const = default;
};

KEZ_NO_FIELDS(VrdSetup, "vrd-setup");

struct Reboot {
  static constexpr std::string_view variant = "Reboot";
  static constexpr std::string_view word = "reboot";
  std::optional<std::string> id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
  }
  bool operator==(const Reboot&) const = default;
};

struct Signoff {
  static constexpr std::string_view variant = "Signoff";
  static constexpr std::string_view word = "signoff";
  std::string id;
  std::optional<std::string> has_psyche;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("id", s.id);
    f("has_psyche", s.has_psyche);
  }
  bool operator==(const Signoff&) const = default;
};

// The same arguments as `Signoff`.
struct Stash : Signoff {
  static constexpr std::string_view variant = "Stash";
  static constexpr std::string_view word = "stash";
  bool operator==(const Stash&) const = default;
};

struct Reply {
  static constexpr std::string_view variant = "Reply";
  static constexpr std::string_view word = "reply";
  std::string sender;
  std::optional<std::string> my_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("sender", s.sender);
    f("my_id", s.my_id);
  }
  bool operator==(const Reply&) const = default;
};

KEZ_NO_FIELDS(SessionResume, "session-resume");
KEZ_NO_FIELDS(PluginSessionStart, "plugin-session-start");

struct Live {
  static constexpr std::string_view variant = "Live";
  static constexpr std::string_view word = "live";
  LiveCommands command;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("command", s.command);
  }
  bool operator==(const Live&) const = default;
};

struct NewAlarm {
  static constexpr std::string_view variant = "NewAlarm";
  static constexpr std::string_view word = "new-alarm";
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
    f("time_spec", s.time_spec);
    f("message_file", s.message_file);
    f("message", s.message);
  }
  bool operator==(const NewAlarm&) const = default;
};

struct VersionRemind {
  static constexpr std::string_view variant = "VersionRemind";
  static constexpr std::string_view word = "version-remind";
  std::string old;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("old", s.old);
  }
  bool operator==(const VersionRemind&) const = default;
};

KEZ_NO_FIELDS(HookSubagentStart, "hook-subagent-start");
KEZ_NO_FIELDS(HookSubagentStop, "hook-subagent-stop");

struct ListWorking {
  static constexpr std::string_view variant = "ListWorking";
  static constexpr std::string_view word = "list-working";
  std::optional<std::string> self_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
  }
  bool operator==(const ListWorking&) const = default;
};

struct PsycheWrapper {
  static constexpr std::string_view variant = "PsycheWrapper";
  static constexpr std::string_view word = "_psyche-wrapper";
  std::string self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("self_id", s.self_id);
    f("period", s.period);
    f("gen", s.gen);
    f("session_name", s.session_name);
  }
  bool operator==(const PsycheWrapper&) const = default;
};

struct SpineWrapper {
  static constexpr std::string_view variant = "SpineWrapper";
  static constexpr std::string_view word = "_spine-wrapper";
  std::string spine_id;
  std::string touch_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("spine_id", s.spine_id);
    f("touch_id", s.touch_id);
  }
  bool operator==(const SpineWrapper&) const = default;
};

// The same arguments as `SpineWrapper`.
struct TouchWrapper : SpineWrapper {
  static constexpr std::string_view variant = "TouchWrapper";
  static constexpr std::string_view word = "_touch-wrapper";
  bool operator==(const TouchWrapper&) const = default;
};

KEZ_NO_FIELDS(HookCheck, "hook-check");
KEZ_NO_FIELDS(HookIdle, "hook-idle");
KEZ_NO_FIELDS(HookPrompt, "hook-prompt");
KEZ_NO_FIELDS(HookStop, "hook-stop");

struct Doctor {
  static constexpr std::string_view variant = "Doctor";
  static constexpr std::string_view word = "doctor";
  bool fix = false;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("fix", s.fix);
  }
  bool operator==(const Doctor&) const = default;
};

struct EchoCommune {
  static constexpr std::string_view variant = "EchoCommune";
  static constexpr std::string_view word = "_echo-commune";
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  template <class S, class F>
  static void each_field(S& s, F&& f) {
    f("force", s.force);
    f("forward_to_self", s.forward_to_self);
    f("session_uuid", s.session_uuid);
    f("self_id", s.self_id);
    f("psyche_id", s.psyche_id);
  }
  bool operator==(const EchoCommune&) const = default;
};

#undef KEZ_NO_FIELDS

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
  MissingRequiredArgument,
  InvalidValue,
  ArgumentConflict,
  UnknownArgument,
  WrongNumberOfValues,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // for help and version: the text to show

  // Help and version are output the user asked for, not failures.
  bool is_output() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
  }
  int exit_code() const { return is_output() ? 0 : 2; }
};

// The parse result of one command level: the values of its arguments by id
// (given or defaulted), its flags, and the chosen subcommand, if any.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;  // set when a subcommand was chosen
};

class CommandTree;

// The complete command definition; it serves parsing and help output.
std::unique_ptr<CommandTree> build_cli();

// Parses `args` (args[0] is the program name and is not parsed). Prints nothing.
common::Result<Cli, Error> parse_cli(const std::vector<std::string>& args);

common::Result<Cli, Error> cli_from_matches(const Matches& matches);
common::Result<Commands, Error> commands_from_matches(const Matches& matches);
common::Result<LiveCommands, Error> live_commands_from_matches(const Matches& matches);

// Diagnostic text forms: a variant's name followed by its fields by name.
std::string to_debug(const Cli& cli);
std::string to_debug(const Commands& command);
std::string to_debug(const LiveCommands& command);

// The subcommand names, in definition order (without aliases).
const std::vector<std::string_view>& top_level_names();
const std::vector<std::string_view>& live_names();

// Where the command records and the command table disagree: a row without a
// record, a record without a row, a record whose fields are not its row's
// arguments. Empty when they agree.
std::vector<std::string> table_mismatches();

}  // namespace cli
