/*
 * Turns the path text of a URL into a form that can be compared, and back. Decoding and encoding
 * work byte by byte, while cleaning works on the elements between slashes. CanonicalPath builds on
 * CleanPath and IsCanonicalPath only scans, so a changed rule has to change in both.
 */
#include "http/path.h"

#include <algorithm>
#include <vector>

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 pchar minus pct-encoded, plus '/': what a path may hold unescaped.
constexpr bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // "%41" has size 3, so 2 >= 3 is false and it decodes to 4 * 16 + 1 = 65, 'A'; "%4" fails
    // here.
    if (i + 2 >= in.size()) return false;  // fewer than two characters follow
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // Without a further slash find() gives npos; clamping it makes the last part end with the
    // path, and i then passes the size and ends the loop.
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b"; with a leading
      // slash that ".." is dropped and the result is "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  out.reserve(path.size() + 1);
  for (const std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // The slash goes on before cleaning, so leading ".." elements are dropped rather than kept:
  // "../a/" gives "/a", then "/a/".
  std::string out = path[0] == '/' ? CleanPath(path) : CleanPath("/" + std::string(path));
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCanonicalPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  // Every element between slashes must be non-empty and neither "." nor "..";
  // only the very last may be empty (a kept trailing slash).
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    // "/a/" ends with an empty last element and passes; "/a//" meets an empty one before the last
    // and fails.
    if (element.empty()) return last && start > 1;
    if (element == "." || element == "..") return false;
    if (last) return true;
    start = end + 1;
  }
}

void AppendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : path) {
    // Unsigned, since a byte of 0x80 or more in a signed char would give a negative index into
    // hex; 0xE9 becomes %E9.
    auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace http
