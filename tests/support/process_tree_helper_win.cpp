// A program for the process tests on Windows, started under names of its
// own choosing (copies of itself):
//   tree FILE [EXE...]  appends "pid=<its id>" to FILE, then runs the next EXE
//                       with the rest the same way and waits for it; the last
//                       one appends "owner=<what get_parent_pid finds>".
//   sleep               sleeps for ten minutes.
//   exit CODE           ends at once with CODE.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/win32.hpp"
#include "support/win_start.hpp"

int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == L"sleep") {
    Sleep(600000);
    return 0;
  }
  if (args.size() == 2 && args[0] == L"exit") return std::stoi(args[1]);
  if (args.size() < 2 || args[0] != L"tree") return 2;
  const std::filesystem::path out = platform::path_from_utf8(platform::win32::utf8(args[1]));
  platform::fs::append_private(out, "pid=" + std::to_string(platform::current_pid()) + "\n");
  if (args.size() == 2) {
    const auto owner = platform::get_parent_pid();
    platform::fs::append_private(
        out, "owner=" + (owner ? std::to_string(*owner) : std::string("none")) + "\n");
    return 0;
  }
  std::vector<std::wstring> rest = {L"tree", args[1]};
  rest.insert(rest.end(), args.begin() + 3, args.end());
  testenv::win::Started next;
  if (!testenv::win::start(platform::path_from_utf8(platform::win32::utf8(args[2])), rest, next))
    return 3;
  return next.wait(INFINITE).value_or(4) == 0 ? 0 : 5;
}
