#include "kez/hook_stop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/version.hpp"
#include "kez/primer.hpp"
#include "kez/version_changelog.hpp"
#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace {

// The version this build is.
const std::string kVersion(common::version::kVersion);

namespace fs = std::filesystem;
namespace vc = kez::version_changelog;

class StopHook : public testenv::PerchHome {
 protected:
  fs::path plugin_ = tmp_.path() / "plugin";

  testenv::RunResult hook(const std::string& input,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    testenv::RunOptions options;
    options.env = std::move(env);
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.env["CLAUDE_PLUGIN_ROOT"] = platform::path_utf8(plugin_);
    options.input = input;
    return testenv::run_kez({"hook-stop"}, options);
  }
  // kez with `args` where no file can grow past zero bytes (as on a full
  // disk), which even root cannot write past; the signal of a write over the
  // limit is ignored, so the write fails with an error instead.
  testenv::RunResult kez_unable_to_write(const std::vector<std::string>& args,
                                         const std::string& input = "") {
    testenv::RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    options.env["CLAUDE_PLUGIN_ROOT"] = platform::path_utf8(plugin_);
    options.input = input;
    std::vector<std::string> sh = {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                   platform::path_utf8(testenv::kez_binary())};
    sh.insert(sh.end(), args.begin(), args.end());
    return testenv::run("/bin/sh", sh, options);
  }
  // The names in the home that a write left behind half done.
  std::vector<std::string> temporaries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_path_)) {
      const auto name = platform::file_name_utf8(entry.path());
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  // The reason of the block the hook printed; empty when it printed none.
  static std::string reason_of(const testenv::RunResult& r) {
    if (r.out.empty()) return {};
    auto answer = common::json::Json::parse(r.out);
    EXPECT_EQ(answer.at("decision"), "block");
    EXPECT_EQ(r.out.back(), '\n');
    return answer.at("reason").get<std::string>();
  }
};

TEST_F(StopHook, PrimerOnceThenTheChangelogOfAnUpdate) {
  const std::string stop = R"({"session_id":"s1","stop_hook_active":false})";
  // A fresh machine: the primer, once; the sentinel starts at this version.
  auto first = hook(stop);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(reason_of(first), kez::primer::build_primer_body());
  EXPECT_EQ(vc::read_sentinel(), kVersion);
  EXPECT_EQ(hook(stop).out, "");

  // The version the user last saw is older: the block, once.
  testenv::write_file(plugin_ / "CHANGELOG.md",
                      "# Changelog\n\n## [" + kVersion +
                          "] - 2026-12-15\n\n- New\n\n## [1.11.5] - "
                          "2026-12-01\n\n- Older\n\n## [1.11.4] - 2026-11-01\n");
  ASSERT_TRUE(vc::write_sentinel("1.11.4"));
  auto update = hook(stop);
  EXPECT_EQ(reason_of(update),
            vc::build_block_reason("1.11.4", kVersion, "2026-11-01", "2026-12-15", 2, true));
  EXPECT_EQ(vc::read_sentinel(), kVersion);
  EXPECT_EQ(hook(stop).out, "");

  // Without a readable changelog: the degraded block, counted as one step.
  fs::remove(plugin_ / "CHANGELOG.md");
  ASSERT_TRUE(vc::write_sentinel("1.0.0"));
  EXPECT_EQ(reason_of(hook(stop)),
            vc::build_block_reason("1.0.0", kVersion, std::nullopt, std::nullopt, 1, false));
}

TEST_F(StopHook, NothingToAnnounce) {
  ASSERT_TRUE(kez::primer::claim_showing());
  // No sentinel, or one that does not read: set silently.
  EXPECT_EQ(hook("{}").out, "");
  EXPECT_EQ(vc::read_sentinel(), kVersion);
  testenv::write_file(home_path_ / "last-seen-version.json", "garbage");
  EXPECT_EQ(hook("{}").out, "");
  EXPECT_EQ(vc::read_sentinel(), kVersion);
  // A later version (a newer install's sessions beside this one) stays.
  ASSERT_TRUE(vc::write_sentinel("1.12.0"));
  EXPECT_EQ(hook("{}").out, "");
  EXPECT_EQ(vc::read_sentinel(), "1.12.0");
}

TEST_F(StopHook, HeldStopsAgentsAndBadInputGetNothing) {
  ASSERT_TRUE(kez::primer::claim_showing());
  ASSERT_TRUE(vc::write_sentinel("1.0.0"));
  for (const std::string& input :
       std::vector<std::string>{"", "not json", "[]", R"({"stop_hook_active":true})",
                                R"({"agent_type":"psyche"})", std::string(9 * 1024 * 1024, ' ')}) {
    auto r = hook(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << input.substr(0, 40);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(hook("{}", {{"KEZ_ECHO_COMMUNE", "1"}}).out, "");
  EXPECT_EQ(vc::read_sentinel(), "1.0.0");
}

TEST_F(StopHook, NoBlockWhenTheSentinelCannotBeKept) {
  ASSERT_TRUE(kez::primer::claim_showing());
  // A folder in the sentinel's place: it could never advance, so a block
  // would come at every stop.
  fs::create_directories(home_path_ / "last-seen-version.json" / "x");
  auto r = hook("{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// An update whose sentinel cannot be advanced is not announced (it would
// come again at every stop), and the attempt leaves the sentinel whole: the
// update is announced at the first stop that can record it.
TEST_F(StopHook, AnUpdateWaitsForASentinelThatCanAdvance) {
  ASSERT_TRUE(kez::primer::claim_showing());
  ASSERT_TRUE(vc::write_sentinel("1.11.4"));
  const std::string sentinel = testenv::read_text(home_path_ / "last-seen-version.json");

  auto held = kez_unable_to_write({"hook-stop"}, "{}");
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(testenv::read_text(home_path_ / "last-seen-version.json"), sentinel);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // version-remind says why it failed, and leaves the same.
  auto remind = kez_unable_to_write({"version-remind", "1.10.0"});
  EXPECT_EQ(remind.status, 1);
  EXPECT_EQ(remind.out, "");
  EXPECT_EQ(remind.err, "error: write sentinel: " +
                            std::make_error_code(std::errc::file_too_large).message() + "\n");
  EXPECT_EQ(testenv::read_text(home_path_ / "last-seen-version.json"), sentinel);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  auto later = hook("{}");
  EXPECT_NE(reason_of(later).find("<old>1.11.4</old>"), std::string::npos) << later.out;
  EXPECT_EQ(vc::read_sentinel(), kVersion);
}

}  // namespace
