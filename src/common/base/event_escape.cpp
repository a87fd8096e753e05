#include "common/base/event_escape.hpp"

namespace common::event_escape {

namespace {

// Replaces every non-overlapping occurrence, scanning left to right, without
// rescanning replaced text.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, start)) {
    out.append(s, start, hit - start);
    out.append(to);
    start = hit + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// The steps shared by attributes and bodies; "&" first so that entity text
// already in the input is itself escaped.
std::string escape_markup(std::string_view s) {
  std::string out(s);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// The inverse of escape_markup, with the line-break references of attribute
// values when `references`; "&amp;" last so that "&amp;lt;" comes back as
// "&lt;" and not as "<".
void unescape_markup(std::string& s, bool references) {
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  if (references) {
    replace_all(s, "&#10;", "\n");
    replace_all(s, "&#13;", "\r");
  }
  replace_all(s, "&amp;", "&");
}

}  // namespace

std::string event_attr_escape(std::string_view s) {
  std::string out = escape_markup(s);
  replace_all(out, "\n", "&#10;");
  replace_all(out, "\r", "&#13;");
  return out;
}

std::string event_attr_unescape(std::string_view s) {
  std::string out(s);
  unescape_markup(out, true);
  return out;
}

std::string event_body_escape(std::string_view s) {
  std::string out = escape_markup(s);
  // Only a line feed ends an event line; a carriage return stays as it is,
  // so that readers need nothing beyond "<br>" and the four entities.
  replace_all(out, "\n", "<br>");
  return out;
}

std::string event_body_unescape(std::string_view s) {
  std::string out(s);
  replace_all(out, "<br>", "\n");
  unescape_markup(out, false);
  return out;
}

}  // namespace common::event_escape
