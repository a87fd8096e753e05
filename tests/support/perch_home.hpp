#pragma once
// A home of its own per test, set as ZUT_HOME, and perch folders made in it.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/json.hpp"
#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace testenv {

inline const std::string kDeadPid = "4294967295";  // beyond every system's range

inline std::string live_pid() { return std::to_string(platform::current_pid()); }

// A compact perch record; `extra` is appended inside the object as it stands
// (such as `,"parent_pid":42`).
inline std::string perch_record(const std::string& id, const std::string& state,
                                const std::string& pid_json, const std::string& extra = "") {
  return R"({"kez_id":")" + id + R"(","started":"2026-01-01 00:00:00 PST","mode":")" + state +
         R"(","pid":)" + pid_json + R"(,"session_id":"s1","state":")" + state + "\"" + extra +
         "}";
}

// A record's `,"cwd":...` member naming `cwd`, as a JSON string: a Windows
// path's backslashes escaped.
inline std::string cwd_member(const std::filesystem::path& cwd) {
  return ",\"cwd\":" + common::json::dump_compact(common::json::Json(platform::path_utf8(cwd)));
}

// The member by which a perch record names a session it followed before.
inline std::string prior_session_member(const std::string& session_id) {
  return ",\"prior_session_ids\":[" + common::json::dump_compact(common::json::Json(session_id)) +
         "]";
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PerchHome : public testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path home_path_ = tmp_.path() / "home";
  ScopedEnv home_{"ZUT_HOME", platform::path_utf8(home_path_)};
  std::filesystem::path kezery_ = common::kezery::kezery_dir();

  // A perch folder holding `info.json` with `info` (none when empty) and,
  // when `ready`, the `ready` marker; afterwards the perch-change signal
  // moves, as every writer of perches moves it.
  std::filesystem::path perch(const std::filesystem::path& rel, const std::string& info,
                              bool ready) {
    std::filesystem::path dir = kezery_ / rel;
    std::filesystem::create_directories(dir);
    if (!info.empty()) write_file(dir / "info.json", info);
    if (ready) write_file(dir / "ready", "");
    common::perches::note_perch_change();
    return dir;
  }
  // A perch whose record names the folder and `state`.
  std::filesystem::path perch_as(const std::filesystem::path& rel, const std::string& state,
                                 const std::string& pid, bool ready,
                                 const std::string& extra = "") {
    return perch(rel, perch_record(platform::file_name_utf8(rel), state, pid, extra), ready);
  }

  RunResult kez(const std::vector<std::string>& args) {
    RunOptions options;
    options.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    return run_kez(args, options);
  }
};

}  // namespace testenv
