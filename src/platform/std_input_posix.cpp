/*
 * Gathers standard input chunk by chunk, with poll bounding each wait by what is left of one
 * deadline fixed at the start. The text is returned only when a read reports the end; on the other
 * exits what was gathered so far is dropped.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/std_input.hpp"

namespace platform {

std::optional<std::string> read_stdin_within(std::size_t limit, std::chrono::milliseconds wait) {
  if (::isatty(STDIN_FILENO) == 1) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero left still polls once without waiting, so input already there is taken even with a
    // `wait` of 0.
    if (left.count() < 0) return std::nullopt;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & POLLNVAL) != 0) return std::nullopt;
    if (n == 0) return std::nullopt;
    // Readable, at its end or hung up: a read now does not block.
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Another process sharing the stream may have taken the bytes first; poll then waits again
    // under the same deadline.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return std::nullopt;
  }
}

}  // namespace platform
