/*
 * Maps a parsed command, held as a variant of record types, to the function that runs it, and
 * hands that function's result back as the exit status. `dispatch` builds a table of handler lines
 * for the top level; its line for `Live` calls `dispatch_live`, which builds a second table for
 * the variant inside that record. Both tables go through `run_handler`, which checks at compile
 * time that lines and commands match one to one and then visits the variant. Commands that are not
 * built share one lambda per level, which keeps the outer command so that the message on standard
 * error can give the full name.
 */
#include "dispatch.hpp"

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "kez/cleanup.hpp"
#include "kez/doctor.hpp"
#include "kez/hook_idle.hpp"
#include "kez/hook_messages.hpp"
#include "kez/hook_stop.hpp"
#include "kez/hook_subagent.hpp"
#include "kez/list.hpp"
#include "kez/list_working.hpp"
#include "kez/new_alarm.hpp"
#include "kez/plugin_session_start.hpp"
#include "kez/poll_loop.hpp"
#include "kez/resume.hpp"
#include "kez/ring.hpp"
#include "kez/send.hpp"
#include "kez/setup.hpp"
#include "kez/stop.hpp"
#include "kez/version_changelog.hpp"
#include "kez/whoami.hpp"
#include "live/commands/commune.hpp"
#include "live/commands/fork.hpp"
#include "live/commands/list_psyches.hpp"
#include "live/commands/picker.hpp"
#include "live/commands/revive.hpp"
#include "live/commands/signoff.hpp"
#include "live/commands/start.hpp"
#include "live/commands/start_agent.hpp"
#include "live/commands/stop.hpp"
#include "live/context/context.hpp"
#include "live/echo/echo_commune.hpp"
#include "live/wrapper/main_loop.hpp"

namespace kez {

namespace {

// One handler line: the record type of a command and the function that runs
// it. It takes that record only, not one that derives from it (`live revive`
// from `live start`), which needs a line of its own.
template <class Record, class Run>
struct Handler {
  using Handles = Record;
  Run run;
  // The type is deduced from the argument and must equal Record, so the derived-to-base conversion
  // that a plain `const Record&` parameter would allow never takes place.
  template <std::same_as<Record> T>
  int operator()(const T& record) const {
    return run(record);
  }
};

// Only Record is spelled out at the call. Run is deduced by value, so a function name becomes a
// function pointer while a lambda keeps its own closure type.
template <class Record, class Run>
Handler<Record, Run> on(Run run) {
  return {run};
}

// The handler lines of one command level.
template <class... Lines>
struct Handlers : Lines... {
  using Lines::operator()...;
};
// Lets `Handlers{...}` deduce its bases from the lines listed in it. The lines must be distinct
// types, since a class cannot name the same direct base twice.
template <class... Lines>
Handlers(Lines...) -> Handlers<Lines...>;

// False for a V that is no std::variant; the specialization below unpacks a variant and compares
// Record with its types.
template <class Record, class V>
constexpr bool kIsAlternative = false;
template <class Record, class... Records>
constexpr bool kIsAlternative<Record, std::variant<Records...>> =
    (std::is_same_v<Record, Records> || ...);

// Adds one bool per line as 0 or 1, so two lines for the same record give 2. The leading zero
// fixes the result type and covers an empty list.
template <class Record, class... Lines>
constexpr std::size_t kLinesOf = (std::size_t{0} + ... +
                                  std::is_same_v<Record, typename Lines::Handles>);

// Runs the handler of the record `command` holds. The lines are checked
// against the commands of the level: a line for a record of another level, a
// command with two lines or one without a line does not compile.
template <class V, class... Lines>
int run_handler(const V& command, const Handlers<Lines...>& handlers) {
  static_assert((kIsAlternative<typename Lines::Handles, V> && ...),
                "a handler line for a record that is no command of this level");
  static_assert(((kLinesOf<typename Lines::Handles, Lines...> == 1) && ...),
                "a command with two handler lines");
  // The two checks above make every line name a different command of the level, so equal counts
  // leave no command out. With three commands and lines for just two of them, both earlier checks
  // pass and this one fails.
  static_assert(sizeof...(Lines) == std::variant_size_v<V>,
                "one handler line for each command of the level");
  // The table itself is the visitor: each line contributes its call operator, and the exact-type
  // constraint leaves one usable overload for each record.
  return std::visit(handlers, command);
}

// Expects the whole top-level command, not the live record, so that command_name can add the
// subcommand's word. The callers pass the 1 on as the exit status.
int not_available(const cli::Commands& command) {
  std::fprintf(stderr, "kez: the subcommand '%s' is not available in this build\n",
               command_name(command).c_str());
  return 1;
}

// The outer command is needed only for the not-built message; the handler is chosen by
// `live.command` alone.
int dispatch_live(const cli::cmd::Live& live, const cli::Commands& command) {
  // The subcommands this build does not have.
  auto not_built = [&](const auto&) { return not_available(command); };
  // The lambda above accepts any record, so it can stand in several lines. It refers to `command`,
  // which outlives the table, as both are used only during this call.
  const Handlers handlers{
      on<cli::live_cmd::Start>(live::start::run_live_start),
      on<cli::live_cmd::Stop>(live::stop::run_live_stop),
      on<cli::live_cmd::List>(list::run_live_list),
      on<cli::live_cmd::Commune>(live::commune::run_commune),
      on<cli::live_cmd::PulseWait>(not_built),
      on<cli::live_cmd::ListPsyches>(live::list_psyches::run_list_psyches),
      on<cli::live_cmd::PsycheDownload>(live::context::run_download),
      on<cli::live_cmd::ClearPsyche>(not_built),
      on<cli::live_cmd::SuppressDrift>(live::context::run_suppress_drift),
      // Revive and fork start the agent as `live start` does.
      on<cli::live_cmd::Revive>([](const cli::live_cmd::Revive& c) {
        // The lambda adapts a function of two arguments to the single record a Handler passes on.
        // `start_agent()` is evaluated only when this line is the one visited.
        return live::revive::run_revive(c, live::start_agent::start_agent());
      }),
      on<cli::live_cmd::BootSpine>(not_built),
      on<cli::live_cmd::Signoff>(live::signoff::run_live_signoff),
      on<cli::live_cmd::AmendSignoff>(live::context::run_amend_signoff),
      on<cli::live_cmd::Fork>([](const cli::live_cmd::Fork& c) {
        return live::fork::run_fork(c, live::start_agent::start_agent());
      }),
      on<cli::live_cmd::PickSpec>(live::picker::run_pick_spec),
  };
  return run_handler(live.command, handlers);
}

}  // namespace

// Reads the word from the static description of the held record's type, so the record's own values
// play no part, except that a live command is looked into for its subcommand.
std::string command_name(const cli::Commands& command) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        std::string name(Record::description.word);
        // The branch is dropped at compile time for other record types, which therefore need no
        // `command` variant of their own.
        if constexpr (std::is_same_v<Record, cli::cmd::Live>) {
          name += " ";
          name += std::visit(
              [](const auto& live) { return std::decay_t<decltype(live)>::description.word; },
              record.command);
        }
        return name;
      },
      command);
}

// A new alternative in the command variant needs a line in this table, if only with `not_built`;
// without it the count check in run_handler stops the build.
int dispatch(const cli::Commands& command) {
  // The commands this build does not have.
  auto not_built = [&](const auto&) { return not_available(command); };
  const Handlers handlers{
      on<cli::cmd::Setup>(setup::run_setup),
      on<cli::cmd::Poll>(poll::run_poll),
      on<cli::cmd::Send>(send::run_send),
      on<cli::cmd::Ring>(ring::run_ring),
      on<cli::cmd::List>(list::run_list),
      on<cli::cmd::Whoami>(whoami::run_whoami),
      on<cli::cmd::Stop>(stop::run_stop),
      on<cli::cmd::CleanupSession>(cleanup::run_cleanup_session),
      on<cli::cmd::VrdSetup>(not_built),
      on<cli::cmd::Reboot>(not_built),
      on<cli::cmd::Signoff>(live::signoff::run_signoff),
      on<cli::cmd::Stash>(live::signoff::run_stash),
      on<cli::cmd::Reply>(send::run_reply),
      on<cli::cmd::SessionResume>(resume::run),
      on<cli::cmd::PluginSessionStart>(plugin_session_start::run),
      on<cli::cmd::Live>([&](const cli::cmd::Live& live) { return dispatch_live(live, command); }),
      on<cli::cmd::NewAlarm>(new_alarm::run_new_alarm),
      on<cli::cmd::VersionRemind>(version_changelog::run),
      on<cli::cmd::HookSubagentStart>(hook_subagent::run_start),
      on<cli::cmd::HookSubagentStop>(hook_subagent::run_stop),
      on<cli::cmd::ListWorking>(list_working::run_list_working),
      on<cli::cmd::PsycheWrapper>(live::wrapper::run_psyche_wrapper),
      on<cli::cmd::SpineWrapper>(not_built),
      on<cli::cmd::TouchWrapper>(not_built),
      on<cli::cmd::HookCheck>(hook_messages::run_hook_check),
      on<cli::cmd::HookIdle>(hook_idle::run),
      on<cli::cmd::HookPrompt>(hook_messages::run_hook_prompt),
      on<cli::cmd::Doctor>(doctor::run_doctor),
      on<cli::cmd::EchoCommune>(live::echo_commune::run_echo_commune),
      on<cli::cmd::HookStop>(hook_stop::run),
  };
  return run_handler(command, handlers);
}

}  // namespace kez
