#pragma once
// The JSON layer of every typed record: a strict parser, checked reads of single
// values, a field table that reads and writes one record type, and the two output
// forms (compact and two-space pretty).
//
// Values are nlohmann's ordered_json, so members keep the order they were read or
// written in. Nothing here throws: every failure is an error text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/result.hpp"

namespace common::json {

using Json = nlohmann::ordered_json;

template <class T>
using Result = common::Result<T, std::string>;
using Status = common::Status<std::string>;

// ---- Text in and out ----

// Parses one JSON value from the whole text. Blanks (space, tab, line feed,
// carriage return) may stand before and after it; anything else after it, a
// byte-order mark, or a key repeated within any one object fails.
Result<Json> parse(std::string_view text);

// True when the whole text is one well-formed JSON object (blanks around it
// allowed, no byte-order mark, strings in UTF-8), without building it and
// without looking for repeated keys. For a caller that only has to know what
// it was handed: it looks at each byte once, where a parse costs tens of
// instructions per byte.
bool is_object_text(std::string_view text);

// No blank or line break anywhere; text written in UTF-8, "/" unescaped.
std::string dump_compact(const Json& value);
// Two-space indentation, no line break after the last line.
std::string dump_pretty(const Json& value);
// A text as a JSON string, its quotes included, byte for byte as dump_compact
// writes it, without building a value: a hook that hands back tens of
// kilobytes of context pays a few instructions a byte instead of tens.
std::string quote(std::string_view text);

// ---- Checked reads of one value ----
// Numbers must be JSON integers (no fraction or exponent) within the range of
// the target type; booleans are never numbers and numbers never booleans.

Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);

// The kind of a value for error texts, such as `integer `-1`` or `string "x"`.
std::string describe(const Json& value);
// "invalid type: <describe(found)>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);

// A reader that also takes null, as "no value".
template <class Read>
auto nullable(Read read) {
  using V = std::decay_t<decltype(read(std::declval<const Json&>()).value())>;
  return [read](const Json& value) -> Result<std::optional<V>> {
    if (value.is_null()) return std::optional<V>{};
    auto r = read(value);
    if (!r) return err(std::move(r).error());
    return std::optional<V>{std::move(r).value()};
  };
}

// A reader of a JSON array (null is not an array) whose every element reads
// with `read_element`.
template <class Read>
auto list_of(Read read_element) {
  using V = std::decay_t<decltype(read_element(std::declval<const Json&>()).value())>;
  return [read_element](const Json& value) -> Result<std::vector<V>> {
    if (!value.is_array()) return err(invalid_type(value, "a sequence"));
    std::vector<V> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto r = read_element(value[i]);
      if (!r) return err("element " + std::to_string(i) + ": " + std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  };
}

// ---- Writing one value ----

// Writes texts, numbers and booleans as themselves, an optional as its value
// or null.
struct ValueWriter {
  template <class V>
  Json operator()(const V& v) const {
    if constexpr (requires { v.has_value(); *v; }) {
      return v ? (*this)(*v) : Json(nullptr);
    } else {
      return Json(v);
    }
  }
};

// A writer of a list whose elements are written with `write_element`.
template <class Write>
auto list_writer(Write write_element) {
  return [write_element](const auto& list) {
    Json out = Json::array();
    for (const auto& element : list) out.push_back(write_element(element));
    return out;
  };
}

// ---- Records ----
//
// A record type is described once by a table of its fields in declaration
// order. Reading follows one rule for every record: the value is an object
// whose keys come in any order, unknown keys are skipped, a missing required
// key fails, a missing optional key leaves the field at its default; or it is
// an array of the values in field order. Writing emits the keys in table order.

enum class Emit {
  Always,       // the key is always written
  UnlessEmpty,  // left out while the field is an empty optional or an empty list
};

template <class T>
struct Field {
  std::string key;
  bool required = true;
  std::function<Status(const Json&, T&)> read;
  // Nothing means the key is left out.
  std::function<std::optional<Json>(const T&)> write;
};

namespace detail {

template <class T, class M, class Read, class Write>
Field<T> make_field(std::string_view key, M T::*member, bool required, Read read, Emit emit,
                    Write write) {
  Field<T> f;
  f.key = std::string(key);
  f.required = required;
  f.read = [member, read](const Json& value, T& record) -> Status {
    auto r = read(value);
    if (!r) return err(std::move(r).error());
    record.*member = std::move(r).value();
    return Unit{};
  };
  f.write = [member, write, emit](const T& record) -> std::optional<Json> {
    const M& v = record.*member;
    if constexpr (requires { v.has_value(); }) {
      if (emit == Emit::UnlessEmpty && !v.has_value()) return std::nullopt;
    } else if constexpr (requires { v.empty(); }) {
      if (emit == Emit::UnlessEmpty && v.empty()) return std::nullopt;
    } else {
      (void)emit;  // a field that is never empty is always written
    }
    return Json(write(v));
  };
  return f;
}

// The untyped walk behind Record<T>::read: checks the object or array form and
// hands each field's value to `take` by its index in the table.
struct FieldSlot {
  std::string key;
  bool required;
};
Status read_fields(const Json& value, std::string_view record_name,
                   const std::vector<FieldSlot>& slots, std::size_t array_min,
                   const std::function<Status(std::size_t, const Json&)>& take);

}  // namespace detail

// A key that must be there on read and is always written.
template <class T, class M, class Read, class Write = ValueWriter>
Field<T> required(std::string_view key, M T::*member, Read read, Write write = {}) {
  return detail::make_field(key, member, true, std::move(read), Emit::Always, std::move(write));
}

// A key that may be missing on read (the field keeps its default).
template <class T, class M, class Read, class Write = ValueWriter>
Field<T> optional(std::string_view key, M T::*member, Read read, Emit emit, Write write = {}) {
  return detail::make_field(key, member, false, std::move(read), emit, std::move(write));
}

template <class T>
class Record {
 public:
  // `name` appears in error texts ("struct <name>"). The array form needs at
  // least `array_min` values (0: one per field) and at most one per field.
  Record(std::string name, std::vector<Field<T>> fields, std::size_t array_min = 0)
      : name_(std::move(name)), fields_(std::move(fields)), array_min_(array_min) {
    if (array_min_ == 0) array_min_ = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      slots_.push_back({fields_[i].key, fields_[i].required});
      // A required field has no default, so the array must reach it.
      if (fields_[i].required && array_min_ < i + 1) array_min_ = i + 1;
    }
  }

  Result<T> read(const Json& value) const {
    T record{};
    Status s = detail::read_fields(
        value, name_, slots_, array_min_,
        [&](std::size_t i, const Json& v) { return fields_[i].read(v, record); });
    if (!s) return err(std::move(s).error());
    return record;
  }

  Result<T> read_text(std::string_view text) const {
    auto parsed = parse(text);
    if (!parsed) return err(std::move(parsed).error());
    return read(parsed.value());
  }

  Json write(const T& record) const {
    Json out = Json::object();
    for (const auto& f : fields_) {
      if (auto v = f.write(record)) out[f.key] = std::move(*v);
    }
    return out;
  }

 private:
  std::string name_;
  std::vector<Field<T>> fields_;
  std::vector<detail::FieldSlot> slots_;
  std::size_t array_min_;
};

}  // namespace common::json
