/*
 * Prints one line per psyche to stdout, joined from two sources: the enumerated perches and the
 * wrappers' pid files. Both feed one map keyed by psyche id, perches first, and the wrapper's own
 * status is looked up only while the lines are built.
 */
#include "live/list_psyches.hpp"

#include <cstdio>
#include <map>
#include <string>

#include "common/id_validate.hpp"
#include "common/kezery.hpp"
#include "common/perches.hpp"
#include "common/types.hpp"
#include "live/wrapper_pid_file.hpp"

namespace live::list_psyches {

namespace {

namespace wp = live::wrapper_pid;

constexpr std::string_view kPsycheSuffix = "-psyche";

std::string wrapper_text(std::string_view self_id) {
  const auto probe = wp::probe_wrapper(self_id);
  switch (probe.status) {
    case wp::WrapperStatus::Running: return std::to_string(*probe.pid);
    case wp::WrapperStatus::Stale: return "stale:" + std::to_string(*probe.pid);
    case wp::WrapperStatus::None: break;
  }
  return "none";
}

}  // namespace

int run_list_psyches(const cli::live_cmd::ListPsyches&) {
  // Psyche id -> its perch state ("online", "offline"); a map keeps byte order.
  std::map<std::string, std::string> psyches;
  for (const auto& entry : common::perches::enumerate_perches()) {
    const bool named =
        entry.name.size() > kPsycheSuffix.size() && entry.name.ends_with(kPsycheSuffix);
    if (entry.info.state != common::types::PerchState::Psyche && !named) continue;
    psyches[entry.name] = common::perches::is_perch_online_at(entry.path) ? "online" : "offline";
  }
  for (const auto& self : wp::self_ids_with_pid_file()) {
    // try_emplace leaves an id that the perch loop already stored as it is, so "no-perch" marks
    // only a pid file whose psyche was not listed there. Run before that loop, it would be
    // overwritten.
    psyches.try_emplace(self + std::string(kPsycheSuffix), "no-perch");
  }

  std::string out;
  for (const auto& [psyche, perch] : psyches) {
    std::string wrapper = "none";
    // A perch listed for its state alone may lack the suffix; no self id can be cut from it, and
    // its wrapper stays "none".
    if (psyche.ends_with(kPsycheSuffix)) {
      const std::string self = psyche.substr(0, psyche.size() - kPsycheSuffix.size());
      if (common::id_validate::validate_id(self)) wrapper = wrapper_text(self);
    }
    out += "PSYCHE:" + psyche + " " + perch + " wrapper:" + wrapper + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace live::list_psyches
