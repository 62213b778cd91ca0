// The page budget as the site uses it: a Site with a small budget served by
// the real HTTP server in this process, against a real PostgreSQL. Every way
// a page can end gives its share of the budget back, to the byte.

#include "http/server.h"
#include "server/server.h"
#include "server/site.h"
#include "support/http_client.h"
#include "support/testpg.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testpg::Cluster;

constexpr std::size_t MiB = 1u << 20;
constexpr std::size_t budgetBytes = 64 * MiB;

const std::string siteSessions = "select count(*) from pg_stat_activity where usename = 'talmera'";

server::Templates pageTemplates() {
  server::Templates templates;
  templates.set.emplace();
  for (auto [name, text] : {std::pair{"home.html", R"({{define "homeHTML"}}{{range .articles}}[{{.ID}} {{.Content}}]{{end}}{{end}})"},
                            std::pair{"article.html", R"({{define "articleHTML"}}{{.article.ID}}{{end}})"}}) {
    auto parsed = templates.set->parse(name, text);
    EXPECT_TRUE(parsed) << parsed.error().message;
  }
  return templates;
}

// The site on a free port, served by two threads until destroyed.
class Served {
 public:
  explicit Served(std::chrono::seconds writeLimit) : site_(pageTemplates(), budgetBytes) {
    router_ = server::CreateRoutes(site_);
    auto listening = http::Server::listen(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), http::Limits{15s, writeLimit},
        [this](const http::Request& req, http::Reply& reply) { return router_(req, reply); });
    EXPECT_TRUE(listening) << listening.error().message();
    server_.emplace(std::move(*listening));
    port_ = server_->localEndpoint().port();
    thread_ = std::thread([this] { server_->run(2); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
    server_.reset();  // before the site: replies cut off hold shares of its budget
  }
  server::Site& site() { return site_; }
  unsigned short port() const { return port_; }
  testhttp::Response get(const std::string& target, std::chrono::milliseconds wait = 20s) {
    testhttp::Client client(port_);
    auto r = client.roundTrip(testhttp::request("GET", target, "Connection: close\r\n"), false, wait);
    return r ? *r : testhttp::Response{};
  }
  // The budget's held bytes once they are `want`, or after `within` what they are.
  std::size_t heldOnce(std::size_t want, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (site_.budget().held() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return site_.budget().held();
  }

 private:
  server::Site site_;
  http::Router router_;
  std::optional<http::Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A connection that sends a request and then goes: closed, or reset (no
// orderly end, as a reader's crash or a proxy giving up does).
// With `keptAlive`, a first request is answered on the connection before.
void sendAndGo(unsigned short port, const std::string& request, bool reset, bool keptAlive,
               const std::function<void()>& between) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  if (keptAlive) {
    const std::string first = testhttp::request("GET", "/nope");
    ASSERT_EQ(static_cast<ssize_t>(first.size()), ::send(fd, first.data(), first.size(), MSG_NOSIGNAL));
    std::string reply;
    char buf[4096];
    while (reply.find("404 page not found\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the first reply did not come";
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  between();
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd);
}

int sessions(Cluster& db, int want, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto rows = db.exec(siteSessions);
    const int got = rows ? std::stoi(rows->at(0).at(0).value_or("-1")) : -1;
    if (got == want || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(20ms);
  }
}

class Budget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Cluster& db = Cluster::Shared();
    ASSERT_TRUE(db.ok()) << db.error();
    ::setenv("PGPASSWORD", db.password().c_str(), 1);
    ::setenv("TZ", "UTC0", 1);
    // A day of 4,000 articles of 5 KB: a page of 20 MB, more than the
    // sockets on both ends take at once.
    auto loaded = db.exec(
        "delete from articles; insert into articles select i, 'Naslov ' || i, repeat('x', 5000), 'n' || i, "
        "'https://x.ba/' || i, 1, '2024-01-07 10:00:00+00' from generate_series(1, 4000) i");
    ASSERT_TRUE(loaded) << loaded.error();
  }
  Cluster& db = Cluster::Shared();
};

TEST_F(Budget, NoRoomIsA503WithRetryAfter) {
  Served served(15s);
  // Another page holds the whole budget.
  asio::io_context io;
  std::shared_ptr<server::PageBudget::Room> full;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    full = co_await served.site().budget().wait("day holder", 1s);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(full);
  full->settle(budgetBytes);

  const testhttp::Response r = served.get("/1/n1");
  EXPECT_EQ(503, r.status) << r.raw;
  EXPECT_EQ("1", r.header("retry-after"));
  EXPECT_EQ("text/plain; charset=utf-8", r.header("content-type"));
  EXPECT_EQ("server busy: no room yet for this page among the pages in flight; try again shortly\n", r.body);
  EXPECT_EQ(budgetBytes, served.site().budget().held());
  full.reset();
  EXPECT_EQ(0u, served.site().budget().held());
  EXPECT_EQ(200, served.get("/1/n1").status) << "room again once the other page is gone";
}

TEST_F(Budget, EveryWayAPageEndsGivesItsShareBack) {
  // Made, whole: the plain case.
  {
    Served served(15s);
    EXPECT_EQ(200, served.get("/dan/2024-01-07").status);
    EXPECT_EQ(200, served.get("/1/n1").status);
    EXPECT_EQ(404, served.get("/9999/none").status);
    EXPECT_EQ(0u, served.heldOnce(0, 2s));
  }
  // Failed by the database: it does not answer within the write limit.
  {
    Served served(3s);
    testpg::TableLock lock(db);
    ASSERT_TRUE(lock.ok()) << lock.error();
    const testhttp::Response r = served.get("/dan/2024-01-07");
    EXPECT_EQ(503, r.status) << r.raw;
    EXPECT_EQ("the database did not answer the query in time\n", r.body);
    EXPECT_EQ(0u, served.heldOnce(0, 2s)) << "after a page the database failed";
  }
  // Abandoned at the write limit, while waiting for room.
  {
    Served served(2s);
    asio::io_context io;
    std::shared_ptr<server::PageBudget::Room> full;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      full = co_await served.site().budget().wait("day holder", 1s);
    }, asio::detached);
    io.run();
    ASSERT_TRUE(full);
    full->settle(budgetBytes);
    testhttp::Client client(served.port());
    ASSERT_TRUE(client.send(testhttp::request("GET", "/1/n1")));
    EXPECT_TRUE(client.closedWithin(5s)) << "cut off at the write limit";
    EXPECT_EQ(budgetBytes, served.heldOnce(budgetBytes, 2s)) << "after a page abandoned at the write limit";
    full.reset();
    EXPECT_EQ(0u, served.site().budget().held());
  }
  // Half written to a reader that stops reading.
  {
    Served served(2s);
    const testhttp::Response whole = served.get("/dan/2024-01-07");
    EXPECT_EQ(200, whole.status);
    testhttp::Client client(served.port());
    ASSERT_TRUE(client.send(testhttp::request("GET", "/dan/2024-01-07")));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (served.site().budget().held() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(0u, served.site().budget().held()) << "the page holds its share while it is written";
    EXPECT_EQ(0u, served.heldOnce(0, 6s)) << "after a page half written to a reader that stopped reading";
    EXPECT_LT(client.readAll(2s).size(), whole.raw.size()) << "the reply was cut off, not written whole";
  }
}

TEST_F(Budget, AReaderThatGoesStopsItsPage) {
  const struct {
    const char* name;
    bool reset;      // a reset rather than an orderly close
    bool keptAlive;  // on a connection that had a reply before
  } cases[] = {{"closed", false, false}, {"reset", true, false}, {"closed after a reply", false, true},
               {"reset after a reply", true, true}};
  for (const auto& c : cases) {
    Served served(15s);
    testpg::TableLock lock(db);
    ASSERT_TRUE(lock.ok()) << lock.error();
    int waiting = -1;
    sendAndGo(served.port(), testhttp::request("GET", "/dan/2024-01-07"), c.reset, c.keptAlive,
              [&] { waiting = sessions(db, 1, 5s); });
    ASSERT_EQ(1, waiting) << c.name << ": the page's statement waits for the lock";
    // Well before the write limit: the reader is gone, so is its work.
    EXPECT_EQ(0, sessions(db, 0, 3s)) << c.name << ": its statement was not ended";
    EXPECT_EQ(0u, served.heldOnce(0, 1s)) << c.name << ": its share of the budget was not given back";
  }
}

// Out of descriptors, a page's reply names that, not a failed name lookup.
TEST_F(Budget, OutOfDescriptorsThePageSaysSo) {
#ifdef WEB_VPTR_CHECKED
  GTEST_SKIP() << "the sanitizer's vptr check needs free descriptors; the normal build runs this";
#endif
  Served served(15s);
  EXPECT_EQ(200, served.get("/1/n1").status);
  // A small limit for this test, so that filling it is quick.
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit small = saved;
  small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &small));
  std::vector<int> held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
    if (held.size() > 1'000'000) break;
  }
  ASSERT_EQ(EMFILE, errno);
  // Room for the reader's socket and the one the server accepts, no more.
  for (int i = 0; i < 2; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  const testhttp::Response r = served.get("/2/n2");
  for (int fd : held) ::close(fd);
  EXPECT_EQ(500, r.status) << r.raw;
  EXPECT_NE(std::string::npos, r.body.find("Too many open files")) << r.body;
  EXPECT_EQ(std::string::npos, r.body.find("translate host name")) << r.body;
  EXPECT_EQ(0u, served.heldOnce(0, 2s));
  EXPECT_EQ(200, served.get("/2/n2").status) << "served again once descriptors are free";
}

}  // namespace
