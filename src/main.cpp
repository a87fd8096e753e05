#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "dispatch.hpp"

int main(int argc, char** argv) {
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
