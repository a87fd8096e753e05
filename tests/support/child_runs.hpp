#pragma once
// Several processes at once on every platform, each this test program run
// again for one case of its own: for tests of what separate processes do to
// one file at the same time. The child case skips unless it was started so;
// it does its part with the usual test macros, and its run fails when it
// fails. A child starts in a sandbox of its own (see test_env.hpp): the
// variables the parent names, and the parent's current folder, it takes over
// through SharedWithParent.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace testenv {

// This process's number when it runs as a child of run_children.
inline std::optional<int> child_number() {
  const auto text = platform::env::get("KEZ_TEST_CHILD");
  if (!text || text->empty()) return std::nullopt;
  return std::stoi(*text);
}

// Runs the case `child` ("Suite.Case") of this program `n` times at once,
// each with its number in KEZ_TEST_CHILD, the parent's current folder and
// the variables `shared` as the parent has them now (see SharedWithParent);
// gives each run's result. A child whose case did not pass (or did not run
// at all) gives a status other than 0.
inline std::vector<RunResult> run_children(int n, const std::string& child,
                                           const std::vector<std::string>& shared,
                                           RunOptions options = {}) {
  std::string names;
  for (const auto& name : shared) {
    names += name;
    names += ',';
    options.env["KEZ_TEST_PARENT_" + name] = platform::env::get(name);
  }
  options.env["KEZ_TEST_PARENT_NAMES"] = names;
  options.env["KEZ_TEST_PARENT_CWD"] = platform::path_utf8(std::filesystem::current_path());
  const auto self = platform::current_executable();
  std::vector<RunResult> results(static_cast<std::size_t>(n));
  if (!self) {
    for (auto& r : results) r.err = "this test program's own path is unknown";
    return results;
  }
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    runs.emplace_back([&, i] {
      RunOptions mine = options;
      mine.env["KEZ_TEST_CHILD"] = std::to_string(i);
      auto& r = results[static_cast<std::size_t>(i)];
      r = run(*self, {"--gtest_filter=" + child}, mine);
      if (r.status == 0 && r.out.find("[  PASSED  ] 1 test.") == std::string::npos) r.status = -1;
    });
  }
  for (auto& t : runs) t.join();
  return results;
}

// In a child of run_children: the variables and the current folder its
// parent shared, for as long as it lives.
class SharedWithParent {
 public:
  SharedWithParent() {
    std::string names = platform::env::get("KEZ_TEST_PARENT_NAMES").value_or("");
    for (auto comma = names.find(','); comma != std::string::npos; comma = names.find(',')) {
      const std::string name = names.substr(0, comma);
      names.erase(0, comma + 1);
      env_.push_back(
          std::make_unique<ScopedEnv>(name, platform::env::get("KEZ_TEST_PARENT_" + name)));
    }
    if (auto cwd = platform::env::get("KEZ_TEST_PARENT_CWD")) {
      cwd_ = std::make_unique<ScopedCwd>(platform::path_from_utf8(*cwd));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace testenv
