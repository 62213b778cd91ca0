// Per-request database work through our layer beside pgbench -C doing the
// same: open a connection, run the page's statements, close, over and over.
//
// Creates its own PostgreSQL cluster on localhost:5432 (scram-sha-256, like
// the site's), so run it where that port is free:
//   unshare -n -- sh -c 'ip link set lo up && ./store_bench [seconds]'
// Prints pages per second, client CPU per page and the ratio to pgbench, for
// our layer on one io_context shared by all threads (the site's model) and,
// for comparison, on one io_context per thread.

#include "database/articles.h"
#include "database/database.h"
#include "support/testpg.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr civil::Date benchDay{2024, 1, 7};
constexpr int articlesOnTheDay = 100;
constexpr std::int64_t pageArticle = 50;

enum class Work { DayListing, ArticlePage };

struct Tally {
  std::atomic<long> pages{0};
  std::atomic<long> errors{0};
};

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<bool> onePage(Work work) {
  auto store = database::Connect(co_await asio::this_coro::executor);
  if (!store) co_return false;
  bool ok = false;
  if (work == Work::DayListing) {
    auto listing = co_await database::ArticlesForDay(*store, benchDay);
    ok = !listing.err && listing.articles.size() == articlesOnTheDay;
  } else {
    auto page = co_await database::ArticleAndNeighboursByID(*store, pageArticle,
                                                           "slug-" + std::to_string(pageArticle));
    ok = page.article && !page.links.err;
  }
  store->Close();
  co_return ok;
}

asio::awaitable<void> worker(Work work, steady_clock::time_point end, Tally& tally) {
  while (steady_clock::now() < end) {
    const bool ok = co_await onePage(work);
    if (ok) {
      tally.pages.fetch_add(1, std::memory_order_relaxed);
    } else {
      tally.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

struct Figures {
  double rate = 0;        // pages (or transactions) per second
  double cpuPerPage = 0;  // client CPU seconds per page
  long errors = 0;
};

// shared: one io_context run by every thread, as the site runs; otherwise
// one io_context per thread, the clients spread over them.
Figures runOurs(Work work, int concurrency, int threads, seconds length, bool shared) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < (shared ? 1 : threads); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(shared ? threads : 1));
  }
  Tally tally;
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  const auto start = steady_clock::now();
  const auto end = start + length;
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(*contexts[static_cast<std::size_t>(i) % contexts.size()], worker(work, end, tally), asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    asio::io_context& io = *contexts[static_cast<std::size_t>(i) % contexts.size()];
    pool.emplace_back([&io] { io.run(); });
  }
  for (auto& t : pool) t.join();
  const double elapsed = duration_cast<duration<double>>(steady_clock::now() - start).count();
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
  Figures f;
  f.rate = static_cast<double>(tally.pages) / elapsed;
  f.cpuPerPage = tally.pages ? cpu / static_cast<double>(tally.pages) : 0;
  f.errors = tally.errors;
  return f;
}

// pgbench -n -C with the page's statements as its script.
Figures runPgbench(const std::string& script, int concurrency, int threads, seconds length,
                   const std::string& password) {
  const std::string scriptFile = "/tmp/store_bench_" + std::to_string(::getpid()) + ".sql";
  const std::string outFile = scriptFile + ".out";
  std::ofstream(scriptFile) << script;
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  const std::string command = "PGPASSWORD='" + password + "' PGPASSFILE=/dev/null/none " +
                              "/usr/lib/postgresql/15/bin/pgbench -n -C -M extended -h localhost -p 5432 "
                              "-U talmera -c " + std::to_string(concurrency) + " -j " + std::to_string(threads) +
                              " -T " + std::to_string(length.count()) + " -f " + scriptFile + " talmeraweb > " +
                              outFile + " 2>&1";
  const int rc = std::system(command.c_str());
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
  Figures f;
  std::ifstream in(outFile);
  std::string line;
  long transactions = 0;
  while (std::getline(in, line)) {
    if (line.rfind("tps = ", 0) == 0) f.rate = std::atof(line.c_str() + 6);
    if (line.rfind("number of transactions actually processed: ", 0) == 0) {
      transactions = std::atol(line.c_str() + 43);
    }
    if (line.rfind("number of failed transactions: ", 0) == 0) f.errors = std::atol(line.c_str() + 31);
  }
  if (rc != 0 || f.rate == 0) {
    std::fprintf(stderr, "pgbench failed (status %d); its output is in %s\n", rc, outFile.c_str());
    f.errors = -1;
  } else {
    std::remove(outFile.c_str());
  }
  std::remove(scriptFile.c_str());
  f.cpuPerPage = transactions ? cpu / static_cast<double>(transactions) : 0;
  return f;
}

bool seed(testpg::Cluster& cluster) {
  // 100 articles on the day, each with a body of a few kilobytes, and
  // neighbours on both sides of the page's article.
  auto done = cluster.exec(
      "insert into articles select g, 'Naslov članka ' || g, repeat('<p>Tekst članka, red po red.</p>' || chr(10), 80),"
      " 'slug-' || g, 'https://example.com/' || g, 1 + g % 5, '2024-01-07 00:00:00+00'::timestamptz + g * interval '10 minutes'"
      " from generate_series(1, " + std::to_string(articlesOnTheDay) + ") g;"
      "analyze articles");
  if (!done) std::fprintf(stderr, "seeding failed: %s\n", done.error().c_str());
  return done.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  testpg::Cluster& cluster = testpg::Cluster::Shared();
  if (!cluster.ok()) {
    std::fprintf(stderr, "%s\n", cluster.error().c_str());
    return 1;
  }
  if (!seed(cluster)) return 1;
  ::setenv("PGPASSWORD", cluster.password().c_str(), 1);

  const std::string dayScript =
      "select id,title, content, slug, original_url, source_id, created_at from articles where created_at >= "
      "'2024-01-07' and created_at < '2024-01-08' and LENGTH(content) > 10 order by id desc;\n";
  // With -M extended, pgbench sends :variables as bound parameters, as we do.
  const std::string page = std::to_string(pageArticle);
  const std::string articleScript =
      "\\set id " + page + "\n\\set low 0\n\\set high " + std::to_string(pageArticle + 1000) + "\n"
      "select id,title, content, slug, original_url, source_id, created_at from articles where id = :id"
      " and slug = 'slug-" + page + "';\n"
      "select id,title, content, slug, original_url, source_id, created_at from articles where id < :id"
      " and id > :low order by id desc limit 1;\n"
      "select id,title, content, slug, original_url, source_id, created_at from articles where id < :high"
      " and id > :id order by id asc limit 1;\n";

  std::printf("connect + statements + close per page, scram-sha-256, %d threads (-j %d), %lld s per client and run\n",
              threads, threads, static_cast<long long>(duration.count()));
  std::printf("ours: one io_context run by all threads (as the site); ours-pt: one io_context per thread\n");
  std::printf("%-13s %5s %10s %10s %10s %7s %7s %13s %13s %s\n", "work", "conc", "ours/s", "ours-pt/s",
              "pgbench/s", "ratio", "ratio-pt", "ours CPU/page", "pgb CPU/page", "errors");
  struct Run {
    const char* name;
    Work work;
    const std::string* script;
  };
  const Run runs[] = {{"day listing", Work::DayListing, &dayScript}, {"article page", Work::ArticlePage, &articleScript}};
  // The two clients take turns in slices, so that a change in the
  // machine's load during the run falls on both alike.
  const int slices = duration.count() >= 10 ? 5 : 1;
  const seconds slice(duration.count() / slices);
  for (const auto& run : runs) {
    for (int concurrency : {16, 64}) {
      Figures ours, perThread, theirs;
      for (int i = 0; i < slices; ++i) {
        const Figures a = runOurs(run.work, concurrency, threads, slice, true);
        const Figures p = runOurs(run.work, concurrency, threads, slice, false);
        perThread.rate += p.rate / slices;
        perThread.errors += p.errors;
        const Figures b = runPgbench(*run.script, concurrency, threads, slice, cluster.password());
        ours.rate += a.rate / slices;
        ours.cpuPerPage += a.cpuPerPage / slices;
        ours.errors += a.errors;
        theirs.rate += b.rate / slices;
        theirs.cpuPerPage += b.cpuPerPage / slices;
        theirs.errors = b.errors < 0 || theirs.errors < 0 ? -1 : theirs.errors + b.errors;
      }
      const double base = theirs.rate > 0 ? theirs.rate : 1;
      std::printf("%-13s %5d %10.1f %10.1f %10.1f %7.2f %7.2f %10.2f ms %10.2f ms %3ld/%ld/%ld\n", run.name,
                  concurrency, ours.rate, perThread.rate, theirs.rate, ours.rate / base, perThread.rate / base,
                  ours.cpuPerPage * 1e3, theirs.cpuPerPage * 1e3, ours.errors, perThread.errors, theirs.errors);
      std::fflush(stdout);
    }
  }
  return 0;
}
