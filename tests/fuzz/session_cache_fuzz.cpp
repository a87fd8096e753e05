// The reader of the session cache, a file any process of the user can leave
// damaged: every entry it gives names a perch folder inside the kezery
// folder, in one of the two perch shapes, and the entries survive being
// written and read again.

#include <filesystem>

#include "common/msg/session_cache.hpp"
#include "fuzz_check.hpp"
#include "platform/path_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = common::session_cache;

void check_folder(const std::string& folder) {
  FUZZ_CHECK(!folder.empty());
  FUZZ_CHECK(folder.find_first_of(std::string_view("\\\n\r\0", 4)) == std::string::npos);
  std::vector<std::string> parts;
  for (const auto& part : platform::path_from_utf8(folder))
    parts.push_back(platform::path_utf8(part));
  FUZZ_CHECK(parts.size() == 1 || (parts.size() == 3 && parts[1] == "nested"));
  for (const auto& part : parts) FUZZ_CHECK(!part.empty() && part != "." && part != "..");

  // Joined to the kezery folder it stays below it, and gives the same text
  // back.
  const fs::path kezery = "/home/user/.kezery";
  const fs::path perch = kezery / folder;
  FUZZ_CHECK(perch.lexically_normal() == perch);
  FUZZ_CHECK(!perch.lexically_relative(kezery).empty());
  FUZZ_CHECK(cache::folder_text(kezery, perch) == folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = cache::parse(fuzz::as_text(data, size));
  for (const auto& e : entries) check_folder(e.folder);
  FUZZ_CHECK(cache::parse(cache::format(entries)) == entries);
  return 0;
}
