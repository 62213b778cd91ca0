#include "http/status.h"

namespace http {
namespace {

struct Row {
  Status status;
  std::string_view text;
};

constexpr Row rows[] = {
    {Status::ok, "200 OK"},
    {Status::movedPermanently, "301 Moved Permanently"},
    {Status::badRequest, "400 Bad Request"},
    {Status::notFound, "404 Not Found"},
    {Status::payloadTooLarge, "413 Request Entity Too Large"},
    {Status::headerFieldsTooLarge, "431 Request Header Fields Too Large"},
    {Status::internalServerError, "500 Internal Server Error"},
    {Status::serviceUnavailable, "503 Service Unavailable"},
};

}  // namespace

std::string_view StatusText(Status status) {
  for (const Row& row : rows)
    if (row.status == status) return row.text;
  return "";  // a number cast to Status that is none of ours
}

}  // namespace http
