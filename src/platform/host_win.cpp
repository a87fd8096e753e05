#include "platform/host.hpp"

#include <string>

#include "platform/win32.hpp"

namespace platform {

std::optional<std::string> system_host_name() {
  // The host name as the machine keeps it (its case, its full length), not
  // the upper-cased short name of the old network naming.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) == 0 || size == 0) {
    return std::nullopt;
  }
  name.resize(size);
  return win32::utf8(name);
}

}  // namespace platform
