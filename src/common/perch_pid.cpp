/*
 * Replaces the pid in a perch's JSON record with a number or the busy marker, by reading the file,
 * editing the parsed object and writing it all back.
 */
#include "common/perch_pid.hpp"

#include "common/json.hpp"
#include "common/perches.hpp"
#include "common/text_file.hpp"
#include "common/types.hpp"

namespace common::perch_pid {

namespace {

// An untyped edit, so that keys this version does not know survive.
void edit_record_pid(const std::filesystem::path& info_path, const json::Json& pid) {
  auto text = text_file::read_text_file(info_path);
  // The typed parse serves only as a check: a record it rejects stays untouched on disk.
  if (!text || !types::InfoJson::from_json(*text)) return;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return;
  (*record)["pid"] = pid;
  (void)perches::write_perch_record(info_path, json::dump_compact(*record));
}

}  // namespace

void mark_busy(const std::filesystem::path& info_path) {
  edit_record_pid(info_path, std::string(kBusyPid));
}

void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid) {
  edit_record_pid(info_path, pid);
}

}  // namespace common::perch_pid
