#pragma once
// Reading a whole file of UTF-8 text, with the file-system error kept as it is
// so that callers can tell a missing file from other failures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/base/result.hpp"

namespace platform::fs {
class HeldFolder;
}

namespace common::text_file {

// Where the file comes from: the tool's own files must be regular files (a
// pipe left in place of one is refused, where it would hold the reader for
// good); a file a user names may also be a pipe or a device.
enum class TextSource { OwnFile, UserNamed };

// The file's whole content. A file that cannot be opened or read gives the
// system's error (no_such_file_or_directory for a missing one, invalid_argument
// for an own file that is not a regular file); content that is not valid UTF-8
// gives std::errc::illegal_byte_sequence.
Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                    TextSource source = TextSource::OwnFile);

// An own file that must be the file itself, not a link to one (a link gives
// too_many_symbolic_link_levels), and no longer than `max_bytes` (a longer
// one gives file_too_large without being read whole).
Result<std::string, std::error_code> read_own_file_unlinked(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

// The longest record of the tool's own that is read whole (an agent's
// tracked record, a psyche's status, a wrapper's state): many times what
// one lawfully holds, and little enough that a forged one of any size is
// refused before it costs its reader time or memory.
inline constexpr std::uint64_t kMaxRecordBytes = 1u << 20;

// A record file: read_own_file_unlinked with kMaxRecordBytes.
Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path);
// A record file at the path text `below` the held folder (see
// platform::fs::HeldFolder), read into `out`, whose storage is used again: a
// walk of many records reads them all through one buffer. `out` is left
// empty on an error.
std::error_code read_record_below(const platform::fs::HeldFolder& held, const std::string& below,
                                  std::string& out);

}  // namespace common::text_file
