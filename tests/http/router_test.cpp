/*
 * Tests routing over a real connection, and template matching by direct calls to the router. The
 * routes used over the connection answer with the method, a word for the route and its variables,
 * so the reply body shows which handler ran. They also raise a shared counter, which the redirect
 * and refusal tests require to stay at zero. The template test at the end needs no server: it
 * compares route numbers and variable values, then checks that faulty templates leave an error
 * behind.
 */
#include "http/router.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using httptest::Client;
using httptest::request;
using httptest::TestServer;

// The site's route shapes, with handlers that say which route ran and with
// which variables.
http::Router siteRoutes(std::atomic<int>* calls) {
  // The handlers keep the counter's address, so the counter must outlive the router and any server
  // that runs it.
  http::Router r;
  r.handle("/dan/{date}", [calls](const http::Request& req, http::Reply& reply,
                                  const http::RouteVars& vars) -> boost::asio::awaitable<void> {
    ++*calls;
    reply.body() = std::string(req.method) + " day " + std::string(vars.get("date"));
    co_return;
  });
  // The pattern admits digits alone, so "/12a/x" matches no route. The variable stays text:
  // "/0042/x" yields "0042", not 42.
  r.handle("/{id:[0-9]+}/{slug}",
           [calls](const http::Request& req, http::Reply& reply,
                   const http::RouteVars& vars) -> boost::asio::awaitable<void> {
             ++*calls;
             reply.body() = std::string(req.method) + " article " + std::string(vars.get("id")) +
                            " " + std::string(vars.get("slug"));
             co_return;
           });
  r.handle("/", [calls](const http::Request& req, http::Reply& reply,
                        const http::RouteVars& vars) -> boost::asio::awaitable<void> {
    ++*calls;
    // This route has no variables, so the expected body ends in 0, also when the request has a
    // query.
    reply.body() = std::string(req.method) + " home " + std::to_string(vars.size());
    co_return;
  });
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(siteRoutes(&calls_)), server_(router_) {}
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the server goes first, then the router with its handlers, and last the counter
  // those handlers point to.
  std::atomic<int> calls_{0};
  http::Router router_;
  TestServer server_;
};

void expectNotFound(const httptest::Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 404u) << what;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
  // The length is the 18 characters of the text plus its newline.
  EXPECT_EQ(r.header("content-length"), "19") << what;
}

struct RouteCase {
  std::string target;
  std::string body;  // empty: the not-found reply
};

TEST_F(RouterTest, RouteShapes) {
  // Paths are decoded before they are matched. "/dan/a%20b" gives the variable "a b", but
  // "/dan/a%2Fb" becomes "/dan/a/b", one segment too many for the template. Case and a trailing
  // slash count as well, so "/DAN/2024-01-08" and "/dan/2024-01-08/" are not found.
  const RouteCase cases[] = {
      {"/", "GET home 0"},
      {"/?page=2", "GET home 0"},
      {"/?", "GET home 0"},
      {"/dan/2024-01-08", "GET day 2024-01-08"},
      {"/dan/yesterday", "GET day yesterday"},
      {"/dan/a%20b", "GET day a b"},
      {"/dan/2024-01-08?x=1", "GET day 2024-01-08"},
      {"/dan/", ""},
      {"/dan", ""},
      {"/dan/2024-01-08/", ""},
      {"/DAN/2024-01-08", ""},
      {"/dan/a%2Fb", ""},
      {"/123/some-slug", "GET article 123 some-slug"},
      {"/0042/x", "GET article 0042 x"},
      {"/123/%C4%8Devapi", "GET article 123 \xC4\x8D" "evapi"},
      {"/123/x?y=1", "GET article 123 x"},
      {"/12a/x", ""},
      {"/123", ""},
      {"/123/", ""},
      {"/123/a/b", ""},
      {"/123/a%2Fb", ""},
      {"/x", ""},
      {"/x/y", ""},
      {"/index.html", ""},
  };
  Client c(server_.port());  // one kept-alive connection for all of them
  for (const auto& rc : cases) {
    auto r = c.roundTrip(request("GET", rc.target));
    ASSERT_TRUE(r) << rc.target;
    if (rc.body.empty()) {
      expectNotFound(*r, rc.target);
    } else {
      EXPECT_EQ(r->status, 200u) << rc.target;
      EXPECT_EQ(r->body, rc.body) << rc.target;
    }
  }
}

TEST_F(RouterTest, AnyMethodReachesHandlers) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "/"},           {"PUT", "/dan/2024-01-08"}, {"DELETE", "/123/x"},
      {"PATCH", "/123/x"},     {"OPTIONS", "/"},           {"FROBNICATE", "/dan/d"},
  };
  Client c(server_.port());
  for (const auto& [method, target] : cases) {
    // The five body bytes must be consumed even though no handler looks at them, or "hello" would
    // run into the next request on this connection.
    auto r = c.roundTrip(request(method, target, "Content-Length: 5\r\n") + "hello");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200u) << method;
    EXPECT_TRUE(r->body.starts_with(method + " ")) << method << ": " << r->body;
  }
}

struct RedirectCase {
  std::string target;
  std::string location;
};

TEST_F(RouterTest, Redirects) {
  // The path is cleaned in its decoded form and encoded again for the Location. "/x/..%2F..%2Fetc"
  // reads as "/x/../../etc": the first ".." removes "x", the second has nothing left to remove,
  // and "/etc" remains. The query is carried over untouched, so even "%zz" survives, and "/a//b?"
  // keeps its bare question mark. An empty path after an origin becomes "/".
  const RedirectCase cases[] = {
      {"//dan/2024-01-08?x=1", "/dan/2024-01-08?x=1"},
      {"/dan/./2024-01-08", "/dan/2024-01-08"},
      {"/x/../123/some-slug", "/123/some-slug"},
      {"/..", "/"},
      {"/a/../b", "/b"},
      {"/a//b?", "/a/b?"},
      {"//?", "/?"},
      {"/dan//x?a=%20b&c", "/dan/x?a=%20b&c"},
      {"/%2E%2E/a", "/a"},
      {"/x/..%2F..%2Fetc", "/etc"},
      {"/a%20b/../c%20d/./", "/c%20d/"},
      {"/%C4%8D//", "/%C4%8D/"},
      {"/a/b/..?q=%zz", "/a?q=%zz"},
      {"http://example.com//a?q", "http://example.com/a?q"},
      {"http://example.com", "http://example.com/"},
  };
  Client c(server_.port());
  for (const auto& rc : cases) {
    auto r = c.roundTrip(request("GET", rc.target));
    ASSERT_TRUE(r) << rc.target;
    EXPECT_EQ(r->status, 301u) << rc.target;
    EXPECT_EQ(r->header("location"), rc.location) << rc.target;
    EXPECT_EQ(r->body, "") << rc.target;
    EXPECT_EQ(r->header("content-length"), "0") << rc.target;
  }
  EXPECT_EQ(calls_.load(), 0) << "a redirect runs no handler";

  // Following a redirect reaches the canonical path.
  auto followed = c.roundTrip(request("GET", "/b"));
  // "/b" is where "/a/../b" was sent above. It is already clean, so it gets a plain 404 instead of
  // another redirect.
  ASSERT_TRUE(followed);
  expectNotFound(*followed, "/b");
}

// An absolute-form target is taken for http and https alone: its origin
// comes back in the Location of a redirect, so another scheme is refused
// with 400 and its text, and the connection closes.
TEST_F(RouterTest, AbsoluteFormsOnlyForHttpAndHttps) {
  struct Case {
    std::string target;
    unsigned status;
    std::string location;  // of a 301
    std::string body;      // of a 400
  };
  const std::string refused = "400 Bad Request: only http and https URLs are served\n";
  const Case cases[] = {
      {"javascript://x//dan/2024-01-08", 400, "", refused},
      {"JavaScript://x/%0Aalert(1)//", 400, "", refused},
      {"data://x//a", 400, "", refused},
      {"file:///etc//passwd", 400, "", refused},
      {"ftp://example.com//a", 400, "", refused},
      {"httpx://example.com//a", 400, "", refused},
      {"http+s://example.com//a", 400, "", refused},
      {"xhttp://example.com//a", 400, "", refused},
      {"HtTp://example.com//a", 301, "HtTp://example.com/a", ""},
      {"https://example.com//a?q", 301, "https://example.com/a?q", ""},
      {"relative", 400, "", "400 Bad Request\n"},
  };
  for (const Case& k : cases) {
    // A refusal closes the connection, so every case opens its own.
    Client c(server_.port());
    auto r = c.roundTrip(request("GET", k.target));
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_EQ(r->header("location"), k.location) << k.target;
    EXPECT_EQ(r->body, k.body) << k.target;
    if (k.status == 400) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << k.target;
      EXPECT_EQ(r->header("connection"), "close") << k.target;
    }
  }
  EXPECT_EQ(calls_.load(), 0) << "no handler runs";
}

TEST_F(RouterTest, HeadCarriesTheFieldsOfGet) {
  Client c(server_.port());
  auto get = c.roundTrip(request("GET", "/123/x"));
  auto head = c.roundTrip(request("HEAD", "/123/x"), true);
  // The next reply parses cleanly only if HEAD sent no body bytes.
  auto after = c.roundTrip(request("GET", "/"));
  ASSERT_TRUE(get && head && after);
  EXPECT_EQ(head->status, 200u);
  // HEAD runs the handler too, and the length is that of the body it wrote: 18 for "HEAD article
  // 123 x", one more than the GET reply has. That is why the length is not compared with the one
  // from GET.
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string("HEAD article 123 x").size()));
  EXPECT_EQ(head->header("content-type"), get->header("content-type"));
  EXPECT_EQ(after->body, "GET home 0");

  // The same holds for the router's own 404: its length is announced, its body is not sent.
  auto missing = c.roundTrip(request("HEAD", "/nothing"), true);
  auto next = c.roundTrip(request("GET", "/"));
  ASSERT_TRUE(missing && next);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->header("content-length"), "19");
  EXPECT_EQ(next->body, "GET home 0");
}

TEST(RouterTemplates, MatchAndErrors) {
  // A match returns the route's position in the order of these calls, counted from 0, or -1 when
  // nothing fits.
  http::Router r;
  auto none = [](const http::Request&, http::Reply&,
                 const http::RouteVars&) -> boost::asio::awaitable<void> { co_return; };
  r.handle("/a-{x}.html", none);
  r.handle("/hex/{h:[0-9a-f]+}", none);
  r.handle("/not/{n:[^x]+}", none);
  r.handle("/a/", none);
  EXPECT_EQ(r.error(), "");

  struct Case {
    std::string path;
    int route;
    std::string var;
    std::string value;
  };
  // A variable takes at least one character, so "/a-.html" fails. Character classes respect case,
  // which rules out "/hex/00FF", and "/a/" does not stand for "/a".
  const Case cases[] = {
      {"/a-b.html", 0, "x", "b"},     {"/a-.html", -1, "", ""},       {"/a-b.htm", -1, "", ""},
      {"/hex/00ff", 1, "h", "00ff"},  {"/hex/00FF", -1, "", ""},      {"/hex/", -1, "", ""},
      {"/not/abc", 2, "n", "abc"},    {"/not/axc", -1, "", ""},       {"/a/", 3, "", ""},
      {"/a", -1, "", ""},
  };
  for (const auto& c : cases) {
    http::RouteVars vars;
    EXPECT_EQ(r.match(c.path, vars), c.route) << c.path;
    if (!c.var.empty()) {
      EXPECT_EQ(vars.get(c.var), c.value) << c.path;
    }
  }

  // In order: no leading slash, two variables with nothing between them, an unclosed brace, a
  // stray closing brace, a star instead of a plus, an escape instead of a bracketed class, an
  // empty name, a repeated name and an empty class.
  const char* bad[] = {"dan/{date}", "/{a}{b}", "/{", "/}", "/{id:[0-9]*}", "/{id:\\d+}",
                       "/{}", "/{a}/{a}", "/{a:[]+}"};
  for (const char* t : bad) {
    http::Router broken;
    broken.handle(t, none);
    // Registration is not checked through a return value here; the router keeps the message, and
    // whoever sets up routes has to ask for it.
    EXPECT_NE(broken.error(), "") << t;
    http::RouteVars vars;
    EXPECT_EQ(broken.match("/x", vars), -1) << t;
  }
}

}  // namespace
