/*
 * Converts date text and instants to civil::Date. parseDate consumes its input from the left,
 * field by field, and stops at the first fault with a message that quotes the input through
 * quoted. digits has to approve a field before number converts it, because number checks nothing
 * itself.
 */
#include "server/dates.h"

#include <cstdio>
#include <ctime>

namespace server {
namespace {

constexpr std::string_view layout = "YYYY-MM-DD";

// The input as the messages quote it: printable text as it stands, quotes and
// backslashes escaped, control bytes as \xHH.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control bytes and
  // pass unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string cannotParse(std::string_view input, std::string_view rest, std::string_view element) {
  return "parsing time " + quoted(input) + " as " + quoted(layout) + ": cannot parse " + quoted(rest) +
         " as " + quoted(element);
}

bool digits(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::expected<civil::Date, std::string> parseDate(std::string_view text) {
  std::string_view rest = text;
  // Captures rest by reference, so the message shows what was left when the step failed: 2023-1-05
  // fails at MM with "1-05" left.
  auto fail = [&](std::string_view element) { return std::unexpected(cannotParse(text, rest, element)); };

  if (!digits(rest, 4)) return fail("YYYY");
  const int year = number(rest.substr(0, 4));
  rest.remove_prefix(4);
  if (rest.empty() || rest[0] != '-') return fail("-");
  rest.remove_prefix(1);
  if (!digits(rest, 2)) return fail("MM");
  const int month = number(rest.substr(0, 2));
  // Tested before the second hyphen, so 2023-13 is reported as a month out of range.
  if (month < 1 || month > 12) return std::unexpected("parsing time " + quoted(text) + ": month out of range");
  rest.remove_prefix(2);
  if (rest.empty() || rest[0] != '-') return fail("-");
  rest.remove_prefix(1);
  if (!digits(rest, 2)) return fail("DD");
  const int day = number(rest.substr(0, 2));
  rest.remove_prefix(2);
  // Comes before the day's range check: 2023-02-300 reads day 30 and reports the extra text "0".
  if (!rest.empty()) return std::unexpected("parsing time " + quoted(text) + ": extra text: " + quoted(rest));

  const civil::Date date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  if (!civil::DayOfDate(date)) return std::unexpected("parsing time " + quoted(text) + ": day out of range");
  return date;
}

civil::Date localDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return civil::Date{std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace server
