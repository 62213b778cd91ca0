/*
 * Finds a status's text by a linear search of one constant table.
 */
#include "http/status.h"

namespace http {
namespace {

struct Row {
  Status status;
  std::string_view text;
};

// The texts are string literals, so a view handed out stays valid for the whole run; a status
// without a row here gets the empty text.
constexpr Row rows[] = {
    {Status::Ok, "200 OK"},
    {Status::MovedPermanently, "301 Moved Permanently"},
    {Status::BadRequest, "400 Bad Request"},
    {Status::NotFound, "404 Not Found"},
    {Status::PayloadTooLarge, "413 Request Entity Too Large"},
    {Status::HeaderFieldsTooLarge, "431 Request Header Fields Too Large"},
    {Status::InternalServerError, "500 Internal Server Error"},
    {Status::ServiceUnavailable, "503 Service Unavailable"},
};

}  // namespace

std::string_view StatusText(Status status) {
  for (const Row& row : rows)
    if (row.status == status) return row.text;
  return "";  // a number cast to Status that is none of ours
}

}  // namespace http
