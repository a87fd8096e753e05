/*
 * Lists Self's coming alarms as a text block for the end of a prompt, reading the clock once so
 * that every alarm is judged against the same moment.
 */
#include "live/wrapper/passive_context.hpp"

#include "common/base/output.hpp"
#include "common/base/time.hpp"
#include "common/msg/alarms.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

std::string compose_passive_context(std::string_view self_id) {
  const auto path = common::alarms::alarm_list_path(self_id);
  const auto loaded = common::alarms::load_with_mtime(path);
  const std::int64_t now = common::time::now_unix();
  std::string lines;
  for (const auto& alarm : loaded.alarms) {
    // With now at 100, an alarm at 100 is left out and one at 101 is listed.
    if (alarm.epoch <= now) continue;
    lines += "  epoch " + std::to_string(alarm.epoch) + ": " +
             common::output::debug_quote(alarm.message) + "\n";
  }
  if (lines.empty()) return "";
  return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
         "File path: " + platform::path_utf8(path) + "\n[/PASSIVE_CONTEXT]\n";
}

}  // namespace live::wrapper
