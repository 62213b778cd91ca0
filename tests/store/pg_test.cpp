// The asynchronous PostgreSQL layer against a real server.
#include "pg/connection.h"
#include "pg/detail/clear_text.h"
#include "pg/detail/one_write.h"
#include "fake_server.h"
#include "run.h"
#include "support/testpg.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <thread>
#include <limits>

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;
using storetest::RunAwait;
using storetest::TalmeraSettings;

using Outcome = std::expected<pg::Result, pg::Error>;

// sql is kept as a bare pointer, so its text must live until the coroutine ends. params is taken
// by value and moves into the coroutine's frame, so a caller may pass temporaries. conn is a
// reference and must outlive the wait.
asio::awaitable<Outcome> execute(pg::Connection& conn, const char* sql, std::vector<std::string> params = {}) {
  auto out = co_await conn.execute(sql, params);
  co_return out;
}

// Runs each statement in turn on one connection and returns the outcomes.
asio::awaitable<std::vector<Outcome>> executeAll(pg::Connection& conn, std::vector<std::string> statements) {
  // Each statement is awaited before the next is sent, and a failure is stored like any other
  // outcome without ending the loop. So outcomes[i] belongs to statements[i], and a later
  // statement shows what an earlier failure left behind on the connection.
  std::vector<Outcome> outcomes;
  for (const auto& sql : statements) {
    auto out = co_await conn.execute(sql.c_str(), {});
    outcomes.push_back(std::move(out));
  }
  co_return outcomes;
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests need no check of their
// own that the shared cluster came up. GoogleTest builds a new fixture for each test, which gives
// each its own io_context.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster().ok()) << cluster().error(); }
  static testpg::Cluster& cluster() { return testpg::Cluster::Shared(); }

  // The connection is local and gone when this returns, so callers read the result after its
  // connection has been destroyed. Tests that need the same session twice make their own
  // connection instead.
  Outcome one(const char* sql, std::vector<std::string> params = {}) {
    pg::Connection conn(io.get_executor(), TalmeraSettings());
    return RunAwait(io, execute(conn, sql, std::move(params)));
  }

  // Connections in the tests are locals built on this executor. As a fixture member, io is
  // destroyed after them.
  asio::io_context io;
};

TEST_F(PgTest, TimestampsAsTheServerWritesThemInEachZone) {
  struct Case {
    const char* zone;
    const char* value;
    pg::Timestamp want;
  };
  // utc is the time of day in UTC, not the local time that the SQL literal shows. For
  // '15:04:05+01' in Sarajevo the instant is 14:04:05 and the offset 1h; in July, with +02, it is
  // 13:04:05 and 2h.
  auto at = [](sys_days day, microseconds utc, seconds offset) {
    return pg::Timestamp{sys_time<microseconds>(day) + utc, offset};
  };
  // The rows cover offsets with half hours and, for New York in 1880, with seconds (local mean
  // time). Years before Christ shift by one, because chrono has a year 0: 44 BC is year(-43) and
  // 500 BC is year(-499). A plain timestamp carries no zone, so its offset is 0 even in a Tokyo
  // session.
  const Case cases[] = {
      {"UTC", "'2024-01-07 15:04:05+00'::timestamptz", at(2024y / 1 / 7, 15h + 4min + 5s, 0s)},
      {"Europe/Sarajevo", "'2024-01-07 15:04:05+01'::timestamptz", at(2024y / 1 / 7, 14h + 4min + 5s, 1h)},
      {"Europe/Sarajevo", "'2024-07-07 15:04:05+02'::timestamptz", at(2024y / 7 / 7, 13h + 4min + 5s, 2h)},
      {"Asia/Kolkata", "'2024-01-07 10:04:05.25+00'::timestamptz",
       at(2024y / 1 / 7, 10h + 4min + 5s + 250ms, 5h + 30min)},
      {"America/New_York", "'1880-06-01 12:00:00+00'::timestamptz", at(1880y / 6 / 1, 12h, -(4h + 56min + 2s))},
      {"UTC", "'12024-03-01 00:00:00+00'::timestamptz", at(year(12024) / 3 / 1, 0h, 0s)},
      {"UTC", "'0044-03-15 12:00:00+00 BC'::timestamptz", at(year(-43) / 3 / 15, 12h, 0s)},
      {"Asia/Tokyo", "'2024-01-07 15:04:05.123456'::timestamp", at(2024y / 1 / 7, 15h + 4min + 5s + 123456us, 0s)},
      {"UTC", "'0500-01-01 00:00:00 BC'::timestamp", at(year(-499) / 1 / 1, 0h, 0s)},
  };
  for (const auto& c : cases) {
    // The zone is a setting of the session given at login, so each case needs a connection of its
    // own.
    pg::Connection conn(io.get_executor(),
                        TalmeraSettings({{"options", std::string("-c datestyle=ISO,MDY -c timezone=") + c.zone}}));
    // execute() keeps just the pointer, so the string is a named local that lives past RunAwait.
    std::string sql = std::string("select ") + c.value;
    auto out = RunAwait(io, execute(conn, sql.c_str()));
    ASSERT_TRUE(out) << c.value << ": " << out.error().text;
    auto got = out->time(0, 0);
    ASSERT_TRUE(got) << c.zone << " " << c.value << ": " << got.error().text;
    // Instant and offset are compared apart: the same instant written in another zone would pass
    // the first check and fail the second.
    EXPECT_EQ(c.want.instant, got->instant) << c.zone << " " << c.value;
    EXPECT_EQ(c.want.offset, got->offset) << c.zone << " " << c.value;
  }
}

TEST_F(PgTest, UnreadableValuesFailTheirColumn) {
  // The query as a whole succeeds; it is the typed read of a single cell that fails. The
  // infinities have no point in time, 1.5 is no whole number, and the two bigints are the
  // outermost values that int64 can hold.
  auto out = one(
      "select 'infinity'::timestamptz, null::timestamptz, 'abc'::text, null::text, 1.5::numeric, "
      "9223372036854775807::bigint, (-9223372036854775808)::bigint, 7::int2, ''::text, '-infinity'::timestamp");
  ASSERT_TRUE(out) << out.error().text;
  const pg::Result& r = *out;
  EXPECT_FALSE(r.time(0, 0));
  EXPECT_FALSE(r.time(0, 1));
  EXPECT_FALSE(r.time(0, 2));
  EXPECT_FALSE(r.text(0, 3));
  EXPECT_FALSE(r.int64(0, 4));
  EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), r.int64(0, 5));
  EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), r.int64(0, 6));
  EXPECT_EQ(7, r.int64(0, 7));
  // An empty string is a value and reads as one, unlike the NULL in column 3, which fails.
  EXPECT_EQ("", r.text(0, 8));
  EXPECT_FALSE(r.time(0, 9));
  EXPECT_FALSE(r.int64(0, 2));
  // The result has one row, so row 1 lies past the end; the read reports an error just as an
  // unreadable value does.
  EXPECT_FALSE(r.text(1, 0)) << "no second row";
  auto nullText = r.text(0, 3);
  ASSERT_FALSE(nullText);
  // Failures to read a cell have a stage of their own, which tells them apart from errors in
  // connecting, preparing or running.
  EXPECT_EQ(pg::Stage::Read, nullText.error().stage);
  EXPECT_NE(std::string::npos, nullText.error().text.find("NULL")) << nullText.error().text;
}

TEST_F(PgTest, ParametersTravelAsTextAndComeBackUnchanged) {
  // The value mixes quotes, a statement end, an SQL comment, a backslash, two-byte UTF-8 letters
  // and control characters. Any quoting or splicing into the SQL on the way would change it or run
  // part of it.
  const std::string tricky = "it's a \"test\"; drop table articles; -- \\ \xc4\x8d\xc4\x87 \t\r\n end";
  auto out = one("select $1::text, $2::bigint + 1, length($1)", {tricky, "-42"});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(tricky, out->text(0, 0));
  // The parameter is the text "-42"; the cast in the SQL makes it a number on the server, and -42
  // + 1 is -41.
  EXPECT_EQ(-41, out->int64(0, 1));
  // Counting the rows fails if the table named inside the parameter has been dropped.
  EXPECT_TRUE(cluster().exec("select count(*) from articles"));
}

// Unlike executeEach() below, this takes ready-made statements, so each can have parameters of its
// own.
asio::awaitable<std::vector<Outcome>> executeStatements(pg::Connection& conn, std::vector<pg::Statement> statements) {
  auto out = co_await conn.executeEach(statements);
  co_return out;
}

TEST_F(PgTest, AParameterWithANulFailsWholeInsteadOfBeingCutShort) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  // The length is given because the constructor from a bare literal would stop at the NUL and
  // yield just "slug". The 13 bytes are 4 for "slug", 1 for the NUL and 8 for "anything".
  const std::string cut("slug\0anything", 13);
  const std::vector<std::string> withNul = {"1", cut};
  const std::vector<std::string> plain = {"1", "slug"};
  auto outcomes = RunAwait(io, executeStatements(conn, {{"select $1::bigint, $2::text", withNul},
                                                        {"select $1::bigint, $2::text", plain}}));
  ASSERT_EQ(2u, outcomes.size());
  // Should the statement run after all, the message prints the value that the server got, which
  // shows where it was cut.
  ASSERT_FALSE(outcomes[0]) << "ran with " << *outcomes[0]->text(0, 1);
  EXPECT_EQ(pg::Stage::Run, outcomes[0].error().stage);
  // The error names the parameter as the SQL does, counting from 1: the second element of withNul
  // is $2.
  EXPECT_NE(std::string::npos, outcomes[0].error().text.find("$2 holds a NUL")) << outcomes[0].error().text;
  // The statement beside it in the same batch still runs and gets its own outcome in its own
  // place.
  ASSERT_TRUE(outcomes[1]) << outcomes[1].error().text;
  EXPECT_EQ("slug", outcomes[1]->text(0, 1));

  // Here the refused statement is the only one, on a connection that has not logged in yet, so the
  // check on parameters has to come before the login.
  pg::Connection unopened(io.get_executor(), TalmeraSettings());
  EXPECT_FALSE(RunAwait(io, execute(unopened, "select $1::text", {cut})));
  EXPECT_FALSE(unopened.connected()) << "nothing to send, so no login";
}

TEST_F(PgTest, PrepareAndRunFailuresAreToldApartAndTheConnectionGoesOn) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  // random() is volatile, so the planner cannot work out the division beforehand; the zero divisor
  // appears when the statement is executed. The missing table is noticed earlier, while the
  // statement is being prepared.
  auto outcomes = RunAwait(io, executeAll(conn, {"select pg_backend_pid()", "select * from no_such_table",
                                            "select 1 / (random() * 0)::int", "select pg_backend_pid()"}));
  ASSERT_EQ(4u, outcomes.size());
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().text;

  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(pg::Stage::Prepare, outcomes[1].error().stage);
  EXPECT_EQ("relation \"no_such_table\" does not exist", outcomes[1].error().text);
  EXPECT_EQ("42P01", outcomes[1].error().sqlstate);

  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(pg::Stage::Run, outcomes[2].error().stage);
  EXPECT_EQ("division by zero", outcomes[2].error().text);

  ASSERT_TRUE(outcomes[3]) << outcomes[3].error().text;
  // Equal backend process ids before and after the two failures prove that no new login took place
  // in between.
  EXPECT_EQ(outcomes[0]->int64(0, 0), outcomes[3]->int64(0, 0)) << "the same server connection";
}

asio::awaitable<std::vector<Outcome>> executeEach(pg::Connection& conn, std::vector<std::string> sqls,
                                                  std::vector<std::string> params) {
  std::vector<pg::Statement> statements;
  // The loop goes by reference so that c_str() points into sqls, which stays in the coroutine's
  // frame across the wait. A copy made per turn would be gone before the statements are sent.
  // Every statement gets the same params.
  for (const auto& sql : sqls) statements.push_back({sql.c_str(), params});
  auto out = co_await conn.executeEach(statements);
  co_return out;
}

TEST_F(PgTest, StatementsOfOneRoundTripStandOnTheirOwn) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  // Each statement mentions $1 because all share one parameter list, and the server rejects a
  // parameter that a statement does not declare. With $1 = 1 the second divides 10 by 1 - 1 = 0
  // while running, and the third gives 1 + 1 = 2. The first and last name things that do not exist
  // and fail in preparing.
  auto outcomes = RunAwait(io, executeEach(conn,
                                           {"select * from no_such_table where $1::int > 0",
                                            "select 10 / ($1::int - 1)", "select $1::int + 1",
                                            "select no_such_column from pg_class where $1::int > 0"},
                                           {"1"}));
  ASSERT_EQ(4u, outcomes.size());
  ASSERT_FALSE(outcomes[0]);
  EXPECT_EQ(pg::Stage::Prepare, outcomes[0].error().stage);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(pg::Stage::Run, outcomes[1].error().stage);
  EXPECT_EQ("division by zero", outcomes[1].error().text);
  ASSERT_TRUE(outcomes[2]) << outcomes[2].error().text;
  EXPECT_EQ(2, outcomes[2]->int64(0, 0));
  ASSERT_FALSE(outcomes[3]);
  EXPECT_EQ(pg::Stage::Prepare, outcomes[3].error().stage);
  EXPECT_TRUE(RunAwait(io, execute(conn, "select 1"))) << "the connection is ready for more";
}

TEST_F(PgTest, ADateStyleOtherThanIsoIsSetBackBeforeTheFirstStatement) {
  // With SQL,DMY the server would write 7 January 2024 as 07/01/2024, where day and month cannot
  // be told apart without knowing the style. The parameter itself is in ISO form, which the server
  // reads alike under either style.
  pg::Connection conn(io.get_executor(), TalmeraSettings({{"options", "-c datestyle=SQL,DMY"}}));
  auto outcomes = RunAwait(io, executeEach(conn,
                                           {"select $1::timestamptz", "select * from no_such_table",
                                            "select $1::timestamptz"},
                                           {"2024-01-07 15:04:05+00"}));
  ASSERT_EQ(3u, outcomes.size());
  // The statements on both sides of the failing one are checked, so the restored style must hold
  // for the first and also survive an error within the batch.
  for (int i : {0, 2}) {
    ASSERT_TRUE(outcomes[i]) << outcomes[i].error().text;
    auto time = outcomes[i]->time(0, 0);
    EXPECT_TRUE(time) << *outcomes[i]->text(0, 0);
  }
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(pg::Stage::Prepare, outcomes[1].error().stage);
}

TEST_F(PgTest, AParameterOfTheWrongTypeFailsTheRun) {
  // $1 has no cast; the server infers an integer from the comparison with 5, so preparing
  // succeeds. "five" is converted when the values are bound, which counts as running.
  auto out = one("select 1 where 5 = $1", {"five"});
  ASSERT_FALSE(out);
  EXPECT_EQ(pg::Stage::Run, out.error().stage);
  EXPECT_NE(std::string::npos, out.error().text.find("invalid input syntax")) << out.error().text;
}

TEST_F(PgTest, ManyMegabytesAreReadWhole) {
  // 'ab' and a line feed are 3 bytes, and 3,000,000 repeats make the 9,000,000 checked below. That
  // is far more than one read from a socket brings, so the result has to be gathered over many
  // waits; the checks of both ends would show lost or shifted bytes.
  auto out = one("select repeat('ab' || chr(10), 3000000), 1");
  ASSERT_TRUE(out) << out.error().text;
  auto text = out->text(0, 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(9000000u, text->size());
  EXPECT_EQ("ab\nab\n", text->substr(0, 6));
  EXPECT_EQ("ab\n", text->substr(text->size() - 3));
}

TEST_F(PgTest, NothingIsContactedBeforeTheFirstStatement) {
  // Port 0 lets the kernel choose a free port, which is read back below for the conninfo.
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Without this, accept() below would wait for a client that is not supposed to come.
  listener.non_blocking(true);
  const auto port = std::to_string(listener.local_endpoint().port());
  pg::Settings settings;
  settings.conninfo = "host=127.0.0.1 port=" + port + " user=talmera dbname=talmeraweb sslmode=disable";
  {
    // Building a connection, asking for its state and closing it must all work without a login.
    // The block ends before the check, so the destructor is covered too.
    pg::Connection conn(io.get_executor(), settings);
    EXPECT_FALSE(conn.connected());
    conn.close();
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket peer(io);
  listener.accept(peer, ec);
  // A client that had connected would be waiting in the backlog and accept() would succeed;
  // would_block means that the backlog is empty.
  EXPECT_EQ(asio::error::would_block, ec) << "a connection arrived";
}

TEST_F(PgTest, ConnectFailuresCarryLibpqsOrTheServersText) {
  struct Case {
    const char* name;
    pg::Settings settings;
    const char* expected;
  };
  pg::Settings refused;
  // The test counts on nothing listening on port 1, so the loopback interface refuses at once.
  refused.conninfo = "host=127.0.0.1 port=1 user=talmera dbname=talmeraweb sslmode=disable";
  std::vector<Case> cases = {
      {"nothing listening", refused, "Connection refused"},
      {"wrong password", TalmeraSettings({{"password", "wrong"}}), "password authentication failed for user \"talmera\""},
      {"no password", TalmeraSettings({{"password", ""}}), "no password supplied"},
      {"no such database", TalmeraSettings({{"dbname", "nodb"}}), "database \"nodb\" does not exist"},
  };
  for (auto& c : cases) {
    pg::Connection conn(io.get_executor(), c.settings);
    auto out = RunAwait(io, execute(conn, "select 1"));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(pg::Stage::Connect, out.error().stage) << c.name;
    EXPECT_NE(std::string::npos, out.error().text.find(c.expected)) << c.name << ": " << out.error().text;
    // libpq ends its messages with a line feed; the error's text must come without it.
    EXPECT_FALSE(out.error().text.ends_with("\n")) << c.name;
    EXPECT_FALSE(conn.connected()) << c.name;
    // A failed login leaves the connection unconnected but not finished: finished() is for
    // connections that have been abandoned or closed for good.
    EXPECT_FALSE(conn.finished()) << c.name;
  }
}

TEST_F(PgTest, TheSocketIsFollowedWhenLibpqMovesToTheNextAddress) {
  // 127.0.0.2 refuses (the server listens on 127.0.0.1 only), so libpq
  // closes that socket and opens another for the second host.
  // With a connect timeout each address gets its own limit.
  for (const milliseconds limit : {0ms, 5000ms}) {
    // libpq tries the hosts from left to right on a single PGconn. Waiting on the first socket's
    // descriptor after the switch would miss the second login's events.
    pg::Settings settings = TalmeraSettings({{"host", "127.0.0.2,127.0.0.1"}});
    settings.connectTimeout = limit;
    pg::Connection conn(io.get_executor(), settings);
    auto out = RunAwait(io, execute(conn, "select inet_server_addr()::text"));
    ASSERT_TRUE(out) << limit.count() << " ms: " << out.error().text;
    // The server reports the address it was reached on, which proves that the second host
    // answered. The cast from inet to text appends the /32.
    EXPECT_EQ("127.0.0.1/32", out->text(0, 0));
    // A second statement checks that the socket is still the right one after the login is over.
    auto again = RunAwait(io, execute(conn, "select 2"));
    ASSERT_TRUE(again) << limit.count() << " ms: " << again.error().text;
  }
}

// A server whose connections the kernel's backlog accepts and nobody answers.
struct SilentServer {
  // Giving the acceptor an endpoint opens, binds and listens at once. The kernel completes the TCP
  // handshake by itself, so a client gets as far as sending its login and then waits for a reply.
  explicit SilentServer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // Settings for it; 0ms is no connect timeout.
  pg::Settings settings(milliseconds connectTimeout = 0ms) const {
    pg::Settings s;
    s.conninfo = "host=127.0.0.1 port=" + std::to_string(acceptor.local_endpoint().port()) +
                 " user=talmera dbname=talmeraweb sslmode=disable";
    s.connectTimeout = connectTimeout;
    return s;
  }

  // It must stay open while a client waits: closing it would reset the connections in its backlog
  // and turn the silence into an error.
  asio::ip::tcp::acceptor acceptor;
};

TEST_F(PgTest, ASilentServerRunsIntoTheConnectTimeout) {
  SilentServer silent(io);
  pg::Connection conn(io.get_executor(), silent.settings(300ms));
  // Nothing else would end this wait, as the peer stays silent and no deadline is set.
  auto out = RunAwait(io, execute(conn, "select 1"));
  ASSERT_FALSE(out);
  EXPECT_EQ("timeout expired", out.error().text);
  EXPECT_FALSE(conn.connected());
  EXPECT_FALSE(conn.finished()) << "a timeout is a failed attempt, not an abandoned connection";
}

// Runs sql on conn under a cancellation signal that fires after delay.
Outcome executeCancelledAfter(asio::io_context& io, pg::Connection& conn, const char* sql, milliseconds delay) {
  // The handlers below capture these locals by reference. That works because io.run() returns when
  // no handler is left to call.
  asio::cancellation_signal signal;
  asio::steady_timer timer(io, delay);
  // A coroutine started by co_spawn reacts to terminal cancellation by default and ignores the
  // weaker kinds. The handler does not look at the error code, so it also emits when the timer is
  // cancelled below; by then the statement has completed and nothing waits on the signal.
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  std::optional<Outcome> out;
  asio::co_spawn(io, execute(conn, sql),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Outcome o) {
                   // If an exception ended the coroutine, o holds no real outcome, so out stays
                   // empty and the function reports that below.
                   if (!e) out.emplace(std::move(o));
                   // Without this, a statement that ends early would keep io.run() waiting for the
                   // rest of the delay.
                   timer.cancel();
                 }));
  // An io_context that has run out of work counts as stopped, and run() would return at once.
  // Tests call this after earlier runs on the same io.
  io.restart();
  io.run();
  // The caller can recognise this text: a cancelled statement has to return an error of its own,
  // not throw.
  if (!out) return std::unexpected(pg::Error{pg::Stage::Run, "the coroutine threw", {}});
  return std::move(*out);
}

TEST_F(PgTest, ACancelledWaitAbandonsTheConnection) {
  SilentServer silent(io);
  const pg::Settings silentSettings = silent.settings();
  // The 20s limit, like pg_sleep(20), is twice the 10s allowed below, so neither can end the wait
  // in time; the cancellation at 200ms has to.
  const pg::Settings limited = silent.settings(20s);
  struct Case {
    const char* name;
    pg::Settings settings;
    const char* sql;
  };
  const Case cases[] = {
      {"while running", TalmeraSettings(), "select pg_sleep(20)"},
      {"while connecting", silentSettings, "select 1"},
      {"while connecting with a time limit", limited, "select 1"},
  };
  for (const auto& c : cases) {
    pg::Connection conn(io.get_executor(), c.settings);
    const auto started = steady_clock::now();
    auto out = executeCancelledAfter(io, conn, c.sql, 200ms);
    EXPECT_LT(steady_clock::now() - started, 10s) << c.name;
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE("the coroutine threw", out.error().text) << c.name;
    EXPECT_TRUE(conn.finished()) << c.name;
    EXPECT_FALSE(conn.connected()) << c.name;

    // Every later statement fails at once, without waiting for anything.
    auto later = RunAwait(io, execute(conn, "select 1"));
    ASSERT_FALSE(later) << c.name;
    // The connection remembers why it was abandoned and gives that same text to later statements.
    EXPECT_EQ(conn.finishedError().text, later.error().text) << c.name;
  }
}

TEST_F(PgTest, ADeadlineEndsTheWaitInProgressAndEveryLaterStatement) {
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  pg::Settings silentSettings;
  silentSettings.conninfo = "host=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port()) +
                            " user=talmera dbname=talmeraweb sslmode=disable";
  pg::Settings limited = silentSettings;
  // This limit is much longer than the 300ms deadline, so the shorter of the two has to win and
  // its message has to appear, not the connect timeout's.
  limited.connectTimeout = 20s;
  const std::string login = "the database did not answer the login in time";
  const std::string query = "the database did not answer the query in time";
  struct Case {
    const char* name;
    pg::Settings settings;
    const char* sql;
    milliseconds after;  // from now to the deadline
    std::string text;
  };
  // The deadline also covers the login. In the last case it has passed 1ms before the connection
  // is used, so even a server that would answer yields the login's message.
  const Case cases[] = {
      {"while running", TalmeraSettings(), "select pg_sleep(20)", 300ms, query},
      {"while connecting", silentSettings, "select 1", 300ms, login},
      {"while connecting with a longer time limit", limited, "select 1", 300ms, login},
      {"passed before the first statement", TalmeraSettings(), "select 1", -1ms, login},
  };
  for (const auto& c : cases) {
    pg::Connection conn(io.get_executor(), c.settings);
    const auto started = steady_clock::now();
    // The deadline is a point in time, not a span for each statement, so it is set once and still
    // holds for the later statement below.
    conn.setDeadline(started + c.after);
    auto out = RunAwait(io, execute(conn, c.sql));
    EXPECT_LT(steady_clock::now() - started, 10s) << c.name;
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(c.text, out.error().text) << c.name;
    // Both sides are truth values: the login's text must go with the Connect stage, and the
    // query's text with another. While running, it is false == false.
    EXPECT_EQ(c.text == login, out.error().stage == pg::Stage::Connect) << c.name;
    EXPECT_TRUE(out.error().timedOut) << c.name;
    EXPECT_TRUE(conn.finished()) << c.name;
    EXPECT_FALSE(conn.connected()) << c.name;

    auto later = RunAwait(io, execute(conn, "select 1"));
    ASSERT_FALSE(later) << c.name;
    // The whole error is compared here, including the time-out flag, which must survive into later
    // statements.
    EXPECT_EQ(conn.finishedError(), later.error()) << c.name;
    EXPECT_TRUE(later.error().timedOut) << c.name;
  }
}

// Two statements under a deadline moved between them, then close(), which
// also ends the deadline's wait.
asio::awaitable<std::vector<Outcome>> twoUnderDeadlines(pg::Connection& conn) {
  std::vector<Outcome> outcomes;
  conn.setDeadline(steady_clock::now() + 1h);
  auto first = co_await conn.execute("select 1", {});
  outcomes.push_back(std::move(first));
  // This replaces the hour set above while its wait is still pending; the second statement
  // finishes well within the 200ms.
  conn.setDeadline(steady_clock::now() + 200ms);
  auto second = co_await conn.execute("select 2", {});
  outcomes.push_back(std::move(second));
  conn.close();
  co_return outcomes;
}

TEST_F(PgTest, ADeadlineNotReachedChangesNothing) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  const auto started = steady_clock::now();
  auto outcomes = RunAwait(io, twoUnderDeadlines(conn));
  // The bound lies between the two deadlines: a wait for the first one left on io would last an
  // hour.
  EXPECT_LT(steady_clock::now() - started, 10min) << "the first deadline's wait outlived close()";
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().text;
  ASSERT_TRUE(outcomes[1]) << outcomes[1].error().text;
  EXPECT_EQ("2", *outcomes[1]->text(0, 0));
  // An orderly close also finishes the connection, but with its own text and without the time-out
  // flag, although a deadline was set.
  EXPECT_EQ("database connection closed", conn.finishedError().text);
  EXPECT_FALSE(conn.finishedError().timedOut);
}

TEST_F(PgTest, AConnectionCutMidResultIsAnError) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  auto pid = RunAwait(io, execute(conn, "select pg_backend_pid()"));
  ASSERT_TRUE(pid) << pid.error().text;
  // The process id is kept as text: it is spliced into the terminating query and compared with the
  // new backend's below.
  const std::string backend(*pid->text(0, 0));

  // Rows stream for several seconds; the backend is ended meanwhile.
  asio::steady_timer timer(io, 300ms);
  // The backend is ended over the cluster's own access, since conn is busy with the result. The
  // handler runs on io's thread, between two reads of conn's rows.
  timer.async_wait([&](boost::system::error_code) {
    auto ended = cluster().exec("select pg_terminate_backend(" + backend + ")");
    EXPECT_TRUE(ended) << ended.error();
  });
  auto out = RunAwait(io, execute(conn, "select g, repeat('x', 2000), pg_sleep(0.002) from generate_series(1, 5000) g"));
  // Rows that had already arrived must not pass for a complete result.
  ASSERT_FALSE(out) << "got " << out->rows() << " rows";
  EXPECT_EQ(pg::Stage::Run, out.error().stage);
  EXPECT_NE(std::string::npos, out.error().text.find("terminating connection")) << out.error().text;
  EXPECT_FALSE(conn.connected());

  // The next statement opens a new server connection.
  auto again = RunAwait(io, execute(conn, "select pg_backend_pid()"));
  ASSERT_TRUE(again) << again.error().text;
  // A different process id shows that the lost connection was replaced without any call from the
  // test.
  EXPECT_NE(backend, *again->text(0, 0));
}

TEST_F(PgTest, AConnectionLostInARoundTripFailsTheStatementsNotYetAnswered) {
  pg::Connection conn(io.get_executor(), TalmeraSettings());
  // The second statement ends its own backend, so the server has answered the first and never
  // reaches the third. The conditions on $1 are there so that all three accept the shared
  // parameter.
  auto outcomes = RunAwait(io, executeEach(conn,
                                           {"select pg_backend_pid() where $1::int > 0", "select pg_terminate_backend(pg_backend_pid()) where $1::int > 0",
                                            "select $1::int"},
                                           {"1"}));
  ASSERT_EQ(3u, outcomes.size());
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().text;
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(pg::Stage::Run, outcomes[1].error().stage);
  EXPECT_NE(std::string::npos, outcomes[1].error().text.find("terminating connection")) << outcomes[1].error().text;
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(pg::Stage::Prepare, outcomes[2].error().stage) << "never prepared";
  EXPECT_FALSE(conn.connected());
  // Losing the server differs from being abandoned: the connection may log in again, which the
  // next statement does.
  EXPECT_FALSE(conn.finished());
  auto again = RunAwait(io, execute(conn, "select pg_backend_pid()"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_NE(*outcomes[0]->text(0, 0), *again->text(0, 0));
}

// libpq's own message for a failed blocking login with conninfo.
std::string libpqLoginText(const std::string& conninfo) {
  // PQconnectdb returns an object even when the login fails, and it must be released with PQfinish
  // all the same. The message belongs to that object, so it is copied before the object goes.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  std::string text = PQerrorMessage(conn.get());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(PgTest, OnlyAFullOrStartingServerIsAskedAgainAndTheTextStaysLibpqs) {
  struct Case {
    const char* name;
    const char* sqlstate;
    const char* message;
    const char* detail;
    milliseconds retryFor;
    std::size_t minLogins, maxLogins;
  };
  // Codes 53300 and 57P03 describe a state that may pass, so logins repeat for the time asked; the
  // other codes allow exactly one. In 300ms at least 3 logins show that it retries, and at most 12
  // that it pauses between them.
  const Case cases[] = {
      {"full", "53300", "sorry, too many clients already", "", 300ms, 3, 12},
      {"reserved slots", "53300", "remaining connection slots are reserved for non-replication superuser connections",
       "", 300ms, 3, 12},
      {"starting up", "57P03", "the database system is starting up", "", 300ms, 3, 12},
      {"full, no retry asked", "53300", "sorry, too many clients already", "", 0ms, 1, 1},
      {"wrong password", "28P01", "password authentication failed for user \"talmera\"",
       "Connection matched pg_hba.conf line 2: \"host all all 127.0.0.1/32 scram-sha-256\"", 300ms, 1, 1},
      {"no such database", "3D000", "database \"talmeraweb\" does not exist", "", 300ms, 1, 1},
  };
  for (const auto& c : cases) {
    storetest::FakeServer server(storetest::Refusal(c.sqlstate, c.message, c.detail));
    ASSERT_NE(0, server.port());
    // With SSL and GSS encryption both off, the client opens with the start-up packet itself. The
    // fake server takes the first packet for a login and does not negotiate.
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                                 " user=talmera dbname=talmeraweb sslmode=disable gssencmode=disable";
    pg::Settings settings;
    settings.conninfo = conninfo;
    settings.loginRetryFor = c.retryFor;
    pg::Connection conn(io.get_executor(), settings);
    auto out = RunAwait(io, execute(conn, "select 1"));
    ASSERT_FALSE(out) << c.name;
    // Counted before libpqLoginText() runs, since that logs in to the same server and would add
    // one more.
    const std::size_t logins = server.logins().size();
    EXPECT_GE(logins, c.minLogins) << c.name;
    EXPECT_LE(logins, c.maxLogins) << c.name;
    EXPECT_EQ(pg::Stage::Connect, out.error().stage) << c.name;
    EXPECT_EQ(c.sqlstate, out.error().sqlstate) << c.name;
    // The text must match what libpq says after a single login, with no trace of the retries.
    EXPECT_EQ(libpqLoginText(conninfo), out.error().text) << c.name;
    EXPECT_FALSE(conn.finished()) << c.name;
  }
}

// While flushes are held, a pipelined statement and its sync stay in
// libpq's buffer: the server answers nothing until the flush after it.
TEST_F(PgTest, HeldFlushesSendNothingUntilTheNextFlush) {
#if !PG_ONE_WRITE
  GTEST_SKIP() << "built against the shared libpq (see CMake's \"libpq:\" line): each sync flushes";
#else
  // The test drives libpq directly, without pg::Connection. The passfile path cannot exist, as
  // /dev/null is no directory, so no password file of the user takes part.
  const std::string conninfo = "host=localhost port=5432 user=talmera dbname=talmeraweb sslmode=disable "
                               "gssencmode=disable passfile=/dev/null/none password=" +
                               testpg::Cluster::Shared().password();
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  ASSERT_EQ(CONNECTION_OK, PQstatus(conn.get())) << PQerrorMessage(conn.get());
  // The two calls report success differently: PQsetnonblocking returns 0, PQenterPipelineMode
  // returns 1.
  ASSERT_EQ(0, PQsetnonblocking(conn.get(), 1));
  ASSERT_EQ(1, PQenterPipelineMode(conn.get()));
  {
    // The hold lasts as long as this object, so it needs a name: an unnamed temporary would be
    // gone at the end of its own line.
    const pg::detail::HoldFlushes held;
    for (const char* sql : {"select 1", "select 2", "select 3"}) {
      ASSERT_EQ(1, PQsendQueryParams(conn.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
      ASSERT_EQ(1, PQpipelineSync(conn.get()));
    }
    // Ample time for a local server to answer, had anything reached it; the busy state checked
    // below would then be over.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(1, PQconsumeInput(conn.get()));
    EXPECT_TRUE(PQisBusy(conn.get())) << "the server answered a statement that was to be held";
  }
  // PQflush returns 0 when the buffer is empty and 1 when part of it is still unsent.
  ASSERT_EQ(0, PQflush(conn.get())) << "the flush after the hold sends everything";
  // Each statement's rows, the null after them and its sync, in order.
  std::vector<std::string> got;
  int syncs = 0;
  // The loop ends at the third sync; the 1000 turns of at most 5ms of sleep each limit it to about
  // 5 seconds if one is missing.
  for (int i = 0; i < 1000 && syncs < 3; ++i) {
    ASSERT_EQ(1, PQconsumeInput(conn.get()));
    if (PQisBusy(conn.get())) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    PGresult* res = PQgetResult(conn.get());
    // In pipeline mode a null marks the end of one statement's results, not of the whole pipeline,
    // so reading goes on.
    if (!res) continue;
    if (PQresultStatus(res) == PGRES_PIPELINE_SYNC) {
      ++syncs;
    } else if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      got.emplace_back(PQgetvalue(res, 0, 0));
    } else {
      // Any other status is recorded by its name, so it appears in the comparison below instead of
      // being lost.
      got.emplace_back(PQresStatus(PQresultStatus(res)));
    }
    PQclear(res);
  }
  EXPECT_EQ(3, syncs);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), got);
#endif
}

// A peer that asks for the password in clear text gets nothing unless
// PGCLEARTEXTPASSWORD=allow; the login then fails with a message that says
// why and holds no password.
TEST_F(PgTest, APasswordAskedForInClearTextIsNotSentUnlessAllowed) {
#if !PG_REFUSES_CLEAR_TEXT
  GTEST_SKIP() << "built against the shared libpq (see CMake's \"libpq:\" line): it answers with the password";
#endif
  const std::string password = "Secret-Pw-7";
  struct Case {
    const char* name;
    std::optional<std::string> env;  // PGCLEARTEXTPASSWORD
    bool sent;
  };
  // Just the exact word allows sending. Unset and empty are separate cases, since the environment
  // tells them apart, and "allow " with its trailing space does not count.
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"another word", "yes", false},
      {"not quite", "allow ", false},
      {"allowed", "allow", true},
  };
  for (const auto& c : cases) {
    // The variable belongs to the whole process. It is set before the login and removed right
    // after it, ahead of the first ASSERT, so that a failing case cannot leave it to later tests.
    if (c.env) {
      ::setenv("PGCLEARTEXTPASSWORD", c.env->c_str(), 1);
    } else {
      ::unsetenv("PGCLEARTEXTPASSWORD");
    }
    storetest::FakeServer server(storetest::Refusal("28P01", "recorded"), true);
    ASSERT_NE(0, server.port());
    pg::Settings settings;
    settings.conninfo = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                        " user=talmera dbname=talmeraweb sslmode=disable gssencmode=disable passfile=/dev/null/none";
    settings.keywords = {{"password", password}};
    pg::Connection conn(io.get_executor(), settings);
    auto out = RunAwait(io, execute(conn, "select 1"));
    ::unsetenv("PGCLEARTEXTPASSWORD");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(pg::Stage::Connect, out.error().stage) << c.name;
    // The peer records the answer once the client has sent it or closed.
    for (int i = 0; i < 200 && server.answers().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(1u, server.answers().size()) << c.name;
    const std::string answer = server.answers()[0];
    EXPECT_EQ(std::string::npos, out.error().text.find(password)) << c.name << ": " << out.error().text;
    if (c.sent) {
      // Adding the character '\0' appends a real NUL, the one that ends the password in the
      // message. A literal "\0" would add nothing.
      EXPECT_EQ(std::string("p") + password + '\0', answer) << c.name;
      EXPECT_EQ("28P01", out.error().sqlstate) << c.name;
      EXPECT_NE(std::string::npos, out.error().text.find("FATAL:  recorded")) << c.name << ": " << out.error().text;
    } else {
      EXPECT_EQ("", answer) << c.name << ": the peer got something";
      // No server error took part in this refusal, so there is no SQLSTATE; in the allowed case
      // the code comes from the server's reply.
      EXPECT_EQ("", out.error().sqlstate) << c.name;
      const std::string want = "connection to server at \"127.0.0.1\", port " + std::to_string(server.port()) +
                               " failed: " + pg::detail::ClearTextRefusalText;
      EXPECT_EQ(want, out.error().text) << c.name;
    }
    EXPECT_FALSE(conn.connected()) << c.name;
  }
}

TEST_F(PgTest, ACancelledPauseBetweenLoginsAbandonsTheConnection) {
  storetest::FakeServer server(storetest::Refusal("53300", "sorry, too many clients already"));
  pg::Settings settings;
  settings.conninfo = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                      " user=talmera dbname=talmeraweb sslmode=disable gssencmode=disable";
  // With a minute of retrying, the refusals alone cannot end the statement within the 2 seconds
  // allowed below.
  settings.loginRetryFor = 60s;
  pg::Connection conn(io.get_executor(), settings);
  const auto started = steady_clock::now();
  auto out = executeCancelledAfter(io, conn, "select 1", 300ms);
  EXPECT_LT(steady_clock::now() - started, 2s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(conn.finished());
  // A second login shows that the retrying had begun before the cancellation came at 300ms.
  EXPECT_GE(server.logins().size(), 2u);
}

TEST_F(PgTest, NoDescriptorOutlivesItsConnection) {
  // The listener is open before the first count and until after the last, so it adds the same to
  // both.
  SilentServer silent(io);
  const pg::Settings silentSettings = silent.settings(100ms);
  pg::Settings refused;
  refused.conninfo = "host=127.0.0.1 port=1 user=talmera dbname=talmeraweb sslmode=disable";

  // Warm up whatever the libraries open once.
  ASSERT_TRUE(one("select 1"));
  const int before = storetest::OpenDescriptors();
  // Each round goes through success, a failed statement, a refused login, a timed-out login, a
  // cancelled query and an orderly close. Blocks destroy each connection before the count, and
  // three rounds make a leak add up.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(one("select 1"));
    EXPECT_FALSE(one("select * from no_such_table"));
    {
      pg::Connection conn(io.get_executor(), refused);
      EXPECT_FALSE(RunAwait(io, execute(conn, "select 1")));
    }
    {
      pg::Connection conn(io.get_executor(), silentSettings);
      EXPECT_FALSE(RunAwait(io, execute(conn, "select 1")));
    }
    {
      pg::Connection conn(io.get_executor(), TalmeraSettings());
      EXPECT_FALSE(executeCancelledAfter(io, conn, "select pg_sleep(5)", 50ms));
    }
    {
      pg::Connection conn(io.get_executor(), TalmeraSettings());
      EXPECT_TRUE(RunAwait(io, execute(conn, "select 1")));
      conn.close();
      EXPECT_FALSE(RunAwait(io, execute(conn, "select 1")));
    }
  }
  EXPECT_EQ(before, storetest::OpenDescriptors());
}

}  // namespace
