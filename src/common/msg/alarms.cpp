/*
 * Keeps timed alarms as a JSON array in one file per agent and moves the due ones into a spool
 * through an insert function that the caller supplies. Both writers, adding an alarm and draining
 * due ones, run the same cycle: take the lock beside the list, load the file, change the loaded
 * copy, and replace the file while the lock is still held. Draining starts from the caller's
 * cached list, checks it against the file before firing, and leaves the cache equal to the stored
 * list when the file could be read. Failures come back as values or as lines on standard error.
 */
#include "common/msg/alarms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "common/base/output.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/trace.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "platform/file_lock.hpp"
#include "platform/path_text.hpp"

namespace common::alarms {

namespace {

// Built on the first call and shared by loading and serialising, so both sides use the same keys
// and types.
const json::Record<AlarmEntry>& entry_record() {
  static const json::Record<AlarmEntry> record(
      "AlarmEntry", {json::required("epoch", &AlarmEntry::epoch, json::read_i64),
                     json::required("message", &AlarmEntry::message, json::read_string)});
  return record;
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Two alarms give "[(100, ...), (200, ...)]" in list order, each message quoted; an empty list
// gives "[]".
std::string render_entries(const AlarmList& alarms) {
  std::string out = "[";
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", alarms[i].epoch, output::debug_quote(alarms[i].message));
  }
  return out + "]";
}

// The lock of the list's read-modify-write: `<list>.lock` beside it. Both
// writers hold it from their read to their rename, so neither writes over
// what the other wrote. A poll's pass gives up soon (the next pass fires what
// this one could not); `new-alarm` waits long, since giving up loses the
// alarm, and the polled lock is not fair: among many writers on a loaded
// machine one can lose the race for seconds.
constexpr std::chrono::milliseconds kDrainLockWait{5000};
constexpr std::chrono::milliseconds kAddLockWait{60000};

// The lock lasts as long as the returned object, so a caller has to keep it in a local until its
// write is done.
Result<platform::FolderLock, std::string> lock_list(const fs::path& list,
                                                    std::chrono::milliseconds wait) {
  fs::path lock_path = list;
  // Appends to the file name instead of adding a path component: "a.json" becomes "a.json.lock".
  lock_path += ".lock";
  auto lock = platform::lock_file(lock_path, wait);
  if (!lock)
    return err("cannot lock " + platform::path_utf8(lock_path) + ": " + lock.error().message());
  return std::move(lock).value();
}

}  // namespace

fs::path alarm_list_path(std::string_view self_id) {
  return kezery::pulse_dir() / (std::string(self_id) + ".json");
}

LoadedAlarms load_with_mtime(const fs::path& path) {
  LoadedAlarms loaded;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return loaded;
  // The time is taken before the text. If the file is replaced in between, newer text is paired
  // with an older time, so a caller comparing times sees a change instead of missing one.
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) loaded.mtime = mtime;

  auto text = text_file::read_text_file(path, text_file::FileKind::AlarmList);
  if (!text) {
    const std::error_code why = text.error();
    // Undecodable text counts as "no list", and a file that vanished after the status check counts
    // as missing; both leave an empty list that a writer may replace. Any other error is passed
    // on, which makes add_alarm refuse to write.
    if (why != std::errc::illegal_byte_sequence && why != std::errc::no_such_file_or_directory) {
      loaded.read_error = why;
    }
    return loaded;
  }
  auto parsed = json::parse(text.value());
  if (!parsed || !parsed->is_array()) return loaded;
  for (const auto& element : parsed.value()) {
    // One bad element does not cost the others. What is skipped is not remembered, so the next
    // write_back of this list leaves it out of the file.
    if (!element.is_object()) continue;
    auto entry = entry_record().read(element);
    if (entry) loaded.alarms.push_back(std::move(entry).value());
  }
  return loaded;
}

json::Result<std::string> serialize(const AlarmList& alarms) {
  // Made an array explicitly, because a default-constructed JSON value is null and an empty list
  // would then dump as "null".
  json::Json array = json::Json::array();
  for (const auto& a : alarms) array.push_back(entry_record().write(a));
  try {
    // Strict: a message that is not UTF-8 fails instead of being altered.
    return array.dump(2, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// Takes no lock itself: drain_due_into_cache and add_alarm call it while holding the one from
// lock_list, and a new caller must do the same.
json::Status write_back(const fs::path& path, const AlarmList& alarms) {
  auto text = serialize(alarms);
  if (!text) return err("cannot serialise the alarm list: " + text.error());
  // A list its readers would refuse is not written: the one in place stays.
  if (const auto bound = text_file::rule_of(text_file::FileKind::AlarmList).max_bytes;
      text.value().size() > bound) {
    return err("the alarm list would be longer than " + std::to_string(bound) + " bytes");
  }
  auto written = atomic_write::atomic_write_string(path, text.value());
  if (!written)
    return err("cannot write " + platform::path_utf8(path) + ": " + written.error().message());
  return Unit{};
}

// Scans the whole list because it is unsorted. With epochs 50, 90 and 70 and now = 50 the result
// is 70: the alarm at 50 is already due and belongs to the drain.
std::optional<std::int64_t> next_pulse_epoch(const AlarmList& alarms, std::int64_t now) {
  std::optional<std::int64_t> next;
  for (const auto& a : alarms) {
    if (a.epoch > now && (!next || a.epoch < *next)) next = a.epoch;
  }
  return next;
}

std::optional<std::int64_t> next_pulse_epoch(const AlarmList& alarms) {
  return next_pulse_epoch(alarms, time::now_unix());
}

std::string fired_alarm_message(std::int64_t due_epoch, std::int64_t fired_epoch,
                                std::string_view message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", time::format_local_rfc3339(due_epoch),
                     time::format_local_rfc3339(fired_epoch), message);
}

FireOutcome fire_expired_inline(const AlarmList& alarms, const std::string& self_id,
                                const SpoolInsert& spool_insert, const UnixClock& clock) {
  FireOutcome outcome;
  // One reading decides for the whole list, so an alarm that falls due while an earlier insert is
  // running stays in remaining until the next pass.
  const std::int64_t now = clock();
  for (const auto& alarm : alarms) {
    if (alarm.epoch > now) {
      outcome.remaining.push_back(alarm);
      continue;
    }
    const std::int64_t fired_at = clock();
    if (trace::enabled()) {
      line(fmt::format("[FIRE] epoch={} target={} message={}", alarm.epoch,
                       time::format_local_rfc3339(alarm.epoch), alarm.message));
    }
    const std::string body = fired_alarm_message(alarm.epoch, fired_at, alarm.message);
    bool spooled = false;
    // An exception must not leave the loop: the caller would lose outcome.fired, the already
    // spooled alarms would stay in the file, and they would fire again.
    try {
      auto inserted = spool_insert(self_id, self_id, body);
      if (inserted) {
        spooled = true;
        if (trace::enabled()) line("[FIRE] spooled to " + self_id);
      } else {
        line(fmt::format("[FIRE-ERROR] spool write failed for {}: {}", self_id, inserted.error()));
      }
    } catch (...) {
      line("[FIRE-PANIC] " + self_id + ": spool insert raised an exception");
    }
    (spooled ? outcome.fired : outcome.remaining).push_back(alarm);
  }
  return outcome;
}

// Example with now = 200: the cache holds A at 100, B at 100 and C at 300, while the file holds A,
// C and D at 400. B is gone from the file and is dropped, A fires, and both file and cache end as
// C and D.
void drain_due_into_cache(AlarmList& cache, const std::string& self_id, const fs::path& pulse_file,
                          const SpoolInsert& spool_insert, const UnixClock& clock) {
  const bool tracing = trace::enabled();
  if (tracing) line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    if (tracing) line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = clock();
  if (tracing) {
    line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, render_entries(cache)));
  }
  // Checked before locking, so a pass with nothing due touches neither the lock nor the file.
  const bool any_due =
      std::any_of(cache.begin(), cache.end(), [&](const AlarmEntry& a) { return a.epoch <= now; });
  if (!any_due) {
    if (tracing) line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
    return;
  }
  // Firing and removal from the file happen under the list's lock, with the
  // file as it is now: an alarm another writer removed (another listener of
  // the same agent fired it) is not fired again, and one that new-alarm adds
  // meanwhile waits for the lock and so is neither lost nor brought back.
  // Without the lock nothing fires this pass.
  auto lock = lock_list(pulse_file, kDrainLockWait);
  if (!lock) {
    if (tracing) line("[DRAIN-DEBUG] alarm list busy: " + lock.error());
    return;
  }
  LoadedAlarms stored = load_with_mtime(pulse_file);
  AlarmList still_there = stored.read_error ? cache : AlarmList{};
  if (!stored.read_error) {
    AlarmList unclaimed = stored.alarms;
    for (const auto& alarm : cache) {
      if (alarm.epoch > now) {
        still_there.push_back(alarm);
        continue;
      }
      // Each match uses up one stored copy. If the cache holds two equal alarms and the file only
      // one, the second finds nothing and does not fire.
      auto it = std::find(unclaimed.begin(), unclaimed.end(), alarm);
      if (it == unclaimed.end()) continue;
      unclaimed.erase(it);
      still_there.push_back(alarm);
    }
  }
  FireOutcome outcome = fire_expired_inline(still_there, self_id, spool_insert, clock);
  if (tracing) {
    line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired.size(),
                     outcome.remaining.size()));
  }
  // The stored list is unknown here, so the file is left as it is and only the cache shrinks.
  if (stored.read_error) {
    cache = std::move(outcome.remaining);
    return;
  }
  // Stays false when every insert failed, which spares rewriting an unchanged file.
  bool removed = false;
  for (const auto& fired : outcome.fired) {
    auto it = std::find(stored.alarms.begin(), stored.alarms.end(), fired);
    if (it == stored.alarms.end()) continue;
    // Erases a single copy per fired alarm, so an equal alarm that was not fired keeps its place.
    stored.alarms.erase(it);
    removed = true;
  }
  if (removed) {
    auto written = write_back(pulse_file, stored.alarms);
    if (!written && tracing) line("[DRAIN-DEBUG] write_back failed: " + written.error());
  }
  cache = std::move(stored.alarms);
}

void drain_due_into_cache(AlarmList& cache, const std::string& self_id, const fs::path& pulse_file,
                          const SpoolInsert& spool_insert) {
  drain_due_into_cache(cache, self_id, pulse_file, spool_insert, [] { return time::now_unix(); });
}

// The lock is held until return and so covers write_back too. A missing file loads as an empty
// list, so the first alarm creates it; an alarm equal to a stored one is added as a second copy.
json::Status add_alarm(const fs::path& path, const AlarmEntry& entry) {
  auto lock = lock_list(path, kAddLockWait);
  if (!lock) return err(lock.error());
  LoadedAlarms stored = load_with_mtime(path);
  if (stored.read_error) {
    return err("cannot read " + platform::path_utf8(path) + ": " + stored.read_error->message());
  }
  stored.alarms.push_back(entry);
  return write_back(path, stored.alarms);
}

}  // namespace common::alarms
