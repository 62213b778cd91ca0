// A database that stalls: a table locked for longer than the write limit and
// a server that takes no logins. Every reader gets the error reply before
// the write limit, and no session of the site outlives its request; the real
// binary against a real PostgreSQL.

#include "site_harness.h"
#include "support/testpg.h"

#include <gtest/gtest.h>

#include <thread>

namespace sitetest {
namespace {

using namespace std::chrono_literals;
using testpg::Cluster;

constexpr std::string_view listing =
    R"({{define "homeHTML"}}{{range .articles}}[{{.ID}}]{{end}}{{end}})";
constexpr std::string_view articlePage = R"({{define "articleHTML"}}{{.article.ID}}{{end}})";

// The count `sql` answers, asked again until it is `want` or `within` passes;
// the last answer (-1 where the server did not answer).
int pollCount(Cluster& db, const std::string& sql, int want, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto rows = db.exec(sql);
    const int got = rows ? std::stoi(rows->at(0).at(0).value_or("-1")) : -1;
    if (got == want || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(50ms);
  }
}

const std::string siteSessions = "select count(*) from pg_stat_activity where usename = 'talmera'";

TEST(Stall, EveryReaderGetsTheErrorReplyInTimeAndNoSessionOutlivesItsRequest) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db.exec("delete from articles; insert into articles values (1, 'Danas', '<p>upravo objavljeno</p>', "
                      "'danas', 'https://x.ba/1', 1, '2024-01-07 10:00:00+00')"));
  Workdir dir;
  dir.write("web/tpl/home.html", listing);
  dir.write("web/tpl/article.html", articlePage);
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});
  // Each page once before the stall: the page budget then knows what each
  // needs, and lets all of their readers through to the database at once
  // (the first request of a page not seen yet goes alone).
  for (const char* target : {"/", "/dan/2024-01-07", "/1/danas"}) {
    ASSERT_EQ(200, get(target).status) << target << ": the site serves before the stall";
  }

  // Readers whose statements wait for the lock, one per page kind and more.
  const std::vector<std::string> waitForLock = {"/", "/dan/2024-01-07", "/1/danas", "/",
                                                "/dan/2024-01-07", "/1/danas", "/1/danas", "/"};
  // Readers whose logins the stopped server never answers.
  const std::vector<std::string> waitForLogin = {"/", "/dan/2024-01-07", "/1/danas"};
  std::vector<Response> lockReplies(waitForLock.size()), loginReplies(waitForLogin.size());
  std::vector<std::thread> readers;
  int waiting = -1;
  int left = -1;
  {
    testpg::TableLock lock(db);
    ASSERT_TRUE(lock.ok()) << lock.error();
    for (std::size_t i = 0; i < waitForLock.size(); ++i) {
      readers.emplace_back([&, i] { lockReplies[i] = get(waitForLock[i]); });
    }
    const int all = static_cast<int>(waitForLock.size());
    waiting = pollCount(db, siteSessions + " and wait_event_type = 'Lock'", all, 10s);
    {
      testpg::PausedServer paused(db);
      EXPECT_TRUE(paused.ok()) << "cannot stop the server's main process " << db.serverPid();
      for (std::size_t i = 0; i < waitForLogin.size(); ++i) {
        readers.emplace_back([&, i] { loginReplies[i] = get(waitForLogin[i]); });
      }
      // The write limit passes once for all of them.
      for (auto& reader : readers) reader.join();
    }
    // With the table still locked, no session is left to wait for it.
    left = pollCount(db, siteSessions, 0, 5s);
  }
  EXPECT_EQ(static_cast<int>(waitForLock.size()), waiting) << "every statement reached the lock";
  EXPECT_EQ(0, left) << "sessions of the site outlived their requests";

  struct Group {
    const char* wait;
    const std::vector<std::string>& targets;
    const std::vector<Response>& replies;
    std::string text;
  };
  const Group groups[] = {
      {"lock", waitForLock, lockReplies, "the database did not answer the query in time\n"},
      {"login", waitForLogin, loginReplies, "the database did not answer the login in time\n"},
  };
  for (const auto& g : groups) {
    for (std::size_t i = 0; i < g.replies.size(); ++i) {
      const Response& r = g.replies[i];
      EXPECT_EQ(503, r.status) << g.wait << " " << g.targets[i] << ": " << r.raw;
      EXPECT_EQ(g.text, r.body) << g.wait << " " << g.targets[i];
      EXPECT_EQ("text/plain; charset=utf-8", r.header("content-type")) << g.wait << " " << g.targets[i];
    }
  }
  // The stall over, pages are served again.
  EXPECT_EQ(200, get("/1/danas").status);
}

}  // namespace
}  // namespace sitetest
