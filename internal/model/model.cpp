/*
 * Labels news sources, gives markup an owner and formats dates.
 */
#include "model/model.h"

#include <cstdio>

namespace model {

std::string_view SourceName(std::int64_t sourceId) {
  switch (sourceId) {
    case KlixSource: return "klix";
    case SrpskainfoSource: return "srpskainfo";
    case BljesakSource: return "bljesak";
    case AvazSource: return "avaz";
    default: return "mirovel";
  }
}

TrustedHTML::TrustedHTML(std::string markup) {
  // The string moves to the heap before it is viewed, so text_ keeps pointing at the same
  // characters when the object is copied or moved.
  auto owned = std::make_shared<const std::string>(std::move(markup));
  text_ = *owned;
  keep_ = std::move(owned);
}

std::string DateText(std::chrono::year_month_day day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

}  // namespace model
