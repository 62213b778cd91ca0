#pragma once
// Calendar dates as the site's addresses and titles write them: YYYY-MM-DD.

#include "civil/civil.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace server {

// Reads a date text strictly: four digits, hyphen, two digits, hyphen, two
// digits, nothing after; the month and the day must exist. The error is the
// message a reader sees, e.g. `parsing time "2023-02-30": day out of range`.
std::expected<civil::Date, std::string> parseDate(std::string_view text);

// The calendar date of an instant in the server's local time zone.
civil::Date localDate(std::chrono::system_clock::time_point t);

}  // namespace server
