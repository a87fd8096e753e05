#include "common/base/text_file.hpp"

#include "common/base/utf8.hpp"
#include "platform/fs.hpp"

namespace common::text_file {

namespace {

Result<std::string, std::error_code> read_with(const std::filesystem::path& path,
                                               const platform::fs::ReadOptions& options) {
  std::string content;
  if (auto ec = platform::fs::read_whole_file(path, content, options)) return err(ec);
  if (!utf8::is_valid(content)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

}  // namespace

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                    TextSource source) {
  platform::fs::ReadOptions options;
  options.kinds = source == TextSource::OwnFile ? platform::fs::ReadKinds::RegularOnly
                                                : platform::fs::ReadKinds::AnyButFolders;
  return read_with(path, options);
}

Result<std::string, std::error_code> read_own_file_unlinked(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  platform::fs::ReadOptions options;
  options.follow_links = false;
  options.max_bytes = max_bytes;
  return read_with(path, options);
}

Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path) {
  return read_own_file_unlinked(path, kMaxRecordBytes);
}

}  // namespace common::text_file
