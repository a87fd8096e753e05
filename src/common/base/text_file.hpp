#pragma once
// Reading a whole file, with the file-system error kept as it is so that
// callers can tell a missing file from other failures; and the list of every
// kind of file the tool reads, each with the longest it may be and whether a
// link in its place is followed. A whole-file read names its kind, so that
// no file is read without a bound: a file of any size is untrusted input (a
// cloned repository ships its own `.claude` folder), and one past its bound
// is refused after one byte more than the bound, at most, was read.

#include <array>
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

// Every kind of file that is read whole. Files read in pieces at offsets
// (a session transcript, line by line with a bound on the part of a line
// that is held; the wrapper's log, from its end; git's pack files), the
// databases (opened only when no link stands in their place, see
// common::sqlite) and the system's own files under /proc (their size is the
// kernel's) are not read whole and have no row here.
enum class FileKind {
  Record,              // a record of the tool's own: info.json, tracked record, status, cursors
  Marker,              // a small file of the tool's own that holds a word or a number
  SessionCache,        // the perch lookup cache of the kezery folder
  AlarmList,           // pulses/<id>.json
  HeldBriefs,          // briefs an echo commune could not deliver
  Excerpt,             // the transcript excerpt an echo commune writes for its summary run
  InFlight,            // the message a Psyche's turn is working on
  WrapperLog,          // a wrapper's log, read by `live start` for the cause of a failure
  StoredFile,          // a text file of the tracked store
  StoreGitFile,        // a file git keeps in the tracked store (gitdir, packed-refs)
  DropFile,            // .claude/<id>-commune.md and the other drop files
  AgentIds,            // a project's .claude/LIVE_AGENT_IDS.json
  RouteGuardConfig,    // .planning/config.json of the current folder
  GitFile,             // HEAD, a ref, config of a repository whose stamp is taken
  GitRefs,             // packed-refs of such a repository
  GitObject,           // a loose git object of such a repository
  ClientEnvFile,       // the file CLAUDE_ENV_FILE names
  ClientSettings,      // the user's ~/.claude/settings.json
  PluginManifest,      // the client's manifest of installed plug-ins
  Changelog,           // CHANGELOG.md of the plug-in
  PsycheInstructions,  // psyche.md of the plug-in
  MessageFile,         // a file a user names for a message (pipes and devices too)
};

// Whether a link in place of the file itself is followed (folders above it
// always are). The tool's own state is never read through a link: a link
// there was put by someone else, and would make the tool show, store or act
// on a file of the user's elsewhere. The client's and the user's own files
// may well be links (a folder of dot-files kept elsewhere).
enum class Links { Refused, Followed };

// Where the file comes from: the tool's own files, and those of the client
// and of a project, must be regular files (a pipe left in place of one is
// refused, where it would hold the reader for good); a file a user names may
// also be a pipe or a device.
enum class TextSource { OwnFile, UserNamed };

struct ReadRule {
  FileKind kind;
  std::string_view name;  // how a message names the kind
  // A longer file gives file_too_large. Each is many times what a lawful
  // file holds, and little enough that holding it (and the JSON built from
  // it) costs its reader no more than a few times that in memory.
  std::uint64_t max_bytes;
  Links links;
  TextSource source;
};

inline constexpr std::uint64_t kKiB = 1u << 10;
inline constexpr std::uint64_t kMiB = 1u << 20;

// The longest message body a frame carries (common::frame::kMaxBodyLength,
// checked there): a file whose words become one message needs no more.
inline constexpr std::uint64_t kMessageBytes = 16 * kMiB - 1;

inline constexpr std::array kReadRules = {
    ReadRule{FileKind::Record, "record", 1 * kMiB, Links::Refused, TextSource::OwnFile},
    ReadRule{FileKind::Marker, "marker", 4 * kKiB, Links::Refused, TextSource::OwnFile},
    ReadRule{FileKind::SessionCache, "session cache", 4 * kMiB, Links::Refused,
             TextSource::OwnFile},
    // Four messages of the longest kind; a list that would grow past it is
    // not written (common::alarms).
    ReadRule{FileKind::AlarmList, "alarm list", 4 * kMessageBytes, Links::Refused,
             TextSource::OwnFile},
    // A brief is one message: two of the longest and their fields; a list
    // that would grow past it gives up its oldest (live::echo_commune).
    ReadRule{FileKind::HeldBriefs, "held briefs", 2 * kMessageBytes + 64 * kKiB, Links::Refused,
             TextSource::OwnFile},
    // The excerpt cap (live::echo_commune::kExcerptCap, checked there).
    ReadRule{FileKind::Excerpt, "excerpt", 200 * kKiB, Links::Refused, TextSource::OwnFile},
    // Six frames and the record's own fields (live::wrapper::in_flight::MAX_BYTES,
    // checked there).
    ReadRule{FileKind::InFlight, "in-flight record", 6 * (16 * kMiB) + 64 * kKiB, Links::Refused,
             TextSource::OwnFile},
    // Twice the size at which the log is rotated (live::wrapper, checked there).
    ReadRule{FileKind::WrapperLog, "wrapper log", 8 * kMiB, Links::Refused, TextSource::OwnFile},
    // common::stored_context::kMaxStoredFileBytes, checked there.
    ReadRule{FileKind::StoredFile, "stored file", 16 * kMiB - 1, Links::Refused,
             TextSource::OwnFile},
    ReadRule{FileKind::StoreGitFile, "git file of the store", 16 * kMiB - 1, Links::Refused,
             TextSource::OwnFile},
    ReadRule{FileKind::DropFile, "drop file", kMessageBytes, Links::Refused, TextSource::OwnFile},
    // Written by the tool, in a folder a repository may bring.
    ReadRule{FileKind::AgentIds, "agent id list", 1 * kMiB, Links::Refused, TextSource::OwnFile},
    ReadRule{FileKind::RouteGuardConfig, "route guard config", 64 * kKiB, Links::Followed,
             TextSource::OwnFile},
    ReadRule{FileKind::GitFile, "git file", 1 * kMiB, Links::Followed, TextSource::OwnFile},
    ReadRule{FileKind::GitRefs, "packed refs", 64 * kMiB, Links::Followed, TextSource::OwnFile},
    ReadRule{FileKind::GitObject, "git object", 64 * kMiB, Links::Refused, TextSource::OwnFile},
    ReadRule{FileKind::ClientEnvFile, "client environment file", 1 * kMiB, Links::Followed,
             TextSource::OwnFile},
    ReadRule{FileKind::ClientSettings, "client settings", 4 * kMiB, Links::Followed,
             TextSource::OwnFile},
    // It names the copy of the plug-in a session and a hand-over run: never
    // read through a link.
    ReadRule{FileKind::PluginManifest, "plug-in manifest", 1 * kMiB, Links::Refused,
             TextSource::OwnFile},
    ReadRule{FileKind::Changelog, "changelog", 4 * kMiB, Links::Followed, TextSource::OwnFile},
    ReadRule{FileKind::PsycheInstructions, "psyche instructions", 1 * kMiB, Links::Followed,
             TextSource::OwnFile},
    ReadRule{FileKind::MessageFile, "message file", kMessageBytes, Links::Followed,
             TextSource::UserNamed},
};

// The rule of a kind (every kind has one; the test of this unit holds the
// table to the enumeration).
constexpr const ReadRule& rule_of(FileKind kind) {
  for (const auto& rule : kReadRules) {
    if (rule.kind == kind) return rule;
  }
  return kReadRules[0];
}

// The file's whole content as its kind's rule reads it. A file that cannot be
// opened or read gives the system's error (no_such_file_or_directory for a
// missing one, invalid_argument for an own file that is not a regular file,
// too_many_symbolic_link_levels for a link where links are refused,
// file_too_large past the bound); content that is not valid UTF-8 gives
// std::errc::illegal_byte_sequence.
Result<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                    FileKind kind);
// The same without the UTF-8 check, for bytes that are no text.
Result<std::string, std::error_code> read_bytes(const std::filesystem::path& path, FileKind kind);
// read_bytes into `out`, whose storage is used again (empty on an error).
std::error_code read_bytes_into(const std::filesystem::path& path, FileKind kind, std::string& out);

// The longest record of the tool's own that is read whole (an agent's
// tracked record, a psyche's status, a wrapper's state).
inline constexpr std::uint64_t kMaxRecordBytes = rule_of(FileKind::Record).max_bytes;

// A record file: read_text_file of the kind Record.
Result<std::string, std::error_code> read_record_file(const std::filesystem::path& path);
// A record file at the path text `below` the held folder (see
// platform::fs::HeldFolder), read into `out`, whose storage is used again: a
// walk of many records reads them all through one buffer. `out` is left
// empty on an error.
std::error_code read_record_below(const platform::fs::HeldFolder& held, const std::string& below,
                                  std::string& out);

}  // namespace common::text_file
