// The readers of the records other processes write: the perch record, the
// tracked agent record with its history entries, and the psyche status. Any
// text either reads or is refused with an error; a record that reads is
// written back as text that reads as the same record, and that text is
// written again unchanged.

#include "common/records/types.hpp"
#include "fuzz_check.hpp"

namespace {

template <class Record, class Write>
void check(std::string_view text, Write write) {
  auto record = Record::from_json(text);
  if (!record) {
    FUZZ_CHECK(!record.error().empty());
    return;
  }
  const std::string written = write(*record);
  auto again = Record::from_json(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(write(*again) == written);
}

const auto compact = [](const auto& record) { return record.to_json(); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check<common::types::InfoJson>(text, compact);
  check<common::types::TrackedAgentInfo>(text, compact);
  check<common::types::MachineHistoryEntry>(text, compact);
  check<common::types::ProjectHistoryEntry>(text, compact);
  check<common::types::PsycheStatus>(text, [](const auto& r) { return r.to_json_pretty(); });
  return 0;
}
