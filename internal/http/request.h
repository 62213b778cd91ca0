#pragma once
// One HTTP request as a handler sees it.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One header field as received: the name keeps the client's spelling.
struct Field {
  std::string_view name;
  std::string_view value;
};

// The views point into the connection's buffers: they stay valid while the
// handler runs, and not a moment longer. Copy what must outlive the request.
struct Request {
  std::string_view method;                // as sent, any method
  std::string_view target;                // raw request target
  std::string path;                       // percent-decoded path of the target
  std::optional<std::string_view> query;  // raw text after '?', present (maybe
                                          // empty) iff the target had a '?'
  // "scheme://authority" of an absolute-form target ("http://host"), its
  // scheme http or https in any case; empty for the ordinary path-and-query
  // form.
  std::string_view origin;
  unsigned version = 11;  // 10 or 11
  std::vector<Field> fields;
  // When the write limit of this request ends: the handler's run and the
  // whole reply must fit before it. A handler that waits on something of its
  // own (a database) ends that wait early enough to answer in time. The
  // epoch where no limit applies.
  std::chrono::steady_clock::time_point deadline{};

  // The value of the first field of that name (case-insensitive), "" when absent.
  std::string_view header(std::string_view name) const;
};

}  // namespace http

namespace http {

// Why a request target is refused.
enum class TargetError {
  Malformed,      // none of the forms, or a bad percent-escape in the path
  ForeignScheme,  // an absolute form with a scheme other than http or https
};

// The body text of the 400 reply to a refused target.
std::string_view TargetErrorText(TargetError error);

// Splits a request target into origin, decoded path and raw query, filling
// those members and `target` of `req`. Accepts "/path?query", "*" and the
// absolute form "scheme://authority/path?query" for the schemes http and
// https (in any case): an origin is sent back in redirects, so no other
// scheme ("javascript:", "file:") is ever taken in. Fails on any other form
// and on a bad percent-escape in the path.
std::expected<void, TargetError> ParseTarget(std::string_view target, Request& req);

}  // namespace http
