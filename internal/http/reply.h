#pragma once
// What a handler answers: status, header fields and a body, buffered whole.
// The server adds Content-Length and Date, and a sniffed Content-Type when the
// handler set none.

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

  void setStatus(Status status) { status_ = static_cast<unsigned>(status); }
  void setStatus(unsigned code) { status_ = code; }
  unsigned status() const { return status_; }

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

  // Back to 200, no fields, empty body; storage is kept for reuse.
  void clear();
  // Drops storage that grew past `keepBytes`, so idle connections stay small.
  void trim(std::size_t keepBytes);

 private:
  unsigned status_ = 200;
  std::vector<Header> headers_;  // [0, used_) in use; the rest kept for reuse
  std::size_t used_ = 0;
  std::string body_;
  std::shared_ptr<void> held_;
};

// The one form of a plain-text error reply: the status, "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", and the
// message followed by a line feed as the whole body.
void PlainError(Reply& reply, std::string_view message, Status status);

}  // namespace http
