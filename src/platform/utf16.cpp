#include "platform/utf16.hpp"

namespace platform::utf16 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  auto put = [&](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
  }
}

// The code point of the well-formed UTF-8 sequence at the start of `s` and
// its length; on an ill-formed start, U+FFFD and the length of the longest
// start of a sequence that was valid (at least one byte), so that one
// replacement stands for each ill-formed part.
char32_t decode_utf8(std::string_view s, std::size_t& used) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  used = 1;
  if (lead < 0x80) return lead;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return kReplacement;
    unsigned char next = b(i);
    if (i == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) return kReplacement;
    c = (c << 6) | (next & 0x3F);
    used = i + 1;
  }
  return c;
}

// UTF-8 from UTF-16; false when an unpaired surrogate was met (and replaced).
bool convert(std::u16string_view text, std::string& out) {
  bool exact = true;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
      exact = false;
    } else {
      append_utf8(out, unit);
    }
  }
  return exact;
}

}  // namespace

std::u16string from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t used = 0;
    append_utf16(out, decode_utf8(text, used));
    text.remove_prefix(used);
  }
  return out;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  convert(text, out);
  return out;
}

std::optional<std::string> to_utf8_exact(std::u16string_view text) {
  std::string out;
  if (!convert(text, out)) return std::nullopt;
  return out;
}

}  // namespace platform::utf16
