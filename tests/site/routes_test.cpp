// The site binary's routing, start-up and failure behaviour that needs no
// database: addresses, redirects, the not-found reply, date validation, the
// template lines, the descriptor limit, an unset template set and a second instance.

#include "site_harness.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace sitetest {
namespace {

constexpr std::string_view listing =
    R"({{define "homeHTML"}}<!DOCTYPE html><title>{{.title}}</title>
prev={{.previous}} next={{.next}}
{{range .articles}}[{{.ID}}|{{.Title}}]
{{end}}{{end}})";
constexpr std::string_view articlePage =
    R"({{define "articleHTML"}}<!DOCTYPE html><title>{{.title}}</title>{{end}})";

constexpr rlim_t startSoftLimit = 256;

// One site for the whole program: started once with small templates and no
// database behind it (port 5432 is left closed).
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Workdir();
    dir_->write("web/tpl/b.html", articlePage);
    dir_->write("web/tpl/a.html", listing);
    dir_->write("web/tpl/notes.txt", "not a template");
    dir_->write("web/tpl/X.HTML", "not a template either");
    // Started with a low soft descriptor limit, as systemd would give it.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    rlimit low = mine;
    low.rlim_cur = std::min<rlim_t>(mine.rlim_max, startSoftLimit);
    ::setrlimit(RLIMIT_NOFILE, &low);
    site_ = new Site(dir_->path(), {"PGCONNECT_TIMEOUT=2", "PGPASSWORD=unused"});
    ::setrlimit(RLIMIT_NOFILE, &mine);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete dir_;
  }
  static Workdir* dir_;
  static Site* site_;
};
Workdir* Routes::dir_ = nullptr;
Site* Routes::site_ = nullptr;

void expectNotFound(const Response& r, std::string_view target) {
  EXPECT_EQ(r.status, 404) << target;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
  EXPECT_EQ(r.body, "404 page not found\n") << target;
}

TEST_F(Routes, PrintsOneLinePerTemplateFileInNameOrder) {
  EXPECT_EQ(site_->out(), "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n");
}

TEST_F(Routes, RaisesItsSoftDescriptorLimitToTheHardOne) {
  std::ifstream limits("/proc/" + std::to_string(site_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  ASSERT_TRUE(line.starts_with("Max open files")) << "no descriptor limit in /proc/PID/limits";
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_max > startSoftLimit) {
    EXPECT_NE(soft, std::to_string(startSoftLimit)) << line;
  }
}

TEST_F(Routes, PathsThatMatchNoRouteGetTheNotFoundReply) {
  for (const char* target : {"/dan/", "/dan", "/dan/2024-01-08/", "/DAN/2024-01-08", "/12a/x", "/123", "/123/",
                             "/123/a/b", "/123/a%2Fb", "/x", "/index.html", "/-1/x"}) {
    expectNotFound(get(target), target);
  }
}

TEST_F(Routes, NonCanonicalPathsAreRedirected) {
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : {Case{"//dan/2024-01-08?x=1", "/dan/2024-01-08?x=1"}, Case{"/dan/./2024-01-08", "/dan/2024-01-08"},
                        Case{"/x/../123/some-slug", "/123/some-slug"}, Case{"/..", "/"}, Case{"/a/../b", "/b"},
                        Case{"/a/./b/?", "/a/b/?"}, Case{"/%C4%8D/../%C4%8D//x", "/%C4%8D/x"}}) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
  expectNotFound(get("/b"), "/b");
}

// "*" names the server, not a path: no redirect to "/*".
TEST_F(Routes, AsteriskIsForOptionsAlone) {
  const Response options = get("*", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.header("content-length"), "0");
  for (const char* method : {"GET", "POST", "HEAD"}) {
    const Response r = get("*", method);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_FALSE(r.has("location")) << method;
  }
}

TEST_F(Routes, InvalidDatesAreNotFoundWithTheParsersMessage) {
  struct Case {
    const char* date;
    const char* message;
  };
  const Case cases[] = {
      {"2024-1-07", R"(parsing time "2024-1-07" as "YYYY-MM-DD": cannot parse "1-07" as "MM")"},
      {"2024-01-7", R"(parsing time "2024-01-7" as "YYYY-MM-DD": cannot parse "7" as "DD")"},
      {"24-01-07", R"(parsing time "24-01-07" as "YYYY-MM-DD": cannot parse "24-01-07" as "YYYY")"},
      {"yesterday", R"(parsing time "yesterday" as "YYYY-MM-DD": cannot parse "yesterday" as "YYYY")"},
      {"2024_01_07", R"(parsing time "2024_01_07" as "YYYY-MM-DD": cannot parse "_01_07" as "-")"},
      {"2024-01-07x", R"(parsing time "2024-01-07x": extra text: "x")"},
      {"2024-01-07%20", R"(parsing time "2024-01-07 ": extra text: " ")"},
      {"2024-00-10", R"(parsing time "2024-00-10": month out of range)"},
      {"2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2024-01-00", R"(parsing time "2024-01-00": day out of range)"},
      {"2024-04-31", R"(parsing time "2024-04-31": day out of range)"},
      {"2024-02-30", R"(parsing time "2024-02-30": day out of range)"},
      {"2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"1900-02-29", R"(parsing time "1900-02-29": day out of range)"},
  };
  for (const Case& c : cases) {
    const Response r = get(std::string("/dan/") + c.date);
    EXPECT_EQ(r.status, 404) << c.date;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.date;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.date;
    EXPECT_EQ(r.body, std::string(c.message) + "\n") << c.date;
  }
}

TEST_F(Routes, AnotherInstanceOnTheSamePortWritesTheFatalLineAndExits) {
  Workdir other;
  other.write("web/tpl/a.html", listing);
  other.write("web/tpl/b.html", articlePage);
  Site second(other.path(), {}, /*waitForPort=*/false);
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1);
  const std::string err = second.err();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*\n)"))) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  // The first one still serves.
  expectNotFound(get("/x"), "/x");
}

TEST(StartUp, WithoutTemplatesTheSiteServesAndPagesSayWhy) {
  Workdir dir;
  std::filesystem::remove_all(dir.path() / "web");
  Site site(dir.path(), {});
  EXPECT_EQ(site.out(), "");
  const Response r = get("/dan/2024-01-08");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("templates could not be loaded: ")) << r.body;
  // The operator is told once, at start, in the words the pages use.
  EXPECT_EQ(site.err(), r.body);
  EXPECT_EQ(get("/").body, r.body);
  EXPECT_EQ(get("/1/x").body, r.body);
  // A bad date is still the reader's mistake, told as such.
  EXPECT_EQ(get("/dan/x").status, 404);
  expectNotFound(get("/x"), "/x");
}

// Entries named *.html that are not regular files, links followed, are a
// load error like an unreadable file: never a wait (a FIFO would wait for a
// writer forever, a device might never end). Each is named on every page and
// once on standard error at start.
TEST(StartUp, ATemplateEntryThatIsNotARegularFileLeavesTheSetUnset) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;  // makes web/tpl/old.html
    const char* why;
  };
  const Case cases[] = {
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); }, "not a regular file"},
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"link to a FIFO",
       [](const auto& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "fifo").c_str(), 0644), 0);
         std::filesystem::create_symlink("fifo", p);
       },
       "not a regular file"},
      {"link to a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"dangling link", [](const auto& p) { std::filesystem::create_symlink("gone.txt", p); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    Workdir dir;
    dir.write("web/tpl/a.html", listing);
    c.make(dir.path() / "web/tpl/old.html");
    dir.write("web/data/page.html", articlePage);
    Site site(dir.path(), {});
    EXPECT_EQ(site.out(),
              "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/old.html\nTemplate found:  "
              "web/data/page.html\n")
        << c.what;
    const std::string want = std::string("templates could not be loaded: ") +
                             (std::string_view(c.why) == "not a regular file" ? "read" : "open") +
                             " web/tpl/old.html: " + c.why + "\n";
    EXPECT_EQ(site.err(), want) << c.what;
    for (const char* target : {"/", "/dan/2024-01-08", "/1/x"}) {
      const Response r = get(target);
      EXPECT_EQ(r.status, 500) << c.what << " " << target;
      EXPECT_EQ(r.body, want) << c.what << " " << target;
    }
  }
}

// A link to a regular file is read as the file.
TEST(StartUp, ALinkToATemplateFileIsReadAsTheFile) {
  Workdir dir;
  dir.write("web/tpl/a.html", listing);
  dir.write("web/other/page.txt", articlePage);
  std::filesystem::create_symlink("../other/page.txt", dir.path() / "web/tpl/b.html");
  Site site(dir.path(), {"PGCONNECT_TIMEOUT=2", "PGPASSWORD=unused"});
  EXPECT_EQ(site.err(), "");
  EXPECT_EQ(get("/x").status, 404);
  // Past the templates, the page fails only for want of a database.
  const Response r = get("/dan/2024-01-08");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("templates"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace sitetest
