// The machine's name on Windows: the host name in the case and length the
// machine keeps, of which the old short network name is the upper-cased
// start.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "platform/win32.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(HostOnWindows, TheHostNameIsTheOneTheShortNetworkNameIsMadeFrom) {
  wchar_t short_name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(short_name, &size));
  const std::string network = platform::win32::utf8(std::wstring_view(short_name, size));
  // What the environment says is not asked.
  testenv::ScopedEnv computer("COMPUTERNAME", "box-1");
  const auto name = platform::system_host_name();
  ASSERT_TRUE(name.has_value());
  ASSERT_FALSE(name->empty());
  EXPECT_NE(*name, "box-1");
  std::string first_label = name->substr(0, name->find('.'));
  for (char& c : first_label) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  EXPECT_EQ(first_label.substr(0, network.size()), network) << *name;

  // Under wine the machine is a POSIX host whose own name can be read: the
  // name is that one exactly, in its case. A Windows machine has no such
  // file.
  std::string posix_name;
  if (!platform::fs::read_whole_file(R"(Z:\proc\sys\kernel\hostname)", posix_name) &&
      !posix_name.empty()) {
    while (!posix_name.empty() && posix_name.back() == '\n') posix_name.pop_back();
    EXPECT_EQ(*name, posix_name);
  }
}

}  // namespace
