#pragma once
// ASCII helpers of the request grammar: case-insensitive equality, as
// header field names are compared (only A-Z and a-z are folded, every other
// byte compares as itself), hex digits and token characters.

#include <array>
#include <string_view>

namespace http::detail {

inline bool asciiIequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// tchar: the characters of a field name, a method or an extension name. A
// table: chunk lines and trailers look up every byte.
inline bool isTokenChar(char c) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (unsigned char d = '0'; d <= '9'; ++d) t[d] = true;
    for (unsigned char d = 'a'; d <= 'z'; ++d) t[d] = t[d - 'a' + 'A'] = true;
    for (unsigned char d : std::string_view("!#$%&'*+-.^_`|~")) t[d] = true;
    return t;
  }();
  return table[static_cast<unsigned char>(c)];
}

}  // namespace http::detail
