#include "live/wrapper/drop_consume.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/msg/drop_files.hpp"
#include "live/wrapper/control.hpp"
#include "platform/path_text.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

std::optional<std::string> take_drop_body(const WrapperState& state, const std::string& what,
                                          const std::string& path) {
  auto body = common::drop_files::read_drop_body(path);
  if (!body) {
    if (body.error() == std::errc::file_too_large) {
      state.log(std::string(kFileDropTag) + "refused " + what + ": longer than " +
                std::to_string(common::drop_files::max_drop_bytes()) +
                " bytes, the longest message; retaining");
    } else {
      state.log(std::string(kFileDropTag) + "read failed " + what +
                " err=" + body.error().message() + "; retaining");
    }
    return std::nullopt;
  }
  return std::move(body).value();
}

void remove_consumed_drop(const WrapperState& state, const std::string& kind,
                          const std::string& path) {
  std::error_code ec;
  fs::remove(platform::path_from_utf8(path), ec);
  if (ec) {
    state.log(std::string(kFileDropTag) + "consumed kind=" + kind + " path=" + path +
              " delete-failed err=" + ec.message());
  } else {
    state.log(std::string(kFileDropTag) + "consumed kind=" + kind + " path=" + path + " (deleted)");
  }
}

}  // namespace live::wrapper
