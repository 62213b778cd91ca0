#pragma once
// The page handlers.

#include "http/reply.h"
#include "http/router.h"
#include "server/site.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace server {

// The home page: today's articles (server's local date).
boost::asio::awaitable<void> rootHandler(Site& site, const http::Request& req, http::Reply& reply,
                                         const http::RouteVars& vars);
// The day page: the articles of the date in "date".
boost::asio::awaitable<void> dailyArticlesHandler(Site& site, const http::Request& req, http::Reply& reply,
                                                  const http::RouteVars& vars);
// The article page: article "id" with slug "slug" and its neighbour links.
boost::asio::awaitable<void> articleHandler(Site& site, const http::Request& req, http::Reply& reply,
                                            const http::RouteVars& vars);

// The article number of an address: decimal, leading zeros allowed; -1 (which
// no article has) when it does not fit in 64 bits.
std::int64_t articleID(std::string_view digits);

}  // namespace server
