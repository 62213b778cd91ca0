/*
 * Turns PostgreSQL's text values into integers and timestamps, giving nothing unless the whole
 * text fits. The timestamp reader moves a cursor over the text from left to right, so the fields
 * must be read in the order they are written. Ranges are checked after the syntax, and the
 * wall-clock reading is then shifted by its offset to UTC microseconds.
 */
#include "pg/decode.h"

#include <charconv>

#include "civil/civil.h"

namespace pg {
namespace {

// Reads text from the front of a string, one piece at a time.
struct Cursor {
  // The part not yet read; a read that fails leaves it unchanged, so an optional piece can simply
  // be tried.
  std::string_view rest;

  bool literal(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }

  // From min to max decimal digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < rest.size() && n < max && rest[n] >= '0' && rest[n] <= '9') ++n;
    // Digits beyond max stay unread for the next step to reject. Callers ask for at most 7, so
    // value cannot overflow.
    if (n < min) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (rest[i] - '0');
    rest.remove_prefix(n);
    return value;
  }
};

}  // namespace

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and only the
  // ptr check rejects it.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  Cursor c{text};
  auto year = c.digits(4, 7);
  if (!year || !c.literal("-")) return std::nullopt;
  auto month = c.digits(2, 2);
  if (!month || !c.literal("-")) return std::nullopt;
  auto day = c.digits(2, 2);
  if (!day || !c.literal(" ")) return std::nullopt;
  auto hour = c.digits(2, 2);
  if (!hour || !c.literal(":")) return std::nullopt;
  auto minute = c.digits(2, 2);
  if (!minute || !c.literal(":")) return std::nullopt;
  auto second = c.digits(2, 2);
  if (!second) return std::nullopt;

  std::int64_t micros = 0;
  if (c.literal(".")) {
    std::size_t before = c.rest.size();
    auto fraction = c.digits(1, 6);
    if (!fraction) return std::nullopt;
    micros = *fraction;
    // Scales by the number of digits read: ".5" reads 5 from one digit, and five multiplications
    // give 500000.
    for (std::size_t n = before - c.rest.size(); n < 6; ++n) micros *= 10;
  }

  std::int64_t offset = 0;
  if (!c.rest.empty() && (c.rest[0] == '+' || c.rest[0] == '-')) {
    const std::int64_t sign = c.rest[0] == '-' ? -1 : 1;
    c.rest.remove_prefix(1);
    auto oh = c.digits(2, 2);
    if (!oh) return std::nullopt;
    std::int64_t om = 0, os = 0;
    if (c.literal(":")) {
      auto m = c.digits(2, 2);
      if (!m) return std::nullopt;
      om = *m;
      if (c.literal(":")) {
        auto s = c.digits(2, 2);
        if (!s) return std::nullopt;
        os = *s;
      }
    }
    if (*oh > 15 || om > 59 || os > 59) return std::nullopt;
    // "-04:56:02" gives -(14400 + 3360 + 2) = -17762.
    offset = sign * (*oh * 3600 + om * 60 + os);
  }

  // The era comes last in the text, after any offset, so the year can't be resolved earlier.
  const bool bc = c.literal(" BC");
  const auto y = civil::YearOfEra(*year, bc);
  if (!y) return std::nullopt;
  if (!c.rest.empty()) return std::nullopt;

  const auto days = civil::DayOfDate({*y, static_cast<unsigned>(*month), static_cast<unsigned>(*day)});
  if (!days) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // Microseconds since the epoch of the wall-clock reading, then shifted to
  // UTC; both steps checked for overflow.
  const std::int64_t secondsOfDay = *hour * 3600 + *minute * 60 + *second - offset;
  // secondsOfDay may fall outside the day: 00:30:00+01 gives 1800 - 3600 = -1800, which the sum
  // carries into the previous day.
  std::int64_t seconds = 0, total = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86400}, &seconds) ||
      __builtin_add_overflow(seconds, secondsOfDay, &seconds) ||
      __builtin_mul_overflow(seconds, std::int64_t{1000000}, &total) ||
      __builtin_add_overflow(total, micros, &total)) {
    return std::nullopt;
  }
  return Timestamp{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(total)),
                   std::chrono::seconds(offset)};
}

}  // namespace pg
