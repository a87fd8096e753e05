#pragma once
// The Psyche wrapper's log: its only record of what it does, since it runs
// detached with no standard streams of its own.
//
// The file is opened for every write and closed again, so other processes may
// read, move or delete it at any time and the next write makes it again. It is
// created owner-only. Once it has grown to the rotation size, the next write
// first moves it aside to "<name>.1" (replacing an older one), so the log never
// takes more than about twice that size. Failures to write are never reported:
// there is nowhere else to report them.
//
// Texts that carry what people wrote (message bodies, the Psyche's prompts and
// replies) are logged by their length only, unless ZUT_TRACE asks for the
// text itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace live::wrapper {

// Size at which the log moves aside.
inline constexpr std::uintmax_t kLogRotateBytes = 4u << 20;

// <home>/logs/psyche-wrapper-<self id>.log; creates nothing. `self_id` must
// have passed validate_id.
std::filesystem::path wrapper_log_path(std::string_view self_id);

// One line: "[", the local time "%H:%M:%S", "] ", the message unchanged (line
// feeds inside it included) and a line feed. Nothing happens when the folder
// is missing or the file cannot be written.
void write_log_line(const std::filesystem::path& log, std::string_view msg,
                    std::uintmax_t rotate_at = kLogRotateBytes);

// A header line (as write_log_line), then one ">>>  " line per line of the
// text exactly as given (a carriage return before a line feed dropped, no
// empty line after a final line feed), or the single line ">>>  (empty)" for
// a text that is only white space.
void write_log_block(const std::filesystem::path& log, std::string_view header,
                     std::string_view text, std::uintmax_t rotate_at = kLogRotateBytes);

// write_log_block for a text that may hold what people wrote: under ZUT_TRACE
// the text itself; otherwise ">>>  (empty)" for a blank text and ">>>  (<n>
// bytes)" for any other.
void write_log_private_block(const std::filesystem::path& log, std::string_view header,
                             std::string_view text, std::uintmax_t rotate_at = kLogRotateBytes);

// The lines of a block as write_log_block writes them, each with its line feed.
std::string block_lines(std::string_view text);

// Watches a log that another process writes for a text to appear past a
// starting offset. Each look reads only what was appended since the last one,
// so a wait that looks often costs no more than the log grows. A log that
// became shorter than what was read (moved aside and begun again) is read
// again from its start.
class LogFollower {
 public:
  LogFollower(std::filesystem::path log, std::uintmax_t offset)
      : log_(std::move(log)), offset_(offset) {}
  // True once `text` (not empty) has appeared; a missing or unreadable log
  // gives false.
  bool appeared(std::string_view text);

 private:
  std::filesystem::path log_;
  std::uintmax_t offset_;
  std::string carry_;  // the end of the last read, where `text` may begin
};

}  // namespace live::wrapper
