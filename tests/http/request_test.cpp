/*
 * Checks how a request target is split into origin, path and query, which reason a refused target
 * gives, and how header fields are looked up by name. Both target tests walk a table and parse
 * each row into a fresh request, with no server or socket involved. A new form therefore needs
 * just a new row.
 */
#include "http/request.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct TargetCase {
  std::string target;
  bool ok;
  std::string origin;
  std::string path;
  // No value means no question mark, while "/?" gives an empty string. The query is never decoded,
  // so "/ok?%zz" parses although "/a%zz" is refused.
  std::optional<std::string> query;
};

TEST(ParseTarget, Forms) {
  const TargetCase cases[] = {
      {"/", true, "", "/", std::nullopt},
      {"/dan/2024-01-08", true, "", "/dan/2024-01-08", std::nullopt},
      {"/?", true, "", "/", ""},
      {"/?page=2", true, "", "/", "page=2"},
      {"/a?b?c", true, "", "/a", "b?c"},
      {"/a%3Fb?q=%3F", true, "", "/a?b", "q=%3F"},
      {"/%C4%8D", true, "", "/\xC4\x8D", std::nullopt},
      {"*", true, "", "*", std::nullopt},
      {"http://example.com/x?y", true, "http://example.com", "/x", "y"},
      {"http://example.com", true, "http://example.com", "", std::nullopt},
      {"http://example.com?q", true, "http://example.com", "", "q"},
      {"HTTPS://h:8080//a", true, "HTTPS://h:8080", "//a", std::nullopt},
      {"", false, "", "", std::nullopt},
      {"relative/path", false, "", "", std::nullopt},
      {"example.com:443", false, "", "", std::nullopt},
      {"://host/", false, "", "", std::nullopt},
      {"1http://host/", false, "", "", std::nullopt},
      {"/a%zz", false, "", "", std::nullopt},
      {"/ok?%zz", true, "", "/ok", "%zz"},
  };
  for (const auto& c : cases) {
    http::Request req;
    // Stale values show that parsing resets both fields: "/" must end with an empty origin and no
    // query.
    req.query = "stale";
    req.origin = "stale";
    bool ok = http::ParseTarget(c.target, req).has_value();
    EXPECT_EQ(ok, c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.origin, c.origin) << c.target;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.query.has_value(), c.query.has_value()) << c.target;
    // The presence check above does not stop the test, so this keeps an empty optional from being
    // dereferenced.
    if (req.query && c.query) {
      EXPECT_EQ(*req.query, *c.query) << c.target;
    }
  }
}

TEST(ParseTarget, RefusalsSayWhy) {
  using http::TargetError;
  // The whole scheme counts, not a prefix, so "htt" and "httpx" are foreign; "1http" starts with a
  // digit and is no scheme at all.
  const std::pair<std::string, TargetError> cases[] = {
      {"javascript://x//dan/2024-01-08", TargetError::ForeignScheme},
      {"file:///etc/passwd", TargetError::ForeignScheme},
      {"ftp://h/", TargetError::ForeignScheme},
      {"httpx://h/", TargetError::ForeignScheme},
      {"htt://h/", TargetError::ForeignScheme},
      {"https+x://h/", TargetError::ForeignScheme},
      {"relative/path", TargetError::Malformed},
      {"1http://host/", TargetError::Malformed},
      {"/a%zz", TargetError::Malformed},
      {"http://h/a%zz", TargetError::Malformed},
  };
  for (const auto& [target, why] : cases) {
    http::Request req;
    const auto parsed = http::ParseTarget(target, req);
    ASSERT_FALSE(parsed) << target;
    EXPECT_EQ(parsed.error(), why) << target;
  }
  EXPECT_EQ(http::TargetErrorText(TargetError::Malformed), "400 Bad Request");
  EXPECT_EQ(http::TargetErrorText(TargetError::ForeignScheme),
            "400 Bad Request: only http and https URLs are served");
}

TEST(Request, HeaderLookupIgnoresCase) {
  http::Request req;
  req.fields = {{"Host", "a"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  EXPECT_EQ(req.header("host"), "a");
  EXPECT_EQ(req.header("HOST"), "a");
  EXPECT_EQ(req.header("X-TWICE"), "first");
  EXPECT_EQ(req.header("missing"), "");
}

}  // namespace
