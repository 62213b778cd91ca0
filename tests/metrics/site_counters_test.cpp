// The real site's counters and health on 127.0.0.1:8099, scraped over HTTP
// while it serves pages from a real PostgreSQL on 8080.

#include "exposition.h"
#include "receiver.h"
#include "site_harness.h"
#include "support/http_client.h"
#include "support/testpg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sitetest::Response;
using sitetest::Site;
using sitetest::Workdir;
using testpg::Cluster;

// Starts the site as a process of its own for each test and judges it from outside, by its
// replies, its metrics, its health text and its output. Most checks take one scrape before some
// traffic and one after, and compare the differences, so what the site counted earlier does not
// matter. The database cluster is shared and its table refilled before a test, while the working
// directory is fresh. The ports are fixed, so two of these tests cannot run at the same time on
// one machine.
constexpr unsigned short countersPort = 8099;

// The site opens the counters' listener just after the pages' one (which
// the harness waits for): under the sanitizers that can take a moment.
void waitForListener(unsigned short port) {
  // Gives up after 500 naps of 20 ms, about 10 s, without reporting anything; the request that
  // follows then shows the failure.
  for (int i = 0; i < 500 && !sitetest::Listens(port); ++i) std::this_thread::sleep_for(20ms);
}

// A request on a connection of its own; `waitFirst` waits for the port to
// listen (not where a test checks that it already does).
Response ask(unsigned short port, std::string_view method, std::string_view target, bool waitFirst = true) {
  if (waitFirst) waitForListener(port);
  testhttp::Client client(port);
  // No reply becomes an empty Response, so the caller's check of the status fails instead of the
  // test crashing. The flag for HEAD is needed because such a reply may announce a length and yet
  // carry no body.
  return client.roundTrip(testhttp::request(method, target, "Connection: close\r\n"), method == "HEAD")
      .value_or(Response{});
}

// Fetches and parses the metrics, checking status, type and syntax on the way. These are EXPECTs,
// so after a failure the caller still gets whatever was parsed.
exposition::Scrape scrape() {
  const Response r = ask(countersPort, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  exposition::Scrape s = exposition::Parse(r.body);
  EXPECT_EQ(s.error, "") << r.body;
  return s;
}

// Builds the series' key as text, for example
// mirovel_http_requests_total{code="200",route="home"}. Lookups go by this text, so the order of
// the labels and the quoting must match what the site writes.
std::string requests(std::string_view route, unsigned code) {
  return "mirovel_http_requests_total{code=\"" + std::to_string(code) + "\",route=\"" + std::string(route) + "\"}";
}

// Reads a negative value as 0. A series that first appears between two scrapes then gives 1 - 0 =
// 1, with no extra amount from the mark for absence.
double zeroIfAbsent(double v) { return v < 0 ? 0 : v; }

// GET of target on 8080 through a socket with a small receive buffer, read
// only after a pause; the whole reply as it came.
std::string slowGet(std::string_view target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the window TCP offers is settled during the handshake; a smaller
  // buffer set later might not hold the server back.
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = testhttp::request("GET", target, "Connection: close\r\n");
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
    // would end the whole test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      // While nothing is read here, the buffers on both ends fill and the server has to wait in
      // the middle of its reply.
      std::this_thread::sleep_for(300ms);
      char buf[65536];
      // Ends when the server closes, which the request's "Connection: close" asks for, or on an
      // error. A reply cut short is returned as it is, and the caller's check of the size finds
      // it.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Prints just the IDs in brackets, so a day that includes the large article still makes a small
// page.
constexpr std::string_view listing =
    R"({{define "homeHTML"}}<title>{{.title}}</title>{{range .articles}}[{{.ID}}]{{end}}{{end}})";
constexpr std::string_view articlePage =
    R"({{define "articleHTML"}}<title>{{.title}}</title>{{.article.Content}}{{end}})";

// Prepares the rows and templates, but leaves starting the site to each test, since they differ in
// password, directory, environment and what must exist before the start.
class SiteCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test's body, so no site is
    // started against a broken database.
    ASSERT_TRUE(Cluster::Shared().ok()) << Cluster::Shared().error();
    Cluster& db = Cluster::Shared();
    ASSERT_TRUE(db.exec("truncate articles").has_value());
    // Articles 42 and 44 fall on 2024-01-07, the day the tests ask for, and 43 on today. The text
    // of 44 is 12 characters repeated 400,000 times, 4,800,000 bytes in all.
    ASSERT_TRUE(db.exec("insert into articles values "
                        "(42, 'Odgovor', '<p>x</p>', 'odgovor', 'https://x.ba/42', 3, '2024-01-07 10:30:05+00'), "
                        "(43, 'Danas', '<p>y</p>', 'danas', 'https://x.ba/43', 1, now()), "
                        // larger than the socket takes at once: written in parts
                        "(44, 'Velik', repeat('<p>velik</p>', 400000), 'velik', 'https://x.ba/44', 1, "
                        "'2024-01-07 11:00:00+00')")
                    .has_value());
    dir_.write("web/tpl/home.html", listing);
    dir_.write("web/tpl/article.html", articlePage);
  }
  std::vector<std::string> env(std::string_view password) {
    return {"TZ=UTC0", "PGPASSWORD=" + std::string(password)};
  }
  Workdir dir_;
};

TEST_F(SiteCounters, CountsMoveAsPagesAreServed) {
  Site site(dir_.path(), env(Cluster::Shared().password()));
  const exposition::Scrape before = scrape();

  struct Page {
    const char* target;
    int status;
    const char* route;
  };
  // The route is the label the request should be counted under, whatever its status: a bad date
  // still counts as "day", and the doubled slash as "redirect", not as the day it points to.
  const std::vector<Page> pages = {
      {"/", 200, "home"},
      {"/dan/2024-01-07", 200, "day"},
      {"/42/odgovor", 200, "article"},
      {"/4242/nema", 404, "article"},
      {"/dan/jucer", 404, "day"},
      {"/a/b/c", 404, "not_found"},
      {"//dan/2024-01-07", 301, "redirect"},
  };
  std::size_t bytes = 0;
  for (const Page& p : pages) {
    const Response r = sitetest::get(p.target);
    EXPECT_EQ(r.status, p.status) << p.target;
    // Takes the raw reply, headers included, because the byte counter is compared with everything
    // sent.
    bytes += r.raw.size();
  }
  // A reader with a small receive buffer that takes its time: the large page
  // fills the socket and goes out in parts.
  const std::string slow = slowGet("/44/velik");
  EXPECT_TRUE(slow.starts_with("HTTP/1.1 200 ")) << slow.substr(0, 100);
  // The article's text alone is 4,800,000 bytes, so title and headers must take a whole reply
  // above that.
  EXPECT_GT(slow.size(), 4'800'000u);
  bytes += slow.size();
  // Requests the server itself refuses.
  const std::string malformed = sitetest::exchange("GET / HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n");
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 ")) << malformed;
  const std::string huge = sitetest::exchange("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 431 ")) << huge.substr(0, 100);
  bytes += malformed.size() + huge.size();

  const exposition::Scrape after = scrape();
  auto delta = [&](const std::string& key) { return zeroIfAbsent(after.value(key)) - zeroIfAbsent(before.value(key)); };
  EXPECT_EQ(delta(requests("home", 200)), 1);
  EXPECT_EQ(delta(requests("day", 200)), 1);
  EXPECT_EQ(delta(requests("day", 404)), 1);
  // One is /42/odgovor from the table, the other the slow read of /44/velik.
  EXPECT_EQ(delta(requests("article", 200)), 2);
  EXPECT_EQ(delta(requests("article", 404)), 1);
  EXPECT_EQ(delta(requests("not_found", 404)), 1);
  EXPECT_EQ(delta(requests("redirect", 301)), 1);
  // Refused before a path is routed, these two have no page's route and fall under "other".
  EXPECT_EQ(delta(requests("other", 400)), 1);
  EXPECT_EQ(delta(requests("other", 431)), 1);
  EXPECT_EQ(delta("mirovel_http_bad_requests_total{cause=\"malformed\"}"), 1);
  EXPECT_EQ(delta("mirovel_http_bad_requests_total{cause=\"header_too_large\"}"), 1);
  // Every byte that went out, and not the scrapes' own.
  EXPECT_EQ(delta("mirovel_http_response_bytes_total"), static_cast<double>(bytes));
  // Seven pages plus the slow read and the two refused requests make 10, each on its own
  // connection. The scrapes' connections to the other port must not be counted.
  EXPECT_EQ(delta("mirovel_http_connections_accepted_total"), static_cast<double>(pages.size() + 3));
  // Pages are timed; the day page with a bad date is a day page too.
  EXPECT_EQ(delta("mirovel_page_duration_seconds_count{route=\"home\"}"), 1);
  EXPECT_EQ(delta("mirovel_page_duration_seconds_count{route=\"day\"}"), 2);
  // Articles 42 and 44 and the missing 4242: a 404 is timed too.
  EXPECT_EQ(delta("mirovel_page_duration_seconds_count{route=\"article\"}"), 3);
  EXPECT_GT(delta("mirovel_page_duration_seconds_sum{route=\"article\"}"), 0);

  // Home, day and the three article pages each logged in once.
  const double logins = delta("mirovel_db_logins_total{outcome=\"ok\"}");
  // The bad date, the unknown path and the redirect are answered without a login, which leaves 1 +
  // 1 + 3 = 5.
  EXPECT_EQ(logins, 5);
  EXPECT_EQ(delta("mirovel_db_login_duration_seconds_count"), logins);
  EXPECT_GE(delta("mirovel_db_roundtrip_duration_seconds_count"), logins);
  // Whether keys are reused depends on how the site was built, so the build's own label decides if
  // the next checks apply.
  bool reusesKeys = false;
  for (const auto& [key, value] : after.series)
    if (key.starts_with("mirovel_build_info{key_reuse=\"on\",libpq=\"static\",version=\"") && value == 1) reusesKeys = true;
  if (reusesKeys) {
    // Each login derived the key or reused it; after the first, reused.
    EXPECT_EQ(delta("mirovel_scram_key_derivations_total") + delta("mirovel_scram_key_reuses_total"), logins);
    // With 5 logins, at least 4 must be reuses and at most 1 a derivation.
    EXPECT_GE(delta("mirovel_scram_key_reuses_total"), logins - 1);
  }
  // A gauge, so its value is checked and not a difference: with all pages finished, nothing may
  // still be held.
  EXPECT_EQ(after.value("mirovel_budget_held_bytes"), 0);
  EXPECT_GT(after.value("mirovel_budget_limit_bytes"), 0);

  // Every connection has ended (a closing one lingers a moment).
  double open = -1;
  for (int i = 0; i < 40 && open != 0; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    const exposition::Scrape s = scrape();
    open = s.value("mirovel_http_connections{state=\"reading\"}") + s.value("mirovel_http_connections{state=\"writing\"}") +
           s.value("mirovel_http_connections{state=\"idle\"}");
  }
  EXPECT_EQ(open, 0);

  const Response health = ask(countersPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(health.body.starts_with("ok: templates loaded; last database login ok, ")) << health.body;
  EXPECT_EQ(site.out().find("metrics"), std::string::npos);
  EXPECT_EQ(site.err(), "");
}

TEST_F(SiteCounters, ADatabaseThatDoesNotAnswerIsCountedByWhatWasAwaited) {
  Cluster& db = Cluster::Shared();
  Site site(dir_.path(), env(db.password()));
  EXPECT_EQ(sitetest::get("/42/odgovor").status, 200);  // the key is derived, the budget knows the pages
  const exposition::Scrape before = scrape();
  // Written by the two threads and read after both joins, so no lock is needed.
  Response query, login;
  {
    testpg::TableLock lock(db);
    ASSERT_TRUE(lock.ok()) << lock.error();
    std::thread waitsForLock([&] { query = sitetest::get("/dan/2024-01-07"); });
    // The first reader is logged in and waits for the lock before the
    // server stops taking logins.
    for (int i = 0; i < 200; ++i) {
      // Asks the database itself whether the reader is blocked, for up to about 4 s. This has to
      // come before the pause, as a paused server would not answer this query either.
      auto rows = db.exec("select count(*) from pg_stat_activity where usename = 'talmera' and wait_event_type = 'Lock'");
      if (rows && !rows->empty() && (*rows)[0][0] == "1") break;
      std::this_thread::sleep_for(20ms);
    }
    testpg::PausedServer paused(db);
    ASSERT_TRUE(paused.ok());
    std::thread waitsForLogin([&] { login = sitetest::get("/42/odgovor"); });
    // Both replies are awaited while the lock and the pause still hold, so they come from the
    // site's own time limits and not from a database that recovered.
    waitsForLock.join();
    waitsForLogin.join();
  }
  EXPECT_EQ(query.status, 503) << query.raw;
  EXPECT_EQ(login.status, 503) << login.raw;
  const exposition::Scrape after = scrape();
  auto delta = [&](const std::string& key) { return zeroIfAbsent(after.value(key)) - zeroIfAbsent(before.value(key)); };
  EXPECT_EQ(delta("mirovel_db_stalled_total{cause=\"query\"}"), 1);
  EXPECT_EQ(delta("mirovel_db_stalled_total{cause=\"login\"}"), 1);
  EXPECT_EQ(delta("mirovel_db_logins_total{outcome=\"timeout\"}"), 1);
  EXPECT_EQ(delta(requests("day", 503)), 1);
  EXPECT_EQ(delta(requests("article", 503)), 1);
  // Slower than the last finite bucket but one: both pages ran into the limit.
  EXPECT_EQ(delta("mirovel_page_duration_seconds_bucket{le=\"10\",route=\"day\"}"), 0);
  // Buckets are cumulative: 0 at 10 and 1 at 15 put the page's time above 10 s and at most 15 s.
  EXPECT_EQ(delta("mirovel_page_duration_seconds_bucket{le=\"15\",route=\"day\"}"), 1);
}

TEST_F(SiteCounters, OnlyTheTwoPathsAnswerAndThePagesAreUnchanged) {
  Site site(dir_.path(), env(Cluster::Shared().password()));
  struct Case {
    unsigned short port;
    const char* method;
    const char* target;
    int status;
  };
  // A query string is ignored, but a trailing slash makes another path, and a wrong method gets
  // 404, not 405. On 8080 both paths must stay unknown.
  const std::vector<Case> cases = {
      {countersPort, "GET", "/metrics?x=1", 200}, {countersPort, "HEAD", "/metrics", 200},
      {countersPort, "GET", "/healthz", 200},     {countersPort, "GET", "/", 404},
      {countersPort, "GET", "/metrics/", 404},    {countersPort, "GET", "/status", 404},
      {countersPort, "POST", "/metrics", 404},    {countersPort, "DELETE", "/healthz", 404},
      {8080, "GET", "/metrics", 404},             {8080, "GET", "/healthz", 404},
  };
  const Response notFound = sitetest::get("/metrics");
  for (const Case& c : cases) {
    const Response r = ask(c.port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.port << " " << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_FALSE(notFound.has("retry-after"));
  EXPECT_EQ(ask(countersPort, "HEAD", "/metrics").body, "");
}

TEST_F(SiteCounters, FailingLoginsMakeItUnhealthy) {
  Site site(dir_.path(), env("not-the-password"));
  const exposition::Scrape before = scrape();
  // Comes before the first page on purpose: with no login tried yet, a wrong password cannot be
  // noticed and the site still counts as healthy.
  EXPECT_EQ(ask(countersPort, "GET", "/healthz").status, 200);
  EXPECT_EQ(sitetest::get("/").status, 500);
  const exposition::Scrape after = scrape();
  // Subtracted without zeroIfAbsent, so the series must be there with 0 from the first scrape; the
  // same goes for "ok" below.
  EXPECT_EQ(after.value("mirovel_db_logins_total{outcome=\"auth_failed\"}") -
                before.value("mirovel_db_logins_total{outcome=\"auth_failed\"}"),
            1);
  EXPECT_EQ(after.value("mirovel_db_logins_total{outcome=\"ok\"}"), 0);
  const Response health = ask(countersPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_TRUE(health.body.starts_with("unhealthy: every database login of the last 30 s failed; last database "
                                      "login auth_failed, "))
      << health.body;
}

// Runs in a directory without templates, not in the one SetUp filled. The process must stay up and
// explain itself on the counters' port, and its metrics must still be served.
TEST_F(SiteCounters, WithoutTemplatesItIsUnhealthy) {
  Workdir empty;
  Site site(empty.path(), env(Cluster::Shared().password()));
  const Response health = ask(countersPort, "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "unhealthy: templates could not be loaded: no template files found in ./web/tpl or ./web/data\n");
  EXPECT_EQ(scrape().value("mirovel_budget_held_bytes"), 0);
}

TEST_F(SiteCounters, APortTakenStillLeavesThePages) {
  // Takes the port before the site starts. SO_REUSEADDR lets bind succeed although connections of
  // an earlier test may linger in TIME_WAIT.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(countersPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux two sockets with SO_REUSEADDR can both bind a port as long as
  // neither listens.
  ASSERT_EQ(::listen(taken, 1), 0);

  Site site(dir_.path(), env(Cluster::Shared().password()));
  EXPECT_EQ(sitetest::get("/").status, 200);
  std::string err;
  // The pages can answer before the message is written, so it is polled for about 2 s.
  for (int i = 0; i < 100 && err.empty(); ++i, std::this_thread::sleep_for(20ms)) err = site.err();
  EXPECT_EQ(err,
            "counters: listen tcp 127.0.0.1:8099: Address already in use; pages are served without /metrics and "
            "/healthz\n");
  ::close(taken);
}

TEST_F(SiteCounters, TellsSystemdWhenReadyAndWhileItServes) {
  // The process ID keeps runs side by side apart, and an abstract name leaves no file behind. It
  // must be bound before the site starts, or the first message would have nowhere to go.
  notifytest::Receiver systemd("@mirovel-site-notify-" + std::to_string(::getpid()));
  ASSERT_TRUE(systemd.bound());
  std::vector<std::string> e = env(Cluster::Shared().password());
  e.push_back("NOTIFY_SOCKET=" + systemd.path());
  // In microseconds, so 0.3 s: short enough to see several pings within the 1 s watched below.
  e.push_back("WATCHDOG_USEC=300000");
  Site site(dir_.path(), e, false);
  EXPECT_EQ(systemd.next(10s), "READY=1");
  // Ready means both listeners serve.
  EXPECT_EQ(sitetest::get("/").status, 200);
  // Does not wait for the port, since waiting would hide a READY=1 sent too early.
  EXPECT_EQ(ask(countersPort, "GET", "/healthz", false).status, 200);
  std::vector<std::string> pings = systemd.during(1s);
  EXPECT_GE(pings.size(), 2u);
  for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");

  // Frozen, it says nothing; thawed, it goes on.
  ::kill(site.pid(), SIGSTOP);
  // Throws away pings that were queued before the stop; otherwise the silence checked next would
  // seem broken.
  systemd.during(50ms);
  EXPECT_EQ(systemd.during(1s), std::vector<std::string>{});
  ::kill(site.pid(), SIGCONT);
  EXPECT_EQ(systemd.next(2s), "WATCHDOG=1");
}

}  // namespace
