// The reader of an alarm list file, which two processes rewrite and a person
// may edit: any content reads as a list (what it cannot take is skipped),
// the list written out reads back the same, and every alarm in it can be
// fired, its due moment, whatever the file says, shown as a time.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/msg/alarms.hpp"
#include "fuzz_check.hpp"
#include "platform/path_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace alarms = common::alarms;

// One folder for the whole run, in memory where the system has one: every
// input is written to a file and read from it. Its path is never destroyed:
// the handler that removes the folder at exit runs after the destructors of
// statics made later than its registration, this one among them.
const fs::path& work_dir() {
  static const fs::path* const dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // A name nobody has taken: the folder is made by this run, never joined.
    std::random_device random;
    auto* made = new fs::path();
    for (int tries = 0;; ++tries) {
      FUZZ_CHECK(tries < 100);
      *made = base / platform::path_from_utf8("kez-fuzz-alarms-" + std::to_string(random()));
      if (fs::create_directory(*made)) break;
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return made;
  }();
  return *dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = work_dir() / "self.json";
  write_file(file, fuzz::as_text(data, size));
  const auto loaded = alarms::load_with_mtime(file);
  FUZZ_CHECK(!loaded.read_error);

  // What was read is text from the file, so it is UTF-8 and always written.
  auto text = alarms::serialize(loaded.alarms);
  FUZZ_CHECK(text.ok());
  write_file(file, *text);
  const auto again = alarms::load_with_mtime(file);
  FUZZ_CHECK(again.alarms == loaded.alarms);
  FUZZ_CHECK(alarms::serialize(again.alarms).value_or("") == *text);

  for (const auto& alarm : loaded.alarms) {
    const std::string fired = alarms::fired_alarm_message(alarm.epoch, alarm.epoch, alarm.message);
    FUZZ_CHECK(fired.starts_with("TIMED PULSE (target="));
    FUZZ_CHECK(fired.ends_with(alarm.message));
    if (auto next = alarms::next_pulse_epoch(loaded.alarms, alarm.epoch)) {
      FUZZ_CHECK(*next > alarm.epoch);
    }
  }
  return 0;
}
