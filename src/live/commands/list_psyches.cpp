/*
 * Merges two sources into one sorted table, the perches on disk and the wrappers' pid files, and
 * prints it in a single write. Perches go in first, so a pid file adds a row only for a Psyche
 * that no perch gave.
 */
#include "live/commands/list_psyches.hpp"

#include <cstdio>
#include <map>
#include <string>

#include "common/home/kezery.hpp"
#include "common/home/perches.hpp"
#include "common/records/types.hpp"
#include "live/agents/wrapper_pid_file.hpp"

namespace live::list_psyches {

namespace {

namespace wp = live::wrapper_pid;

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
    const bool named = wp::self_of_psyche(entry.name).has_value();
    // Either sign is enough: the recorded state or the name.
    if (entry.info.state != common::types::PerchState::Psyche && !named) continue;
    psyches[entry.name] = common::perches::is_perch_online_at(entry.path) ? "online" : "offline";
  }
  for (const auto& self : wp::self_ids_with_pid_file()) {
    // `try_emplace` leaves an existing row alone, so "online" or "offline" from a perch is not
    // overwritten.
    psyches.try_emplace(self + std::string(wp::PSYCHE_SUFFIX), "no-perch");
  }

  std::string out;
  for (const auto& [psyche, perch] : psyches) {
    const auto self = wp::self_of_psyche(psyche);
    // A perch kept for its state alone can have a name that yields no self id; there is then no
    // wrapper to probe.
    const std::string wrapper = self ? wrapper_text(*self) : "none";
    out += "PSYCHE:" + psyche + " " + perch + " wrapper:" + wrapper + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace live::list_psyches
