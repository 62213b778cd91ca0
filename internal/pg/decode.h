#pragma once
// Strict readers for the text form of PostgreSQL values.

#include "civil/civil.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pg {

// A point in time together with the UTC offset it was written in.
using Timestamp = civil::Time;

// A whole decimal number in the range of int64 (an optional leading minus,
// digits, nothing else); nothing otherwise.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// A timestamp as the server writes it with DateStyle ISO: "2024-01-07
// 15:04:05", optional fraction ".123456", optional offset "+01", "+05:30" or
// "-04:56:02" (none means UTC), optional " BC". Years may have more than four
// digits. "infinity", "-infinity" and anything malformed or out of range give
// nothing.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace pg
