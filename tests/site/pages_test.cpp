// The three pages end to end: the real binary against a real PostgreSQL.

#include "site_harness.h"
#include "support/testpg.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace sitetest {
namespace {

using testpg::Cluster;

// Small templates that show the page data plainly, so tests can read it.
constexpr std::string_view listing =
    R"({{define "homeHTML"}}<!DOCTYPE html><title>{{.title}}</title>
prev={{.previous}} next={{.next}}
{{range .articles}}[{{.ID}}|{{.Title}}|{{.Slug}}|{{.SourceName}}|{{.FormatedCreatedAt}}|{{.Content}}]
{{else}}none
{{end}}{{end}})";
// The article's content stands last, right before the closing bracket, so a test can check it by
// the end of the body alone.
constexpr std::string_view articlePage =
    R"({{define "articleHTML"}}<!DOCTYPE html><title>{{.title}}</title>
prev={{.previous}} next={{.next}}
[{{.article.ID}}|{{.article.Title}}|{{.article.SourceName}}|{{.article.Content}}]{{end}})";

// One set of rows, one directory and one running site serve the whole suite, as starting them for
// each test would be slow. A test that stops the database, replaces the site or adds rows must
// therefore put things back before it ends.
class Pages : public ::testing::Test {
 protected:
  // Runs once, before the first test. With no database it returns early and leaves site_ null, and
  // SetUp then fails each test with the cluster's own error.
  static void SetUpTestSuite() {
    Cluster& db = Cluster::Shared();
    if (!db.ok()) return;
    db.exec("truncate articles");
    // The rows sit on edges: 7 and 9 at the two midnights around one day, 8 with content of
    // exactly ten characters, and 3000 to 3002 at the ends of the years an address can name.
    // Article 43 is dated from the database's clock, so that it is always fresh.
    db.exec(R"(insert into articles values
      (1,  'Prvi',          '<p>najstariji clanak</p>', 'prvi', 'https://klix.ba/1', 1, '2024-01-06 12:00:00+00'),
      (7,  'Sedmi',         '<p>sedmi clanak ovdje</p>', 'sedmi', 'https://avaz.ba/7', 4, '2024-01-07 00:00:00+00'),
      (8,  'Kratki',        '0123456789', 'kratki', 'https://x.ba/8', 2, '2024-01-07 09:00:00+00'),
      (9,  'Sutra',         '<p>vec sljedeci dan</p>', 'sutra', 'https://x.ba/9', 2, '2024-01-08 00:00:00+00'),
      (42, 'Odgovor <b>42</b>', E'prvi red\ndrugi red', 'odgovor', 'https://bljesak.info/42', 3,
           '2024-01-07 10:30:05+00'),
      (43, 'Danas',         '<p>upravo objavljeno</p>', 'danas', 'https://x.ba/43', 9, now() - interval '5 minutes'),
      (3000, 'Nulta',       '<p>godina nula, 1 p.n.e.</p>', 'nulta', 'https://x.ba/3000', 1, '0001-01-01 12:00:00+00 BC'),
      (3001, 'Prva',        '<p>prva godina ovdje</p>', 'prva', 'https://x.ba/3001', 1, '0001-01-01 00:00:00+00'),
      (3002, 'Posljednja',  '<p>posljednji dan</p>', 'posljednja', 'https://x.ba/3002', 1, '9999-12-31 23:59:59+00'))");
    // The templates are in place before the site starts in this directory.
    dir_ = new Workdir();
    dir_->write("web/tpl/home.html", listing);
    dir_->write("web/tpl/article.html", articlePage);
    site_ = new Site(dir_->path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});
  }
  static void TearDownTestSuite() {
    // The site goes before the directory it runs in.
    delete site_;
    delete dir_;
    site_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Cluster::Shared().ok()) << Cluster::Shared().error();
    ASSERT_NE(site_, nullptr);
  }
  static Workdir* dir_;
  static Site* site_;
};
Workdir* Pages::dir_ = nullptr;
Site* Pages::site_ = nullptr;

// The order is by number, 42 before 7. The list shows the line feed in 42's content as stored;
// only the article page turns it into a break.
TEST_F(Pages, DayPageListsTheDayNewestNumberFirst) {
  const Response r = get("/dan/2024-01-07");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // Midnight at the start of the day belongs to that day; the next midnight
  // and content of ten characters do not.
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><title>Mirovel na dan 2024-01-07</title>\n"
            "prev=/dan/2024-01-06 next=/dan/2024-01-08\n"
            "[42|Odgovor &lt;b&gt;42&lt;/b&gt;|odgovor|bljesak|07.01.2024. 10:30:05|prvi red\ndrugi red]\n"
            "[7|Sedmi|sedmi|avaz|07.01.2024. 00:00:00|<p>sedmi clanak ovdje</p>]\n");
}

// A leap day, so the links must find 28 February before it and 1 March after it. An empty day is
// still a page with status 200, not an error.
TEST_F(Pages, DayWithoutArticlesRendersAnEmptyList) {
  const Response r = get("/dan/2020-02-29");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><title>Mirovel na dan 2020-02-29</title>\n"
            "prev=/dan/2020-02-28 next=/dan/2020-03-01\nnone\n");
}

// The first and last years a day address can name: year 0 (1 BC to the
// database) lists what is stored on it like any other. The links go on to
// the neighbouring days even where those leave the four-digit years, and
// such an address is the reader's mistake, told as such.
TEST_F(Pages, DayPagesOfTheFirstAndLastYears) {
  struct Case {
    const char* date;
    const char* links;
    const char* list;  // the listing, or its row up to the age text (of a day to come)
  };
  const Case cases[] = {
      {"0000-01-01", "prev=/dan/-001-12-31 next=/dan/0000-01-02",
       "[3000|Nulta|nulta|klix|01.01.0000. 12:00:00|<p>godina nula, 1 p.n.e.</p>]\n"},
      {"0000-12-31", "prev=/dan/0000-12-30 next=/dan/0001-01-01", "none\n"},
      {"0001-01-01", "prev=/dan/0000-12-31 next=/dan/0001-01-02",
       "[3001|Prva|prva|klix|01.01.0001. 00:00:00|<p>prva godina ovdje</p>]\n"},
      {"9999-12-31", "prev=/dan/9999-12-30 next=/dan/10000-01-01", "[3002|Posljednja|posljednja|klix|"},
  };
  for (const Case& c : cases) {
    const Response r = get(std::string("/dan/") + c.date);
    EXPECT_EQ(r.status, 200) << c.date;
    const std::string want =
        std::string("<!DOCTYPE html><title>Mirovel na dan ") + c.date + "</title>\n" + c.links + "\n" + c.list;
    // A case that ends in a line feed is the whole body. The one for 9999 stops where the age text
    // begins, which depends on the current date, so only what stands before and after that text is
    // compared.
    if (want.ends_with('\n')) {
      EXPECT_EQ(r.body, want) << c.date;
    } else {
      EXPECT_TRUE(r.body.starts_with(want) && r.body.ends_with("|<p>posljednji dan</p>]\n")) << r.body;
    }
  }
  // The year takes exactly four characters: "10000-01-01" gives 1000 and leaves "0-01-01" where a
  // "-" must stand, while "-001" is no year at all.
  const std::pair<const char*, const char*> beyond[] = {
      {"-001-12-31", R"(parsing time "-001-12-31" as "YYYY-MM-DD": cannot parse "-001-12-31" as "YYYY")"},
      {"10000-01-01", R"(parsing time "10000-01-01" as "YYYY-MM-DD": cannot parse "0-01-01" as "-")"},
  };
  for (const auto& [date, message] : beyond) {
    const Response r = get(std::string("/dan/") + date);
    EXPECT_EQ(r.status, 404) << date;
    EXPECT_EQ(r.body, std::string(message) + "\n") << date;
  }
}

TEST_F(Pages, HomePageListsTodayAndLinksTheDayBefore) {
  const auto now = std::chrono::system_clock::now();
  // In UTC, like the site, which runs with TZ=UTC0.
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  const auto before = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now - std::chrono::hours(24)));
  char prev[32];
  std::snprintf(prev, sizeof prev, "%04d-%02u-%02u", int(before.year()), unsigned(before.month()),
                unsigned(before.day()));
  const Response r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html><title>Pocetna</title>\nprev=/dan/" + std::string(prev) +
                                 " next=/\n"))
      << r.body;
  // Unless the clock has just passed midnight, the article of five minutes ago is today's.
  if (std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now - std::chrono::minutes(6))) == today) {
    // Source 9 is shown as "mirovel". The check above goes back six minutes, not five, to leave
    // room for the time since the row was stored.
    EXPECT_NE(r.body.find("[43|Danas|danas|mirovel|Prije 5 minuta.|<p>upravo objavljeno</p>]"), std::string::npos)
        << r.body;
  }
  // Any method, and the query string plays no part.
  EXPECT_EQ(get("/?page=2", "POST").body, r.body);
  const Response head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD carries the length of the page that GET would send, though its own body is empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
}

// Neighbours go by number, not by date: 9 comes before 42 although it is dated a day later. The
// line feed in the content becomes a break here, and the feed itself is kept.
TEST_F(Pages, ArticlePageShowsTheArticleAndItsNeighbours) {
  const Response r = get("/42/odgovor");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><title>Odgovor &lt;b&gt;42&lt;/b&gt;</title>\n"
            "prev=/9/sutra next=/43/danas\n"
            "[42|Odgovor &lt;b&gt;42&lt;/b&gt;|bljesak|prvi red<br>\ndrugi red]");
  // Leading zeros do not change the number, and the method plays no part.
  EXPECT_EQ(get("/0042/odgovor", "DELETE").body, r.body);
}

TEST_F(Pages, ArticleBodiesShowEachLineFeedAsABreak) {
  // The break goes right before each line feed, and the feed stays. A carriage return is left
  // alone: "\r\n" becomes "\r<br>\n", and a lone "\r" gets no break.
  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"first\nsecond", "first<br>\nsecond"}, {"first\r\nsecond", "first\r<br>\nsecond"},
      {"no line feeds", "no line feeds"},     {"", ""},
      {"\n\n", "<br>\n<br>\n"},              {"a\rb", "a\rb"},
  };
  // Numbers far from the fixture's articles: no one's neighbours.
  int id = 5000;
  for (const auto& c : cases) {
    // Counts up from 5001, one article for each case, with the slug built from the same number, as
    // the address has to name both.
    const std::string n = std::to_string(++id);
    // The text goes through Literal because it becomes part of an SQL statement and holds line
    // feeds and carriage returns. The messages below use it too, to keep such characters readable.
    const auto stored = Cluster::Shared().exec(std::string("insert into articles values (")
                                                   .append(n)
                                                   .append(", 'T', ")
                                                   .append(testpg::Literal(c.stored))
                                                   .append(", 'b")
                                                   .append(n)
                                                   .append("', 'https://klix.ba/b', 1, '2023-06-01 12:00:00+00')"));
    ASSERT_TRUE(stored) << stored.error();
    const Response r = get(std::string("/").append(n).append("/b").append(n));
    EXPECT_EQ(r.status, 200) << testpg::Literal(c.stored);
    // Matched against the end of the body, so that nothing extra can hide around the content: the
    // empty case must end in exactly "|klix|]".
    const std::string tail = std::string("|klix|") + c.shown + "]";
    EXPECT_TRUE(r.body.ends_with(tail)) << testpg::Literal(c.stored) << "\n" << r.body;
  }
  // Leaves the table as the other tests of the suite expect it.
  ASSERT_TRUE(Cluster::Shared().exec("delete from articles where id > 5000"));
}

// A missing neighbour gives the link "#", and the page is still served. 43 counts as the newest
// although 3000 to 3002 are stored: numbers that far away are not taken as neighbours.
TEST_F(Pages, OldestAndNewestArticlesLinkWhatExists) {
  // The oldest still links to the newer one.
  EXPECT_NE(get("/1/prvi").body.find("prev=# next=/7/sedmi\n"), std::string::npos);
  // Taken after the request for the oldest article, so that only what the request for the newest
  // one writes is compared.
  const std::string before = site_->out();
  const Response newest = get("/43/danas");
  EXPECT_EQ(newest.status, 200);
  EXPECT_NE(newest.body.find("prev=/42/odgovor next=#\n"), std::string::npos) << newest.body;
  EXPECT_EQ(site_->outSince(before.size()), "Err 4: sql: no rows in result set\n");
}

// The bytes of a file from offset on.
std::string fileFrom(const std::string& path, std::streamoff offset) {
  // Binary, so that the offset counts the same bytes as file_size. A file that cannot be opened
  // gives an empty string.
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each is the no-rows reply. A slug that no stored text can hold is so
// without asking the database: sent, it would make the server log an error.
TEST_F(Pages, MissingArticlesAreNotFound) {
  const std::string log = Cluster::Shared().logPath();
  // The log is shared with everything that ran before, so only what is added from here on is
  // searched for errors.
  const auto logged = static_cast<std::streamoff>(std::filesystem::file_size(log));
  // The number of twenty nines does not fit in 64 bits and still gets the plain no-rows reply. The
  // last slug, ed a0 80, is a surrogate half: it has the shape of a UTF-8 character but is not a
  // valid one.
  const char* const targets[] = {
      // No such article, or not under that slug.
      "/42/drugi", "/7/odgovor", "/5/nema", "/99999999999999999999/odgovor",
      // A NUL, a byte that begins no UTF-8 character, a character cut short.
      "/42/odgovor%00x", "/42/odgovor%00", "/42/%ff", "/42/x%c3", "/42/%c3%28", "/42/%ed%a0%80",
  };
  for (const char* target : targets) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.body, "sql: no rows in result set\n") << target;
  }
  // An ordinary page afterwards shows that the site still serves from the database.
  EXPECT_EQ(get("/42/odgovor").status, 200);
  const std::string since = fileFrom(log, logged);
  EXPECT_EQ(since.find("ERROR"), std::string::npos) << since;
}

TEST_F(Pages, DatabaseOutageIsAServerErrorAndTheSiteRecovers) {
  // Stops the cluster that all tests share, so it has to be started again before this one ends.
  ASSERT_TRUE(Cluster::Shared().stop().has_value());
  for (const char* target : {"/", "/dan/2024-01-07", "/42/odgovor"}) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    // The client's own words, naming the server it could not reach.
    EXPECT_NE(r.body.find("connection to server at \"localhost\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.back(), '\n') << target;
    // The error replaces the page: no beginning of it may have been sent before the database
    // failed.
    EXPECT_EQ(r.body.find("<!DOCTYPE"), std::string::npos) << target;
  }
  // A bad date is still told as such: it never needed the database.
  EXPECT_EQ(get("/dan/2024-02-30").status, 404);
  ASSERT_TRUE(Cluster::Shared().start().has_value());
  // The same site process answers again, so it must connect anew by itself rather than keep its
  // failed state.
  EXPECT_EQ(get("/dan/2024-01-07").status, 200);
  EXPECT_EQ(get("/42/odgovor").status, 200);
}

TEST_F(Pages, WrongPasswordIsAServerError) {
  // get names no site, so the shared one has to go before another can answer in its place. The
  // pointer is cleared at once, so that TearDownTestSuite cannot delete it a second time.
  delete site_;
  site_ = nullptr;
  {
    Site wrong(dir_->path(), {"TZ=UTC0", "PGPASSWORD=not-the-password"});
    const Response r = get("/42/odgovor");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("password authentication failed"), std::string::npos) << r.body;
    // The database's message is passed on to the client, and the password must not travel with it.
    EXPECT_EQ(r.body.find("not-the-password"), std::string::npos);
  }
  // The tests after this one use the shared site again.
  site_ = new Site(dir_->path(), {"TZ=UTC0", "PGPASSWORD=" + Cluster::Shared().password()});
}

// The process's open sockets: its clients' and its database connections.
int openSockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    // readlink adds no terminating zero, so the length it returns bounds the text. It fails for
    // "." and "..", which are directories, and they are not counted.
    const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    n += len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:");
  }
  ::closedir(d);
  return n;
}

// Freezes the database instead of stopping it. A stopped one refuses the connection at once, but a
// frozen one leaves the site waiting for an answer to its login, so here the site's own time limit
// has to end the request, with 503 and not 500.
TEST(PagesLimits, RequestsOnADatabaseThatStopsAnsweringGetTheErrorReplyAndLeaveNoSocket) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  Workdir dir;
  dir.write("web/tpl/home.html", listing);
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});
  ASSERT_EQ(get("/dan/2024-01-07").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the site closes its side
  // The count at rest, taken after one page was served, so that whatever the site keeps open for
  // good is already in it.
  const int idle = openSockets(site.pid());

  // PostgreSQL writes the process number of its main process on the first line of this file.
  std::ifstream pidFile(db.dir() + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  ASSERT_GT(postmaster, 0);
  // The kernel still accepts connections on behalf of the stopped process, but nobody answers the
  // login.
  ASSERT_EQ(::kill(postmaster, SIGSTOP), 0);
  std::vector<std::thread> readers;
  std::vector<Response> replies(8);
  for (auto& reply : replies) readers.emplace_back([&reply] { reply = get("/dan/2024-01-07"); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Shows that the requests do hold sockets while they wait; without it the equal counts at the
  // end would prove little.
  EXPECT_GT(openSockets(site.pid()), idle);
  // Joined before SIGCONT, so that no reply can come from a database that woke up again.
  for (auto& t : readers) t.join();  // the site gives up on the login before the write limit
  ::kill(postmaster, SIGCONT);
  for (const auto& reply : replies) {
    EXPECT_EQ(503, reply.status) << reply.raw;
    EXPECT_EQ("the database did not answer the login in time\n", reply.body);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Back to the count at rest: the sockets of the eight clients and of their unfinished logins are
  // closed.
  EXPECT_EQ(openSockets(site.pid()), idle);
  EXPECT_EQ(get("/dan/2024-01-07").status, 200);
}

TEST(PagesZone, NextDayLinkFollowsTheServersLocalDate) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  Workdir dir;
  dir.write("web/tpl/home.html", listing);
  // Fourteen hours east of UTC: its date is often not UTC's.
  Site site(dir.path(), {"TZ=XYZ-14", "PGPASSWORD=" + db.password()});
  // In the notation of TZ a minus means east, so local time is UTC plus 14 hours. At 11:00 UTC on
  // the 7th it is already 01:00 on the 8th there.
  const auto local = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::hours(14));
  auto text = [](std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return std::string(buf);
  };
  const auto yesterday = local - std::chrono::days(1);
  // The day after yesterday is today, and today is linked as the home page, "/", not by its date.
  // A site that went by UTC would often get this wrong.
  EXPECT_NE(get("/dan/" + text(yesterday)).body.find("prev=/dan/" + text(yesterday - std::chrono::days(1)) +
                                                     " next=/\n"),
            std::string::npos);
  // Today's own page under its date links on to tomorrow by date, although that day is still to
  // come.
  EXPECT_NE(get("/dan/" + text(local)).body.find("next=/dan/" + text(local + std::chrono::days(1)) + "\n"),
            std::string::npos);
}

// The field is looked up only when the range runs, so the day asked for must hold an article. The
// doctype has been rendered by then, and the reply must still carry none of it.
TEST(PagesRender, AFailedRenderIsAServerErrorWithNoPartOfThePage) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  Workdir dir;
  dir.write("web/tpl/home.html", R"({{define "homeHTML"}}<!DOCTYPE html>{{range .articles}}{{.Nope}}{{end}}{{end}})");
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});
  const Response r = get("/dan/2024-01-07");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body.find("<!DOCTYPE"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Nope"), std::string::npos) << r.body;
  // The set has no articleHTML: every article page fails before any output.
  const Response a = get("/42/odgovor");
  // The missing template is noticed when a page asks for it, not when the site starts.
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("articleHTML"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace sitetest

namespace sitetest {
namespace {

// The shipped templates, checked for what holds whatever the layout.
TEST(ShippedTemplates, RenderTheSitesPagesSafely) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  db.exec("truncate articles");
  db.exec(R"(insert into articles values
    (5, '<script>alert(1)</script> Naslov', '<p>Tijelo <em>clanka</em></p>', 'ćevapi-i-pita', 'javascript:alert(1)', 1,
        '2024-03-05 14:07:09+00'),
    (6, 'Drugi naslov', '<p>Drugi clanak, duzi od deset</p>', 'drugi', 'https://klix.ba/6', 2, '2024-03-05 15:00:00+00'))");
  Workdir dir;
  copyShippedTemplates(dir);
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()});

  const Response day = get("/dan/2024-03-05");
  EXPECT_EQ(day.status, 200);
  EXPECT_EQ(day.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(day.body.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(day.body.find("lang=\"bs\""), std::string::npos);
  EXPECT_NE(day.body.find("<title>Mirovel na dan 2024-03-05</title>"), std::string::npos);
  EXPECT_EQ(day.body.find("<script>"), std::string::npos);
  EXPECT_NE(day.body.find("&lt;script&gt;alert(1)&lt;/script&gt; Naslov"), std::string::npos);
  EXPECT_NE(day.body.find("href=\"/6/drugi\""), std::string::npos);
  // A slug in another alphabet is percent-encoded in the link.
  const auto link = day.body.find("href=\"/5/");
  ASSERT_NE(link, std::string::npos);
  std::string href = day.body.substr(link + 6, day.body.find('"', link + 6) - link - 6);
  for (char& c : href) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(href, "/5/%c4%87evapi-i-pita");
  EXPECT_NE(day.body.find("datetime=\"2024-03-05T14:07:09Z\""), std::string::npos);
  EXPECT_NE(day.body.find("05.03.2024. 14:07:09"), std::string::npos);
  EXPECT_NE(day.body.find("href=\"/dan/2024-03-04\""), std::string::npos);
  EXPECT_NE(day.body.find("href=\"/dan/2024-03-06\""), std::string::npos);

  const Response article = get("/5/%C4%87evapi-i-pita");
  EXPECT_EQ(article.status, 200);
  EXPECT_NE(article.body.find("<p>Tijelo <em>clanka</em></p>"), std::string::npos);
  EXPECT_EQ(article.body.find("javascript:"), std::string::npos);
  EXPECT_NE(article.body.find("about:invalid#blocked"), std::string::npos);
  EXPECT_NE(article.body.find("href=\"/6/drugi\""), std::string::npos);
  // No older article: the link target "#" is not offered as a link.
  EXPECT_EQ(article.body.find("href=\"#\""), std::string::npos);
  // The article's one public address, for search engines and for sharing,
  // from web/data's siteURL; the title stays inert in the JSON-LD.
  EXPECT_NE(article.body.find("<link rel=\"canonical\" href=\"https://mirovel.example/5/%C4%87evapi-i-pita\">"),
            std::string::npos);
  EXPECT_NE(article.body.find("<meta property=\"og:url\" content=\"https://mirovel.example/5/%C4%87evapi-i-pita\">"),
            std::string::npos);
  EXPECT_NE(article.body.find("<meta property=\"article:published_time\" content=\"2024-03-05T14:07:09Z\">"),
            std::string::npos);
  EXPECT_NE(article.body.find("\"headline\": \"\\u003Cscript\\u003Ealert(1)\\u003C\\/script\\u003E Naslov\""),
            std::string::npos);
  EXPECT_EQ(article.body.find("<script>"), std::string::npos);
  EXPECT_EQ(article.body.find("noindex"), std::string::npos);
  EXPECT_EQ(day.body.find("noindex"), std::string::npos);
  EXPECT_NE(day.body.find("<meta name=\"description\" content=\"Mirovel na dan 2024-03-05: "), std::string::npos);

  // An empty day is not for search engines, nor are the empty days it links to.
  const Response empty = get("/dan/2001-01-01");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(empty.body.find("<meta name=\"robots\" content=\"noindex, nofollow\">"), std::string::npos);
}

}  // namespace
}  // namespace sitetest
