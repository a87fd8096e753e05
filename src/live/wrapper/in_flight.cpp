/*
 * Stores one message record per Psyche as JSON, with a path, a text form and file operations built
 * on each other. Writing renders the record and replaces the file; reading goes through the
 * size-limited reader and then the strict parser. Both directions must agree on the three keys,
 * since a record lacking one is refused.
 */
#include "live/wrapper/in_flight.hpp"

#include "common/base/json.hpp"
#include "common/base/text_file.hpp"
#include "common/home/atomic_write.hpp"
#include "common/home/kezery.hpp"
#include "platform/fs.hpp"

namespace live::wrapper::in_flight {

// Ties the limit quoted in read's message to the one the reader applies; the build fails when they
// differ.
static_assert(MAX_BYTES ==
              common::text_file::rule_of(common::text_file::FileKind::InFlight).max_bytes);

using common::json::Json;

fs::path in_flight_path(std::string_view psyche_id) {
  return common::kezery::perch_dir(psyche_id) / FILE_NAME;
}

std::string render(const InFlight& record) {
  Json out = Json::object();
  out["message"] = record.message;
  out["tries"] = record.tries;
  out["first_taken"] = record.first_taken;
  return common::json::dump_pretty(out);
}

std::optional<InFlight> parse(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  auto message = object.find("message");
  auto tries = object.find("tries");
  auto taken = object.find("first_taken");
  // The iterators are dereferenced below, so each must be known to point at a value first.
  if (message == object.end() || tries == object.end() || taken == object.end()) {
    return std::nullopt;
  }
  auto message_value = common::json::read_string(*message);
  auto tries_value = common::json::read_u32(*tries);
  auto taken_value = common::json::read_i64(*taken);
  if (!message_value || !tries_value || !taken_value) return std::nullopt;
  return InFlight{*message_value, *tries_value, *taken_value};
}

// A missing file also ends here with nothing and a reason in why, which is left untouched on
// success.
std::optional<InFlight> read(std::string_view psyche_id, std::string* why) {
  auto text = common::text_file::read_text_file(in_flight_path(psyche_id),
                                                common::text_file::FileKind::InFlight);
  if (!text) {
    if (why) {
      *why = text.error() == std::errc::file_too_large
                 ? "longer than " + std::to_string(MAX_BYTES) + " bytes, not read"
                 : text.error().message();
    }
    return std::nullopt;
  }
  auto record = parse(*text);
  if (!record && why) *why = "not a record";
  return record;
}

common::Status<std::error_code> write(std::string_view psyche_id, const InFlight& record) {
  // Making the folder may fail without notice here; the returned status is that of the write
  // alone.
  const fs::path path = in_flight_path(psyche_id);
  (void)platform::fs::make_private_dirs(path.parent_path());
  return common::atomic_write::atomic_write_string(path, render(record));
}

common::Status<std::error_code> clear(std::string_view psyche_id) {
  std::error_code ec;
  // remove leaves ec clear when the file does not exist, so clearing twice succeeds.
  fs::remove(in_flight_path(psyche_id), ec);
  if (ec) return common::err(ec);
  return common::Unit{};
}

}  // namespace live::wrapper::in_flight
