/*
 * Checks how a reply stores its fields, status and body, and the status texts used in a status
 * line. The tests set a reply up through its setters and read it back through lookups that ignore
 * case. They also cover a reply being used again after clear, and an error replacing a page that
 * was already begun.
 */
#include "http/reply.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Reply, FieldsReplaceAndStayOneLine) {
  http::Reply r;
  EXPECT_EQ(r.status(), http::Status::Ok);
  r.setHeader("Content-Type", "text/html");
  r.setHeader("X-A", "1");
  r.setHeader("content-type", "text/plain");
  // CR and LF each become a space, hence the two spaces in the lookups below. The literal's value
  // ends at its NUL, so the z is not stored.
  r.setHeader("X-Evil\r\nSet-Cookie", "v\r\nX: y\0z");
  // Three, not four: the second content-type replaced the first in place and kept the spelling
  // "Content-Type".
  ASSERT_EQ(r.headersEnd() - r.headersBegin(), 3);
  EXPECT_EQ(r.headersBegin()[0].name, "Content-Type");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r.header("x-evil  set-cookie"), "v  X: y");
  EXPECT_FALSE(r.hasHeader("Set-Cookie"));
}

TEST(Reply, ClearKeepsNothingButStorage) {
  http::Reply r;
  r.setStatus(http::Status::InternalServerError);
  r.setHeader("X-A", "1");
  r.setContentType("text/html; charset=utf-8");
  r.body() = std::string(100, 'x');
  r.clear();
  EXPECT_EQ(r.status(), http::Status::Ok);
  EXPECT_EQ(r.contentType(), "");
  EXPECT_EQ(r.headersBegin(), r.headersEnd());
  EXPECT_FALSE(r.hasHeader("X-A"));
  EXPECT_EQ(r.body(), "");
  r.setHeader("X-B", "2");  // reuses the old entry
  EXPECT_EQ(r.header("X-B"), "2");
  EXPECT_EQ(r.header("X-A"), "");

  r.body().assign(100000, 'y');
  // The body has grown to 100000 bytes, so trim must give storage back as well as empty it.
  r.trim(8192);
  EXPECT_EQ(r.body(), "");
  EXPECT_LE(r.body().capacity(), 8192u);
}

TEST(Reply, PlainErrorReplacesWhatWasThere) {
  http::Reply r;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.body() = "<html>partial page";
  // The half-written page and its type must both go, and PlainError ends the message with a
  // newline itself.
  http::PlainError(r, "database unreachable", http::Status::InternalServerError);
  EXPECT_EQ(r.status(), http::Status::InternalServerError);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body(), "database unreachable\n");
}

}  // namespace

// Each status's text begins with its own code: a row of the table under
// another status would show here.
TEST(Status, EachTextStartsWithItsCode) {
  using http::Status;
  for (Status s : {Status::Ok, Status::MovedPermanently, Status::BadRequest, Status::NotFound,
                   Status::PayloadTooLarge, Status::HeaderFieldsTooLarge, Status::InternalServerError,
                   Status::ServiceUnavailable}) {
    const std::string code = std::to_string(static_cast<unsigned>(s)) + " ";
    EXPECT_TRUE(http::StatusText(s).starts_with(code)) << http::StatusText(s);
  }
  // A value outside the enum gives an empty text rather than a neighbour's row.
  EXPECT_EQ(http::StatusText(static_cast<Status>(799)), "");
}
