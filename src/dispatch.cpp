#include "dispatch.hpp"

#include <cstdio>
#include <string>
#include <type_traits>

#include "kez/cleanup.hpp"
#include "kez/doctor.hpp"
#include "kez/hook_check.hpp"
#include "kez/hook_idle.hpp"
#include "kez/hook_prompt.hpp"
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

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

int not_available(const cli::Commands& command) {
  std::fprintf(stderr, "kez: the subcommand '%s' is not available in this build\n",
               command_name(command).c_str());
  return 1;
}

// One line per handled live subcommand.
int dispatch_live(const cli::cmd::Live& live, const cli::Commands& command) {
  return std::visit(
      Overload{
          [](const cli::live_cmd::List& c) { return list::run_live_list(c); },
          [](const cli::live_cmd::PsycheDownload& c) { return live::context::run_download(c); },
          [](const cli::live_cmd::SuppressDrift& c) {
            return live::context::run_suppress_drift(c);
          },
          [](const cli::live_cmd::AmendSignoff& c) { return live::context::run_amend_signoff(c); },
          [](const cli::live_cmd::Commune& c) { return live::commune::run_commune(c); },
          [](const cli::live_cmd::Signoff& c) { return live::signoff::run_live_signoff(c); },
          [](const cli::live_cmd::Start& c) { return live::start::run_live_start(c); },
          [](const cli::live_cmd::Stop& c) { return live::stop::run_live_stop(c); },
          [](const cli::live_cmd::ListPsyches& c) {
            return live::list_psyches::run_list_psyches(c);
          },
          [](const cli::live_cmd::PickSpec& c) { return live::picker::run_pick_spec(c); },
          // Fork and revive start the agent as `live start` does.
          [](const cli::live_cmd::Fork& c) {
            return live::fork::run_fork(c, live::start_agent::start_agent());
          },
          [](const cli::live_cmd::Revive& c) {
            return live::revive::run_revive(c, live::start_agent::start_agent());
          },
          [&](const auto&) { return not_available(command); },
      },
      live.command);
}

}  // namespace

std::string command_name(const cli::Commands& command) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        std::string name(Record::description.word);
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

int dispatch(const cli::Commands& command) {
  // One line per handled subcommand; everything else is not built yet.
  return std::visit(
      Overload{
          [](const cli::cmd::List& c) { return list::run_list(c); },
          [](const cli::cmd::Whoami& c) { return whoami::run_whoami(c); },
          [](const cli::cmd::Stop& c) { return stop::run_stop(c); },
          [](const cli::cmd::NewAlarm& c) { return new_alarm::run_new_alarm(c); },
          [](const cli::cmd::ListWorking& c) { return list_working::run_list_working(c); },
          [](const cli::cmd::Setup& c) { return setup::run_setup(c); },
          [](const cli::cmd::Poll& c) { return poll::run_poll(c); },
          [](const cli::cmd::Send& c) { return send::run_send(c); },
          [](const cli::cmd::Reply& c) { return send::run_reply(c); },
          [](const cli::cmd::Ring& c) { return ring::run_ring(c); },
          [](const cli::cmd::HookCheck& c) { return hook_check::run_hook_check(c); },
          [](const cli::cmd::HookPrompt& c) { return hook_prompt::run_hook_prompt(c); },
          [](const cli::cmd::HookIdle& c) { return hook_idle::run(c); },
          [](const cli::cmd::HookStop& c) { return hook_stop::run(c); },
          [](const cli::cmd::HookSubagentStart& c) { return hook_subagent::run_start(c); },
          [](const cli::cmd::HookSubagentStop& c) { return hook_subagent::run_stop(c); },
          [](const cli::cmd::VersionRemind& c) { return version_changelog::run(c); },
          [](const cli::cmd::PluginSessionStart& c) { return plugin_session_start::run(c); },
          [](const cli::cmd::SessionResume& c) { return resume::run(c); },
          [](const cli::cmd::EchoCommune& c) { return live::echo_commune::run_echo_commune(c); },
          [](const cli::cmd::Signoff& c) { return live::signoff::run_signoff(c); },
          [](const cli::cmd::Stash& c) { return live::signoff::run_stash(c); },
          [&](const cli::cmd::Live& live) { return dispatch_live(live, command); },
          [](const cli::cmd::PsycheWrapper& c) { return live::wrapper::run_psyche_wrapper(c); },
          [](const cli::cmd::CleanupSession& c) { return cleanup::run_cleanup_session(c); },
          [](const cli::cmd::Doctor& c) { return doctor::run_doctor(c); },
          [&](const auto&) { return not_available(command); },
      },
      command);
}

}  // namespace kez
