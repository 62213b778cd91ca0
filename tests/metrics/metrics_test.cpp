// The counters in one process: what the hooks count, the text they are
// written in, the health check and the systemd notifications.

#include "exposition.h"
#include "receiver.h"
#include "metrics/metrics.h"
#include "metrics/notify.h"
#include "server/counters.h"
#include "server/site.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <unistd.h>

#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using notifytest::Receiver;

// Each call also validates the whole text, so a test that only wants one number still fails on a
// malformed scrape. EXPECT is used because ASSERT cannot return from a function with a result.
exposition::Scrape scrape() {
  exposition::Scrape s = exposition::Parse(metrics::Text());
  EXPECT_EQ(s.error, "");
  return s;
}

TEST(Exposition, TheTextIsValidAndHoldsEveryFamily) {
  const exposition::Scrape s = scrape();
  const std::map<std::string, std::string> families = {
      {"mirovel_http_requests_total", "counter"},
      {"mirovel_http_response_bytes_total", "counter"},
      {"mirovel_page_duration_seconds", "histogram"},
      {"mirovel_db_logins_total", "counter"},
      {"mirovel_db_login_duration_seconds", "histogram"},
      {"mirovel_db_roundtrip_duration_seconds", "histogram"},
      {"mirovel_db_login_retries_total", "counter"},
      {"mirovel_db_stalled_total", "counter"},
      {"mirovel_budget_held_bytes", "gauge"},
      {"mirovel_budget_limit_bytes", "gauge"},
      {"mirovel_budget_waiting_pages", "gauge"},
      {"mirovel_budget_wait_duration_seconds", "histogram"},
      {"mirovel_budget_rejected_total", "counter"},
      {"mirovel_http_connections", "gauge"},
      {"mirovel_http_connections_accepted_total", "counter"},
      {"mirovel_http_connections_refused_total", "counter"},
      {"mirovel_http_limit_hits_total", "counter"},
      {"mirovel_http_bad_requests_total", "counter"},
      {"mirovel_accept_failures_total", "counter"},
      {"mirovel_process_resident_memory_bytes", "gauge"},
      {"mirovel_memory_returned_bytes_total", "counter"},
      {"mirovel_memory_trims_total", "counter"},
      {"mirovel_scram_key_derivations_total", "counter"},
      {"mirovel_scram_key_reuses_total", "counter"},
      {"mirovel_template_render_failures_total", "counter"},
      {"mirovel_process_start_time_seconds", "gauge"},
      {"mirovel_build_info", "gauge"},
  };
  // The maps must be equal, so a family that is added, dropped or given another type fails here
  // until the list is changed with it.
  EXPECT_EQ(s.types, families);
  // Fixed label sets are there before anything is counted.
  for (const char* outcome : {"ok", "refused", "server_full", "starting_up", "auth_failed", "timeout", "other"})
    EXPECT_GE(s.value(std::string("mirovel_db_logins_total{outcome=\"") + outcome + "\"}"), 0) << outcome;
  // The keys must be spelled as the reader builds them, with labels sorted by name: code before
  // route, le before route. An absent series reads as -1, so a value of at least 0 shows that it
  // is there.
  for (const char* route : {"home", "day", "article"}) {
    EXPECT_GE(s.value(std::string("mirovel_http_requests_total{code=\"200\",route=\"") + route + "\"}"), 0);
    EXPECT_GE(s.value(std::string("mirovel_page_duration_seconds_bucket{le=\"15\",route=\"") + route + "\"}"), 0);
  }
  EXPECT_GT(s.value("mirovel_process_resident_memory_bytes"), 0);
}

// The strict reader itself refuses what a scraper would choke on.
TEST(Exposition, TheReaderRefusesMalformedText) {
  // Each text is meant to break one rule and keep the others. In "not cumulative", for example,
  // _count equals the +Inf bucket, so only the fall from 2 to 1 is left to object to.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no TYPE", "a_total 1\n"},
      {"bad value", "# TYPE a_total counter\na_total one\n"},
      {"unquoted label", "# TYPE a_total counter\na_total{x=1} 1\n"},
      {"bad escape", "# TYPE a_total counter\na_total{x=\"\\t\"} 1\n"},
      {"twice", "# TYPE a_total counter\na_total 1\na_total 2\n"},
      {"counter name", "# TYPE a counter\na 1\n"},
      {"split family", "# TYPE a_total counter\n# TYPE b gauge\na_total 1\nb 1\na_total{x=\"y\"} 1\n"},
      {"no final line feed", "# TYPE b gauge\nb 1"},
      {"not cumulative",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"count differs", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
      {"no +Inf", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
  };
  for (const auto& [what, text] : bad) EXPECT_NE(exposition::Parse(text).error, "") << what;
  // The counterpart that must pass: a HELP line, the three allowed escapes in one label value and
  // a number with an exponent.
  EXPECT_EQ(exposition::Parse("# HELP b x\n# TYPE b gauge\nb{l=\"a\\\"b\\\\c\\n\"} 1.5e3\n").error, "");
}

TEST(Counting, EveryThreadsCountsAddUp) {
  // The counters belong to the process and other tests may have raised them, so the tests here
  // compare with a reading taken first.
  const double before = scrape().value("mirovel_http_connections_accepted_total");
  constexpr int threads = 24, each = 10000;  // more threads than shards
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([] {
      for (int i = 0; i < each; ++i) metrics::ConnectionAccepted();
    });
  // Joining first makes sure that all 24 * 10000 = 240000 calls are done before the scrape. The
  // threads are gone by then, so their counts must outlive them.
  for (auto& t : pool) t.join();
  EXPECT_EQ(scrape().value("mirovel_http_connections_accepted_total"), before + threads * each);
}

TEST(Counting, AThreadLeftUncountedIsNotShown) {
  const double before = scrape().value("mirovel_accept_failures_total");
  // Both calls run on short-lived threads, which keeps LeaveUncounted away from the thread that
  // runs the other tests. The second thread is counted, so the total rises by 1 and not by 2.
  std::thread([] {
    metrics::LeaveUncounted();
    metrics::AcceptFailed();
  }).join();
  std::thread([] { metrics::AcceptFailed(); }).join();
  EXPECT_EQ(scrape().value("mirovel_accept_failures_total"), before + 1);
}

// Buckets are cumulative, so a time raises the smallest bucket that holds it and leaves the one
// below unchanged: 3 ms adds one to le="0.005" and nothing to le="0.0025".
TEST(Counting, ATimeLandsInItsBucket) {
  struct Case {
    std::chrono::microseconds took;
    const char* firstBucket;  // the smallest le that holds it
    const char* belowIt;      // the one below, which does not
  };
  // The times lie clear of the bounds, because the measured time is a little longer than the one
  // given. The first case names no bucket below it, and 20 s is beyond the last finite bound of
  // 15, so it shows only in +Inf.
  const std::vector<Case> cases = {
      {300us, "0.0005", ""},
      {3ms, "0.005", "0.0025"},
      {120ms, "0.25", "0.1"},
      {12s, "15", "10"},
      {20s, "+Inf", "15"},
  };
  for (const Case& c : cases) {
    const exposition::Scrape before = scrape();
    // The start is set back by the wanted time, so a 20 s round trip is tested without waiting for
    // it.
    metrics::RoundTripDone(metrics::Clock::now() - c.took);
    const exposition::Scrape after = scrape();
    auto bucket = [](const exposition::Scrape& s, const char* le) {
      return s.value(std::string("mirovel_db_roundtrip_duration_seconds_bucket{le=\"") + le + "\"}");
    };
    EXPECT_EQ(bucket(after, c.firstBucket), bucket(before, c.firstBucket) + 1) << c.firstBucket;
    if (*c.belowIt) EXPECT_EQ(bucket(after, c.belowIt), bucket(before, c.belowIt)) << c.firstBucket;
    const double sum = after.value("mirovel_db_roundtrip_duration_seconds_sum") -
                       before.value("mirovel_db_roundtrip_duration_seconds_sum");
    // The tolerance covers the time between taking the start and recording it, as well as rounding
    // in the printed sums.
    EXPECT_NEAR(sum, std::chrono::duration<double>(c.took).count(), 0.05) << c.firstBucket;
  }
}

TEST(Counting, AConnectionIsCountedInOneStateUntilItGoes) {
  auto states = [] {
    const exposition::Scrape s = scrape();
    return std::vector<double>{s.value("mirovel_http_connections{state=\"reading\"}"),
                               s.value("mirovel_http_connections{state=\"writing\"}"),
                               s.value("mirovel_http_connections{state=\"idle\"}")};
  };
  const std::vector<double> none = states();
  // Held by pointer so that the test can choose the moment and the thread of its destruction. A
  // new connection counts as reading at once.
  auto conn = std::make_unique<metrics::ConnectionState>();
  EXPECT_EQ(states(), (std::vector<double>{none[0] + 1, none[1], none[2]}));
  conn->set(metrics::ConnState::Writing);
  EXPECT_EQ(states(), (std::vector<double>{none[0], none[1] + 1, none[2]}));
  conn->set(metrics::ConnState::Idle);
  // Setting the same state again must not count the connection twice.
  conn->set(metrics::ConnState::Idle);
  EXPECT_EQ(states(), (std::vector<double>{none[0], none[1], none[2] + 1}));
  // Gone on another thread than the one it began on: the sum still holds.
  std::thread([&conn] { conn.reset(); }).join();
  EXPECT_EQ(states(), none);
}

TEST(Counting, AWaitForTheBudgetIsCountedWhileItLastsAndTimedWhenItEnds) {
  const exposition::Scrape before = scrape();
  {
    // The object's lifetime is the wait: the gauge is up inside this block, and leaving the block
    // lowers it and records the duration.
    const metrics::BudgetWait waiting;
    EXPECT_EQ(scrape().value("mirovel_budget_waiting_pages"), before.value("mirovel_budget_waiting_pages") + 1);
    // Sleeping at least 2 ms puts the wait above the 0.001 bound, so that bucket must stay as it
    // was while the count rises by one.
    std::this_thread::sleep_for(2ms);
  }
  const exposition::Scrape after = scrape();
  EXPECT_EQ(after.value("mirovel_budget_waiting_pages"), before.value("mirovel_budget_waiting_pages"));
  EXPECT_EQ(after.value("mirovel_budget_wait_duration_seconds_count"),
            before.value("mirovel_budget_wait_duration_seconds_count") + 1);
  EXPECT_EQ(after.value("mirovel_budget_wait_duration_seconds_bucket{le=\"0.001\"}"),
            before.value("mirovel_budget_wait_duration_seconds_bucket{le=\"0.001\"}"));
}

TEST(Counting, LoginOutcomes) {
  struct Case {
    bool ok;
    const char* sqlstate;
    const char* text;
    bool timedOut;
    metrics::Login want;
  };
  // The rows cover the three kinds of evidence: the caller's own timeout flag, an SQLSTATE from
  // the server, and, where there is no SQLSTATE, the wording of the message. The refused
  // connection has more text after the telling words, so the match cannot be on the whole message.
  // A code or wording without an outcome of its own ends as Other.
  const std::vector<Case> cases = {
      {true, "", "", false, metrics::Login::Ok},
      {false, "", "the database did not answer the login in time", true, metrics::Login::Timeout},
      {false, "", "connection to server at \"127.0.0.1\", port 5432 failed: timeout expired", false,
       metrics::Login::Timeout},
      {false, "", "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running",
       false, metrics::Login::Refused},
      {false, "53300", "FATAL:  sorry, too many clients already", false, metrics::Login::ServerFull},
      {false, "57P03", "FATAL:  the database system is starting up", false, metrics::Login::StartingUp},
      {false, "28P01", "FATAL:  password authentication failed for user \"talmera\"", false,
       metrics::Login::AuthFailed},
      {false, "28000", "FATAL:  no pg_hba.conf entry", false, metrics::Login::AuthFailed},
      {false, "", "fe_sendauth: no password supplied", false, metrics::Login::AuthFailed},
      {false, "3D000", "FATAL:  database \"talmeraweb\" does not exist", false, metrics::Login::Other},
      {false, "", "could not translate host name", false, metrics::Login::Other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(metrics::LoginOutcome(c.ok, c.sqlstate, c.text, c.timedOut), c.want) << c.text;
}

TEST(Counting, TheSiteRoutesByKind) {
  server::Site site(server::Templates{}, 64u << 20);
  const http::Router router = server::CreateRoutes(site);
  struct Case {
    const char* path;
    unsigned status;
    metrics::Route want;
  };
  // The status matters only in part. "/" stays Home with 200 or 500, and "/42/missing" with 404
  // stays Article because its pattern matched, while a 404 on a path without a route is NotFound.
  // The 301 on a path with a dot segment counts as Redirect.
  const std::vector<Case> cases = {
      {"/", 200, metrics::Route::Home},
      {"/", 500, metrics::Route::Home},
      {"/dan/2024-01-07", 200, metrics::Route::Day},
      {"/dan/yesterday", 404, metrics::Route::Day},
      {"/42/slug", 200, metrics::Route::Article},
      {"/42/missing", 404, metrics::Route::Article},
      {"/dan/./2024-01-07", 301, metrics::Route::Redirect},
      {"/nothing/here/at/all", 404, metrics::Route::NotFound},
      {"*", 200, metrics::Route::Other},
      {"", 400, metrics::Route::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(server::RouteOf(router, c.path, c.status), c.want) << c.path;
}

// Runs in this order: templates, then logins.
TEST(Health, TemplatesFirstThenTheLastLogins) {
  // The health state belongs to the process and each step builds on the one before. The text "no
  // database login yet" below holds only if no earlier test in this process has called LoginDone.
  metrics::SetTemplates(false, "templates could not be loaded: no template files found");
  metrics::Health h = metrics::CheckHealth();
  EXPECT_FALSE(h.healthy);
  EXPECT_EQ(h.text, "unhealthy: templates could not be loaded: no template files found\n");

  metrics::SetTemplates(true, "");
  h = metrics::CheckHealth();
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(h.text, "ok: templates loaded; no database login yet\n");

  // With no successful login on record, a single failure is enough to turn the check unhealthy.
  metrics::LoginDone(metrics::Clock::now(), metrics::Login::AuthFailed);
  h = metrics::CheckHealth();
  EXPECT_FALSE(h.healthy);
  EXPECT_TRUE(h.text.starts_with("unhealthy: every database login of the last 30 s failed; last database login "
                                 "auth_failed, 0.0 s ago"))
      << h.text;

  metrics::LoginDone(metrics::Clock::now(), metrics::Login::Ok);
  h = metrics::CheckHealth();
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(h.text, "ok: templates loaded; last database login ok, 0.0 s ago\n");
  // One login of the last 30 s went well: a failure now is not yet an outage.
  std::this_thread::sleep_for(20ms);
  // The latest login is now a failure, and the text names it, but the success about 20 ms earlier
  // keeps the check healthy. The check must follow promptly for the age to print as 0.0.
  metrics::LoginDone(metrics::Clock::now(), metrics::Login::Timeout);
  h = metrics::CheckHealth();
  EXPECT_TRUE(h.healthy) << h.text;
  EXPECT_EQ(h.text, "ok: templates loaded; last database login timeout, 0.0 s ago\n");
}

// Event loops run by threads of their own, as the serving threads run theirs.
struct Loops {
  // Creates the contexts without running them, so a test can hand them to a watchdog first and see
  // what happens while nothing turns. They are held by pointer because an io_context cannot be
  // moved and the threads need a stable address.
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  void run() {
    for (auto& c : contexts) {
      // The guard comes before the thread: run() returns as soon as a context has no work, and an
      // idle loop would end at once.
      guards.push_back(boost::asio::make_work_guard(*c));
      threads.emplace_back([ctx = c.get()] { ctx->run(); });
    }
  }
  // The threads must be joined before their objects are destroyed, or the program terminates.
  // stop() does not interrupt a handler that is already running, so a test that blocks a loop has
  // to release it or the join hangs.
  ~Loops() {
    guards.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

TEST(Notify, SendsToPathAndAbstractSocketsOnly) {
  // The leading "@" is systemd's spelling for a socket in the abstract namespace, which has no
  // file. The process id keeps test runs at the same time from taking each other's address.
  Receiver abstract("@mirovel-notify-test-" + std::to_string(::getpid()));
  Receiver file("/tmp/mirovel-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(abstract.bound() && file.bound());
  EXPECT_TRUE(metrics::SendNotify(abstract.path(), "READY=1"));
  EXPECT_EQ(abstract.next(1s), "READY=1");
  EXPECT_TRUE(metrics::SendNotify(file.path(), "WATCHDOG=1"));
  EXPECT_EQ(file.next(1s), "WATCHDOG=1");
  // Refused are an empty address, an abstract name with nothing after the "@", a relative path,
  // another address family and a path where nobody listens.
  for (const char* bad : {"", "@", "relative/path", "vsock:2:1234", "/tmp/no-such-receiver-here"})
    EXPECT_FALSE(metrics::SendNotify(bad, "READY=1")) << bad;
}

TEST(Notify, ReadyOnlyOnceEveryLoopRunsThenPingsUntilALoopFreezes) {
  Receiver systemd("@mirovel-watchdog-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(systemd.bound());
  constexpr auto interval = 300ms;
  // Declared before the watchdog, so the watchdog is destroyed first, while the contexts it was
  // given still exist.
  Loops loops(3);
  metrics::Watchdog dog(systemd.path(), interval);
  for (auto& c : loops.contexts) dog.watch(*c);
  // The number is that of the loops watched, and all three have to run before READY=1 may be sent.
  dog.start(3);
  // Nothing runs the loops yet: not ready.
  EXPECT_EQ(systemd.next(200ms), "");
  loops.run();
  EXPECT_EQ(systemd.next(1s), "READY=1");
  std::vector<std::string> pings = systemd.during(1s);
  // One second holds three full intervals, so asking for two pings leaves room for a slow machine.
  EXPECT_GE(pings.size(), 2u);
  for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");

  // One loop wedged in a handler that does not return: the pings stop.
  std::promise<void> thaw;
  std::shared_future<void> thawed = thaw.get_future().share();
  // Blocks the thread of one loop while the other two go on, so the silence expected below shows
  // that a single frozen loop is enough to stop the pings.
  boost::asio::post(*loops.contexts[1], [thawed] { thawed.wait(); });
  // Drops pings sent before the freeze took hold. The silence is then checked over one second,
  // more than three intervals.
  systemd.during(interval);  // what was on its way
  EXPECT_EQ(systemd.during(1s), std::vector<std::string>{});
  // Releases the handler so that the pings can resume, and so that the thread can be joined when
  // loops is destroyed.
  thaw.set_value();
  EXPECT_EQ(systemd.next(1s), "WATCHDOG=1");
}

TEST(Notify, WithoutAWatchdogOnlyReady) {
  Receiver systemd("@mirovel-ready-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(systemd.bound());
  Loops loops(2);
  // An interval of zero means that no pings are wanted, while readiness is still reported.
  metrics::Watchdog dog(systemd.path(), std::chrono::microseconds(0));
  for (auto& c : loops.contexts) dog.watch(*c);
  dog.start(2);
  loops.run();
  // Comparing the whole list rules out a ping and a second READY=1 within the 700 ms.
  EXPECT_EQ(systemd.during(700ms), std::vector<std::string>{"READY=1"});
}

}  // namespace
