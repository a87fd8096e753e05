/*
 * Keeps two independent cursors in an agent's perch: a JSON object of transcript offsets by
 * session, and a plain epoch file. An offset update reads the whole object, changes one member and
 * writes the object back. Reading never reports failure: what is missing or malformed counts as no
 * offset, which sends the reader to the start of the transcript.
 */
#include "common/home/commune_cursor.hpp"

#include <string>

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"

namespace common::commune_cursor {

namespace {

constexpr std::size_t kSessionsKept = 8;

json::Json read_offsets(std::string_view id) {
  auto text = text_file::read_record_file(read_offsets_path(id));
  if (!text) return json::Json::object();
  auto parsed = json::parse(*text);
  // Valid JSON of another kind, such as `[]`, counts as empty too, and the next offset write
  // replaces it.
  if (!parsed || !parsed->is_object()) return json::Json::object();
  return std::move(parsed).value();
}

}  // namespace

std::filesystem::path read_offsets_path(std::string_view id) {
  return kezery::perch_dir(id) / ".echo-commune-read.json";
}

std::uint64_t read_transcript_offset(std::string_view id, std::string_view session) {
  const auto offsets = read_offsets(id);
  auto it = offsets.find(std::string(session));
  if (it == offsets.end()) return 0;
  auto value = json::read_u64(*it);
  return value ? *value : 0;
}

void write_transcript_offset(std::string_view id, std::string_view session, std::uint64_t offset) {
  auto offsets = read_offsets(id);
  // The members keep the order they were written in, so the session written
  // last stands last and the one read longest ago first: it goes first when
  // there are too many.
  offsets.erase(std::string(session));
  // Assigning to a member still present would keep its old place, hence the erase before it. With
  // eight other sessions stored this makes nine, and the front one is dropped.
  offsets[std::string(session)] = offset;
  while (offsets.size() > kSessionsKept) offsets.erase(offsets.begin());
  std::error_code ec;
  // A failed query also ends here, as if the folder were absent.
  if (!std::filesystem::is_directory(kezery::perch_dir(id), ec)) return;
  (void)atomic_write::atomic_write_string(read_offsets_path(id), json::dump_pretty(offsets));
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  (void)atomic_write::atomic_write_string(kezery::last_commune_epoch_path(id),
                                          std::to_string(epoch), atomic_write::Flush::No);
}

}  // namespace common::commune_cursor
