// The site with a standard output that nobody reads: serving goes on, and
// the lines come out once the reader catches up.

#include "site_harness.h"
#include "support/testpg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace sitetest {
namespace {

using namespace std::chrono_literals;
using testpg::Cluster;

constexpr std::string_view articlePage =
    R"({{define "articleHTML"}}<!DOCTYPE html><title>{{.title}}</title>{{end}})";
constexpr std::string_view listing = R"({{define "homeHTML"}}<!DOCTYPE html>{{end}})";

TEST(StalledOutput, ServingGoesOnAndEveryLineIsToldOnceTheReaderCatchesUp) {
  Cluster& db = Cluster::Shared();
  ASSERT_TRUE(db.ok()) << db.error();
  db.exec("truncate articles");
  db.exec(R"(insert into articles values
    (1, 'Stari', '<p>stariji clanak</p>', 'stari', 'https://x.ba/1', 1, '2024-01-06 12:00:00+00'),
    (2, 'Novi',  '<p>najnoviji clanak</p>', 'novi', 'https://x.ba/2', 1, '2024-01-07 12:00:00+00'))");
  Workdir dir;
  dir.write("web/tpl/home.html", listing);
  dir.write("web/tpl/article.html", articlePage);
  Site site(dir.path(), {"TZ=UTC0", "PGPASSWORD=" + db.password()}, true, Output::Pipe);

  // Each view of the newest article writes an "Err 4:" line (it has no newer
  // neighbour): far more than the pipe holds.
  constexpr int views = 3000;
  constexpr int clients = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> viewers;
  for (int t = 0; t < clients; ++t) {
    viewers.emplace_back([&ok] {
      testhttp::Client c(8080);
      for (int i = 0; i < views / clients; ++i) {
        auto r = c.roundTrip(testhttp::request("GET", "/2/novi"), false, 30s);
        if (!r) return;
        if (r->status == 200) ++ok;
      }
    });
  }
  for (std::thread& v : viewers) v.join();
  ASSERT_EQ(ok.load(), views);

  // A request that writes no line is answered at once (it would wait for the
  // reader for good if serving waited on standard output).
  testhttp::Client c(8080);
  auto nope = c.roundTrip(testhttp::request("GET", "/nope"), false, 1000ms);
  ASSERT_TRUE(nope) << "no answer while standard output is not read";
  EXPECT_EQ(nope->status, 404);

  // Drained: every view's line, whole and in place, or the count of those
  // that did not fit where they wait.
  std::istringstream out(site.readOut(2000ms));
  std::string line;
  int told = 0;
  int dropped = 0;
  while (std::getline(out, line)) {
    if (line == "Err 4: sql: no rows in result set") {
      ++told;
    } else if (line.starts_with("lines dropped: ")) {
      dropped += std::stoi(line.substr(15));
    } else {
      EXPECT_TRUE(line.starts_with("Template found:  ")) << line;
    }
  }
  EXPECT_EQ(told + dropped, views);
}

}  // namespace
}  // namespace sitetest
