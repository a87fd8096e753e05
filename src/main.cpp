#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "dispatch.hpp"
#include "platform/signals.hpp"
#include "platform/std_streams.hpp"
#include "platform/utf16.hpp"

namespace {

int run(const std::vector<std::string>& args) {
  platform::write_streams_as_bytes();
  // A listener turns a stop request into an orderly end from its first
  // moment on, before it registers or binds anything; so does the Psyche
  // wrapper, which passes it on to the child it waits for (a hung `claude`
  // would outlive it otherwise) and takes the Psyche out of service. Every
  // other command keeps the default end on a signal and pays nothing for this.
  if (args.size() > 1 && (args[1] == cli::cmd::Poll::description.word ||
                          args[1] == cli::cmd::PsycheWrapper::description.word)) {
    platform::signals::install_stop_handlers();
  }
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

}  // namespace

#ifdef _WIN32
// Windows gives the arguments as UTF-16 here; main's narrow ones would be
// ANSI text. They are turned into UTF-8 once, an unpaired surrogate into
// U+FFFD.
int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::wstring_view arg(argv[i]);
    args.push_back(platform::utf16::to_utf8(std::u16string(arg.begin(), arg.end())));
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
