/*
 * Takes the node name from uname, reading no further than its fixed array; a failed call or empty
 * name gives nothing.
 */
#include <sys/utsname.h>

#include <cstring>

#include "platform/host.hpp"

namespace platform {

std::optional<std::string> system_host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  std::string name(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
