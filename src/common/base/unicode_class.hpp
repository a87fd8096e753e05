#pragma once
// Two Unicode character classes, from generated tables (see
// scripts/gen-unicode-classes): which characters print as themselves, and
// which extend the grapheme before them (combining marks and the like).

namespace common::unicode_class {

// False for white space other than the space (Zs, Zl, Zp), control and
// format characters, surrogates, private-use and unassigned code points, and
// anything beyond U+10FFFF; true otherwise.
bool is_printable(char32_t c);

// The Grapheme_Extend property.
bool is_grapheme_extend(char32_t c);

}  // namespace common::unicode_class
