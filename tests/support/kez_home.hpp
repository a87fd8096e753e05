#pragma once
// A home of its own per test in which the built kez runs as it does for a
// session: no newer installed executable to hand off to, no Psyche wrapper
// above it.

#include <string>

#include "platform/path_text.hpp"
#include "support/perch_home.hpp"

namespace testenv {

class KezHome : public PerchHome {
 protected:
  // Options for one run of kez in this home, `input` on its standard input.
  RunOptions options(const std::string& input = "") {
    RunOptions o;
    o.env["ZUT_HOME"] = platform::path_utf8(home_path_);
    o.env["CLAUDE_CONFIG_DIR"] = platform::path_utf8(tmp_.path() / "claude");
    o.env["KEZ_UNDER_WRAPPER"] = std::nullopt;
    o.input = input;
    return o;
  }
};

}  // namespace testenv
