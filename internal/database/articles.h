#pragma once
// The article queries, and the age text they derive for every record.

#include "civil/civil.h"
#include "database/database.h"
#include "model/model.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace database {

// The records read and, when reading stopped early, why. Callers that get an
// error do not use the records. Their bodies are read in place: each record
// holds the statement's rows until the last record that views them goes.
struct DayListing {
  std::vector<model::DisplayArticle> articles;
  std::optional<Error> err;
};

// The links to an article's newer and older neighbours ("#" where there is
// none) and the error of a lookup that failed.
struct NeighbourLinks {
  std::string nextUrl = "#";
  std::string previousUrl = "#";
  std::optional<Error> err;
};

// Every article of one calendar day with content longer than ten characters,
// highest number first.
boost::asio::awaitable<DayListing> ArticlesForDay(Store& store, civil::Date day);

// One article by number and slug, its Content set to show each line feed as
// "<br>" + line feed. A slug with a NUL or invalid UTF-8 is the no-rows
// error at once: no stored slug can hold it.
boost::asio::awaitable<std::expected<model::DisplayArticle, Error>>
ArticleByID(Store& store, std::int64_t id, std::string slug);

boost::asio::awaitable<NeighbourLinks> PreviousAndNextArticleUrlByID(Store& store, std::int64_t id);

// An article and the links to its neighbours, as ArticleByID and then
// PreviousAndNextArticleUrlByID give them, in one round trip: the three
// statements go together and each runs on its own. Where the article is
// missing or failed, links is left as it is and nothing about the neighbours
// is printed, as when they are not looked up.
struct ArticleWithLinks {
  std::expected<model::DisplayArticle, Error> article;
  NeighbourLinks links;
};
boost::asio::awaitable<ArticleWithLinks> ArticleAndNeighboursByID(Store& store, std::int64_t id, std::string slug);

// "Prije %d minuta.", "Prije %d sati." or the date and time of createdAt in
// the offset it carries, by the age of createdAt at now.
std::string AgeText(const model::Timestamp& createdAt, std::chrono::system_clock::time_point now);

}  // namespace database
