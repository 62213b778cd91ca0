// The reply head as a pure function of the reply, the request's version and
// method, keep-alive and the date.
#include "http/detail/reply_head.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using http::detail::composeHead;
using http::detail::HeadFor;

// The date is handed to composeHead as text, so every expected head below is a fixed string that
// no clock can change.
constexpr const char* date = "Thu, 01 Jan 1970 00:00:00 GMT";

// Each row sets up a reply, composes its head once and compares the whole text, so the order of
// the fields counts as much as their values. Fields set by the handler come out first, then Date,
// then a sniffed or declared Content-Type, then Content-Length and Connection.
TEST(composeHead, Table) {
  struct Case {
    const char* what;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string declaredType;  // Reply::setContentType
    std::string body;
    // The braces in the rows read as version (11 or 10), whether the method is HEAD, and whether
    // the connection is kept alive. Keeping alive is spelled out only in the 1.0 row, and closing
    // in the 1.1 row, since each is the opposite of that version's default.
    HeadFor for_;
    std::string head;
    // What composeHead must return: whether the body is to be written after the head. HEAD and 204
    // both give false, but HEAD still announces the length 5 of "hello" while 204 has no
    // Content-Length at all.
    bool withBody;
  };
  // In the framing row the handler's Content-Length, Transfer-Encoding and Connection vanish,
  // while its Date "d" stays and keeps a second Date from being added. An empty body with no type
  // set gets no Content-Type.
  const Case cases[] = {
      {"sniffed type and length", 200, {}, "", "hello", {11, false, true},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 5\r\n\r\n",
       true},
      {"HEAD: the fields of a GET, no body", 200, {}, "", "hello", {11, true, true},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 5\r\n\r\n",
       false},
      {"1.0 kept alive says so", 404, {{"Content-Type", "text/plain"}}, "", "", {10, false, true},
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 1970 00:00:00 "
       "GMT\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true},
      {"closing", 301, {{"Location", "/b"}}, "", "", {11, false, false},
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: Thu, 01 Jan 1970 00:00:00 "
       "GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"framing fields are the server's", 200,
       {{"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}, {"Connection", "x"}, {"Date", "d"}},
       "", "", {11, false, true}, "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\n\r\n", true},
      {"no body for 204", 204, {}, "", "ignored", {11, false, true},
       "HTTP/1.1 204 No Content\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n", false},
      {"unknown status keeps no reason", 799, {}, "", "", {11, false, true},
       "HTTP/1.1 799 \r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n", true},
      {"impossible status is 500", 42, {}, "", "", {11, false, true},
       "HTTP/1.1 500 Internal Server Error\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: "
       "0\r\n\r\n",
       true},
      // A declared type goes where a sniffed one would: a page's head is the
      // same whether its type is declared or sniffed from its bytes.
      {"declared type", 200, {}, "text/html; charset=utf-8", "<!DOCTYPE html><p>", {11, false, true},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: text/html; "
       "charset=utf-8\r\nContent-Length: 18\r\n\r\n",
       true},
      {"declared type over what the bytes say", 200, {}, "text/html; charset=utf-8", "just words",
       {11, false, true},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: text/html; "
       "charset=utf-8\r\nContent-Length: 10\r\n\r\n",
       true},
      {"a Content-Type field over a declared type", 500,
       {{"Content-Type", "text/plain; charset=utf-8"}}, "text/html; charset=utf-8", "failed\n",
       {11, false, true},
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Thu, "
       "01 Jan 1970 00:00:00 GMT\r\nContent-Length: 7\r\n\r\n",
       true},
  };
  for (const Case& k : cases) {
    http::Reply reply;
    // Numbers outside the enum too: the head copes with any value.
    reply.setStatus(static_cast<http::Status>(k.status));
    for (const auto& [name, value] : k.fields) reply.setHeader(name, value);
    // An empty declaredType means the row declares none, which leaves the choice to sniffing or to
    // a Content-Type field.
    if (!k.declaredType.empty()) reply.setContentType(k.declaredType);
    reply.body() = k.body;
    // Old text in the string shows that composeHead replaces what it is given; if it appended,
    // each comparison would fail on this prefix.
    std::string head = "left over";
    EXPECT_EQ(composeHead(head, reply, k.for_, date), k.withBody) << k.what;
    EXPECT_EQ(head, k.head) << k.what;
  }
}

TEST(imfDate, Form) {
  EXPECT_EQ(http::detail::imfDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 1798364308 is 20814 whole days and 34708 seconds, which is 9 h 38 min 28 s; 20814 leaves 3
  // when divided by 7, and three days after Thursday is Sunday.
  EXPECT_EQ(http::detail::imfDate(1798364308), "Sun, 27 Dec 2026 09:38:28 GMT");
  http::detail::DateCache cache;
  EXPECT_EQ(cache.at(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The same cache is asked again for the last second of the same day, so it must not hand back
  // the text it made for second 0.
  EXPECT_EQ(cache.at(86399), "Thu, 01 Jan 1970 23:59:59 GMT");
}

}  // namespace
