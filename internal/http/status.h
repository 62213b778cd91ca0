#pragma once
// The statuses this server and its handlers answer with, and the reason text
// of each in one table.

#include <string_view>

namespace http {

enum class Status : unsigned {
  Ok = 200,
  MovedPermanently = 301,
  BadRequest = 400,
  NotFound = 404,
  PayloadTooLarge = 413,
  HeaderFieldsTooLarge = 431,
  InternalServerError = 500,
  ServiceUnavailable = 503,
};

// "413 Request Entity Too Large": the code and its reason as the server's
// own error replies write them in their body. The status line takes its
// reason from Beast's registry of every code ("Payload Too Large"): the two
// texts are the ones clients have always been sent. "" for a number that is
// none of the statuses above.
std::string_view StatusText(Status status);

}  // namespace http
