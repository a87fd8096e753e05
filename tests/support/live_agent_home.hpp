#pragma once
// A live agent's home (see live_home.hpp) whose `claude` is the stand-in
// on the search path: `live start` then runs the real Psyche wrapper against
// it. The fake records what it was given under record_ (KEZ_T_RECORD).

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/log.hpp"
#include "platform/path_text.hpp"
#include "support/live_home.hpp"
#include "support/stand_in.hpp"
#include "support/test_env.hpp"

namespace testenv {

// How a fake `claude` answer begins (see stand_in.hpp): its standard input
// read, with the first message marker in it kept as {word}, and a fresh
// launch of the Psyche answered with its session at once. What follows is
// the answer's own.
inline constexpr std::string_view kFakeClaudeHead = R"(find-word MSG-
if-arg stream-json out {"type":"system","subtype":"init","session_id":"12345678-1234-1234-1234-123456789012"}
if-arg stream-json out {"type":"result","result":"ready"}
if-arg stream-json exit 0
)";

class LiveAgentHome : public LiveHome {
 protected:
  std::filesystem::path record_ = tmp_.path() / "record";
  std::filesystem::path bin_ = tmp_.path() / "bin";
  std::vector<std::string> started_;  // agents to stop at the end
  std::map<std::string, std::string> env_;  // more of every run's environment

  // Call from SetUp, after LiveHome::SetUp.
  void use_fake_claude(const std::string& answer) {
    std::filesystem::create_directories(record_);
    install_fake(bin_, "claude", answer);
  }
  void TearDown() override {
    // Whatever a failed test left running ends here.
    for (const auto& id : started_) run_kez({"live", "stop", "--", id}, options());
  }

  RunOptions options(const std::string& input = "") {
    auto o = kez_options();
    o.env["PATH"] = path_with(bin_);
    o.env["KEZ_T_RECORD"] = platform::path_utf8(record_);
    for (const auto& [name, value] : env_) o.env[name] = value;
    o.input = input;
    return o;
  }
  // `live start` with `args`, the last of them the agent stopped at the end.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"live", "start"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_kez(full, options());
    ASSERT_EQ(r.status, 0) << r.err;
    started_.push_back(args.back());
  }
  void send(const std::string& target, const std::string& from, const std::string& body) {
    auto r = run_kez({"send", "--", target, from}, options(body));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The first message marker of each turn, in order, as a fake that appends
  // it to `turns` keeps them.
  std::vector<std::string> turns() {
    std::vector<std::string> out;
    std::istringstream in(read_text(record_ / "turns"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The inputs, kept as turn.<pid>, of the turns that held `text`.
  std::vector<std::string> turn_inputs_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(record_)) {
      if (!platform::file_name_utf8(entry.path()).starts_with("turn.")) continue;
      auto input = read_text(entry.path());
      if (input.find(text) != std::string::npos) out.push_back(input);
    }
    return out;
  }
  std::string log(const std::string& id) { return read_text(live::wrapper::wrapper_log_path(id)); }
};

}  // namespace testenv
