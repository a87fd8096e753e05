#include "common/home/perch_pid.hpp"

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/perches.hpp"
#include "common/records/types.hpp"

namespace common::perch_pid {

namespace {

// An untyped edit, so that keys this version does not know survive.
// A torn or foreign record is left alone rather than rewritten.
void edit_record_key(const std::filesystem::path& info_path, const char* key,
                     const json::Json& value, bool skip_when_same) {
  auto text = text_file::read_text_file(info_path);
  if (!text || !types::InfoJson::from_json(*text)) return;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return;
  if (skip_when_same && record->contains(key) && (*record)[key] == value) return;
  (*record)[key] = value;
  (void)perches::write_perch_record(info_path, json::dump_compact(*record));
}

}  // namespace

void mark_busy(const std::filesystem::path& info_path) {
  edit_record_key(info_path, "pid", std::string(kBusyPid), false);
}

void set_record_pid(const std::filesystem::path& info_path, std::uint32_t pid) {
  edit_record_key(info_path, "pid", pid, false);
}

void set_record_session_id(const std::filesystem::path& info_path, std::string_view session_id) {
  edit_record_key(info_path, "session_id", std::string(session_id), true);
}

}  // namespace common::perch_pid
