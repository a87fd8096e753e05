/*
 * Looks up the rule of a file kind, turns it into read options and hands these to the platform's
 * whole-file readers. Text reads go through the byte reads and add a UTF-8 check, and record reads
 * fix the kind to Record. Failures travel back as error codes, with ill-formed text reported in
 * the same way.
 */
#include "common/base/text_file.hpp"

#include "common/base/utf8.hpp"
#include "platform/fs.hpp"

namespace common::text_file {

namespace {

platform::fs::ReadOptions options_of(FileKind kind) {
  const ReadRule& rule = rule_of(kind);
  platform::fs::ReadOptions options;
  options.kinds = rule.source == TextSource::OwnFile ? platform::fs::ReadKinds::RegularOnly
                                                     : platform::fs::ReadKinds::AnyButFolders;
  options.follow_links = rule.links == Links::Followed;
  options.max_bytes = rule.max_bytes;
  return options;
}

}  // namespace

Result<std::string, std::error_code> read_bytes(const std::filesystem::path& path, FileKind kind) {
  std::string content;
  // A nonzero code means failure; whatever `content` then holds is dropped.
  if (auto ec = read_bytes_into(path, kind, content)) return err(ec);
  return content;
}

std::error_code read_bytes_into(const std::filesystem::path& path, FileKind kind,
                                std::string& out) {
  return platform::fs::read_whole_file(path, out, options_of(kind));
}

Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                    FileKind kind) {
  auto content = read_bytes(path, kind);
  // A failed read skips the check and keeps its own error.
  if (content && !utf8::is_valid(*content)) {
    return err(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return content;
}

Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path) {
  return read_text_file(path, FileKind::Record);
}

std::error_code read_record_below(const platform::fs::HeldFolder& held, const std::string& below,
                                  std::string& out) {
  auto ec = held.read_whole_file_below(below, out, options_of(FileKind::Record));
  if (!ec && !utf8::is_valid(out)) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  // When only the UTF-8 check failed, the bytes are already in `out`, so they are removed here.
  if (ec) out.clear();
  return ec;
}

}  // namespace common::text_file
