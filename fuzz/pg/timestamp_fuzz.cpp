// Feeds any bytes to the readers of PostgreSQL's text values.
//
// ParseTimestamp: what it accepts is a real reading of a wall clock. Written
// back as the server writes it (std::chrono's calendar, which the decoder
// does not use), it reads as the same timestamp; where the year lies beyond
// std::chrono's calendar, the same text 400·k years earlier or later (whole
// cycles of the calendar, 146,097 days each) reads as the same instant moved
// by k cycles.
//
// ParseInt64: it accepts exactly the decimal forms that strtoll reads whole
// and in range, with the same value.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <optional>
#include <string>
#include <string_view>

#include "pg/decode.h"

namespace {

using namespace std::chrono;

// A broken property: say which, then stop as a crash does.
void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

constexpr std::int64_t cycleDays = 146097;  // 400 Gregorian years

// The text of t as the server writes it with DateStyle ISO, when its wall
// clock lies within std::chrono's calendar.
std::optional<std::string> written(const pg::Timestamp& t) {
  const auto local = t.instant + t.offset;
  const auto day = floor<days>(local);
  static constexpr sys_days first{year(-32000) / 1 / 1}, last{year(32000) / 12 / 31};
  if (day < first || day > last) return std::nullopt;
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> clock{local - day};
  const int y = static_cast<int>(ymd.year());
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", y > 0 ? y : 1 - y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(clock.hours().count()),
                        static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  std::string text(buf, static_cast<std::size_t>(n));
  if (const auto us = clock.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    std::string fraction = buf;
    while (fraction.ends_with('0')) fraction.pop_back();
    text += fraction;
  }
  const std::int64_t off = t.offset.count();
  const std::int64_t a = off < 0 ? -off : off;
  n = std::snprintf(buf, sizeof buf, "%c%02lld", off < 0 ? '-' : '+', static_cast<long long>(a / 3600));
  text.append(buf, static_cast<std::size_t>(n));
  if (a % 3600 != 0) {
    n = std::snprintf(buf, sizeof buf, ":%02lld", static_cast<long long>(a / 60 % 60));
    text.append(buf, static_cast<std::size_t>(n));
    if (a % 60 != 0) {
      n = std::snprintf(buf, sizeof buf, ":%02lld", static_cast<long long>(a % 60));
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (y <= 0) text += " BC";
  return text;
}

// `text` with its leading year digits replaced by those of `year` (in the
// same era), or nothing when the text does not start with 4 to 7 digits.
std::optional<std::string> withYear(std::string_view text, std::int64_t year) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n < 4 || n > 7) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  return std::string(buf) + std::string(text.substr(n));
}

void checkTimestamp(std::string_view text) {
  const auto t = pg::ParseTimestamp(text);
  if (!t) return;
  require(t->offset.count() > -16 * 3600 && t->offset.count() < 16 * 3600);
  if (const auto again = written(*t)) {
    const auto back = pg::ParseTimestamp(*again);
    require(back && *back == *t);
    return;
  }
  // Beyond std::chrono's years: move the year into them by whole cycles.
  std::int64_t y = 0;
  for (char c : text.substr(0, text.find('-'))) y = y * 10 + (c - '0');
  const std::int64_t near = 2000 + y % 400;
  const auto moved = withYear(text, near);
  require(moved.has_value());
  const auto u = pg::ParseTimestamp(*moved);
  require(u && u->offset == t->offset);
  // The era's year counts backwards before the common era.
  const bool bc = text.ends_with(" BC");
  const std::int64_t cycles = (y - near) / 400 * (bc ? -1 : 1);
  require(t->instant - u->instant == days(cycles * cycleDays));
}

void checkInt64(std::string_view text) {
  const auto v = pg::ParseInt64(text);
  bool decimal = !text.empty() && text != "-";
  for (std::size_t i = 0; i < text.size() && decimal; ++i)
    decimal = (text[i] >= '0' && text[i] <= '9') || (i == 0 && text[i] == '-');
  if (!decimal) {
    require(!v);
    return;
  }
  const std::string s(text);
  errno = 0;
  const long long want = std::strtoll(s.c_str(), nullptr, 10);
  require(v.has_value() == (errno != ERANGE));
  if (v) require(*v == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTimestamp(text);
  checkInt64(text);
  return 0;
}
