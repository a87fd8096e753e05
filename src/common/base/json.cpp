#include "common/base/json.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>

#include "common/base/utf8.hpp"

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

namespace {

// The bytes that stand for themselves inside a JSON string: printable ASCII
// but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A cursor over the text for the shape check; every step stays in bounds.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  char peek() const { return p_ == end_ ? '\0' : *p_; }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // After the opening quote, up to and with the closing one.
  bool quoted_text() {
    while (p_ != end_) {
      // Most of a string is plain ASCII: pass over it first.
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // A member's key and the colon after it.
  bool key() {
    if (!take('"') || !quoted_text()) return false;
    skip_blanks();
    return take(':');
  }

  bool number() {
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  bool hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      if (!is_hex(c)) return false;
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    p_ += 4;
    return true;
  }
  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a lone low surrogate
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low = 0;
          if (!literal("\\u") || !hex4(low)) return false;
          return low >= 0xDC00 && low <= 0xDFFF;
        }
        return true;
      }
      default:
        return false;
    }
  }
  // One well-formed multi-byte UTF-8 character.
  bool utf8_sequence() {
    const std::size_t length =
        utf8::char_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    p_ += length;
    return length > 0;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool is_object_text(std::string_view text) {
  Scanner in(text);
  in.skip_blanks();
  if (in.peek() != '{') return false;
  // The open containers, innermost last; no recursion, so no depth can
  // exhaust the stack.
  std::string open;
  // Expecting a value (after '[', ':' or a ',' in an array), else what may
  // follow a value or an opening brace.
  bool want_value = true;
  for (;;) {
    in.skip_blanks();
    if (want_value) {
      const char c = in.peek();
      if (c == '{' || c == '[') {
        in.take(c);
        in.skip_blanks();
        if (in.take(c == '{' ? '}' : ']')) {
          // An empty container is a whole value.
          want_value = false;
          if (open.empty()) break;
          continue;
        }
        open.push_back(c);
        if (c == '{' && !in.key()) return false;
        continue;
      }
      bool ok = false;
      if (in.take('"')) {
        ok = in.quoted_text();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = in.number();
      } else if (c == 't') {
        ok = in.literal("true");
      } else if (c == 'f') {
        ok = in.literal("false");
      } else if (c == 'n') {
        ok = in.literal("null");
      }
      if (!ok) return false;
      want_value = false;
      continue;
    }
    // After a value: a separator or the end of the innermost container.
    if (open.empty()) return false;
    const char inner = open.back();
    if (in.take(',')) {
      if (inner == '{') {
        in.skip_blanks();
        if (!in.key()) return false;
      }
      want_value = true;
      continue;
    }
    if (!in.take(inner == '{' ? '}' : ']')) return false;
    open.pop_back();
    if (open.empty()) break;
  }
  in.skip_blanks();
  return in.at_end();
}

Result<Json> parse(std::string_view text) {
  // The parser would skip a byte-order mark; a record file holds JSON only.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return err(std::string("a byte-order mark is not JSON"));
  }
  // nlohmann reads a NUL byte as the end of the input and would take what
  // stands before it; a NUL has no place anywhere in JSON text.
  if (text.find('\0') != std::string_view::npos) {
    return err(std::string("a NUL byte is not JSON"));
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

namespace {

// What quote does with a byte: copies it, writes it escaped, or checks the
// sequence of UTF-8 it begins before copying that whole.
enum QuoteClass : std::uint8_t { kCopy, kEscape, kSequence };
constexpr std::array<std::uint8_t, 256> kQuoteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t c = 0; c < 0x20; ++c) classes[c] = kEscape;
  classes['"'] = kEscape;
  classes['\\'] = kEscape;
  for (std::size_t c = 0x80; c < 0x100; ++c) classes[c] = kSequence;
  return classes;
}();

}  // namespace

std::string dump_compact(const Json& value) {
  // Invalid UTF-8 inside a text is replaced rather than thrown on: writing a
  // record cannot fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out.push_back('"');
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    std::size_t plain = i;
    while (plain < size && kQuoteClass[static_cast<unsigned char>(text[plain])] == kCopy) ++plain;
    out.append(text.data() + i, plain - i);
    if (plain == size) break;
    const auto c = static_cast<unsigned char>(text[plain]);
    if (kQuoteClass[c] == kSequence) {
      const std::size_t n = utf8::char_length(text.substr(plain));
      // What stands in for an ill-formed sequence is the library's to say.
      if (n == 0) return dump_compact(Json(std::string(text)));
      out.append(text.data() + plain, n);
      i = plain + n;
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    i = plain + 1;
  }
  out.push_back('"');
  return out;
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
