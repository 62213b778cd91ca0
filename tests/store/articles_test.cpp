// The article queries against a real server, and the age text.
#include "database/articles.h"
#include "database/database.h"
#include "pg/connection.h"
#include "run.h"
#include "support/testpg.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;
using storetest::CapturedStdout;
using storetest::RunAwait;

// The largest id a bigint column can hold, used to push the neighbour search to the end of the
// 64-bit range.
constexpr std::int64_t maxId = std::numeric_limits<std::int64_t>::max();

// One stored row; nullopt columns are NULL.
struct Stored {
  // The defaults describe a row that the listing of 7 January 2024 includes: its content has 19
  // characters, above the limit of ten. Tests change only the column they are about.
  std::int64_t id;
  std::optional<std::string> createdAt = "2024-01-07 15:04:05+00";
  std::optional<std::string> content = "Content long enough";
  // An empty title or slug is a request for a name made from the number, which seed() fills in. An
  // empty title or slug therefore cannot be stored through seed().
  std::optional<std::string> title = "";
  std::optional<std::string> slug = "";
  std::optional<std::string> url = "https://example.com/a";
  // Kept as text so that a test can store something that is not a number, such as "seven", once
  // the column type allows it.
  std::optional<std::string> source = "1";
};

// Numbers and dates are quoted as well. PostgreSQL converts a quoted literal to the type of the
// column it is inserted into, so one helper serves every column type the tests use.
std::string sqlValue(const std::optional<std::string>& v) { return v ? testpg::Literal(*v) : "NULL"; }

using Deadline = std::optional<steady_clock::time_point>;

// Each call opens its own store and closes it before returning, so a password or role setting
// changed between two calls takes effect in the second. A failed Connect is turned into a listing
// with an error, the same shape a failed query has.
asio::awaitable<database::DayListing> listDay(year_month_day day, Deadline deadline = {}) {
  auto store = database::Connect(co_await asio::this_coro::executor);
  if (!store) co_return database::DayListing{{}, store.error()};
  // The deadline has to be set before the first query, because it covers the login too: against a
  // paused server the query ends with the login's timeout text.
  if (deadline) store->SetDeadline(*deadline);
  const civil::Date date{static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                         static_cast<unsigned>(day.day())};
  auto listing = co_await database::ArticlesForDay(*store, date);
  store->Close();
  co_return listing;
}

// The slug is taken by value because the coroutine body runs after the call expression has
// returned. A reference to a temporary string, which several tests pass, would dangle by then.
asio::awaitable<std::expected<model::DisplayArticle, database::Error>> lookUp(std::int64_t id, std::string slug,
                                                                            Deadline deadline = {}) {
  auto store = database::Connect(co_await asio::this_coro::executor);
  if (!store) co_return std::unexpected(store.error());
  if (deadline) store->SetDeadline(*deadline);
  auto article = co_await database::ArticleByID(*store, id, std::move(slug));
  store->Close();
  co_return article;
}

asio::awaitable<database::NeighbourLinks> neighbours(std::int64_t id) {
  auto store = database::Connect(co_await asio::this_coro::executor);
  // Without a store both links are "#", the same placeholder that a missing neighbour gets.
  if (!store) co_return database::NeighbourLinks{"#", "#", store.error()};
  auto links = co_await database::PreviousAndNextArticleUrlByID(*store, id);
  store->Close();
  co_return links;
}

// Asks for the article and both neighbours through one call on one store, so its answer can be
// compared with those of lookUp() and neighbours().
asio::awaitable<database::ArticleWithLinks> articlePage(std::int64_t id, std::string slug) {
  auto store = database::Connect(co_await asio::this_coro::executor);
  if (!store) co_return database::ArticleWithLinks{std::unexpected(store.error()), {}};
  auto page = co_await database::ArticleAndNeighboursByID(*store, id, std::move(slug));
  store->Close();
  co_return page;
}

// Keeps the order of the listing, so comparing the result with a list checks the sorting as well
// as the selection.
std::vector<std::int64_t> ids(const database::DayListing& listing) {
  std::vector<std::int64_t> out;
  for (const auto& a : listing.articles) out.push_back(a.ID);
  return out;
}

// All tests share one server, so SetUp() rebuilds the table and clears role settings before each
// of them. The password reaches the code under test through the process environment, which is why
// tests can spoil it with setenv and leave the repair to the next SetUp().
class ArticlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster().ok()) << cluster().error();
    ::setenv("PGPASSWORD", cluster().password().c_str(), 1);
    // A view named articles must go first: "drop table if exists" fails on a name that belongs to
    // a view, and the cut-off test puts a view in the table's place. Resetting the role undoes the
    // time zones that other tests set.
    auto reset = cluster().exec(
        "do $$ begin if exists (select from pg_views where viewname = 'articles') then drop view articles;"
        " end if; end $$;"
        "drop table if exists articles, articles_base cascade; drop function if exists slow_true();"
        "create table articles (id bigint primary key, title text, content text, slug text,"
        " original_url text, source_id bigint, created_at timestamptz);"
        "alter role talmera reset all");
    ASSERT_TRUE(reset) << reset.error();
  }
  void TearDown() override { ::unsetenv("PGPASSWORD"); }
  static testpg::Cluster& cluster() { return testpg::Cluster::Shared(); }

  // Inserts row by row in the order given. An ASSERT in here leaves only seed(), not the calling
  // test, which goes on with the rows stored so far.
  void seed(const std::vector<Stored>& rows) {
    for (const auto& r : rows) {
      // Defaults named after the number (appended: g++ 12 warns wrongly on
      // a literal + std::string here).
      const std::string number = std::to_string(r.id);
      // For number 7 the default "" becomes "Title 7", and the slug becomes "s7". A nullopt also
      // passes through here as "", but the insert below tests the optional itself and writes NULL.
      const std::string title = r.title && r.title->empty() ? std::string("Title ").append(number) : r.title.value_or("");
      const std::string slug = r.slug && r.slug->empty() ? std::string("s").append(number) : r.slug.value_or("");
      std::string sql = "insert into articles values (" + std::to_string(r.id) + ", " +
                        (r.title ? testpg::Literal(title) : "NULL") + ", " + sqlValue(r.content) + ", " +
                        (r.slug ? testpg::Literal(slug) : "NULL") + ", " + sqlValue(r.url) + ", " +
                        sqlValue(r.source) + ", " + sqlValue(r.createdAt) + ")";
      auto done = cluster().exec(sql);
      ASSERT_TRUE(done) << done.error();
    }
  }

  asio::io_context io;
};

TEST_F(ArticlesTest, ADayRunsFromItsMidnightIncludedToTheNextExcluded) {
  // Rows sit one microsecond either side of midnight, the finest step a timestamptz holds. Row 1
  // ends the 6th, row 2 opens the 7th, row 4 closes it and row 5 belongs to the 8th, so an
  // inclusive upper bound or a rounded one would show up.
  seed({
      {1, "2024-01-06 23:59:59.999999+00"},
      {2, "2024-01-07 00:00:00+00"},
      {3, "2024-01-07 00:00:00.000001+00"},
      {4, "2024-01-07 23:59:59.999999+00"},
      {5, "2024-01-08 00:00:00+00"},
      {6, "2023-12-31 23:00:00+00"},
      {7, "2024-01-01 00:00:00+00"},
      {8, "2024-02-28 12:00:00+00"},
      {9, "2024-02-29 12:00:00+00"},
      {10, "2024-03-01 00:00:00+00"},
      // The ends of the years a day page can name: year 0 is 1 BC.
      {11, "0001-01-01 00:00:00+00 BC"},
      {12, "0001-12-31 23:59:59.999999+00 BC"},
      {13, "0001-01-01 00:00:00+00"},
      {14, "0002-12-31 12:00:00+00 BC"},
      {15, "9999-12-31 23:59:59.999999+00"},
      {16, "10000-01-01 00:00:00+00"},
  });
  struct Case {
    year_month_day day;
    std::vector<std::int64_t> want;
  };
  // Chrono's year -1 is PostgreSQL's 2 BC, so -1y / 12 / 31 finds row 14. Days with an empty list
  // must come back without an error: an empty day is not a failure.
  const Case cases[] = {
      {2024y / 1 / 6, {1}},     {2024y / 1 / 7, {4, 3, 2}}, {2024y / 1 / 8, {5}},
      {2023y / 12 / 31, {6}},   {2024y / 1 / 1, {7}},       {2024y / 2 / 28, {8}},
      {2024y / 2 / 29, {9}},    {2024y / 3 / 1, {10}},      {2024y / 1 / 9, {}},
      {0y / 1 / 1, {11}},       {0y / 12 / 31, {12}},       {1y / 1 / 1, {13}},
      {-1y / 12 / 31, {14}},    {0y / 6 / 1, {}},           {9999y / 12 / 31, {15}},
      {10000y / 1 / 1, {16}},
  };
  for (const auto& c : cases) {
    auto listing = RunAwait(io, listDay(c.day));
    ASSERT_FALSE(listing.err) << listing.err->text;
    EXPECT_EQ(c.want, ids(listing)) << static_cast<int>(c.day.year()) << "-" << static_cast<unsigned>(c.day.month())
                                    << "-" << static_cast<unsigned>(c.day.day());
  }
  // A row of year 0 reads back as the day it was listed on.
  auto yearZero = RunAwait(io, listDay(0y / 12 / 31));
  ASSERT_EQ(yearZero.articles.size(), 1u);
  // Midnight plus 24 hours less one microsecond is row 12's 23:59:59.999999. The formatted text
  // drops the fraction instead of rounding up into the next year.
  EXPECT_EQ(sys_days(0y / 12 / 31) + 24h - 1us, yearZero.articles[0].CreatedAt.instant);
  EXPECT_EQ("31.12.0000. 23:59:59", yearZero.articles[0].FormatedCreatedAt);
}

TEST_F(ArticlesTest, DayBoundsAreMidnightsOfTheConnectionsZone) {
  // A role's setting applies to sessions opened after it. This works here because every listDay()
  // call logs in afresh.
  ASSERT_TRUE(cluster().exec("alter role talmera set timezone = 'Europe/Sarajevo'"));
  seed({
      {1, "2024-01-07 23:30:00+00"},  // 00:30 on the 8th in Sarajevo
      {2, "2024-01-06 23:00:00+00"},  // midnight of the 7th in Sarajevo
  });
  auto seventh = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_FALSE(seventh.err) << seventh.err->text;
  EXPECT_EQ(std::vector<std::int64_t>{2}, ids(seventh));
  auto eighth = RunAwait(io, listDay(2024y / 1 / 8));
  ASSERT_FALSE(eighth.err) << eighth.err->text;
  ASSERT_EQ(std::vector<std::int64_t>{1}, ids(eighth));
  const auto& a = eighth.articles[0];
  EXPECT_EQ(hours(1), a.CreatedAt.offset);
  // The instant stays 23:30 UTC on the 7th and the offset carries the extra hour. Together they
  // give the 00:30 on the 8th that the text shows.
  EXPECT_EQ(sys_days(2024y / 1 / 7) + 23h + 30min, a.CreatedAt.instant);
  EXPECT_EQ("08.01.2024. 00:30:00", a.FormatedCreatedAt);
}

TEST_F(ArticlesTest, ContentLongerThanTenCharactersIsListed) {
  // The limit counts characters, not bytes. Row 3 holds ten two-byte letters, 20 bytes, and is
  // left out; one more letter makes row 4 eleven characters and lists it. Rows 1 and 2 mark the
  // same border in ASCII, and NULL content is left out without an error.
  seed({
      {.id = 1, .content = "0123456789"},
      {.id = 2, .content = "0123456789A"},
      {.id = 3, .content = "\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91"},  // ten letters
      {.id = 4, .content = "\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91\xc4\x8d\xc4\x87\xc5\xbe\xc5\xa1\xc4\x91x"},
      {.id = 5, .content = std::nullopt},
      {.id = 6, .content = ""},
  });
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_FALSE(listing.err) << listing.err->text;
  EXPECT_EQ((std::vector<std::int64_t>{4, 2}), ids(listing));
}

TEST_F(ArticlesTest, ListedRecordsAreFilledAsStoredHighestNumberFirst) {
  // The insertion order is 3, 10, 5 and the order by time is 10, 3, 5. Only sorting by number,
  // highest first, gives 10, 5, 3, so no other order can pass by chance.
  seed({
      {3, "2024-01-07 08:00:00+00", "line one\nline two\r\nthree", "Treći", "treci-clanak", "https://a.example/3", "7"},
      {10, "2024-01-07 01:02:03.5+00", "<p>markup & more</p>", "Ten", "ten", "https://a.example/10", "2"},
      {5, "2024-01-07 22:00:00+00", "just long enough", "Five", "five", "https://a.example/5", "4"},
  });
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_FALSE(listing.err) << listing.err->text;
  ASSERT_EQ((std::vector<std::int64_t>{10, 5, 3}), ids(listing));

  const auto& ten = listing.articles[0];
  EXPECT_EQ("Ten", ten.Title);
  EXPECT_EQ("<p>markup & more</p>", ten.Content.Text());
  EXPECT_EQ("ten", ten.Slug);
  EXPECT_EQ("https://a.example/10", ten.OriginalUrl);
  EXPECT_EQ(2, ten.SourceId);
  // The table has no column for the source's name; it is derived from source_id.
  EXPECT_EQ("srpskainfo", ten.SourceName);
  // The half second survives in the instant, while the formatted text stops at whole seconds.
  EXPECT_EQ(sys_days(2024y / 1 / 7) + 1h + 2min + 3s + 500ms, ten.CreatedAt.instant);
  EXPECT_EQ(0s, ten.CreatedAt.offset);
  EXPECT_EQ("07.01.2024. 01:02:03", ten.FormatedCreatedAt);

  EXPECT_EQ("avaz", listing.articles[1].SourceName);
  const auto& three = listing.articles[2];
  EXPECT_EQ("line one\nline two\r\nthree", three.Content.Text()) << "line feeds stay in the listing";
  EXPECT_EQ("Treći", three.Title);
  EXPECT_EQ("mirovel", three.SourceName);
}

TEST_F(ArticlesTest, AColumnWithoutTimeZoneIsReadAsUtc) {
  // Tokyo is nine hours ahead of UTC, so reading the bare timestamp in the session's zone would
  // move the instant to 06:04:05 UTC. The expected offset of zero shows that the zone of the
  // session plays no part.
  ASSERT_TRUE(cluster().exec("alter table articles alter created_at type timestamp; "
                             "alter role talmera set timezone = 'Asia/Tokyo'"));
  seed({{1, "2024-01-07 15:04:05"}});
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_FALSE(listing.err) << listing.err->text;
  ASSERT_EQ(1u, listing.articles.size());
  EXPECT_EQ(sys_days(2024y / 1 / 7) + 15h + 4min + 5s, listing.articles[0].CreatedAt.instant);
  EXPECT_EQ(0s, listing.articles[0].CreatedAt.offset);
  EXPECT_EQ("07.01.2024. 15:04:05", listing.articles[0].FormatedCreatedAt);
}

TEST_F(ArticlesTest, AnUnreadableRowEndsTheListWithTheRecordsBeforeIt) {
  struct Case {
    const char* column;
    Stored broken;
  };
  // Each case puts NULL in one column that a record needs. NULL content is not among them, because
  // the length condition already keeps such a row out of the listing.
  const Case cases[] = {
      {"title", {.id = 3, .title = std::nullopt}},
      {"slug", {.id = 3, .slug = std::nullopt}},
      {"original_url", {.id = 3, .url = std::nullopt}},
      {"source_id", {.id = 3, .source = std::nullopt}},
  };
  for (const auto& c : cases) {
    // The cases reuse the same numbers, which the primary key would refuse without emptying the
    // table.
    ASSERT_TRUE(cluster().exec("truncate articles"));
    // Rows arrive highest number first, so 5 and 4 are read before the broken 3. Rows 2 and 1 are
    // sound but must not appear: skipping the bad row would give 5, 4, 2, 1.
    seed({{5}, {4}, c.broken, {2}, {1}});
    auto listing = RunAwait(io, listDay(2024y / 1 / 7));
    ASSERT_TRUE(listing.err) << c.column;
    EXPECT_NE(std::string::npos, listing.err->text.find(c.column)) << listing.err->text;
    EXPECT_FALSE(listing.err->noRows);
    EXPECT_EQ((std::vector<std::int64_t>{5, 4}), ids(listing)) << c.column;
  }
}

TEST_F(ArticlesTest, ListingFailuresCarryTheServersOrClientsText) {
  ASSERT_TRUE(cluster().exec("drop table articles"));
  auto missing = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ("relation \"articles\" does not exist", missing.err->text);
  EXPECT_TRUE(missing.articles.empty());

  // With source_id as text the server accepts "seven" and the query itself succeeds. The failure
  // then arises when the value is read, and its text has to name the column.
  ASSERT_TRUE(cluster().exec("create table articles (id bigint, title text, content text, slug text,"
                             " original_url text, source_id text, created_at timestamptz)"));
  seed({{.id = 1, .source = "seven"}});
  auto badType = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_TRUE(badType.err);
  EXPECT_NE(std::string::npos, badType.err->text.find("source_id")) << badType.err->text;

  ::setenv("PGPASSWORD", "wrong", 1);
  auto refused = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_TRUE(refused.err);
  EXPECT_NE(std::string::npos, refused.err->text.find("password authentication failed")) << refused.err->text;
  // The error text may end up on a page or in a log, so it must not contain the cluster's
  // password.
  EXPECT_EQ(std::string::npos, refused.err->text.find(cluster().password()));
}

TEST_F(ArticlesTest, AListingCutOffMidStreamIsAnError) {
  // Rows come out slowly, in id order, while the backend is terminated.
  auto slow = cluster().exec(
      "alter table articles rename to articles_base;"
      "create function slow_true() returns boolean language plpgsql volatile as"
      " $$ begin perform pg_sleep(0.002); return true; end $$;"
      "create view articles as select * from articles_base where slow_true();"
      "insert into articles_base select g, 't', repeat('x', 100), 's', 'u', 1, '2024-01-07 12:00+00'"
      " from generate_series(1, 4000) g");
  ASSERT_TRUE(slow) << slow.error();
  // The view sleeps 2 ms per row, so 4000 rows need at least eight seconds and at most about 200
  // can have come out after 400 ms. The timer shares the listing's io_context and fires while the
  // listing waits for more rows.
  asio::steady_timer timer(io, 400ms);
  timer.async_wait([&](boost::system::error_code) {
    EXPECT_TRUE(cluster().exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = 'talmera'"));
  });
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  // Rows received before the cut must not pass for the whole day, so the error has to be set even
  // when the list is not empty.
  ASSERT_TRUE(listing.err) << "a short list of " << listing.articles.size() << " passed for complete";
  EXPECT_NE(std::string::npos, listing.err->text.find("terminating connection")) << listing.err->text;
  ASSERT_TRUE(cluster().exec("drop view articles; drop function slow_true(); drop table articles_base"));
}

TEST_F(ArticlesTest, TheServerDownIsAnErrorOfEveryQuery) {
  seed({{1}, {2}});
  ASSERT_TRUE(cluster().stop());
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  auto article = RunAwait(io, lookUp(1, "s1"));
  std::string printed;
  database::NeighbourLinks links;
  {
    CapturedStdout out;
    links = RunAwait(io, neighbours(2));
    printed = out.text();
  }
  // The server is started again before the first ASSERT on the results. A failing ASSERT returns
  // from the test at once and would leave the shared server down for the tests that follow.
  ASSERT_TRUE(cluster().start());

  ASSERT_TRUE(listing.err);
  EXPECT_NE(std::string::npos, listing.err->text.find("Connection refused")) << listing.err->text;
  ASSERT_FALSE(article);
  EXPECT_FALSE(article.error().noRows);
  EXPECT_NE(std::string::npos, article.error().text.find("Connection refused")) << article.error().text;
  ASSERT_TRUE(links.err);
  EXPECT_EQ("#", links.nextUrl);
  EXPECT_EQ("#", links.previousUrl);
  // The older and the newer neighbour have a statement each, and each prints its own line, so the
  // same text appears twice while links.err holds it once.
  EXPECT_EQ("Err 1: " + links.err->text + "\nErr 1: " + links.err->text + "\n", printed);
}

// Asks the server `sql` (a count) until it answers `want` or `within` passes;
// the last answer.
int pollCount(testpg::Cluster& db, const std::string& sql, int want, milliseconds within) {
  const auto until = steady_clock::now() + within;
  int got = -1;
  for (;;) {
    auto rows = db.exec(sql);
    got = rows ? std::stoi(rows->at(0).at(0).value_or("-1")) : -1;
    // Checked after the query, so the server is asked at least once, however short `within` is. A
    // query that failed counts as -1 and is tried again until the time is up.
    if (got == want || steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(20ms);
  }
}

// Ends inside its where clause so that a caller can append a further condition, such as the one
// that picks sessions waiting for a lock.
const std::string talmeraSessions = "select count(*) from pg_stat_activity where usename = 'talmera'";

TEST_F(ArticlesTest, StatementsWaitingForALockEndAtTheDeadlineAndSoDoTheirSessions) {
  seed({{1}});
  testpg::TableLock lock(cluster());
  ASSERT_TRUE(lock.ok()) << lock.error();
  // One point in time serves both statements, so both must be waiting on the lock within these 1.5
  // seconds and both give up together.
  const auto deadline = steady_clock::now() + 1500ms;
  std::optional<database::DayListing> listing;
  std::optional<std::expected<model::DisplayArticle, database::Error>> article;
  asio::co_spawn(io, listDay(2024y / 1 / 7, deadline),
                 [&](std::exception_ptr, database::DayListing l) { listing = std::move(l); });
  asio::co_spawn(io, lookUp(1, "s1", deadline),
                 [&](std::exception_ptr, std::expected<model::DisplayArticle, database::Error> a) {
                   article = std::move(a);
                 });
  // The io_context runs on a second thread because this one has to poll the server while the
  // statements are blocked. run() returns when both coroutines are done, which lets the join
  // finish.
  std::thread runner([this] { io.run(); });
  // The count is only stored here and checked after the join. Leaving the test early with the
  // thread still joinable would end the whole program through std::terminate.
  const int waiting = pollCount(cluster(), talmeraSessions + " and wait_event_type = 'Lock'", 2, 5s);
  runner.join();
  EXPECT_EQ(2, waiting) << "both statements reached the lock before their deadline";

  ASSERT_TRUE(listing && listing->err);
  EXPECT_TRUE(listing->err->timedOut);
  EXPECT_EQ("the database did not answer the query in time", listing->err->text);
  ASSERT_TRUE(article && !*article);
  EXPECT_TRUE(article->error().timedOut);
  EXPECT_FALSE(article->error().noRows);
  EXPECT_EQ("the database did not answer the query in time", article->error().text);
  // The lock is still held: the server ends the sessions because the site
  // went away, not because their statements could finish.
  EXPECT_EQ(0, pollCount(cluster(), talmeraSessions, 0, 5s));
}

TEST_F(ArticlesTest, ALoginTheServerDoesNotAnswerEndsAtTheDeadline) {
  // Declared outside the block so that the result outlives the pause. The server has to be running
  // again before pollCount() and the second listing can get an answer.
  std::optional<database::DayListing> listing;
  {
    testpg::PausedServer paused(cluster());
    ASSERT_TRUE(paused.ok()) << "cannot stop the server's main process " << cluster().serverPid();
    const auto started = steady_clock::now();
    listing = RunAwait(io, listDay(2024y / 1 / 7, started + 500ms));
    // The deadline is 500 ms; ten seconds is a loose bound that tells an ended wait from a hanging
    // one without failing on a slow machine.
    EXPECT_LT(steady_clock::now() - started, 10s);
  }
  ASSERT_TRUE(listing->err);
  EXPECT_TRUE(listing->err->timedOut);
  EXPECT_EQ("the database did not answer the login in time", listing->err->text);
  EXPECT_EQ(0, pollCount(cluster(), talmeraSessions, 0, 5s));
  // The server, going on, serves the next handle as ever.
  auto next = RunAwait(io, listDay(2024y / 1 / 7, steady_clock::now() + 10s));
  EXPECT_FALSE(next.err) << next.err->text;
}

TEST_F(ArticlesTest, AnArticleIsFoundByNumberAndExactSlugWithLineBreaksMarked) {
  // The body comes as stored, marked to show its line feeds as "<br>" and a
  // line feed; the pages' tests show the marks turned into tags.
  const char* bodies[] = {"first\nsecond", "first\r\nsecond", "no line feeds", "", "\n\n", "a\rb"};
  std::int64_t id = 100;
  for (const std::string stored : bodies) {
    // The elements of a braced list are evaluated from left to right, so ++id takes effect before
    // to_string(id) reads it. The first body gets number 101 and slug "naslov-101", and the lookup
    // below uses the same pair.
    seed({{++id, "2024-01-07 15:04:05+00", stored, "Naslov", "naslov-" + std::to_string(id),
           "https://klix.example/x", "1"}});
    auto article = RunAwait(io, lookUp(id, "naslov-" + std::to_string(id)));
    ASSERT_TRUE(article) << article.error().text;
    // The text stays exactly as stored, even for an empty body that the listing would leave out.
    // Line feeds are not replaced here; the LineBreaks() mark is what differs from a listed
    // record.
    EXPECT_EQ(stored, article->Content.Text()) << testpg::Literal(stored);
    EXPECT_TRUE(article->Content.LineBreaks());
    EXPECT_EQ(id, article->ID);
    EXPECT_EQ("Naslov", article->Title);
    EXPECT_EQ("https://klix.example/x", article->OriginalUrl);
    EXPECT_EQ("klix", article->SourceName);
    EXPECT_EQ("07.01.2024. 15:04:05", article->FormatedCreatedAt);
  }
}

TEST_F(ArticlesTest, ARecordHoldsTheRowsItsBodyIsReadFrom) {
  seed({{1, "2024-01-07 15:04:05+00", "first body here"}, {2, "2024-01-07 16:00:00+00", "second body here"}});
  model::DisplayArticle kept;
  {
    auto listing = RunAwait(io, listDay(2024y / 1 / 7));
    ASSERT_FALSE(listing.err) << listing.err->text;
    ASSERT_EQ(2u, listing.articles.size());
    EXPECT_FALSE(listing.articles[0].Content.LineBreaks()) << "the listing keeps line feeds as they are";
    // Index 1 is article 1, as the higher number comes first. The copy is read after the listing
    // is destroyed, so a record has to keep the storage of its body alive and not just point into
    // the listing.
    kept = listing.articles[1];
  }
  EXPECT_EQ("first body here", kept.Content.Text()) << "a copy outlives its listing";
  model::DisplayArticle single;
  {
    auto article = RunAwait(io, lookUp(2, "s2"));
    ASSERT_TRUE(article) << article.error().text;
    single = *article;
  }
  EXPECT_EQ("second body here", single.Content.Text());
}

TEST_F(ArticlesTest, ASlugNoStoredTextCanHoldIsNoArticleWithoutAskingTheServer) {
  seed({{.id = 1, .slug = "ab"}});
  // With a wrong password every statement fails: a no-rows answer shows the
  // server was not asked.
  ::setenv("PGPASSWORD", "wrong", 1);
  // The explicit lengths keep the NUL bytes, which a plain C string would cut off. "ab" with a
  // trailing NUL differs from the stored slug in that byte alone. The others are not valid UTF-8:
  // stray or unfinished lead bytes and code points that the encoding forbids.
  const std::string slugs[] = {
      std::string("a\0b", 3), std::string("ab\0", 3), "\xff", "x\xc3", "\xc3\x28", "\xc0\xaf",  // overlong "/"
      "\xed\xa0\x80",                                                                 // a surrogate
      "\xf4\x90\x80\x80",                                                             // above U+10FFFF
      "\xe2\x82",                                                                     // cut short
  };
  for (const auto& slug : slugs) {
    auto article = RunAwait(io, lookUp(1, slug));
    ASSERT_FALSE(article) << testpg::Literal(slug);
    EXPECT_TRUE(article.error().noRows) << article.error().text;
    EXPECT_EQ("sql: no rows in result set", article.error().text);
  }
  // Text the server can hold is asked for, whatever its letters.
  for (const std::string slug : {"ab", "\xc4\x8d\xe2\x82\xac\xf0\x9f\x98\x80", "\x7f"}) {
    auto article = RunAwait(io, lookUp(1, slug));
    ASSERT_FALSE(article);
    EXPECT_NE(std::string::npos, article.error().text.find("password authentication failed")) << article.error().text;
  }
}

TEST_F(ArticlesTest, AMissingArticleIsTheNoRowsError) {
  seed({{.id = 7, .slug = "Slug-7"}, {.id = 8, .url = std::nullopt}});
  struct Case {
    std::int64_t id;
    const char* slug;
    bool noRows;
  };
  // The slug must match exactly: other case, a trailing space or a mere prefix find nothing, and
  // neither does the right slug under another number. Article 8 exists but has no URL, so its
  // error must not claim that there are no rows, or a damaged article would look like a missing
  // one.
  const Case cases[] = {
      {7, "slug-7", true}, {7, "Slug-7 ", true}, {7, "Slug", true}, {9, "Slug-7", true},
      {-1, "Slug-7", true}, {8, "s8", false},   // unreadable, not missing
  };
  for (const auto& c : cases) {
    auto article = RunAwait(io, lookUp(c.id, c.slug));
    ASSERT_FALSE(article) << c.id << " " << c.slug;
    EXPECT_EQ(c.noRows, article.error().noRows) << c.id << " " << c.slug;
    if (c.noRows) {
      EXPECT_EQ("sql: no rows in result set", article.error().text);
    }
  }
  // The exact pair is found, which shows that the misses above come from the number or slug and
  // not from the seeded row.
  EXPECT_TRUE(RunAwait(io, lookUp(7, "Slug-7")));
}

TEST_F(ArticlesTest, ContentOfManyMegabytesIsReadWhole) {
  ASSERT_TRUE(cluster().exec(
      "insert into articles select 1, 't', repeat('0123456789abcdef' || chr(10), 500000), 'big', 'u', 1,"
      " '2024-01-07 12:00+00'"));
  auto article = RunAwait(io, lookUp(1, "big"));
  ASSERT_TRUE(article) << article.error().text;
  // Each repeat is 16 characters and a line feed, 17 bytes, so the whole body is 8,500,000 bytes.
  EXPECT_EQ(500000u * 17, article->Content.Text().size());
  // The first 21 characters take in one full line of 17 and four of the next, so they show the
  // line feed in its place.
  EXPECT_EQ("0123456789abcdef\n0123", article->Content.Text().substr(0, 21));
  EXPECT_TRUE(article->Content.LineBreaks());
  auto listing = RunAwait(io, listDay(2024y / 1 / 7));
  ASSERT_FALSE(listing.err) << listing.err->text;
  ASSERT_EQ(1u, listing.articles.size());
  EXPECT_EQ(500000u * 17, listing.articles[0].Content.Text().size());
}

TEST_F(ArticlesTest, NeighbourLinksAndTheirLines) {
  const std::string noRows = "sql: no rows in result set";
  struct Case {
    const char* name;
    std::vector<Stored> rows;
    std::int64_t id;
    std::string next, previous;
    std::optional<std::string> err;  // a part of the error's text
    // The entire standard output, compared for equality; err above is matched only as a part of
    // the text.
    std::string printed;
  };
  // The newer neighbour is sought only up to 999 numbers ahead: from 500, 1499 is found and 1500
  // is not. The older one may be any distance below but must be above 0. Either side missing or
  // unreadable sets err, yet only a failure on the newer side prints an "Err 4" line, so the
  // oldest article reports an error and prints nothing.
  const std::vector<Case> cases = {
      {"between two", {{1}, {5}, {9}}, 5, "/9/s9", "/1/s1", std::nullopt, ""},
      {"the oldest still links to the newer", {{1}, {7}}, 1, "/7/s7", "#", noRows, ""},
      {"the newest", {{1}, {7}}, 7, "#", "/1/s1", noRows, "Err 4: " + noRows + "\n"},
      {"the only one", {{4}}, 4, "#", "#", noRows, "Err 4: " + noRows + "\n"},
      {"window end 999 away", {{500}, {1499}}, 500, "/1499/s1499", "#", noRows, ""},
      {"1000 away is outside", {{500}, {1500}}, 500, "#", "#", noRows, "Err 4: " + noRows + "\n"},
      {"the older may be far below", {{3}, {100000}}, 100000, "#", "/3/s3", noRows, "Err 4: " + noRows + "\n"},
      {"numbers 0 and below are never neighbours", {{-5}, {0}, {4}, {9}}, 4, "/9/s9", "#", noRows, ""},
      {"an unreadable older neighbour hides nothing newer",
       {{.id = 3, .url = std::nullopt}, {5}, {8}}, 5, "/8/s8", "#", "original_url", ""},
      {"an unreadable newer neighbour", {{3}, {5}, {.id = 8, .content = std::nullopt}}, 5, "#", "/3/s3", "content",
       "Err 4: column \"content\" is NULL in row 1\n"},
      {"by number, not by date or content length",
       {{2, "2030-01-01 00:00:00+00", "short"}, {4, "2020-01-01 00:00:00+00"}, {6, "2010-01-01 00:00:00+00", ""}},
       4, "/6/s6", "/2/s2", std::nullopt, ""},
      {"slugs go in unchanged", {{.id = 2, .slug = "a b?c#d/e"}, {3}}, 3, "#", "/2/a b?c#d/e",
       noRows, "Err 4: " + noRows + "\n"},
      {"id+1000 beyond 64 bits finds nothing", {{maxId - 5}, {maxId - 1}}, maxId - 5, "#", "#", noRows,
       "Err 4: " + noRows + "\n"},
      {"id+1000 just within 64 bits", {{maxId - 1000}, {maxId - 5}}, maxId - 1000,
       std::string("/").append(std::to_string(maxId - 5)).append("/s").append(std::to_string(maxId - 5)), "#",
       noRows, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cluster().exec("truncate articles"));
    seed(c.rows);
    database::NeighbourLinks links;
    std::string printed;
    {
      // The capture is confined to this block, and its text is fetched before the checks, because
      // gtest writes its own failure messages to standard output.
      CapturedStdout out;
      links = RunAwait(io, neighbours(c.id));
      printed = out.text();
    }
    EXPECT_EQ(c.next, links.nextUrl) << c.name;
    EXPECT_EQ(c.previous, links.previousUrl) << c.name;
    EXPECT_EQ(c.err.has_value(), links.err.has_value()) << c.name;
    if (c.err && links.err) {
      EXPECT_NE(std::string::npos, links.err->text.find(*c.err)) << c.name << ": " << links.err->text;
    }
    EXPECT_EQ(c.printed, printed) << c.name;

    // The article with its neighbours in one round trip: the same links and lines.
    database::ArticleWithLinks page;
    {
      CapturedStdout out;
      // The slug is rebuilt as "s" and the number, so the article asked for in every case above
      // must keep its default slug and be readable. Only its neighbours may be odd.
      page = RunAwait(io, articlePage(c.id, std::string("s").append(std::to_string(c.id))));
      printed = out.text();
    }
    ASSERT_TRUE(page.article) << c.name << ": " << page.article.error().text;
    EXPECT_EQ(c.id, page.article->ID) << c.name;
    EXPECT_TRUE(page.article->Content.LineBreaks()) << c.name;
    EXPECT_EQ(c.next, page.links.nextUrl) << c.name;
    EXPECT_EQ(c.previous, page.links.previousUrl) << c.name;
    EXPECT_EQ(c.err.has_value(), page.links.err.has_value()) << c.name;
    if (c.err && page.links.err) {
      EXPECT_NE(std::string::npos, page.links.err->text.find(*c.err)) << c.name << ": " << page.links.err->text;
    }
    EXPECT_EQ(c.printed, printed) << c.name;
  }
}

// Where the article is missing or fails, the page in one round trip answers
// with the article's own error, as the article's statement alone does, and
// prints nothing of its neighbours, which the page never shows.
TEST_F(ArticlesTest, AnArticlePageWithoutItsArticleAnswersAsTheArticlesStatement) {
  struct Case {
    const char* name;
    const char* sql;  // run before the lookup
    std::int64_t id;
    std::string slug;
    bool noRows;
    std::string err;  // a part of the error's text
  };
  // In the third case the length of 3 takes in the literal's own terminator, so the slug is an "s"
  // followed by two NUL bytes. The last two cases fail for a reason other than a missing row, and
  // noRows has to stay false for them.
  const Case cases[] = {
      {"missing, with neighbours either side", "", 6, "s6", true, "sql: no rows in result set"},
      {"wrong slug", "", 5, "S5", true, "sql: no rows in result set"},
      {"a slug no text can hold", "", 5, std::string("s\0", 3), true, "sql: no rows in result set"},
      {"unreadable", "update articles set original_url = NULL where id = 5", 5, "s5", false, "original_url"},
      {"no table", "drop table articles", 5, "s5", false, "relation \"articles\" does not exist"},
  };
  for (const auto& c : cases) {
    // Called by hand for every case because the cases spoil the table: one sets a column to NULL
    // and another drops the table altogether.
    SetUp();
    seed({{1}, {5}, {9}});
    if (*c.sql) {
      ASSERT_TRUE(cluster().exec(c.sql)) << c.name;
    }
    // The answer of the single statement is the yardstick; the combined query below must give the
    // same error text word for word.
    auto alone = RunAwait(io, lookUp(c.id, c.slug));
    ASSERT_FALSE(alone) << c.name;
    std::string printed;
    database::ArticleWithLinks page;
    {
      CapturedStdout out;
      page = RunAwait(io, articlePage(c.id, c.slug));
      printed = out.text();
    }
    ASSERT_FALSE(page.article) << c.name;
    EXPECT_EQ(alone.error().text, page.article.error().text) << c.name;
    EXPECT_EQ(c.noRows, page.article.error().noRows) << c.name;
    EXPECT_NE(std::string::npos, page.article.error().text.find(c.err)) << c.name << ": " << page.article.error().text;
    EXPECT_EQ("", printed) << c.name;
    // Articles 1 and 9 are there in all cases but the last, yet the links stay "#": without its
    // article a page carries no neighbours.
    EXPECT_EQ("#", page.links.nextUrl) << c.name;
    EXPECT_EQ("#", page.links.previousUrl) << c.name;
  }

  ASSERT_TRUE(cluster().stop());
  std::string printed;
  database::ArticleWithLinks page;
  {
    CapturedStdout out;
    page = RunAwait(io, articlePage(5, "s5"));
    printed = out.text();
  }
  ASSERT_TRUE(cluster().start());
  ASSERT_FALSE(page.article);
  EXPECT_FALSE(page.article.error().noRows);
  EXPECT_NE(std::string::npos, page.article.error().text.find("Connection refused")) << page.article.error().text;
  // neighbours() prints two "Err 1" lines when the server is down, but the combined query reports
  // the failure only through the article's error.
  EXPECT_EQ("", printed) << "the server down";
}

TEST_F(ArticlesTest, NeighbourStatementsThatCannotBePreparedPrintErr1) {
  ASSERT_TRUE(cluster().exec("drop table articles"));
  CapturedStdout out;
  auto links = RunAwait(io, neighbours(5));
  const std::string printed = out.text();
  ASSERT_TRUE(links.err);
  EXPECT_EQ("relation \"articles\" does not exist", links.err->text);
  EXPECT_EQ("#", links.nextUrl);
  EXPECT_EQ("#", links.previousUrl);
  // A statement that fails outright prints "Err 1" for each side, whereas a missing row prints
  // "Err 4" and for the newer side only. Without the table both statements fail, hence two lines.
  EXPECT_EQ(
      "Err 1: relation \"articles\" does not exist\n"
      "Err 1: relation \"articles\" does not exist\n",
      printed);
}

// Runs the three queries one after another, each over its own session, and counts the round only
// if every answer is right. The outcome goes into an atomic because several threads run these
// coroutines. `good` is held by reference and must outlive them, which the joins in the test
// ensure.
asio::awaitable<void> onePageOfEach(std::atomic<int>& good) {
  auto listing = co_await listDay(2024y / 1 / 7);
  auto article = co_await lookUp(7, "s7");
  auto links = co_await neighbours(7);
  // Article 7 is the newest, so its next link is "#" and each round prints exactly one "Err 4"
  // line.
  if (!listing.err && listing.articles.size() == 2 && article && article->ID == 7 && links.previousUrl == "/1/s1" &&
      links.nextUrl == "#") {
    ++good;
  }
}

TEST_F(ArticlesTest, ManyRequestsAtOnceOnSeveralThreads) {
  seed({{1}, {7}});
  constexpr int requests = 40;
  std::atomic<int> good{0};
  std::string printed;
  {
    CapturedStdout out;
    // The coroutines are queued before any thread calls run(), which would return at once if it
    // found no work.
    for (int i = 0; i < requests; ++i) asio::co_spawn(io, onePageOfEach(good), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
    printed = out.text();
  }
  EXPECT_EQ(requests, good.load());
  // Every request printed its line whole.
  std::string expected;
  // All the lines are alike, so the order of the requests does not matter, but two lines mixed
  // into each other or one lost would break the equality.
  for (int i = 0; i < requests; ++i) expected += "Err 4: sql: no rows in result set\n";
  EXPECT_EQ(expected, printed);
}

TEST(AgeText, FollowsTheAgeOfTheArticle) {
  const sys_time<microseconds> created = sys_days(2023y / 3 / 5) + 14h + 7min + 9s;
  const model::Timestamp utc{created, 0s};
  const system_clock::time_point base = time_point_cast<system_clock::duration>(created);
  struct Case {
    nanoseconds age;
    const char* want;
  };
  // Ages under an hour are given in minutes and ages up to and including 24 hours in hours; one
  // nanosecond more switches to the date. Articles from the future count as negative minutes
  // rounded down, not towards zero: -1 ns gives -1, and -90 s, which is -1.5 minutes, gives -2.
  const Case cases[] = {
      {0ns, "Prije 0 minuta."},
      {59s, "Prije 0 minuta."},
      {1min, "Prije 1 minuta."},
      {59min + 59s, "Prije 59 minuta."},
      {1h - 1ns, "Prije 59 minuta."},
      {1h, "Prije 1 sati."},
      {2h - 1ns, "Prije 1 sati."},
      {23h + 59min, "Prije 23 sati."},
      {24h, "Prije 24 sati."},
      {24h + 1ns, "05.03.2023. 14:07:09"},
      {24h * 400, "05.03.2023. 14:07:09"},
      {-1ns, "Prije -1 minuta."},
      {-30s, "Prije -1 minuta."},
      {-60s, "Prije -1 minuta."},
      {-90s, "Prije -2 minuta."},
      {-24h * 3, "Prije -4320 minuta."},
  };
  for (const auto& c : cases) {
    // The cast goes to the clock's own unit. The cases that hinge on a single nanosecond need a
    // clock that counts nanoseconds; a coarser one would cut the difference away.
    EXPECT_EQ(c.want, database::AgeText(utc, base + duration_cast<system_clock::duration>(c.age)))
        << c.age.count() << "ns";
  }
}

TEST(AgeText, PrintsTheDateInTheOffsetItCarries) {
  struct Case {
    sys_time<microseconds> instant;
    seconds offset;
    const char* want;
  };
  // The offset is added before the date is taken: 23:00:05 on the 8th with one hour ahead prints
  // as 00:00:05 on the 9th, and noon less 4:56:02 as 07:03:58. Fractions are cut downwards before
  // 1970 too, so 23:59:59.5 on the last day of 1969 stays in that year.
  const Case cases[] = {
      {sys_days(2023y / 1 / 8) + 23h + 0min + 5s, 1h, "09.01.2023. 00:00:05"},
      {sys_days(2023y / 1 / 9) + 0h + 0min + 5s, 0s, "09.01.2023. 00:00:05"},
      {sys_days(2023y / 1 / 9) + 0h + 0min + 5s + 999999us, 0s, "09.01.2023. 00:00:05"},
      {sys_days(2024y / 1 / 7) + 14h + 4min + 5s, 5h + 30min, "07.01.2024. 19:34:05"},
      {sys_days(1880y / 6 / 1) + 12h, -(4h + 56min + 2s), "01.06.1880. 07:03:58"},
      {sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 500ms, 0s, "31.12.1969. 23:59:59"},
      // Before the common era: a sign and four digits (year -1 is 2 BC).
      {sys_days(year(-1) / 3 / 5) + 14h + 7min + 9s, 0s, "05.03.-0001. 14:07:09"},
      {sys_days(year(-999) / 12 / 31) + 0s, 0s, "31.12.-0999. 00:00:00"},
      {sys_days(year(0) / 1 / 1) + 0s, 0s, "01.01.0000. 00:00:00"},
      {sys_days(year(-4712) / 11 / 24) + 0s, 0s, "24.11.-4712. 00:00:00"},
  };
  // The real clock will do, because each date in the table is long past the 24 hours after which
  // the date is printed.
  const auto now = system_clock::now();
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, database::AgeText(model::Timestamp{c.instant, c.offset}, now));
  }
}

// A signed 64-bit count of nanoseconds reaches about 292 years either way, so 500 years overflow
// it in both directions. Wrapping round would flip the sign and turn an old article into a future
// one, or the reverse.
TEST(AgeText, AgesBeyondThe64BitNanosecondRangeSaturate) {
  const auto now = time_point_cast<system_clock::duration>(sys_days(2026y / 1 / 1) + 0h);
  // 500 years ago: an age past the largest count, still "more than a day".
  EXPECT_EQ("01.01.1526. 00:00:00", database::AgeText(model::Timestamp{sys_days(1526y / 1 / 1) + 0us, 0s}, now));
  // 500 years ahead: the smallest count, still negative minutes.
  const long long minutes = static_cast<long long>(
      std::floor(static_cast<double>(std::numeric_limits<std::int64_t>::min() / 60'000'000'000) +
                 static_cast<double>(std::numeric_limits<std::int64_t>::min() % 60'000'000'000) / 6e10));
  // The smallest count is about -153,722,867.28 minutes, which rounds down to -153,722,868. Whole
  // minutes and remainder are divided separately above, so the fraction is still there for the
  // rounding.
  EXPECT_EQ("Prije " + std::to_string(minutes) + " minuta.",
            database::AgeText(model::Timestamp{sys_days(2526y / 1 / 1) + 0us, 0s}, now));
}

}  // namespace
