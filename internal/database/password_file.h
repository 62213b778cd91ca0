#pragma once
// Reading the password out of a PostgreSQL password file's text; no I/O.

#include <optional>
#include <string>
#include <string_view>

namespace database {

// The password of the first line of `content` that matches localhost,
// port 5432, database talmeraweb and role talmera. Lines end at "\n" (a
// "\r" before it is dropped); empty lines and lines starting with "#" are
// skipped; a line splits into fields at ":", a backslash making the next
// character part of the field; a line of other than five fields is
// skipped; each of the first four fields matches when it is "*" or equals
// the wanted value. Nothing when no line matches.
std::optional<std::string> PasswordFromFile(std::string_view content);

}  // namespace database
