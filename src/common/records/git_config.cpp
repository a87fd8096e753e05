/*
 * Turns the text of a git configuration file into a flat list of entries, and a single value into
 * a boolean. A Reader walks the text once with one position that only moves forward: run takes a
 * header or a name at a time, handing over to read_section after "[" and to read_value after "=".
 * The current section is kept between entries and copied into each. The first thing it refuses
 * ends the reading with nothing, so no partial list comes out.
 */
#include "common/records/git_config.hpp"

#include <cctype>

#include "common/base/utf8.hpp"

namespace common::git_config {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
// The cast keeps bytes from 0x80 up from turning negative, for which std::isalnum is undefined.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    // Left in place, the byte order mark would be refused as text ahead of the first section.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  std::optional<std::vector<Entry>> run() {
    std::vector<Entry> out;
    std::string section, subsection;
    bool in_section = false;
    for (;;) {
      skip_blank();
      if (at_ == text_.size()) return out;
      char c = text_[at_];
      if (c == '#' || c == ';') {
        skip_line();
        continue;
      }
      if (c == '[') {
        ++at_;
        if (!read_section(section, subsection)) return std::nullopt;
        in_section = true;
        continue;
      }
      // A name has to start with a letter and stand under a section, so an entry ahead of the
      // first "[" refuses the whole text.
      if (!std::isalpha(static_cast<unsigned char>(c)) || !in_section) return std::nullopt;
      Entry e{section, subsection, {}, {}};
      while (at_ < text_.size() && (is_alnum(text_[at_]) || text_[at_] == '-')) {
        e.name += lower(text_[at_++]);
      }
      while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
      // A bare name keeps an empty optional as its value, while "name =" gets an empty string;
      // parse_bool takes the first for true and the second for false.
      if (at_ == text_.size() || text_[at_] == '\n') {
        if (at_ < text_.size()) ++at_;
      } else if (text_[at_] == '#' || text_[at_] == ';') {
        skip_line();
      } else if (text_[at_] == '=') {
        ++at_;
        auto value = read_value();
        if (!value) return std::nullopt;
        e.value = std::move(*value);
      } else if (text_[at_] == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
        at_ += 2;
      } else {
        return std::nullopt;
      }
      out.push_back(std::move(e));
    }
  }

 private:
  void skip_blank() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    if (at_ < text_.size()) ++at_;
  }

  // After "[": "name]", "name.sub]" (the old form, lowered) or
  // `name "sub"]`, with \" and \\ in a quoted subsection.
  bool read_section(std::string& section, std::string& subsection) {
    section.clear();
    subsection.clear();
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == ']') return !section.empty();
      if (is_space(c)) {
        if (section.empty()) return false;
        while (at_ < text_.size() && is_space(text_[at_])) {
          if (text_[at_] == '\n') return false;
          ++at_;
        }
        if (at_ == text_.size() || text_[at_++] != '"') return false;
        for (;;) {
          if (at_ == text_.size()) return false;
          c = text_[at_++];
          if (c == '\n') return false;
          if (c == '"') break;
          if (c == '\\') {
            if (at_ == text_.size() || text_[at_] == '\n') return false;
            // An escaped character stands for itself here, so \t gives the letter t, unlike in
            // read_value.
            c = text_[at_++];
          }
          subsection += c;
        }
        return at_ < text_.size() && text_[at_++] == ']';
      }
      if (c == '.') {
        // The old form "[name.sub]": the rest is lowered into the subsection.
        while (at_ < text_.size() && text_[at_] != ']') {
          c = text_[at_++];
          if (!is_alnum(c) && c != '-' && c != '.') return false;
          subsection += lower(c);
        }
        if (at_ == text_.size() || subsection.empty()) return false;
        ++at_;
        return !section.empty();
      }
      if (!is_alnum(c) && c != '-') return false;
      section += lower(c);
    }
    return false;
  }

  // After "=": up to the end of the line, with quotes, escapes, comments and
  // continued lines as git reads them.
  std::optional<std::string> read_value() {
    std::string value;
    bool quote = false, comment = false;
    // White space met outside quotes and not yet written. It counts only once something follows
    // it, so space at the end of a line or before a comment drops out.
    std::size_t spaces = 0;
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    for (;;) {
      if (at_ == text_.size()) {
        if (quote) return std::nullopt;
        return value;
      }
      char c = text_[at_++];
      // CR LF counts as one line end; a CR alone goes on as white space, or as text inside quotes.
      if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
      if (c == '\n') {
        if (quote) return std::nullopt;
        return value;
      }
      if (comment) continue;
      if (is_space(c) && !quote) {
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      // For `a  b  # c` the two spaces are written ahead of b and the later two are dropped,
      // giving "a  b". A tab outside quotes comes out as a space.
      for (; spaces; --spaces) value += ' ';
      if (c == '\\') {
        if (at_ == text_.size()) return std::nullopt;
        c = text_[at_++];
        switch (c) {
          case '\n': continue;
          case '\r':
            if (at_ < text_.size() && text_[at_] == '\n') {
              ++at_;
              continue;
            }
            return std::nullopt;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        value += c;
        continue;
      }
      if (c == '"') {
        // Quotes may open and close anywhere in a value: `a"b c"d` gives `ab cd`.
        quote = !quote;
        continue;
      }
      value += c;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<Entry>> parse(std::string_view text) { return Reader(text).run(); }

std::optional<bool> parse_bool(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string v = common::utf8::ascii_lower(*value);
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v.empty() || v == "false" || v == "no" || v == "off") return false;
  // A number, with an optional k, m or g as git allows.
  std::size_t at = 0;
  if (at < v.size() && (v[at] == '-' || v[at] == '+')) ++at;
  const std::size_t digits = at;
  while (at < v.size() && std::isdigit(static_cast<unsigned char>(v[at]))) ++at;
  if (at == digits) return std::nullopt;
  // Looks for the first character that is not 0. "10k" has it at 0, below the digits' end at 2, so
  // it is true; "0k" has the k at 1, not below the end at 1, so it is false.
  bool nonzero = v.find_first_not_of('0', digits) < at;
  if (at < v.size() && (v[at] == 'k' || v[at] == 'm' || v[at] == 'g')) ++at;
  if (at != v.size()) return std::nullopt;
  return nonzero;
}

}  // namespace common::git_config
