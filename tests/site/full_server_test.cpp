// A database at its connection limit: pages wait for a free connection
// instead of failing, the real binary against a real PostgreSQL.

#include "site_harness.h"
#include "support/testpg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace sitetest {
namespace {

using testpg::Cluster;

// Lowers the shared PostgreSQL to ten connections, occupies five, and asks the site for 40 home
// pages at once. Each page must arrive whole, and the server's log must show a refused login, or
// the test would have proved nothing. The order matters: settings, restart, held sessions, and
// only then the site. The templates print bare article numbers, so a whole home page is just
// "[1]".
constexpr std::string_view listing =
    R"({{define "homeHTML"}}{{range .articles}}[{{.ID}}]{{end}}{{end}})";
constexpr std::string_view articlePage = R"({{define "articleHTML"}}{{.article.ID}}{{end}})";

std::string serverLog() {
  std::ifstream in(Cluster::Shared().dir() + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FullServer, FortyHomePagesAtOnceAreAllServedBelowTenConnections) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  for (const char* setting : {"alter system set max_connections = 10",
                              "alter system set superuser_reserved_connections = 2"}) {
    auto set = db.exec(setting);
    ASSERT_TRUE(set) << set.error();
  }
  // PostgreSQL takes max_connections only at start, so a reload would not do.
  auto stopped = db.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  auto started = db.start();
  ASSERT_TRUE(started) << started.error();
  auto limit = db.exec("show max_connections");
  ASSERT_TRUE(limit) << limit.error();
  ASSERT_EQ("10", (*limit)[0][0]);
  ASSERT_TRUE(db.exec("insert into articles values (1, 'Danas', '<p>upravo objavljeno</p>', 'danas', "
                      "'https://x.ba/1', 1, now())"));

  // Five sessions of the superuser stay open, so that of the eight slots the
  // site's role may use, three are left for 40 pages.
  const std::string conninfo = "host='" + db.dir() + "' port=5432 user=postgres dbname=talmeraweb";
  // PQfinish also has to free a connection that failed, so each goes under its owner before its
  // status is checked.
  std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> held;
  for (int i = 0; i < 5; ++i) {
    held.emplace_back(PQconnectdb(conninfo.c_str()), &PQfinish);
    ASSERT_EQ(CONNECTION_OK, PQstatus(held.back().get())) << PQerrorMessage(held.back().get());
  }

  Workdir dir;
  dir.write("web/tpl/home.html", listing);
  dir.write("web/tpl/article.html", articlePage);
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});
  // Refusals logged before this point, by the site's start or by earlier tests, must not count.
  const std::size_t logBefore = serverLog().size();

  std::vector<Response> replies(40);
  std::vector<std::thread> readers;
  // The vector already has its 40 elements, so the references stay valid and each thread writes
  // only its own.
  for (auto& reply : replies) readers.emplace_back([&reply] { reply = get("/"); });
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(200, replies[i].status) << i << ": " << replies[i].body;
    EXPECT_EQ("[1]", replies[i].body) << i;
  }
  // The server words a refusal in two ways: every slot taken, or only the reserved ones left.
  const std::string log = serverLog().substr(logBefore);
  EXPECT_TRUE(log.find("too many clients") != std::string::npos ||
              log.find("remaining connection slots") != std::string::npos)
      << "the server never refused a login, so nothing was waited for";
}

}  // namespace
}  // namespace sitetest
