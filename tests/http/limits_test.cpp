// The read, idle and write limits, with short limits. Each check waits for a
// generous bound only; nothing here measures speed.

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/server.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using httptest::Client;
using httptest::request;
using httptest::TestServer;

boost::asio::awaitable<void> hello(const http::Request&, http::Reply& reply) {
  reply.body() = "hello";
  co_return;
}

const http::Limits shortLimits{400ms, 400ms};

// A request that stops coming is closed once the read limit has passed, not
// before.
TEST(ReadLimit, ARequestThatStopsComingIsClosed) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"a header that never completes", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"a body that never completes", request("POST", "/", "Content-Length: 100\r\n") + "only a little"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer s(hello, shortLimits);
    Client c(s.port());
    if (!k.sent.empty()) ASSERT_TRUE(c.send(k.sent));
    EXPECT_FALSE(c.closedWithin(100ms)) << "closed before the limit";
    EXPECT_TRUE(c.closedWithin(5000ms));
  }
}

TEST(ReadLimit, CoversTheWholeRequestNotEachRead) {
  // A byte every 50 ms keeps every single read short, but the request as a
  // whole overruns the limit.
  TestServer s(hello, shortLimits);
  Client c(s.port());
  std::string req = request("GET", "/", "X-Pad: " + std::string(60, 'p') + "\r\n");
  bool closed = false;
  for (char ch : req) {
    if (!c.send(std::string(1, ch)) || c.closedWithin(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || c.closedWithin(5000ms));
  EXPECT_EQ(c.readAll(100ms), "") << "no reply to a request that came too slowly";
}

TEST(IdleLimit, KeptAliveConnectionIsClosedAfterTheLimit) {
  TestServer s(hello, shortLimits);
  Client c(s.port());
  ASSERT_TRUE(c.roundTrip(request("GET", "/")));
  EXPECT_FALSE(c.closedWithin(100ms)) << "closed before the limit";
  EXPECT_TRUE(c.closedWithin(5000ms));
}

TEST(IdleLimit, RunsAfreshAfterEveryReply) {
  // Requests 150 ms apart for well over the limit: each one begins within
  // the limit after the last reply, so the connection stays.
  TestServer s(hello, shortLimits);
  Client c(s.port());
  for (int i = 0; i < 8; ++i) {
    auto r = c.roundTrip(request("GET", "/"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello");
    std::this_thread::sleep_for(150ms);
  }
}

// What the slow handler saw of its own cancellation.
struct Observed {
  std::atomic<bool> waitAborted{false};
  std::atomic<bool> laterAwaitThrew{false};
  std::atomic<bool> guardClosed{false};
  std::atomic<int> finished{0};
};

struct Guard {
  std::atomic<bool>* closed;
  ~Guard() { closed->store(true); }
};

TEST(WriteLimit, SlowHandlerIsCancelledAndLosesItsReply) {
  Observed seen;
  TestServer s(
      [&seen](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
        if (req.path != "/slow") {
          reply.body() = "quick";
          co_return;
        }
        Guard guard{&seen.guardClosed};
        reply.body() = "must not be sent";
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, 30s);
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        seen.waitAborted = ec == boost::asio::error::operation_aborted;
        try {
          boost::asio::steady_timer again(ex, 30s);
          auto [ec2] = co_await again.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          (void)ec2;
        } catch (const boost::system::system_error& e) {
          seen.laterAwaitThrew = e.code() == boost::asio::error::operation_aborted;
        }
        ++seen.finished;
      },
      shortLimits);

  Client c(s.port());
  ASSERT_TRUE(c.send(request("GET", "/slow")));
  EXPECT_EQ(c.readAll(5000ms), "") << "the reply of a cancelled handler is dropped";
  EXPECT_TRUE(c.closedWithin(100ms));
  for (int i = 0; i < 100 && seen.finished.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen.waitAborted);
  EXPECT_TRUE(seen.laterAwaitThrew);
  EXPECT_TRUE(seen.guardClosed);

  Client after(s.port());
  auto r = after.roundTrip(request("GET", "/quick"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quick");
}

TEST(WriteLimit, HandlerThatLetsTheCancellationThrowUnwinds) {
  std::atomic<bool> guardClosed{false};
  TestServer s(
      [&](const http::Request&, http::Reply&) -> boost::asio::awaitable<void> {
        Guard guard{&guardClosed};
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, 30s);
        co_await t.async_wait(boost::asio::use_awaitable);  // throws when cancelled
      },
      shortLimits);
  Client c(s.port());
  ASSERT_TRUE(c.send(request("GET", "/")));
  EXPECT_EQ(c.readAll(5000ms), "");
  for (int i = 0; i < 100 && !guardClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(guardClosed);
}

TEST(WriteLimit, ReplyThatTheClientDoesNotReadIsCutOff) {
  // 64 MiB is far more than the socket buffers hold: the write can only
  // finish if the client reads, and this client does not.
  TestServer s(
      [](const http::Request&, http::Reply& reply) -> boost::asio::awaitable<void> {
        reply.body().assign(64u << 20, 'x');
        co_return;
      },
      shortLimits);
  Client c(s.port());
  ASSERT_TRUE(c.send(request("GET", "/")));
  std::this_thread::sleep_for(1500ms);  // well past the write limit
  std::string got = c.readAll(5000ms);  // what was written before the cut, then the end
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), std::size_t(64u << 20));
}

TEST(WriteLimit, TheRequestCarriesItsEndFromTheHeaderOn) {
  // The body comes late, so the handler starts well after the header; a
  // handler that answers a little before the request's deadline is still
  // in time, which it would not be counting the limit from its own start.
  TestServer s(
      [](const http::Request& req, http::Reply& reply) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex);
        t.expires_at(req.deadline - 200ms);
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        reply.body() = ec ? "cancelled" : "in time";
      },
      http::Limits{2s, 1s});
  Client c(s.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
  std::this_thread::sleep_for(500ms);
  auto r = c.roundTrip("body");
  ASSERT_TRUE(r) << "the write limit cut the reply";
  EXPECT_EQ(r->body, "in time");
}

TEST(WriteLimit, RunsPerRequest) {
  // Handlers that each take a little while, many times over: the write
  // limit is measured from each request's header, not from the first.
  TestServer s(
      [](const http::Request&, http::Reply& reply) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, 100ms);
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        reply.body() = ec ? "cancelled" : "done";
      },
      shortLimits);
  Client c(s.port());
  for (int i = 0; i < 8; ++i) {
    auto r = c.roundTrip(request("GET", "/"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "done") << i;
  }
}

}  // namespace
