#pragma once
// The article record as pages show it, and the news sources it comes from.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// A point in time together with the UTC offset it was delivered in: the
// instant gives the age, the offset the wall-clock date and time to print.
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  std::chrono::seconds offset{0};  // east of UTC

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Markup that pages insert as it stands; only an article's body has it.
struct TrustedHTML {
  std::string text;

  friend bool operator==(const TrustedHTML&, const TrustedHTML&) = default;
};

// One article as shown on a page: the seven stored fields and the two that are
// derived when the row is read. Templates reach the fields by these names.
struct DisplayArticle {
  std::int64_t ID = 0;
  std::string Title;
  TrustedHTML Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  Timestamp CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;

  friend bool operator==(const DisplayArticle&, const DisplayArticle&) = default;
};

inline constexpr std::int64_t KlixSource = 1;
inline constexpr std::int64_t SrpskainfoSource = 2;
inline constexpr std::int64_t BljesakSource = 3;
inline constexpr std::int64_t AvazSource = 4;

// The label of a source number; "mirovel" for every number without a source.
std::string_view SourceName(std::int64_t sourceId);

}  // namespace model
