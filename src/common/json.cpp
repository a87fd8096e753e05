#include "common/json.hpp"

#include <exception>
#include <limits>
#include <set>

namespace common::json {

namespace {

// Thrown by the parser callback to stop at the first repeated key; caught in
// parse() and never seen outside this file.
struct RepeatedKey {
  std::string key;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string in_field(std::string_view key, const std::string& error) {
  return "field `" + std::string(key) + "`: " + error;
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

// A JSON integer that is not negative, as u64; `expected` names the target
// type in the error text.
Result<std::uint64_t> read_non_negative(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return err(invalid_value(value, expected));
    return static_cast<std::uint64_t>(v);
  }
  return err(invalid_type(value, expected));
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // The parser would skip a byte-order mark; a record file holds JSON only.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return err(std::string("a byte-order mark is not JSON"));
  }
  // nlohmann keeps the last of two equal keys; the callback remembers the keys
  // of every object that is open at the moment and stops at a repeat.
  std::vector<std::set<std::string>> open_objects;
  auto watch_keys = [&open_objects](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw RepeatedKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch_keys);
  } catch (const RepeatedKey& repeated) {
    return err("duplicate field `" + repeated.key + "`");
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

std::string dump_compact(const Json& value) {
  // Invalid UTF-8 inside a text is replaced rather than thrown on: writing a
  // record cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::uint64_t> read_u64(const Json& value) {
  return read_non_negative(value, "u64");
}

Result<std::uint32_t> read_u32(const Json& value) {
  auto v = read_non_negative(value, "u32");
  if (!v) return err(std::move(v).error());
  if (v.value() > std::numeric_limits<std::uint32_t>::max()) {
    return err(invalid_value(value, "u32"));
  }
  return static_cast<std::uint32_t>(v.value());
}

Result<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err(invalid_value(value, "i64"));
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return err(invalid_type(value, "i64"));
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + dump_compact(value) + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump_compact(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump_compact(value) + "`";
    case Json::value_t::string:
      return "string " + dump_compact(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

namespace detail {

Status read_fields(const Json& value, std::string_view record_name,
                   const std::vector<FieldSlot>& slots, std::size_t array_min,
                   const std::function<Status(std::size_t, const Json&)>& take) {
  if (value.is_object()) {
    // A parsed or built object cannot hold a key twice, so each slot is met
    // at most once here.
    std::vector<bool> met(slots.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].key != it.key()) continue;
        met[i] = true;
        Status s = take(i, it.value());
        if (!s) return err(in_field(slots[i].key, s.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].required && !met[i]) return err(missing_field(slots[i].key));
    }
    return Unit{};
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < array_min || n > slots.size()) {
      return err("invalid length " + std::to_string(n) + ", expected struct " +
                 std::string(record_name) + " with " + std::to_string(slots.size()) + " elements");
    }
    for (std::size_t i = 0; i < n; ++i) {
      Status s = take(i, value[i]);
      if (!s) return err(in_field(slots[i].key, s.error()));
    }
    return Unit{};
  }
  return err(invalid_type(value, "struct " + std::string(record_name)));
}

}  // namespace detail

}  // namespace common::json
