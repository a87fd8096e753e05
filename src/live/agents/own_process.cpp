/*
 * Takes another process's image as this program when the two executables' base names match,
 * whatever their folders, then reads its command with this program's own parser; a failed step
 * yields nothing.
 */
#include "live/agents/own_process.hpp"

#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace live::own_process {

std::optional<cli::Commands> own_command(const platform::ProcessImage& image) {
  auto own = platform::current_executable();
  if (!own || platform::program_base_name(image.exe) !=
                  platform::program_base_name(platform::path_utf8(*own))) {
    return std::nullopt;
  }
  if (image.argv.empty()) return std::nullopt;
  auto parsed = cli::parse_cli(image.argv);
  if (!parsed || !parsed->command) return std::nullopt;
  return std::move(parsed->command);
}

}  // namespace live::own_process
