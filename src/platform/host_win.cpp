#include "platform/host.hpp"

#include "platform/win32.hpp"

namespace platform {

std::optional<std::string> system_host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size) == 0 || size == 0) return std::nullopt;
  return win32::utf8(std::wstring_view(name, size));
}

}  // namespace platform
