/*
 * Checks, repairs, trims and splits UTF-8 text by way of one decoder, which measures the sequence
 * at the start of a view and says how far to step over an ill-formed one. Trimming, splitting and
 * cutting return views into the caller's text, which must outlive them; the repaired and
 * lower-cased texts are new strings. Ill-formed bytes never count as white space.
 */
#include "common/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common::utf8 {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not begin with one; `bad` is then how many bytes one replacement
// character stands for (the longest start of a sequence that was valid).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a length check, so `s` must not be empty.
  unsigned char lead = b(0);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte, narrowed below for four leads: after E0 and F0 they shut out
  // overlong forms, after ED the surrogates, and after F4 code points beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    // For E2 82 41 the second byte fits and the third does not, so `bad` is 2: one replacement
    // covers E2 82, and 41 is read afresh.
    bad = i + 1;
  }
  return len;
}
// Code point of the well-formed sequence of `len` bytes at the start of `s`.
char32_t code_point(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  // Needs the length utf8_sequence gave, never 0. E2 82 AC becomes 0x2000 | 0x80 | 0x2C, which is
  // U+20AC.
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}


}  // namespace


std::size_t char_length(std::string_view s) {
  // Empty and ill-formed text both give 0.
  if (s.empty()) return 0;
  std::size_t bad = 0;
  return utf8_sequence(s, bad);
}

std::size_t skip_ascii(const char* buf, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Looks for the first byte at or after `i` with its top bit set, or `n`. A block that holds one
  // is left to the smaller steps, which find its exact place; memcpy allows any alignment.
  while (i + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, buf + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, buf + i, sizeof w);
    if ((w & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(buf[i]) < 0x80) ++i;
  return i;
}

bool is_valid(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Nearly every text the tool checks is ASCII through and through.
    i = skip_ascii(s.data(), i, s.size());
    if (i == s.size()) break;
    std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each ill-formed part becomes one U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop always moves on.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s, bad);
    if (n == 0 || !is_white_space(code_point(s, n))) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as no sequence is longer than four bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = s.substr(start);
    std::size_t n = utf8_sequence(last, bad);
    // The sequence must reach the very end: a space followed by a stray 80 measures 1 of 2 bytes,
    // so trimming stops there.
    if (n != last.size() || !is_white_space(code_point(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so valid UTF-8 stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char32_t decode_first(std::string_view s) {
  std::size_t n = char_length(s);
  // The replacement character also stands for empty text, so the result alone does not tell these
  // cases apart.
  return n == 0 ? char32_t{0xFFFD} : code_point(s, n);
}

std::string_view prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only bytes that begin a character are counted, and the cut falls before the first one too
    // many, never inside a character. With a limit of 2, "aéb" gives its first three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t bad = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i), bad);
    bool space = n != 0 && is_white_space(code_point(s.substr(i), n));
    std::size_t step = n != 0 ? n : bad;
    if (space) {
      // Nothing lies between neighbouring blanks or before a leading one, so no empty part is
      // stored.
      if (i > start) parts.push_back(s.substr(start, i - start));
      start = i + step;
    }
    i += step;
  }
  if (start < s.size()) parts.push_back(s.substr(start));
  return parts;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const auto end = s.find('\n');
    std::string_view line = s.substr(0, end);
    // A carriage return goes only together with its line feed; one at the end of an unfinished
    // last line stays. "a\r\nb\n" gives "a" and "b", with no empty line after the final feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace common::utf8
