#include "common/base/text_file.hpp"

#include "common/base/utf8.hpp"
#include "platform/fs.hpp"

namespace common::text_file {

namespace {

Result<std::string, std::error_code> checked_text(std::error_code read_error, std::string content) {
  if (read_error) return err(read_error);
  if (!utf8::is_valid(content)) return err(std::make_error_code(std::errc::illegal_byte_sequence));
  return content;
}

Result<std::string, std::error_code> read_with(const std::filesystem::path& path,
                                               const platform::fs::ReadOptions& options) {
  std::string content;
  auto ec = platform::fs::read_whole_file(path, content, options);
  return checked_text(ec, std::move(content));
}

platform::fs::ReadOptions unlinked_options(std::uint64_t max_bytes) {
  platform::fs::ReadOptions options;
  options.follow_links = false;
  options.max_bytes = max_bytes;
  return options;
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
  return read_with(path, unlinked_options(max_bytes));
}

Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path) {
  return read_own_file_unlinked(path, kMaxRecordBytes);
}

std::error_code read_record_below(const platform::fs::HeldFolder& held, const std::string& below,
                                  std::string& out) {
  auto ec = held.read_whole_file_below(below, out, unlinked_options(kMaxRecordBytes));
  if (!ec && !utf8::is_valid(out)) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  if (ec) out.clear();
  return ec;
}

}  // namespace common::text_file
