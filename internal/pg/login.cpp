#include "pg/detail/login.h"

#include <libpq-fe.h>
#include <libintl.h>

#include <algorithm>
#include <array>

namespace pg {
namespace {

// libpq's labels in the language it writes its messages in.
std::string label(const char* english) {
  static const std::string domain = "libpq5-" + std::to_string(PQlibVersion() / 10000);
  return ::dgettext(domain.c_str(), english);
}

// True for the lines only the verbose form has, which end a server's part.
bool verboseOnly(std::string_view line) {
  static const std::array<std::string, 6> labels = {
      label("SCHEMA NAME:  "),   label("TABLE NAME:  "),      label("COLUMN NAME:  "),
      label("DATATYPE NAME:  "), label("CONSTRAINT NAME:  "), label("LOCATION:  "),
  };
  return std::any_of(labels.begin(), labels.end(), [line](const std::string& l) { return line.starts_with(l); });
}

bool sqlstateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Where the SQLSTATE of a server's part begins in line, or npos: the part
// follows libpq's "connection to server ... failed: " and reads
// "<severity>:  <SQLSTATE>: " with a severity of one word.
std::size_t sqlstateAt(std::string_view line) {
  static const std::string failed = label("failed: ");
  const std::size_t at = line.find(failed);
  if (at == std::string_view::npos) return std::string_view::npos;
  const std::size_t start = at + failed.size();
  const std::size_t colon = line.find(":  ", start);
  if (colon == std::string_view::npos || colon == start) return std::string_view::npos;
  const std::string_view severity = line.substr(start, colon - start);
  if (severity.find_first_of(" \t:") != std::string_view::npos) return std::string_view::npos;
  const std::size_t code = colon + 3;
  if (line.size() < code + 7 || line.substr(code + 5, 2) != ": ") return std::string_view::npos;
  if (!std::all_of(line.begin() + code, line.begin() + code + 5, sqlstateChar)) return std::string_view::npos;
  return code;
}

}  // namespace

LoginFailure ParseVerboseLoginFailure(std::string_view message) {
  LoginFailure out;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    const std::size_t next = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(0, next);
    message.remove_prefix(next);
    if (verboseOnly(line)) continue;
    if (const std::size_t code = sqlstateAt(line); code != std::string_view::npos) {
      out.sqlstate = line.substr(code, 5);
      out.text.append(line.substr(0, code)).append(line.substr(code + 7));
    } else {
      out.text.append(line);
    }
  }
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

bool IsPassingRefusal(std::string_view sqlstate) { return sqlstate == "53300" || sqlstate == "57P03"; }

std::chrono::microseconds LoginRetryPause(int attempt, std::uint32_t random) {
  const long full = 4000L << std::clamp(attempt, 0, 6);
  return std::chrono::microseconds(full - static_cast<long>(random % static_cast<std::uint32_t>(full / 2 + 1)));
}

}  // namespace pg
