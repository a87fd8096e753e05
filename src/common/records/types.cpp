#include "common/records/types.hpp"

#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace common::types {

using json::Json;

namespace {

struct StateName {
  PerchState state;
  std::string_view json_name;
  std::string_view display_name;
};

constexpr std::array<StateName, 7> kStateNames{{
    {PerchState::Listener, "listener", "Listener"},
    {PerchState::Capsule, "capsule", "Capsule"},
    {PerchState::Live, "live", "Live"},
    {PerchState::Psyche, "psyche", "Psyche"},
    {PerchState::Spine, "spine", "Spine"},
    {PerchState::Touch, "touch", "Touch"},
    {PerchState::Working, "working", "Working"},
}};

constexpr std::string_view kStateExpected =
    "one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`";

const StateName& state_name(PerchState state) {
  for (const auto& s : kStateNames) {
    if (s.state == state) return s;
  }
  return kStateNames[0];
}

// The lower-case name as a string, or the same name as the only key of an
// object whose value is null.
json::Result<PerchState> read_perch_state(const Json& value) {
  if (value.is_string()) {
    if (auto s = perch_state_from_json_name(value.get_ref<const std::string&>())) return *s;
    return err("invalid value: " + json::describe(value) + ", expected " + std::string(kStateExpected));
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto s = perch_state_from_json_name(value.begin().key())) return *s;
  }
  return err(json::invalid_type(value, kStateExpected));
}

Json write_perch_state(PerchState state) {
  return Json(std::string(perch_state_json_name(state)));
}

// A JSON string is always the text form, even when it holds digits.
json::Result<PidValue> read_pid(const Json& value) {
  if (value.is_string()) return PidValue::text(value.get<std::string>());
  auto n = json::read_u32(value);
  if (!n) return err(n.error() + " or a text");
  return PidValue::number(n.value());
}

Json write_pid(const PidValue& pid) {
  if (auto n = pid.as_number()) return Json(*n);
  return Json(*pid.as_text());
}

// Entries written by older history edits may lack a branch.
json::Result<std::string> read_branch(const Json& value) {
  if (value.is_null()) return std::string();
  return json::read_string(value);
}

const json::Record<MachineHistoryEntry>& machine_entry_record() {
  static const json::Record<MachineHistoryEntry> record{
      "MachineHistoryEntry",
      {
          json::required("name", &MachineHistoryEntry::name, json::read_string),
          json::required("first_seen", &MachineHistoryEntry::first_seen, json::read_string),
          json::required("last_seen", &MachineHistoryEntry::last_seen, json::read_string),
      }};
  return record;
}

const json::Record<ProjectHistoryEntry>& project_entry_record() {
  static const json::Record<ProjectHistoryEntry> record{
      "ProjectHistoryEntry",
      {
          json::required("name", &ProjectHistoryEntry::name, json::read_string),
          json::optional("branch", &ProjectHistoryEntry::branch, read_branch, json::Emit::Always),
          json::required("first_seen", &ProjectHistoryEntry::first_seen, json::read_string),
          json::required("last_seen", &ProjectHistoryEntry::last_seen, json::read_string),
      }};
  return record;
}

const auto read_machine_entry = [](const Json& v) { return machine_entry_record().read(v); };
const auto write_machine_entry = [](const MachineHistoryEntry& e) { return machine_entry_record().write(e); };
const auto read_project_entry = [](const Json& v) { return project_entry_record().read(v); };
const auto write_project_entry = [](const ProjectHistoryEntry& e) { return project_entry_record().write(e); };

const json::Record<InfoJson>& info_record() {
  static const json::Record<InfoJson> record{
      "InfoJson",
      {
          json::required("kez_id", &InfoJson::kez_id, json::read_string),
          json::required("started", &InfoJson::started, json::read_string),
          json::required("mode", &InfoJson::mode, json::read_string),
          json::required("pid", &InfoJson::pid, read_pid, write_pid),
          json::required("session_id", &InfoJson::session_id, json::read_string),
          json::required("state", &InfoJson::state, read_perch_state, write_perch_state),
          json::optional("parent_pid", &InfoJson::parent_pid, json::nullable(json::read_u32),
                         json::Emit::UnlessEmpty),
          json::optional("parent_id", &InfoJson::parent_id, json::nullable(json::read_string),
                         json::Emit::UnlessEmpty),
          json::optional("agent_id", &InfoJson::agent_id, json::nullable(json::read_string),
                         json::Emit::UnlessEmpty),
          json::optional("cwd", &InfoJson::cwd, json::nullable(json::read_string),
                         json::Emit::UnlessEmpty),
          json::optional("project_history", &InfoJson::project_history,
                         json::list_of(read_project_entry), json::Emit::UnlessEmpty,
                         json::list_writer(write_project_entry)),
      },
      10};
  return record;
}

const json::Record<TrackedAgentInfo>& tracked_record() {
  static const json::Record<TrackedAgentInfo> record{
      "TrackedAgentInfo",
      {
          json::required("agent_id", &TrackedAgentInfo::agent_id, json::read_string),
          json::required("last_started", &TrackedAgentInfo::last_started, json::read_string),
          json::required("last_machine_name", &TrackedAgentInfo::last_machine_name,
                         json::read_string),
          json::optional("last_project_name", &TrackedAgentInfo::last_project_name,
                         json::nullable(json::read_string), json::Emit::UnlessEmpty),
          json::optional("machine_history", &TrackedAgentInfo::machine_history,
                         json::list_of(read_machine_entry), json::Emit::Always,
                         json::list_writer(write_machine_entry)),
          json::optional("project_history", &TrackedAgentInfo::project_history,
                         json::list_of(read_project_entry), json::Emit::Always,
                         json::list_writer(write_project_entry)),
      },
      4};
  return record;
}

// A key of an older record that counts only as a text: any other value is
// as good as none, and never makes the record unreadable.
json::Result<std::optional<std::string>> text_or_none(const Json& value) {
  if (!value.is_string()) return std::optional<std::string>();
  return std::optional<std::string>(value.get<std::string>());
}

const json::Record<LegacyProjectKeys>& legacy_project_record() {
  static const json::Record<LegacyProjectKeys> record{
      "LegacyProjectKeys",
      {
          json::optional("project", &LegacyProjectKeys::project, text_or_none,
                         json::Emit::UnlessEmpty),
          json::optional("cwd", &LegacyProjectKeys::cwd, text_or_none, json::Emit::UnlessEmpty),
      }};
  return record;
}

// The text of the perch record of a perch folder, as every reader of it
// takes it.
std::optional<std::string> read_info_text_at(const std::filesystem::path& perch_dir) {
  auto text = text_file::read_record_file(perch_dir / "info.json");
  if (!text) return std::nullopt;
  return std::move(text).value();
}

const json::Record<PsycheStatus>& psyche_status_record() {
  static const json::Record<PsycheStatus> record{
      "PsycheStatus",
      {
          json::required("generation", &PsycheStatus::generation, json::read_u32),
          json::required("session_name", &PsycheStatus::session_name, json::read_string),
          json::required("last_started", &PsycheStatus::last_started, json::read_string),
      }};
  return record;
}

// The member `key` of an object, or element `index` of the array form.
Json* field_value(Json& record, const std::string& key, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  return nullptr;
}

// Older tools stored a project history as bare project names. Each name
// becomes an entry on the empty branch dated `fallback_time`, the way history
// edits convert them: a name that already has an entry, or that came before
// in the list, is dropped rather than doubled.
void convert_legacy_names(Json& history, const std::string& fallback_time) {
  bool any = false;
  std::set<std::string> names;
  for (const auto& e : history) {
    any = any || e.is_string();
    if (!e.is_object()) continue;
    auto name = e.find("name");
    if (name != e.end() && name->is_string()) names.insert(name->get<std::string>());
  }
  if (!any) return;
  Json converted = Json::array();
  for (auto& e : history) {
    if (!e.is_string()) {
      converted.push_back(std::move(e));
    } else if (names.insert(e.get<std::string>()).second) {
      converted.push_back(write_project_entry(*project_history_entry_from_value(e, fallback_time)));
    }
  }
  history = std::move(converted);
}

// Reads a record whose project history may still hold bare names; they are
// dated with the record's own time field, the one time such a file carries.
template <class T>
json::Result<T> read_with_legacy_history(std::string_view text, const json::Record<T>& record,
                                         const std::string& time_key, std::size_t time_index,
                                         const std::string& history_key, std::size_t history_index) {
  auto parsed = json::parse(text);
  if (!parsed) return err(std::move(parsed).error());
  Json& value = parsed.value();
  Json* history = field_value(value, history_key, history_index);
  if (history != nullptr && history->is_array()) {
    const Json* time = field_value(value, time_key, time_index);
    const std::string fallback =
        time != nullptr && time->is_string() ? time->get<std::string>() : std::string();
    convert_legacy_names(*history, fallback);
  }
  return record.read(value);
}

// A reader of the perch record in the form every writer of it gives: one
// object of texts, whole numbers, nulls and a project history of objects
// of texts. Every start reads records, many of them for a listing, and
// the tree of the general parser costs most of that read. Anything else
// (an escape other than the short ones, a number that is not a plain whole
// number, a nested value where none is expected, a key met twice, a field
// missing or of another type, the array form) gives nothing, and the
// record is read again by the general parser, which also gives its error.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  // Fills `info` (a record just made) and tells whether the text was one.
  bool read(InfoJson& info) {
    // Checked once for the whole text: escapes make only ASCII, and a byte
    // outside the strings that is not ASCII fails the parse anyway, so every
    // string read below is UTF-8 exactly when the text is.
    if (!utf8::is_valid(text_)) return false;
    unsigned met = 0;
    static constexpr std::array<std::string_view, 11> kKeys{
        "kez_id",     "started",   "mode",     "pid", "session_id",     "state",
        "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};
    bool ok = object(kKeys, met, [&](std::size_t field) -> bool {
      switch (field) {
        case 0: return text(info.kez_id);
        case 1: return text(info.started);
        case 2: return text(info.mode);
        case 3: {
          std::string pid_text;
          std::uint32_t pid = 0;
          if (peek() == '"') {
            if (!text(pid_text)) return false;
            info.pid = PidValue::text(std::move(pid_text));
            return true;
          }
          if (!whole_number(pid)) return false;
          info.pid = PidValue::number(pid);
          return true;
        }
        case 4: return text(info.session_id);
        case 5: {
          std::string name;
          if (!text(name)) return false;
          auto state = perch_state_from_json_name(name);
          if (!state) return false;
          info.state = *state;
          return true;
        }
        case 6: {
          if (null()) return true;
          std::uint32_t n = 0;
          if (!whole_number(n)) return false;
          info.parent_pid = n;
          return true;
        }
        case 7: return optional_text(info.parent_id);
        case 8: return optional_text(info.agent_id);
        case 9: return optional_text(info.cwd);
        default: return history(info.project_history);
      }
    });
    // The six fields every record must have.
    if (!ok || (met & 0x3fu) != 0x3fu) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  // Called for every token: kept inline.
  [[gnu::always_inline]] char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // {"key": value, ...}: the value of known key N is read by `member`,
  // handed N, which is noted in `met`; another key's value is skipped. A
  // key met twice gives nothing, as the general parser refuses it.
  template <std::size_t N, class Member>
  bool object(const std::array<std::string_view, N>& known, unsigned& met, Member member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    // Known keys are told apart by `met`; only the keys the record does not
    // know are kept to find one met twice.
    std::vector<std::string> unknown_keys;
    std::string escaped_key;
    for (;;) {
      std::string_view key;
      if (!key_text(key, escaped_key) || !take(':')) return false;
      std::size_t field = 0;
      while (field < N && known[field] != key) ++field;
      if (field == N) {
        if (std::find(unknown_keys.begin(), unknown_keys.end(), key) != unknown_keys.end())
          return false;
        unknown_keys.emplace_back(key);
        if (!skip_plain_value()) return false;
      } else {
        if ((met & (1u << field)) != 0) return false;
        met |= 1u << field;
        if (!member(field)) return false;
      }
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A key as text: a view of the record where it holds no escape, else
  // decoded into `storage`.
  bool key_text(std::string_view& key, std::string& storage) {
    if (peek() != '"') return false;
    const std::size_t start = at_ + 1;
    const std::size_t end = plain_run_end(start);
    if (end < text_.size() && text_[end] == '"') {
      key = text_.substr(start, end - start);
      at_ = end + 1;
      return true;
    }
    if (!text(storage)) return false;
    key = storage;
    return true;
  }

  // Where the run of bytes from `at` that a string holds as they are ends:
  // at a quote, a backslash, a control character or the end of the text.
  std::size_t plain_run_end(std::size_t at) const {
    static constexpr auto kPlain = [] {
      std::array<bool, 256> plain{};
      for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
      return plain;
    }();
    while (at < text_.size() && kPlain[static_cast<unsigned char>(text_[at])]) ++at;
    return at;
  }

  // A string with no escape but \" \\ \/ \b \f \n \r \t (its bytes are
  // UTF-8: the whole text was checked).
  bool text(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const std::size_t run = at_;
      at_ = plain_run_end(at_);
      out.append(text_.substr(run, at_ - run));
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') break;
      if (c != '\\' || at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
    }
    return true;
  }
  bool null() {
    if (peek() != 'n' || text_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }
  bool optional_text(std::optional<std::string>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    std::string value;
    if (!text(value)) return false;
    out = std::move(value);
    return true;
  }
  // 0 or a digit 1-9 and more digits, up to 4294967295; no sign, fraction
  // or exponent.
  bool whole_number(std::uint32_t& out) {
    skip_space();
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 11) {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0') || value > 0xffffffffULL) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E' ||
                               (text_[at_] >= '0' && text_[at_] <= '9')))
      return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  // The value of a key the record does not know: a text, a whole number,
  // null, or a list of those (the earlier session ids of a perch).
  bool skip_plain_value() {
    if (!take('[')) return skip_scalar();
    if (take(']')) return true;
    for (;;) {
      if (!skip_scalar()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }
  bool skip_scalar() {
    std::string ignored;
    std::uint32_t n = 0;
    return peek() == '"' ? text(ignored) : (null() || whole_number(n));
  }
  // [{"name": ..., "branch": ..., "first_seen": ..., "last_seen": ...}, ...]
  bool history(std::vector<ProjectHistoryEntry>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      ProjectHistoryEntry entry;
      unsigned met = 0;
      static constexpr std::array<std::string_view, 4> kKeys{"name", "branch", "first_seen",
                                                             "last_seen"};
      const bool ok = object(kKeys, met, [&](std::size_t field) -> bool {
        switch (field) {
          case 0: return text(entry.name);
          case 1: return null() ? (entry.branch.clear(), true) : text(entry.branch);
          case 2: return text(entry.first_seen);
          default: return text(entry.last_seen);
        }
      });
      if (!ok || (met & 0xdu) != 0xdu) return false;
      out.push_back(std::move(entry));
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string_view perch_state_json_name(PerchState state) {
  return state_name(state).json_name;
}

std::string_view perch_state_display_name(PerchState state) {
  return state_name(state).display_name;
}

std::optional<PerchState> perch_state_from_json_name(std::string_view name) {
  for (const auto& s : kStateNames) {
    if (s.json_name == name) return s.state;
  }
  return std::nullopt;
}

PidValue PidValue::number(std::uint32_t pid) {
  return PidValue{pid};
}

PidValue PidValue::text(std::string text) {
  return PidValue{std::move(text)};
}

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

const std::string* PidValue::as_text() const {
  return std::get_if<std::string>(&value);
}

std::string MachineHistoryEntry::to_json() const {
  return json::dump_compact(machine_entry_record().write(*this));
}

json::Result<MachineHistoryEntry> MachineHistoryEntry::from_json(std::string_view text) {
  return machine_entry_record().read_text(text);
}

std::string ProjectHistoryEntry::to_json() const {
  return json::dump_compact(project_entry_record().write(*this));
}

json::Result<ProjectHistoryEntry> ProjectHistoryEntry::from_json(std::string_view text) {
  return project_entry_record().read_text(text);
}

json::Result<ProjectHistoryEntry> ProjectHistoryEntry::from_json_value(const Json& value) {
  return project_entry_record().read(value);
}

std::optional<ProjectHistoryEntry> project_history_entry_from_value(const Json& value,
                                                                    std::string_view fallback_time) {
  if (value.is_string()) {
    return ProjectHistoryEntry{value.get<std::string>(), "", std::string(fallback_time),
                               std::string(fallback_time)};
  }
  if (!value.is_object()) return std::nullopt;
  auto entry = ProjectHistoryEntry::from_json_value(value);
  if (!entry) return std::nullopt;
  return std::move(entry).value();
}

InfoJson InfoJson::create(std::string kez_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd,
                          std::string started) {
  InfoJson info;
  info.kez_id = std::move(kez_id);
  info.started = std::move(started);
  info.mode = std::move(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

InfoJson InfoJson::create(std::string kez_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  return create(std::move(kez_id), std::move(mode), pid, std::move(session_id), state, parent_pid,
                std::move(cwd), time::format_timestamp());
}

std::string InfoJson::to_json() const {
  return json::dump_compact(info_record().write(*this));
}

json::Result<InfoJson> InfoJson::from_json(std::string_view text) {
  InfoJson info;
  if (FlatReader(text).read(info)) return info;
  return read_with_legacy_history(text, info_record(), "started", 1, "project_history", 10);
}

std::string TrackedAgentInfo::to_json() const {
  return json::dump_compact(tracked_record().write(*this));
}

json::Result<TrackedAgentInfo> TrackedAgentInfo::from_json(std::string_view text) {
  return read_with_legacy_history(text, tracked_record(), "last_started", 1, "project_history", 5);
}

std::string PsycheStatus::to_json_pretty() const {
  return json::dump_pretty(psyche_status_record().write(*this));
}

json::Result<PsycheStatus> PsycheStatus::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(std::move(parsed).error());
  // The status file is always written as an object; an array that happens to
  // hold a number first is no generation.
  if (!parsed->is_object()) return err(std::string("PsycheStatus: expected an object"));
  return psyche_status_record().read(*parsed);
}

std::optional<InfoJson> read_info_at(const std::filesystem::path& perch_dir) {
  auto text = read_info_text_at(perch_dir);
  if (!text) return std::nullopt;
  auto info = InfoJson::from_json(*text);
  if (!info) return std::nullopt;
  return std::move(info).value();
}

std::optional<LegacyProjectKeys> read_legacy_project_at(const std::filesystem::path& perch_dir) {
  auto text = read_info_text_at(perch_dir);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto keys = legacy_project_record().read(*parsed);
  if (!keys) return std::nullopt;
  return std::move(keys).value();
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = read_info_at(perch_dir);
  if (!info) return std::nullopt;
  return info->pid.as_number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = read_info_at(perch_dir);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

}  // namespace common::types
