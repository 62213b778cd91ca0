// Feeds any bytes to the password file reader. Besides never failing, it
// must keep to what a file means line by line, checked on the input split
// in two (the first byte says where):
// - the first matching line wins: a file that ends at a line's end reads
//   the same with anything after it when it has a match, and as what comes
//   after it when it has none;
// - a comment line, or a line for another host, before a file changes nothing;
// - a password written into a line with ":" and "\" escaped reads back
//   as it was (any bytes but a line feed, and no "\r" at its end, which
//   the reader takes for a CRLF line end).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <optional>
#include <string>
#include <string_view>

#include "database/password_file.h"

namespace {

// A broken property: say which, then stop as a crash does.
void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view head = bytes.substr(0, data[0] % (bytes.size() + 1));
  const std::string_view tail = bytes.substr(head.size());
  using database::PasswordFromFile;

  const std::optional<std::string> whole = PasswordFromFile(bytes);
  const std::optional<std::string> first = PasswordFromFile(head);
  if (head.empty() || head.ends_with('\n')) require(whole == (first ? first : PasswordFromFile(tail)));

  const std::string file(bytes);
  if (tail.find('\n') == std::string_view::npos) {
    require(PasswordFromFile("#" + std::string(tail) + "\n" + file) == whole);
    require(PasswordFromFile("otherhost:5432:talmeraweb:talmera:" + escaped(tail) + "\n" + file) == whole);
  }
  if (head.find('\n') == std::string_view::npos && !head.ends_with('\r')) {
    require(PasswordFromFile("*:5432:talmeraweb:*:" + escaped(head) + "\n" + file) == head);
    require(PasswordFromFile("localhost:5432:talmeraweb:talmera:" + escaped(head)) == head);
  }
  return 0;
}
