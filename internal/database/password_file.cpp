/*
 * Walks the text line by line, splits and unescapes each candidate, and returns the fifth field of
 * the first match, so an early wildcard line hides more exact ones after it.
 */
#include "database/password_file.h"

#include <vector>

namespace database {
namespace {

// One line split at ":", a backslash taking the next character literally.
std::vector<std::string> splitFields(std::string_view line) {
  // Starting with one empty field makes n separators give n+1 fields: "a::b" becomes "a", "" and
  // "b".
  std::vector<std::string> fields(1);
  bool escaped = false;
  for (char c : line) {
    if (escaped) {
      fields.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace

std::optional<std::string> PasswordFromFile(std::string_view content) {
  static const std::string_view wanted[4] = {"localhost", "5432", "talmeraweb", "talmera"};
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The last line may lack a line feed; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto fields = splitFields(line);
    if (fields.size() != 5) continue;
    bool matches = true;
    for (int i = 0; i < 4; ++i) {
      if (fields[i] != "*" && fields[i] != wanted[i]) matches = false;
    }
    if (matches) return fields[4];
  }
  return std::nullopt;
}

}  // namespace database
