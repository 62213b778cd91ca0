#pragma once
// A point in time with its offset, and the proleptic Gregorian calendar for every year that a 64-bit count of
// microseconds since 1970 reaches (PostgreSQL's 4713 BC to 294276 AD and
// beyond). std::chrono does the calendar; its years stop at ±32767, so a date
// is moved into that range by whole 400-year cycles, after which the calendar
// repeats exactly.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace civil {

// A point in time with the UTC offset it was written in and is to be shown
// in: the instant gives the age, the offset the wall-clock date and time.
struct Time {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  std::chrono::seconds offset{0};  // east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

// A date; year 0 is 1 BC, -1 is 2 BC.
struct Date {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  friend bool operator==(const Date&, const Date&) = default;
};

namespace detail {

inline constexpr std::int64_t cycleYears = 400;
inline constexpr std::int64_t cycleDays = 146097;

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace detail

// The date of a day counted from 1970-01-01.
constexpr Date DateOfDay(std::int64_t day) {
  const std::int64_t cycles = detail::floorDiv(day, detail::cycleDays);
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{day - cycles * detail::cycleDays}}};
  return {static_cast<int>(ymd.year()) + cycles * detail::cycleYears, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

// The day, counted from 1970-01-01, of a date; nothing where the month has no
// such day.
constexpr std::optional<std::int64_t> DayOfDate(Date date) {
  const std::int64_t cycles = detail::floorDiv(date.year - 1970, detail::cycleYears);
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(date.year - cycles * detail::cycleYears)},
                                        std::chrono::month{date.month}, std::chrono::day{date.day}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count() + cycles * detail::cycleDays;
}

// The date `days` days after a date that exists (before it when negative).
constexpr Date DaysAfter(Date date, std::int64_t days) { return DateOfDay(DayOfDate(date).value() + days); }

// A date as addresses and titles write it: the year in four digits or more
// (a minus sign and three before year 0), two-digit month and day:
// "2022-03-09".
inline std::string DateText(Date date) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day);
  return buf;
}

// A year as PostgreSQL writes it: years from 1 on as they are, earlier ones
// counted back with the era " BC" (year 0 is 1 BC, -1 is 2 BC). The one
// conversion between the calendar's years and the server's, both ways.
struct EraYear {
  std::int64_t year = 1;  // 1 or more
  bool bc = false;
};
constexpr EraYear EraOf(std::int64_t year) { return year > 0 ? EraYear{year, false} : EraYear{1 - year, true}; }
// The calendar's year of an era form; nothing for year 0 of either era,
// which no one writes.
constexpr std::optional<std::int64_t> YearOfEra(std::int64_t year, bool bc) {
  if (year <= 0) return std::nullopt;
  return bc ? 1 - year : year;
}

// What a clock shows at a point in time, whole seconds.
struct Reading {
  Date date;
  unsigned hour = 0, minute = 0, second = 0;
};

// The reading of a count of seconds since 1970-01-01 00:00.
constexpr Reading ReadingOf(std::int64_t seconds) {
  const std::int64_t day = detail::floorDiv(seconds, 86400);
  const auto ofDay = static_cast<unsigned>(seconds - day * 86400);
  return {DateOfDay(day), ofDay / 3600, ofDay / 60 % 60, ofDay % 60};
}

}  // namespace civil
