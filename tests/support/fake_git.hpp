#pragma once
// A fake git for the tests of git's callers, on every platform: the stand-in
// (stand_in.hpp) installed as `git` in a folder that the search path finds
// first, its answer saying which runs fail, hang or take their time, and
// handing the others over to the real git.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/path_text.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace testenv {

// Installs a git that answers `answer` in `folder` and puts the folder first
// on the search path while the result lives (before only the system's own
// programs, or on Windows the test's search path, which finds the git that
// a fake hands over to).
inline std::unique_ptr<ScopedEnv> fake_git_in(const std::filesystem::path& folder,
                                              const std::string& answer) {
  install_fake(folder, "git", answer);
  return std::make_unique<ScopedEnv>("PATH", path_with(folder));
}

// Steps that pass the run on to the git the search path finds now (so built
// before a fake is put first), with the run's own arguments and standard
// input, {status} then that git's; each step guarded by `guard` (conditions
// such as "if-arg commit ", or none).
inline std::string pass_on(const std::string& guard = "") {
  const std::string git = answer_word(platform::path_utf8(program_on_path("git")));
  return guard + "record-stdin stdin.{pid}\n" + guard + "run-fed stdin.{pid} " + git + " {args}\n";
}

// The same, the run then ended with that git's status.
inline std::string hand_over(const std::string& guard = "") {
  return pass_on(guard) + guard + "exit {status}\n";
}

}  // namespace testenv
