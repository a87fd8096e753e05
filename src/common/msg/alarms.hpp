#pragma once
// The alarm list of a Self agent: one-shot timed reminders in
// <home>/pulses/<self id>.json, read and written whole, and the firing of the
// due ones into the agent's own spool.
//
// Two processes write a list (the new-alarm command and the agent's listener).
// Each holds the list's lock (`<list>.lock`, see platform::lock_file) from
// reading the file to replacing it, and changes it only by adding what it
// scheduled or removing what it fired, so neither loses what the other wrote
// and an alarm fires once. Readers take no lock: every write replaces the
// whole file by a rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/json.hpp"
#include "common/base/result.hpp"

namespace common::alarms {

namespace fs = std::filesystem;

struct AlarmEntry {
  std::int64_t epoch = 0;  // due moment in Unix seconds; due when at or before now
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// In file order; neither sorted nor free of equal entries.
using AlarmList = std::vector<AlarmEntry>;

// The alarm list file of `self_id` (an id that passed validate_id) in the
// home's pulses folder, which is made when missing.
fs::path alarm_list_path(std::string_view self_id);

struct LoadedAlarms {
  AlarmList alarms;
  // The file's last-write time; nothing when its metadata cannot be read.
  std::optional<fs::file_time_type> mtime;
  // Set when the file is there but its bytes could not be read (not for
  // text that is no UTF-8 or no alarm list, which reads as an empty list).
  // A writer must not replace such a file: its alarms are unknown.
  std::optional<std::error_code> read_error;
};

// Reads the list. Never fails: a missing file, or text that is not a JSON
// array, gives an empty list; elements that are not objects with an integer
// "epoch" (signed 64-bit) and a text "message" are skipped.
LoadedAlarms load_with_mtime(const fs::path& path);

// The list as stored: a two-space pretty JSON array of {"epoch", "message"}
// objects, no final line feed; exactly "[]" when empty. Fails (rather than
// altering a message) when a message is not valid UTF-8.
json::Result<std::string> serialize(const AlarmList& alarms);

// Replaces the file with the list through a temporary sibling and a rename.
// Nothing is written when the list cannot be serialised; the file keeps its
// old content on every failure, which is returned as a text.
json::Status write_back(const fs::path& path, const AlarmList& alarms);

// The earliest due moment strictly after `now`; nothing when there is none.
std::optional<std::int64_t> next_pulse_epoch(const AlarmList& alarms, std::int64_t now);
// The same with the system clock.
std::optional<std::int64_t> next_pulse_epoch(const AlarmList& alarms);

// Puts one message into a perch's spool: target, sender, body. Success, or
// the error's text.
using SpoolInsert = std::function<common::Status<std::string>(
    const std::string& target, const std::string& sender, const std::string& body)>;
// Whole Unix seconds now.
using UnixClock = std::function<std::int64_t()>;

// "TIMED PULSE (target=<due>; fired=<fired>): <message>", both moments local
// RFC 3339 with the UTC offset.
std::string fired_alarm_message(std::int64_t due_epoch, std::int64_t fired_epoch,
                                std::string_view message);

struct FireOutcome {
  AlarmList remaining;  // not due, or due but not spooled; in list order
  AlarmList fired;      // spooled, in list order
};

// Spools every due alarm (reading the clock once to judge what is due, and
// again for each firing moment) as one message from `self_id` to `self_id`,
// in list order. An insert that fails, by an error or an exception, is
// reported on standard error ("[FIRE-ERROR] ..." / "[FIRE-PANIC] ...") and
// its alarm stays for a later pass. "[FIRE]" trace lines appear only when
// tracing is on.
FireOutcome fire_expired_inline(const AlarmList& alarms, const std::string& self_id,
                                const SpoolInsert& spool_insert, const UnixClock& clock);

// The listener's drain of its in-memory copy of the list. When an alarm of
// `cache` is due, takes the list's lock, reads the file again and fires the
// due alarms of `cache` that it still holds (one stored copy each), removes
// those that were spooled and writes the file back when that removed
// something, so alarms added meanwhile and alarms whose insert failed stay.
// `cache` then holds the file's list (or, when the file could not be read,
// what was not fired). Nothing fires while the lock cannot be had. With an
// empty cache nothing is read or written; "[DRAIN-DEBUG]" trace lines appear
// only when tracing is on.
void drain_due_into_cache(AlarmList& cache, const std::string& self_id, const fs::path& pulse_file,
                          const SpoolInsert& spool_insert, const UnixClock& clock);
// The same with the system clock.
void drain_due_into_cache(AlarmList& cache, const std::string& self_id, const fs::path& pulse_file,
                          const SpoolInsert& spool_insert);

// Adds one alarm at the end of the list in the file, read just before, under
// the list's lock: fails without writing when the lock cannot be had, when
// the file is there but cannot be read, or when writing fails.
json::Status add_alarm(const fs::path& path, const AlarmEntry& entry);

}  // namespace common::alarms
