#include "platform/spawn.hpp"
#include "platform/unavailable.hpp"
#include "platform/win32.hpp"

namespace platform {

namespace {

SpawnError unavailable() {
  return SpawnError{SpawnError::Kind::SpawnFailed, "CreateProcessW", not_available()};
}

}  // namespace

EnvList current_environment() {
  EnvList env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    e += entry.size() + 1;
    // The system's own entries for each drive's current folder ("=C:=C:\...")
    // have no name before their "=".
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    env.emplace_back(win32::utf8(entry.substr(0, eq)), win32::utf8(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

// Child programs are not started on this platform yet.
common::Result<ChildOutput, SpawnError> run_captured(const SpawnRequest&) {
  return common::err(unavailable());
}

common::Result<std::uint32_t, SpawnError> start_detached(const SpawnRequest&) {
  return common::err(unavailable());
}

common::Result<SpawnOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path&,
                                                                  const std::vector<std::string>&,
                                                                  const EnvList&) {
  return common::err(unavailable().message());
}

common::Result<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path&, const std::vector<std::string>&, const EnvList&) {
  return common::err(unavailable().message());
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
