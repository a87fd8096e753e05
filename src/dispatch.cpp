#include "dispatch.hpp"

#include <cstdio>
#include <string>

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

}  // namespace

std::string command_name(const cli::Commands& command) {
  std::string name(cli::top_level_names().at(command.index()));
  if (const auto* live = std::get_if<cli::cmd::Live>(&command)) {
    name += " ";
    name += cli::live_names().at(live->command.index());
  }
  return name;
}

int dispatch(const cli::Commands& command) {
  // One line per handled subcommand; everything else is not built yet.
  return std::visit(Overload{
                        [&](const auto&) { return not_available(command); },
                    },
                    command);
}

}  // namespace kez
