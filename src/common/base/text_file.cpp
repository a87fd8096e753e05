#include "common/base/text_file.hpp"

#include "common/base/utf8.hpp"
#include "platform/fs.hpp"

namespace common::text_file {

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                    TextSource source) {
  std::string content;
  const auto kinds = source == TextSource::OwnFile ? platform::fs::ReadKinds::RegularOnly
                                                   : platform::fs::ReadKinds::AnyButFolders;
  if (auto ec = platform::fs::read_whole_file(path, content, kinds)) return err(ec);
  if (!utf8::is_valid(content)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

}  // namespace common::text_file
