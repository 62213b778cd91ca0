#pragma once
// Private to the server: the status line and header fields of a reply, and
// the Date value they carry. Pure functions of their arguments.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace http::detail {

// What the reply's head is composed for.
struct HeadFor {
  unsigned version = 11;     // 10 or 11, as the request came
  bool headRequest = false;  // fields as for GET, no body
  bool keepAlive = true;
};

// Writes the status line and fields of `reply` into `head` (replacing what
// was there): the handler's fields less the framing ones, Date unless the
// handler set one (with `date`), the declared Content-Type when no field set
// one, else a sniffed one when the body is not empty, Content-Length unless the status forbids a body, and
// Connection as keepAlive and the version ask. Tells whether the body goes
// out after the head.
bool composeHead(std::string& head, const Reply& reply, HeadFor what, std::string_view date);

// The IMF-fixdate of `t` ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string imfDate(std::time_t t);

// The IMF-fixdate of the current second, formatted at most once a second.
// One per thread.
class DateCache {
 public:
  std::string_view at(std::time_t now);

 private:
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace http::detail
