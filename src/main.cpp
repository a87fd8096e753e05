#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "dispatch.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  // A listener turns a stop request into an orderly end from its first
  // moment on, before it registers or binds anything; so does the Psyche
  // wrapper, which passes it on to the child it waits for (a hung `claude`
  // would outlive it otherwise) and takes the Psyche out of service. Every
  // other command keeps the default end on a signal and pays nothing for this.
  if (argc > 1 &&
      (std::string_view(argv[1]) == "poll" || std::string_view(argv[1]) == "_psyche-wrapper")) {
    platform::signals::install_stop_handlers();
  }
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse_cli(args);
  if (!parsed) {
    const cli::Error& e = parsed.error();
    std::string text = e.message;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (e.is_output()) {
      std::fputs(text.c_str(), stdout);
    } else {
      std::fprintf(stderr, "error: %sRun with --help for more information.\n", text.c_str());
    }
    return e.exit_code();
  }
  const cli::Cli& cli = parsed.value();
  if (!cli.command) {
    std::fputs("error: a subcommand is required but one was not provided\n", stderr);
    return 2;
  }
  return kez::dispatch(*cli.command);
}
