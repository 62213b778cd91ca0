/*
 * Keeps a handler's answer in storage that is reused from one reply to the next. The first used_
 * entries of headers_ are the live fields; lookups stop there, so leftovers of an earlier reply
 * stay unseen. Names, values and the declared type go through assignOneLine, which lets
 * composeHead append them as they are.
 */
#include "http/reply.h"

#include "http/detail/ascii.h"

#include <algorithm>

namespace http {
namespace {

using detail::asciiIequals;

// A field must stay on one line of the reply header.
void assignOneLine(std::string& out, std::string_view in) {
  out.assign(in);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

}  // namespace

void Reply::setHeader(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (asciiIequals(headers_[i].name, name)) {
      assignOneLine(headers_[i].value, value);
      return;
    }
  }
  // After clear() the old slots are still there, so a new one is added only when all are taken.
  if (used_ == headers_.size()) headers_.emplace_back();
  Header& h = headers_[used_++];
  assignOneLine(h.name, name);
  assignOneLine(h.value, value);
}

std::string_view Reply::header(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (asciiIequals(headers_[i].name, name)) return headers_[i].value;
  }
  return {};
}

bool Reply::hasHeader(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (asciiIequals(headers_[i].name, name)) return true;
  }
  return false;
}

void Reply::setContentType(std::string_view type) { assignOneLine(contentType_, type); }

void Reply::clear() {
  status_ = Status::Ok;
  used_ = 0;
  contentType_.clear();
  body_.clear();
  held_.reset();
}

void Reply::trim(std::size_t keepBytes) {
  // clear() would keep the capacity; swapping with an empty string gives it up.
  if (body_.capacity() > keepBytes) std::string().swap(body_);
  held_.reset();
  if (headers_.size() > 16) {
    // Live fields survive: of 20 slots, 3 in use leave 16 and 18 in use leave 18.
    headers_.resize(std::max<std::size_t>(used_, 16));
    headers_.shrink_to_fit();
  }
}

void PlainError(Reply& reply, std::string_view message, Status status) {
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.setStatus(status);
  std::string& body = reply.body();
  body.clear();
  body.append(message);
  body.push_back('\n');
}

}  // namespace http
