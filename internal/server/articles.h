#pragma once
// The page handlers and the one form of every error reply.

#include "http/reply.h"
#include "http/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace server {

// The home page: today's articles (server's local date).
boost::asio::awaitable<void> rootHandler(const http::Request& req, http::Reply& reply, const http::RouteVars& vars);
// The day page: the articles of the date in "date".
boost::asio::awaitable<void> dailyArticlesHandler(const http::Request& req, http::Reply& reply,
                                                  const http::RouteVars& vars);
// The article page: article "id" with slug "slug" and its neighbour links.
boost::asio::awaitable<void> articleHandler(const http::Request& req, http::Reply& reply,
                                            const http::RouteVars& vars);

// The one form of every error reply of the pages: the status, plain-text
// headers, and the message with a line feed; replaces what the reply held.
inline void errorReply(http::Reply& reply, std::string_view message, http::Status status) {
  http::PlainError(reply, message, status);
}

// The article number of an address: decimal, leading zeros allowed; -1 (which
// no article has) when it does not fit in 64 bits.
std::int64_t articleID(std::string_view digits);

}  // namespace server
