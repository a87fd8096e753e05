#include "common/base/unique_token.hpp"

#include <chrono>
#include <cstdint>

#include "common/base/time.hpp"
#include "platform/process.hpp"

namespace common::unique_token {

std::string unique_token() {
  const auto reading = std::chrono::system_clock::now();
  // Stops the process for a clock before 1970.
  (void)time::unix_seconds(reading);
  // The clock counts in a signed 64-bit duration, so its nanoseconds since
  // 1970 always fit an unsigned 64-bit number.
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(reading.time_since_epoch()).count());
  return std::to_string(nanos) + "-" + std::to_string(platform::current_pid());
}

}  // namespace common::unique_token
