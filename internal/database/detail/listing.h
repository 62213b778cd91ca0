#pragma once
// A listing's statement run and its rows read as records, each with its age
// text and source name: the day pages' listing and the feed's share it.

#include "database/articles.h"
#include "database/database.h"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>

namespace database::detail {

boost::asio::awaitable<DayListing> Listing(Store& store, const char* sql, std::span<const std::string> params);

}  // namespace database::detail
