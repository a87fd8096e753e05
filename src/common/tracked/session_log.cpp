/*
 * Keeps a small log by rewriting it whole. An append takes the folder lock, reads and parses the
 * log, changes or adds one row, and puts the file back through an atomic write. A seal takes the
 * same lock, commits the file and then empties it. The agent id is checked before the disk is
 * touched, and the worktree must exist before its folder can be locked.
 */
#include "common/tracked/session_log.hpp"

#include <chrono>
#include <cstdio>

#include "common/base/json.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"
#include "common/home/atomic_write.hpp"
#include "common/tracked/stored_context.hpp"
#include "platform/file_lock.hpp"

namespace common::session_log {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "sessions.log";

// Appends (boot, pulse, signoff rows, from several processes) and the seal
// each read the log, change it and write it back whole; the lock of the
// worktree folder keeps one from writing over another's row. A seal holds it
// across its commit, whose git runs have their own limit; a holder kept
// longer than this is stuck.
constexpr std::chrono::milliseconds kLogLockLimit{90000};

// The caller must keep the returned lock for as long as it works on the log; a lock that could not
// be gained comes back as an Io error.
common::Result<platform::FolderLock, tracked::TrackedError> lock_log(const fs::path& worktree) {
  auto lock = platform::lock_folder(worktree, kLogLockLimit);
  if (!lock) return err(tracked::TrackedError::io(lock.error()));
  return std::move(lock).value();
}

// The value is made valid UTF-8 first, so odd bytes in it cannot make the finished row unreadable
// as JSON.
void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  for (char ch : utf8::lossy(value)) {
    // Plain char may be signed; without this cast a UTF-8 byte such as 0xC3 could be negative,
    // pass the test for below 0x20 and be escaped wrongly.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A missing key and a value of another type look the same to the caller, which drops the row in
// both cases.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

common::Status<tracked::TrackedError> check_id(std::string_view agent_id) {
  if (!tracked::validate_id_chars(agent_id))
    return err(tracked::TrackedError::invalid_id(std::string(agent_id)));
  return Unit{};
}

}  // namespace

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  // Written by hand, which fixes the key order as ts, session_uuid, trigger.
  std::string line = "{\"ts\":";
  append_json_string(line, ts);
  line += ",\"session_uuid\":";
  append_json_string(line, session_uuid);
  line += ",\"trigger\":";
  append_json_string(line, trigger);
  line += "}\n";
  return line;
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a line feed `nl` is npos and substr takes the whole rest, so a last line that lacks
    // its line feed is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    auto ts = text_member(*parsed, "ts");
    auto uuid = text_member(*parsed, "session_uuid");
    auto trigger = text_member(*parsed, "trigger");
    if (ts && uuid && trigger) rows.push_back({std::move(*ts), std::move(*uuid), std::move(*trigger)});
  }
  return rows;
}

common::Status<tracked::TrackedError> validate_trigger(std::string_view trigger) {
  if (trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff") {
    return Unit{};
  }
  return err(tracked::TrackedError::invalid_trigger(std::string(trigger)));
}

common::Status<tracked::TrackedError> append_session_entry(std::string_view agent_id,
                                                           std::string_view session_uuid,
                                                           std::string_view trigger) {
  if (auto ok = check_id(agent_id); !ok) return ok;
  // Checked before the worktree is ensured, so a bad trigger does not create one.
  if (auto ok = validate_trigger(trigger); !ok) return ok;
  auto worktree = tracked::ensure_agent_worktree(agent_id);
  if (!worktree) return err(std::move(worktree).error());
  return append_session_entry_in(*worktree, agent_id, session_uuid, trigger);
}

common::Status<tracked::TrackedError> append_session_entry_in(const fs::path& worktree,
                                                              std::string_view agent_id,
                                                              std::string_view session_uuid,
                                                              std::string_view trigger) {
  // Repeated here because callers may come in directly with a worktree of their own.
  if (auto ok = check_id(agent_id); !ok) return ok;
  if (auto ok = validate_trigger(trigger); !ok) return ok;
  const fs::path log = worktree / kLogName;
  auto lock = lock_log(worktree);
  if (!lock) return err(std::move(lock).error());

  std::string text;
  if (auto bytes = stored_context::read_store_bytes(log)) {
    // Bytes that are not UTF-8 spoil only their own line.
    text = utf8::lossy(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return err(tracked::TrackedError::io(bytes.error()));
  }
  // Lines dropped by the parser are not written back, so the next successful append removes them
  // from the file for good.
  auto rows = parse_session_lines(text);
  // Taken after the lock is held, so a long wait does not give the row an old time.
  const std::string now = common::time::now_iso_utc();
  bool found = false;
  for (auto& row : rows) {
    // Both parts must match: "boot" and "pulse" of one session keep two rows, while a second
    // "pulse" only renews the time of the first. Rows keep their places, so file order need not be
    // time order.
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});
  std::string out;
  for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
  if (auto written = common::atomic_write::atomic_write_string(log, out); !written) {
    return err(tracked::TrackedError::io(written.error()));
  }
  return Unit{};
}

common::Status<tracked::TrackedError> seal_and_rotate(std::string_view agent_id,
                                                      std::uint32_t gen) {
  if (auto ok = check_id(agent_id); !ok) return ok;
  auto worktree = tracked::ensure_agent_worktree(agent_id);
  if (!worktree) return err(std::move(worktree).error());
  const fs::path log = *worktree / kLogName;
  // Held until the log is emptied: a row appended after the commit would go
  // with the emptying, committed nowhere.
  auto lock = lock_log(*worktree);
  if (!lock) return err(std::move(lock).error());
  if (!tracked::path_exists(log)) return Unit{};
  auto bytes = stored_context::read_store_bytes(log);
  // After a seal the log is empty, so another seal straight after it ends here with success
  // instead of committing the emptied file.
  if (!bytes || utf8::trim(utf8::lossy(*bytes)).empty()) return Unit{};
  const std::string subject =
      "sessions: " + std::string(agent_id) + " seal gen " + std::to_string(gen);
  // A failed commit returns before the emptying, so the rows stay in the log for a later seal.
  if (auto committed = tracked::commit_agent_payload(agent_id, {kLogName}, subject); !committed) {
    return committed;
  }
  if (auto emptied = common::atomic_write::atomic_write_string(log, ""); !emptied) {
    return err(tracked::TrackedError::io(emptied.error()));
  }
  return Unit{};
}

}  // namespace common::session_log
