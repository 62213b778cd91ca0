#pragma once
// ASCII character classes: letter case as HTML names and URL schemes
// compare, and the white space of the template language.

#include <string_view>

namespace tmpl::detail {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text equals lowered, text in any letter case and lowered written
// in lower case (as the names we compare with are).
inline bool equalsLower(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lowered[i]) return false;
  return true;
}

// White space between and around actions, as trim markers remove it and as
// an empty definition may hold it: blank, tab, line feed, vertical tab,
// form feed, carriage return.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace tmpl::detail
