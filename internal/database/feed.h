#pragma once
// The listings of the feed and the sitemaps: the newest articles, those of
// the last hours, and the days that have articles. Read with the same
// columns and the same condition as the day listing (content longer than
// ten characters), and only articles whose slug an address can hold (not
// empty, no "/"), so that every article they name has its page.

#include "civil/civil.h"
#include "database/articles.h"
#include "database/database.h"
#include "model/model.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace database {

// The `limit` newest articles by the time they were stored, newest first.
boost::asio::awaitable<DayListing> NewestArticles(Store& store, int limit);

// The articles stored within the last `hours` hours by the database's
// clock, newest first, at most `limit` of them.
boost::asio::awaitable<DayListing> RecentArticles(Store& store, int hours, int limit);

// A calendar day, in the database session's time zone as the day pages
// read it, and when its newest article was stored.
struct ArticleDay {
  civil::Date day;
  model::Timestamp newest;
};
struct ArticleDays {
  std::vector<ArticleDay> days;
  std::optional<Error> err;
};

// The `limit` latest days that have articles, latest first.
boost::asio::awaitable<ArticleDays> DaysWithArticles(Store& store, int limit);

}  // namespace database
