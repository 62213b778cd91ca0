// The test cluster itself: what the store's and the site's tests rely on.
#include "support/testpg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

namespace {

// The first call builds the cluster and later calls return the same one, so a table or a stopped
// server left behind by one test is what the next test meets.
testpg::Cluster& cluster() { return testpg::Cluster::Shared(); }

// A blocking login as talmera over TCP, as the site makes it.
std::string loginAsTalmera(const std::string& password) {
  // The password goes between the quotes unescaped. That holds for the letters and digits Cluster
  // generates and for "wrong"; a quote or backslash in it would break the string.
  std::string conninfo = "host=localhost port=5432 user=talmera dbname=talmeraweb sslmode=disable "
                         "gssencmode=disable passfile=/dev/null/none password='" + password + "'";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) == CONNECTION_OK) return "ok";
  return PQerrorMessage(conn.get());
}

// A failed ASSERT in SetUp keeps the test body from running, so without a cluster these tests
// report its error and not a failed login.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster().ok()) << cluster().error(); }
};

TEST_F(ClusterTest, TalmeraLogsInWithItsPasswordOnly) {
  EXPECT_EQ("ok", loginAsTalmera(cluster().password()));
  // The wrong password has to be tried as well: under a trust rule in pg_hba.conf both logins
  // would succeed.
  EXPECT_NE(std::string::npos, loginAsTalmera("wrong").find("password authentication failed"));
}

TEST_F(ClusterTest, ExecReturnsRowsWithNullsAndServerErrors) {
  // Union all promises no order, so order by 1 fixes which row holds the null.
  auto rows = cluster().exec("select 1, null::text union all select 2, 'b' order by 1");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(2u, rows->size());
  EXPECT_EQ("1", (*rows)[0][0]);
  EXPECT_FALSE((*rows)[0][1].has_value());
  EXPECT_EQ("b", (*rows)[1][1]);

  auto bad = cluster().exec("select * from no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(std::string::npos, bad.error().find("no_such_table")) << bad.error();
}

TEST_F(ClusterTest, TalmeraReadsArticlesAndTablesMadeLater) {
  // The superuser makes this table after the cluster was set up, so rights granted only on the
  // tables of that time would not let talmera read it.
  ASSERT_TRUE(cluster().exec("create table later (x int); insert into later values (7)"));
  std::string conninfo = "host=localhost port=5432 user=talmera dbname=talmeraweb sslmode=disable "
                         "gssencmode=disable passfile=/dev/null/none password='" + cluster().password() + "'";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  ASSERT_EQ(CONNECTION_OK, PQstatus(conn.get())) << PQerrorMessage(conn.get());
  for (const char* sql : {"select count(*) from articles", "select x from later"}) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql), &PQclear);
    EXPECT_EQ(PGRES_TUPLES_OK, PQresultStatus(res.get())) << sql << ": " << PQresultErrorMessage(res.get());
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> write(PQexec(conn.get(), "delete from later"), &PQclear);
  EXPECT_EQ(PGRES_FATAL_ERROR, PQresultStatus(write.get()));
  ASSERT_TRUE(cluster().exec("drop table later"));
}

TEST_F(ClusterTest, StopTakesTheServerDownAndStartBringsItBack) {
  // After each step both ways in are tried, TCP as talmera and the unix socket as postgres.
  auto stopped = cluster().stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_NE("ok", loginAsTalmera(cluster().password()));
  EXPECT_FALSE(cluster().exec("select 1"));
  auto started = cluster().start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ("ok", loginAsTalmera(cluster().password()));
  EXPECT_TRUE(cluster().exec("select 1"));
}

TEST(LiteralTest, DoublesQuotes) {
  EXPECT_EQ("'it''s'", testpg::Literal("it's"));
  EXPECT_EQ("''", testpg::Literal(""));
}

}  // namespace
