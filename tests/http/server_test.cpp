/*
 * Exercises the HTTP server through client sockets: reply framing, keep-alive, pipelining, refusal
 * of malformed or oversized requests, and what handlers may set or do. Most tests start a server
 * with a small handler, send raw bytes and compare the parsed reply; many use an echo handler
 * whose body reports how the request was understood. Where a connection must survive, a further
 * request follows on it, since leftover or surplus bytes would spoil the next reply. Where it must
 * close, the client checks that too. The last tests cover listening and stopping, then the helper
 * functions for accept failures and log lines, which need no connection.
 */
#include "http/server.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using httptest::Client;
using httptest::request;
using httptest::TestServer;

// Answers with what it saw of the request.
boost::asio::awaitable<void> echo(const http::Request& req, http::Reply& reply) {
  std::string& b = reply.body();
  // Both the raw target and the decoded path are shown, so a test can see that one was kept and
  // the other decoded.
  b = std::string(req.method) + " " + std::string(req.target) + " path=" + req.path;
  // The brackets tell an empty query, "[]", from an absent one, "none".
  b += " query=" + (req.query ? "[" + std::string(*req.query) + "]" : std::string("none"));
  b += " v=" + std::to_string(req.version);
  b += " x-a=" + std::string(req.header("x-a"));
  co_return;
}

TEST(Server, ReplyFraming) {
  TestServer s(echo);
  Client c(s.port());
  auto r = c.roundTrip(request("GET", "/p%20q?a=1&b", "X-A: one\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /p%20q?a=1&b path=/p q query=[a=1&b] v=11 x-a=one");
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  // IMF-fixdate: "Mon, 21 Dec 2026 09:38:28 GMT"
  std::string date = r->header("date");
  // This must stop the test when it fails, because substr below throws if the string is shorter
  // than 25 characters. The 29 characters are 25 of date and time followed by " GMT".
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");
  // HTTP/1.1 keeps connections open by default, so the reply does not say so.
  EXPECT_FALSE(r->has("connection"));
}

TEST(Server, KeepAliveRules) {
  TestServer s(echo);
  struct Case {
    const char* what;
    std::string request;
    std::string version;
    // The value expected in the reply's Connection field. An empty one stands for the 1.1 default,
    // where nothing needs announcing.
    std::string connectionField;
    bool staysOpen;
  };
  const Case cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1", "", true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close",
       false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", "close", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       "keep-alive", true},
      // Transfer-Encoding in HTTP/1.0 is faulty framing: answered, then closed.
      {"1.0 keep-alive with Transfer-Encoding",
       "POST /nope HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.0", "close", false},
  };
  // Each request is sent with a second one behind it, which only a
  // connection kept alive answers.
  const std::string after = "GET /after HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  for (const auto& k : cases) {
    Client c(s.port());
    // Both requests go out in one write, so the second is already on its way when the server
    // decides whether to close.
    ASSERT_TRUE(c.send(k.request + after));
    auto r = c.read();
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200) << k.what;
    EXPECT_EQ(r->version, k.version) << k.what;
    EXPECT_EQ(r->header("connection"), k.connectionField) << k.what;
    if (k.staysOpen) {
      auto again = c.read();
      ASSERT_TRUE(again) << k.what;
      EXPECT_EQ(again->status, 200) << k.what;
      EXPECT_TRUE(again->body.starts_with("GET /after ")) << k.what << ": " << again->body;
    } else {
      // Reading to the end shows that the second request was not answered; the short wait after it
      // then checks that the connection is closed.
      EXPECT_EQ(c.readAll(3000ms), "") << k.what << ": nothing after the first reply";
      EXPECT_TRUE(c.closedWithin(100ms)) << k.what;
    }
  }
}

TEST(Server, PipelinedRequestsAnswerInOrder) {
  TestServer s(echo);
  Client c(s.port());
  std::string all;
  for (int i = 0; i < 20; ++i) all += request("GET", std::string("/").append(std::to_string(i)));
  all += request("POST", "/body", "Content-Length: 3\r\n") + "abc\r\n";  // an empty line after a body
  all += request("POST", "/chunked", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n";
  all += request("GET", "/last");
  // All 23 requests are sent before any reply is read. Replies in HTTP/1.1 carry nothing that
  // names their request, so their order is the only link between the two, and a body read one byte
  // too long or too short would shift whatever follows.
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < 20; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->body.starts_with("GET /" + std::to_string(i) + " ")) << r->body;
  }
  for (const char* want : {"POST /body ", "POST /chunked ", "GET /last "}) {
    auto r = c.read();
    ASSERT_TRUE(r) << want;
    EXPECT_TRUE(r->body.starts_with(want)) << r->body;
  }
}

TEST(Server, MalformedRequestsGet400AndServingGoesOn) {
  TestServer s(echo);
  // Among the rows are a cut-off escape ("%4"), two lengths that disagree, a 1.1 request without
  // Host and one with two, a folded field, and "*" with a method other than OPTIONS. The length of
  // twenty nines exceeds the largest 64-bit number, 18446744073709551615. Two empty lines before a
  // request are refused, although the pipelining test has one after a body accepted.
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: no host\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a b@c\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST * HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
      "\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nX-A: folded\r\n value\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n",
  };
  for (const std::string& b : bad) {
    // The 400 ends the connection, so each row needs a new one.
    Client c(s.port());
    auto r = c.roundTrip(b);
    ASSERT_TRUE(r) << b;
    EXPECT_EQ(r->status, 400) << b;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << b;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << b;
    EXPECT_EQ(r->header("connection"), "close") << b;
    EXPECT_EQ(r->body, "400 Bad Request\n") << b;
    EXPECT_TRUE(c.closedWithin(3000ms)) << b;
  }
  // After all these refusals the server must still accept and answer a good request.
  Client after(s.port());
  auto r = after.roundTrip(request("GET", "/still"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Framing (what the handler sees of a request split at any offset, each
// malformed form) is tested on the reader in process; these are what needs
// the socket: one 400 for a body framed by anything but a final "chunked",
// then the connection closes, and the request sent after it is not served.
TEST(Server, BodyFramingOtherThanAFinalChunkedGetsOne400ThenClose) {
  // With limits of 30 s, a 400 read here comes from the framing and not from a timeout.
  TestServer s(echo, {30s, 30s});
  for (const char* coding : {"identity", "xchunked", "gzip", "chunked, identity"}) {
    // A Content-Length beside the unusable coding must not rescue the request, although 5 would
    // fit "hello" exactly.
    for (const char* length : {"", "Content-Length: 5\r\n"}) {
      const std::string what = std::string(coding) + (*length ? " with a length" : "");
      Client c(s.port());
      const std::string fields = std::string("Transfer-Encoding: ") + coding + "\r\n" + length;
      // If the server guessed where the body ends, the GET behind it could be served as a request
      // of its own; the check for silence after the 400 would catch that.
      ASSERT_TRUE(c.send(request("POST", "/", fields) + "hello" + request("GET", "/after")));
      auto r = c.read();
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 400) << what;
      EXPECT_EQ(r->header("connection"), "close") << what;
      EXPECT_EQ(r->body, "400 Bad Request\n") << what;
      EXPECT_EQ(c.readAll(3000ms), "") << what << ": nothing after the 400";
      EXPECT_TRUE(c.closedWithin(100ms)) << what;
    }
  }
}

// Framing errors are answered when the bytes show them, long before the
// read limit (30 s here; the client waits 3 s at most): chunk framing that
// cannot become valid, and a Content-Length that can frame no body, at its
// own line while the rest of the header is still to come. Each case is the
// writes of the client, a moment apart.
TEST(Server, FramingErrorsAreAnsweredAtOnce) {
  TestServer s(echo, {30s, 30s});
  const std::string chunked = request("POST", "/", "Transfer-Encoding: chunked\r\n");
  const std::string open = "PUT /u HTTP/1.1\r\nHost: t\r\n";
  // In the first row the three bytes of data must be followed by a line end, so "X" settles it;
  // the second has a quoted value that is still open at the end of its line. The lengths are 10 to
  // the 20th, beyond 64 bits, and 1 contradicted by 2, both without the empty line that would end
  // the header. In the split rows the data is "AB0", so after its line end a chunk size is due,
  // and "X" is no hex digit.
  const std::vector<std::vector<std::string>> cases = {
      {chunked + "3\r\nabcX"},
      {chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n"},
      {open + "Content-Length: 100000000000000000000\r\n"},
      {open + "Content-Length: 1\r\nX-A: a\r\nContent-Length: 2\r\n"},
      // The "0" ending the chunk's data is data, not the start of a last
      // chunk, when it comes in a write of its own.
      {chunked + "3\r\nAB", "0\r\nX"},
      {chunked + "3\r\nAB", "0", "\r\n", "X"},
      {chunked + "2\r\nAB\r\n", "0\r\n", "\n"},
  };
  for (const std::vector<std::string>& writes : cases) {
    std::string what;
    for (const std::string& w : writes) what += "[" + w + "]";
    Client c(s.port());
    for (const std::string& w : writes) {
      ASSERT_TRUE(c.send(w)) << what;
      // TCP does not keep the borders between writes. The pause makes it likely that the server
      // reads each piece separately, which is what the split cases depend on.
      std::this_thread::sleep_for(20ms);
    }
    auto r = c.read(false, 3000ms);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 400) << what;
    EXPECT_TRUE(c.closedWithin(3000ms)) << what;
  }
}

// "OPTIONS *" asks about the server: an empty 200 without the handler, and
// the connection goes on.
TEST(Server, OptionsAsteriskIsAnEmpty200) {
  TestServer s(echo);
  Client c(s.port());
  auto r = c.roundTrip(request("OPTIONS", "*"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("content-length"), "0");
  // An empty reply has nothing to describe, so no type is made up for it.
  EXPECT_FALSE(r->has("content-type"));
  // With a path instead of the asterisk, OPTIONS goes to the handler like any other method.
  auto next = c.roundTrip(request("OPTIONS", "/x"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body.starts_with("OPTIONS /x ")) << next->body;
}

TEST(Server, HeaderAndBodyBounds) {
  http::Limits limits{5s, 5s};
  // The padded field that fits takes 3909 bytes with its name and line end, which leaves 187 for
  // the rest of the header.
  limits.headerBytes = 4096;
  limits.bodyBytes = 1000;
  TestServer s(echo, limits);

  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // Small fields count together: the 400 of them add up to 4290 bytes, over the limit of 4096. The
  // body limit is inclusive, so 1000 bytes pass and 1001 do not. For the chunked body "7d0" is
  // hexadecimal for 2000, so the bound also holds where no Content-Length announces the size.
  const Case cases[] = {
      {"header just fits", request("GET", "/", "X-Pad: " + std::string(3900, 'p') + "\r\n"), 200},
      {"header too large", request("GET", "/", "X-Pad: " + std::string(5000, 'p') + "\r\n"), 431},
      {"many fields", request("GET", "/", [] {
         std::string f;
         for (int i = 0; i < 400; ++i) f += "X-F" + std::to_string(i) + ": v\r\n";
         return f;
       }()),
       431},
      {"request line too large", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"body fits", request("POST", "/", "Content-Length: 1000\r\n") + std::string(1000, 'b'), 200},
      {"body too large", request("POST", "/", "Content-Length: 1001\r\n") + std::string(1001, 'b'),
       413},
      {"chunked too large", request("POST", "/", "Transfer-Encoding: chunked\r\n") + "7d0\r\n" +
                                std::string(2000, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& k : cases) {
    // A refused request closes its connection, so no case may share one with the next.
    Client c(s.port());
    auto r = c.roundTrip(k.request);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    if (k.status != 200) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8") << k.what;
      EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << k.what;
      EXPECT_TRUE(c.closedWithin(3000ms)) << k.what;
    }
  }
}

TEST(Server, ContentTypeIsSniffedUnlessSet) {
  struct Case {
    std::string body;
    // Empty means that the handler sets no type and leaves the choice to the server.
    std::string setType;
    std::string want;
  };
  // Being static, the table can be used in the handler below without a capture. The binary row
  // passes its length because a string built from a plain literal would end at the first zero
  // byte.
  static const Case cases[] = {
      {"\n  <!DOCTYPE html><html><body>x</body></html>", "", "text/html; charset=utf-8"},
      {"<p>para</p>", "", "text/html; charset=utf-8"},
      {"just words", "", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02\x03", 4), "", "application/octet-stream"},
      {"<html>", "application/xhtml+xml", "application/xhtml+xml"},
  };
  TestServer s([](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
    // The path picks the row: "/3" becomes "3" and then index 3. The test must send nothing but
    // valid row numbers, as nothing is checked here.
    const Case& k = cases[std::stoi(req.path.substr(1))];
    reply.body() = k.body;
    if (!k.setType.empty()) reply.setHeader("content-type", k.setType);
    co_return;
  });
  Client c(s.port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = c.roundTrip(request("GET", std::string("/").append(std::to_string(i))));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->header("content-type"), cases[i].want) << i;
    EXPECT_EQ(r->body, cases[i].body) << i;
  }
}

// A handler that declares its page HTML sends the very bytes a handler
// whose page is sniffed sends: the type in the same place, nothing else
// changed. Only the Date's value may differ between the two replies.
TEST(Server, ADeclaredTypeGoesOutAsTheSniffedOneDid) {
  TestServer s([](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
    if (req.path == "/declared") reply.setContentType(http::HtmlContentType);
    reply.body() = "<!DOCTYPE html>\n<html><body>page</body></html>\n";
    co_return;
  });
  auto withoutDate = [](std::string raw) {
    const std::size_t at = raw.find("\r\nDate: ");
    // The 8 characters skipped are the line end and "Date: ", so the field's name stays and just
    // its value goes. The search for the next line end starts at 2 to get past the one that was
    // just found. With a 29-character date it lies 37 characters on, and 37 - 8 = 29 are erased.
    if (at != std::string::npos) raw.erase(at + 8, raw.find("\r\n", at + 2) - at - 8);
    return raw;
  };
  Client c(s.port());
  auto sniffed = c.roundTrip(request("GET", "/sniffed"));
  auto declared = c.roundTrip(request("GET", "/declared"));
  // The HEAD pair shows that the type is worked out from the handler's body even when that body is
  // not sent.
  auto declaredHead = c.roundTrip(request("HEAD", "/declared"), true);
  auto sniffedHead = c.roundTrip(request("HEAD", "/sniffed"), true);
  ASSERT_TRUE(sniffed && declared && declaredHead && sniffedHead);
  EXPECT_EQ(declared->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(withoutDate(declared->raw), withoutDate(sniffed->raw));
  EXPECT_EQ(withoutDate(declaredHead->raw), withoutDate(sniffedHead->raw));
}

TEST(Server, StatusAndFieldsFromTheHandler) {
  TestServer s([](const http::Request&, http::Reply& reply) -> boost::asio::awaitable<void> {
    reply.setStatus(http::Status::InternalServerError);
    reply.setHeader("X-One", "first");
    reply.setHeader("x-one", "second");  // replaces
    // The carriage return and the line feed each turn into a space, hence the two spaces expected
    // below. The rest stays part of this value and cannot start a field of its own.
    reply.setHeader("X-Split", "a\r\nInjected: yes");
    // The handler's 999 must give way to 5, the real size of "oops\n"; otherwise a client would
    // wait for bytes that never come.
    reply.setHeader("Content-Length", "999");  // the server frames the reply
    reply.body() = "oops\n";
    co_return;
  });
  Client c(s.port());
  auto r = c.roundTrip(request("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->headers.count("x-one"), 1u);
  EXPECT_EQ(r->header("x-one"), "second");
  EXPECT_EQ(r->header("x-split"), "a  Injected: yes");
  EXPECT_FALSE(r->has("injected"));
  EXPECT_EQ(r->header("content-length"), "5");
  EXPECT_EQ(r->body, "oops\n");
}

TEST(Server, NoBodyStatuses) {
  TestServer s([](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
    // The status comes from the path, so "/204" answers 204.
    reply.setStatus(static_cast<http::Status>(std::stoi(req.path.substr(1))));
    reply.body() = "ignored";
    co_return;
  });
  Client c(s.port());
  // Replies with these statuses have no body by definition. The handler sets one all the same, and
  // the server has to drop it along with its length, or the client would take "ignored" for the
  // start of the next reply.
  for (int status : {204, 304}) {
    auto r = c.roundTrip(request("GET", "/" + std::to_string(status)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->has("content-length"));
    EXPECT_EQ(r->body, "");
  }
  auto after = c.roundTrip(request("GET", "/200"));  // framing intact
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ignored");
}

TEST(Server, ExpectContinue) {
  TestServer s(echo);
  Client c(s.port());
  // The four body bytes are held back on purpose. The server has to send its 100 on the header
  // alone; if it waited for the body first, both sides would wait for each other.
  ASSERT_TRUE(c.send(request("PUT", "/up", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  auto interim = c.read(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with("PUT /up ")) << r->body;
}

TEST(Server, HandlerThatThrowsLosesOnlyItsConnection) {
  TestServer s([](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
    if (req.path == "/throw") throw std::runtime_error("handler blew up");
    reply.body() = "fine";
    co_return;
  });
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request("GET", "/throw")));
    // Not even a status line is sent: the client sees the connection end with no bytes.
    EXPECT_EQ(c.readAll(3000ms), "");
  }
  Client c(s.port());
  auto r = c.roundTrip(request("GET", "/ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(Server, HandlersAwaitOnTheRequestExecutor) {
  TestServer s([](const http::Request&, http::Reply& reply) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, 10ms);
    // With as_tuple the error arrives as a value instead of an exception, so a failed wait would
    // show up as the body "error" and not as a lost connection.
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    reply.body() = ec ? "error" : "waited";
  });
  Client a(s.port());
  Client b(s.port());
  // Both requests are out before either reply is read, so the two waits can overlap, and neither
  // may disturb the other.
  ASSERT_TRUE(a.send(request("GET", "/")));
  ASSERT_TRUE(b.send(request("GET", "/")));
  auto ra = a.read();
  auto rb = b.read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "waited");
  EXPECT_EQ(rb->body, "waited");
}

TEST(Server, ListenOnAPortInUseFails) {
  // Port 0 lets the system pick a free port; the local endpoint then tells which one it was.
  boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::loopback(), 0);
  auto first = http::Server::listen(any, {1s, 1s}, echo);
  ASSERT_TRUE(first);
  // The first listener must still be alive at this point, for it is what keeps the port in use.
  auto second = http::Server::listen(first->localEndpoint(), {1s, 1s}, echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);

  // Serve reports the same failure and returns at once.
  std::error_code ec = http::Serve(first->localEndpoint(), {1s, 1s}, 2, echo);
  EXPECT_EQ(ec, std::errc::address_in_use);
}

TEST(Server, StopEndsRunWithoutError) {
  boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::loopback(), 0);
  auto server = http::Server::listen(any, {1s, 1s}, echo);
  ASSERT_TRUE(server);
  // Starts out as an error, so the check at the end passes only if run really returned and stored
  // success.
  std::error_code result = std::make_error_code(std::errc::io_error);
  std::thread runner([&] { result = server->run(3); });
  {
    Client c(server->localEndpoint().port());
    // A completed round trip proves that the server is up and running before it is told to stop.
    // The client's scope ends first, so its connection is not held open during the stop.
    ASSERT_TRUE(c.roundTrip(request("GET", "/")));
  }
  server->stop();
  // The other thread writes the result, so it may be read only after this join.
  runner.join();
  EXPECT_FALSE(result) << result.message();
}

// 5 ms after a success, each pause double the one before it, up to 1 s,
// where it stays.
TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause = http::NextBackoff(0ms);
  EXPECT_EQ(pause, 5ms);
  EXPECT_EQ(http::NextBackoff(-3ms), pause) << "no pause before is a success";
  int steps = 0;
  // From 5 ms the pauses run 10, 20, 40, 80, 160, 320, 640 and then 1000, because twice 640 is
  // 1280 and over the cap: 8 steps. The bound of 64 ends the loop if the pause ever stopped
  // growing.
  while (pause < 1s && steps < 64) {
    const auto next = http::NextBackoff(pause);
    EXPECT_TRUE(next == 2 * pause || (next == 1s && next < 2 * pause)) << pause.count() << " -> " << next.count();
    pause = next;
    ++steps;
  }
  EXPECT_EQ(pause, 1s);
  EXPECT_LT(steps, 10) << "the cap comes within a few seconds of failures";
  // Starting at the cap, just under it or far above it gives 1 s each time; 999 would double to
  // 1998, and 60000 comes down.
  for (auto previous : {1000ms, 999ms, 60000ms}) EXPECT_EQ(http::NextBackoff(previous), 1s) << previous.count();
}

// Failures that pass by themselves pause the accept loop; a listener that is
// broken ends serving.
TEST(AcceptBackoff, WhichErrorsPause) {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  // Asio reports accept failures in Boost's own error type. These two codes are converted from it,
  // to check that they are classified like the plain errno values.
  const std::error_code asioNoDescriptors(boost::system::error_code(boost::asio::error::no_descriptors));
  const std::error_code asioBadDescriptor(boost::system::error_code(boost::asio::error::bad_descriptor));
  struct Group {
    const char* what;
    bool pauses;
    std::vector<std::error_code> errors;
  };
  // The empty code sits with those that do not pause, since success is no failure to wait out.
  const Group groups[] = {
      {"out of descriptors or memory", true, {sys(EMFILE), sys(ENFILE), sys(ENOBUFS), sys(ENOMEM), asioNoDescriptors}},
      {"a client's handshake that failed", true, {sys(ECONNABORTED), sys(EPROTO)}},
      {"an interrupted or empty wait", true, {sys(EINTR), sys(EAGAIN)}},
      {"a broken listener", false, {sys(EBADF), sys(EINVAL), sys(ENOTSOCK), sys(EACCES), asioBadDescriptor}},
      {"no error", false, {std::error_code()}},
  };
  for (const Group& g : groups) {
    for (const std::error_code& ec : g.errors) {
      EXPECT_EQ(http::IsTemporaryAcceptError(ec), g.pauses) << g.what << ": " << ec.message();
    }
  }
}

TEST(FatalLine, Form) {
  std::string line = http::FatalLine("listen tcp 127.0.0.1:8080: bind: address already in use");
  // "YYYY/MM/DD HH:MM:SS text\n"
  ASSERT_GE(line.size(), 21u);
  // A "d" stands for a digit and every other character for itself. The prefix is 20 characters
  // long, so the message starts at index 20.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      // The cast is needed because isdigit is undefined for negative values, which a plain char
      // may hold.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    } else {
      EXPECT_EQ(line[i], shape[i]) << line;
    }
  }
  // The message follows unchanged, with one newline added.
  EXPECT_EQ(line.substr(20), "listen tcp 127.0.0.1:8080: bind: address already in use\n");
}

}  // namespace
