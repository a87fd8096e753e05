/*
 * Sends the wrapper's log calls on to the log writers, each with the record's own log_path, so
 * that no caller names the file.
 */
#include "live/wrapper/state.hpp"

#include "live/wrapper/log.hpp"

namespace live::wrapper {

void WrapperState::log(std::string_view msg) const { write_log_line(log_path, msg); }

void WrapperState::log_block(std::string_view header, std::string_view text) const {
  write_log_block(log_path, header, text);
}

void WrapperState::log_private_block(std::string_view header, std::string_view text) const {
  write_log_private_block(log_path, header, text);
}

}  // namespace live::wrapper
