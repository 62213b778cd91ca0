#pragma once
// What a handler answers: status, header fields and a body, buffered whole.
// The server adds Content-Length and Date, and a Content-Type: the one the
// handler set as a field, else the body's type the handler declared, else one
// sniffed from the body.

#include "http/status.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Reply {
 public:
  struct Header {
    std::string name;
    std::string value;
  };

  void setStatus(Status status) { status_ = status; }
  Status status() const { return status_; }

  // The body's media type, for a handler that knows what it made ("text/html;
  // charset=utf-8" for a page): it goes out where a sniffed type would, after
  // Date. A Content-Type field set with setHeader wins over it.
  void setContentType(std::string_view type);
  // The declared type, "" when the handler declared none.
  std::string_view contentType() const { return contentType_; }

  // Sets a field, replacing an earlier value of that name (case-insensitive).
  // CR, LF and NUL in either part become spaces: a field stays one line.
  void setHeader(std::string_view name, std::string_view value);
  // The value of the field, "" when the handler did not set it.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The fields in the order they were first set.
  const Header* headersBegin() const { return headers_.data(); }
  const Header* headersEnd() const { return headers_.data() + used_; }

  // The body; handlers append or render into it. The server reuses its
  // storage from one request of a connection to the next.
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // Keeps `what` alive while the body may still go out: until the next
  // clear() or trim(), or the reply's end. For what the body's bytes are
  // counted against, say.
  void hold(std::shared_ptr<void> what) { held_ = std::move(what); }

  // Back to 200, no fields, no declared type, empty body; storage is kept
  // for reuse.
  void clear();
  // Drops storage that grew past `keepBytes`, so idle connections stay small.
  void trim(std::size_t keepBytes);

 private:
  Status status_ = Status::Ok;
  std::vector<Header> headers_;  // [0, used_) in use; the rest kept for reuse
  std::size_t used_ = 0;
  std::string contentType_;
  std::string body_;
  std::shared_ptr<void> held_;
};

// The type of the site's pages.
inline constexpr std::string_view HtmlContentType = "text/html; charset=utf-8";

// The one form of a plain-text error reply: the status, "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", and the
// message followed by a line feed as the whole body.
void PlainError(Reply& reply, std::string_view message, Status status);

}  // namespace http
