// Feeds any bytes to the reader of day-page dates (the {date} of /dan/...).
// What it accepts is an existing date that writes back as the same text,
// and the neighbouring days the page links to write as dates it accepts
// again; what it refuses gets a message that quotes the input with no
// control bytes left in it (the message is the body of the reply).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "civil/civil.h"
#include "server/dates.h"

namespace {

// A broken property: say which, then stop as a crash does.
void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto date = server::parseDate(text);
  if (!date) {
    const std::string& message = date.error();
    require(message.starts_with("parsing time \""));
    for (char c : message) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  require(civil::DayOfDate(*date) && text.size() == 10 && civil::DateText(*date) == text);
  // The first and last days the form can write have a neighbour it cannot.
  if (*date != civil::Date{0, 1, 1}) {
    const auto previous = server::parseDate(civil::DateText(civil::DaysAfter(*date, -1)));
    require(previous && *civil::DayOfDate(*previous) == *civil::DayOfDate(*date) - 1);
  }
  if (*date != civil::Date{9999, 12, 31}) {
    const auto next = server::parseDate(civil::DateText(civil::DaysAfter(*date, 1)));
    require(next && *civil::DayOfDate(*next) == *civil::DayOfDate(*date) + 1);
  }
  return 0;
}
